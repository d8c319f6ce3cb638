#pragma once

// One connected client as the dispatcher server sees it, and the interfaces through which the
// endpoint and its dispatcher call each other.

#include "DDClientInfo.h"
#include "Filter.h"
#include "FilterData.h"
#include "PersistableVector.h"
#include "TarvexExport.h"
#include "Transfer.h"
#include "linkage/Connection.h"
#include "linkage/LinkageNotify.h"
#include "tamrin/Monitor.h"
#include "tamrin/Sync.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace TXLNK
{
namespace detail
{
class CLivenessGate;
struct SForwardFrame;
} // namespace detail
struct SQueueElement;

// What the dispatcher sees of one endpoint. SendData runs on the dispatcher's worker thread,
// Disconnect on the thread that removes the endpoint.
class TXLNK_API IDDServer
{
  public:
    IDDServer() = default;
    IDDServer(const IDDServer &) = default;
    IDDServer &operator=(const IDDServer &)
    {
        return *this;
    }
    virtual ~IDDServer() = default;

    // Sends one whole serialised frame when the client's filter accepts (site, event); false when
    // the filter refuses, there is no connection, the bytes are empty or the send fails.
    virtual bool SendData(unsigned char *data, size_t size, long site, unsigned event) = 0;
    // False without a connection, else the connection's answer.
    virtual bool Disconnect() = 0;
    // 0 before the start, else the id the endpoint was started with.
    virtual long GetID() const = 0;
    virtual const CDDClientInfoServer &GetClientInfo() const = 0;
};

// What an endpoint calls on its dispatcher, on the messaging layer's threads.
class TXLNK_API IDDServerNotify : public LNK::IThreadNotify
{
  public:
    IDDServerNotify() = default;
    IDDServerNotify(const IDDServerNotify &) = default;
    IDDServerNotify &operator=(const IDDServerNotify &)
    {
        return *this;
    }

    // One received data frame, lent for the call only.
    virtual void OnReceive(const std::shared_ptr<IDDServer> &sender, CTransfer *frame) = 0;
    // The endpoint's connection ended.
    virtual void OnDisconnected(const std::shared_ptr<IDDServer> &server) = 0;
};

class TXLNK_API IDDServerManager : public IDDServerNotify
{
  public:
    IDDServerManager() = default;
    IDDServerManager(const IDDServerManager &) = default;
    IDDServerManager &operator=(const IDDServerManager &)
    {
        return *this;
    }

    // Appends the identity of every listed endpoint, in list order, behind what list holds.
    virtual void LoadClientInfo(CPersistableVector<CDDClientInfoServer> &list) = 0;
};

// The one implementation of IDDServer. Owned by a std::shared_ptr (it hands the messaging layer a
// weak pointer to itself); made by the dispatcher when it accepts a client and started once, on the
// accepted socket or on an in-process connection.
//
// Threads: the constructor and the start run on the accepting thread; OnReceive, OnDisconnect and
// OnThreadStartStop on the connection's thread, one at a time; SendData on the dispatcher's worker.
// m_Lock guards m_Filter only and is never held while the connection sends or the dispatcher is
// called. The worker's tests change only the filter's rate counters; its entries change only on the
// connection's thread (filter frames), which therefore reads them without m_Lock. A filter frame
// builds the changed filter without m_Lock and holds it only to hand the rate counters over and
// swap the new entries in, so the worker never waits for a filter being built. Every call into
// the dispatcher first enters the dispatcher's liveness gate, so a callback that comes late never
// reaches a destroyed dispatcher.
class TXLNK_API CDDServer : public IDDServer, public LNK::IServerNotify
{
  public:
    using Socket = LNK::TcpSocket;

    // Keeps the client's name and unique id and a copy of the entries of filter.
    CDDServer(IDDServerManager &manager, CFilterData &filter);
    ~CDDServer() override;
    CDDServer(const CDDServer &) = delete;
    CDDServer &operator=(const CDDServer &) = delete;

    bool SendData(unsigned char *data, size_t size, long site, unsigned event) override;
    bool Disconnect() override;
    long GetID() const override;
    const CDDClientInfoServer &GetClientInfo() const override;

    // Runs the endpoint on an accepted socket; data holds the bytes that came after the first
    // frame. False when the endpoint was started before or the connection could not be set up.
    virtual bool StartAsSocket(long id, const std::shared_ptr<Socket> &socket, unsigned char *data,
                               size_t size);
    // Runs the endpoint on an in-process connection of the broker; a second start does nothing.
    virtual void StartAsMemory(long id);

    void OnThreadStartStop(bool started) override;
    void OnReceive(long id, unsigned char *data, size_t size, size_t &consumed,
                   const LNK::ReceiveStopTest &stop) override;
    void OnDisconnect(long id) override;

  protected:
    // Handles the control frames the endpoint answers itself; false for a frame that goes on to the
    // dispatcher.
    bool IsFilterCommand(const CTransfer &frame);
    bool SendReply(CTransfer *frame);

  private:
    friend class CDataDispatcher;

    // The dispatcher's worker: the frames[0, count) that another endpoint than this one (selfId)
    // received, in order, as one SendData call each would send them: every frame counts in "Sent"
    // and is tested by the filter, under one holding of the filter's lock, and the passing ones go
    // to the connection together, as one run of burst (they leave when the worker flushes it).
    // run is the worker's scratch for the run (at least count long afterwards). The bytes the
    // connection took.
    std::int64_t SendRun(const detail::SForwardFrame *frames, size_t count, long selfId,
                         LNK::CSendBurst &burst, std::vector<LNK::SSendBuffer> &run);
    // Publishes the counters under base + the client's name.
    void RegisterCounters(const char *base);
    // Replies to a frame of the control events that change the filter.
    void ApplyFilterFrame(const CTransfer &frame);

    std::shared_ptr<LNK::IServerConnection> m_pConnection;
    IDDServerManager &m_Manager;
    CCriticalSectionSyncGuard m_Lock;
    CFilter m_Filter;
    // The entries m_Filter holds (single events and site entries); the connection's thread only.
    std::uint64_t m_ullFilterEntries;
    CDDClientInfoServer m_ClientInfo;
    CMonitorElementContainer m_Monitor;
    CMonitorElement *m_pSent;
    CMonitorElement *m_pReceived;
    // Set by the dispatcher that made the endpoint; empty for a manager of the host's own.
    std::shared_ptr<detail::CLivenessGate> m_pGate;
};
} // namespace TXLNK
