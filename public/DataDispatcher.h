#pragma once

// The dispatcher server of the message bus: accepts clients over TCP and in-process, checks the
// access tokens of TCP clients, and forwards every data frame to every other client whose filter
// asks for it.

#include "Authentication.h"
#include "DDClientInfo.h"
#include "DDServer.h"
#include "DDServerInfo.h"
#include "FilterData.h"
#include "PersistableVector.h"
#include "TarvexExport.h"
#include "Transfer.h"
#include "atl/StringA.h"
#include "linkage/LinkageNotify.h"
#include "linkage/MemoryBroker.h"
#include "linkage/SocketListener.h"
#include "tamrin/ActiveObject.h"
#include "tamrin/IOCompletionPort.h"
#include "tamrin/Monitor.h"
#include "tamrin/SmartPointer.h"
#include "tamrin/Sync.h"
#include "win32/Guid.h"
#include "win32/Types.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TXLNK
{
template <class T> class CMonitoredQueue;
struct SQueueElement;

namespace detail
{
class CElementPool;
class CLivenessGate;
class CPendingCount;
class CReceiveGathering;
struct SGathered;
struct SRefusalLog;
struct SWorkerBatch;
} // namespace detail

// The host's callbacks. Acceptances and refusals arrive on the messaging layer's threads,
// OnClientRemoved on thread-pool threads. OnClientRemoved, and OnError for a client refused as
// already connected, are called while the dispatcher's endpoint-list lock is held: do not block in
// them and do not wait there for another thread that uses the dispatcher.
class TXLNK_API IDataDispatcherNotify
{
  public:
    IDataDispatcherNotify() = default;
    IDataDispatcherNotify(const IDataDispatcherNotify &) = default;
    IDataDispatcherNotify &operator=(const IDataDispatcherNotify &)
    {
        return *this;
    }
    virtual ~IDataDispatcherNotify() = default;

    // A TCP client was accepted and its endpoint started.
    virtual void OnSocketClientAccepted(long id, const char *address, unsigned short port) = 0;
    // The listener gave up on a socket that sent nothing.
    virtual void OnClientNotAccepted(const std::shared_ptr<LNK::TcpSocket> &socket) = 0;
    // Never called by the library.
    virtual void OnReserved() = 0;
    // An in-process client was accepted and listed.
    virtual void OnMemoryClientAccepted(long id)
    {
        (void)id;
    }
    // An endpoint left the list; it is disconnected right after.
    virtual void OnClientRemoved(long id) = 0;
    // A client was refused; text is valid for the call only.
    virtual void OnError(const char *text) = 0;
};

// One entry of the endpoint list: the endpoint and the label it was listed with (the client's
// address, or "MemoryClient_" and the broker's id).
struct TXLNK_API SServerEntry
{
    SServerEntry() = default;
    SServerEntry(std::shared_ptr<IDDServer> server, const char *label)
        : m_pServer(std::move(server)), m_strLabel(label != nullptr ? label : "")
    {
    }

    std::shared_ptr<IDDServer> m_pServer;
    CStringA m_strLabel;
};

// The dispatcher server. The host makes it, hands it at once to a std::shared_ptr, and calls
// StartListen; StopListen stops taking clients and forwarding; Shutdown also drops every client;
// the destructor shuts down in any case. StartListen registers the dispatcher for its process and
// port, so that clients of the process take the in-process road to it; the registration outlives
// StopListen and Shutdown and ends with the destructor.
//
// Threads: the host's threads make and destroy it and call StartListen, StopListen, Shutdown and
// setServerInfo; the messaging layer's threads deliver acceptances and, through the endpoints,
// received frames, ends of connections and client-list requests; thread-pool threads run the
// removal of endpoints whose connection ended; one worker thread of its own forwards the queued
// frames. m_Lock (re-entrant) guards the endpoint list and the TCP id counter; the worker copies
// the list under it and sends outside it.
//
// Shutdown closes the dispatcher to its endpoints' callbacks and queued removals, and waits for the
// ones already inside (except the calling thread's own). A derived dispatcher that overrides
// RemoveServer or OnNewConnect must call Shutdown() in its own destructor, so that no removal
// reaches its override, nor makes a virtual call at all, while it is being destroyed.
class TXLNK_API CDataDispatcher : public LNK::IIOCPSocketListenerNotify,
                                  public LNK::IMemoryServerNotify,
                                  public IDDServerManager,
                                  public CActiveObject
{
  public:
    using Socket = LNK::TcpSocket;

    // The GUID as text; the refusal frames carry the library's own version.
    CDataDispatcher(const char *name, const char *guid, const IAuthentication &authentication,
                    IDataDispatcherNotify *notify);
    // The GUID as a value; the refusal frames carry 0.0.0.0 until setServerInfo.
    CDataDispatcher(const char *name, const GUID &guid, const IAuthentication &authentication,
                    IDataDispatcherNotify *notify);
    ~CDataDispatcher() override;
    CDataDispatcher(const CDataDispatcher &) = delete;
    CDataDispatcher &operator=(const CDataDispatcher &) = delete;

    // True when the TCP listener listens on port. In-process clients are served, messages are
    // forwarded and the dispatcher is registered for its process even when the TCP listen fails.
    // False, with nothing started, when the dispatcher is not owned by a std::shared_ptr, when its
    // worker thread is not running, or after Shutdown.
    bool StartListen(unsigned short port);
    void StopListen();
    void Shutdown();
    void setServerInfo(const DDServerInfo &info);

    // Listener callbacks.
    bool OnSocketAccepted(const std::shared_ptr<Socket> &socket, unsigned char *data, size_t size,
                          bool &incomplete) override;
    void OnSocketNotAccepted(const std::shared_ptr<Socket> &socket) override;
    // Policy hook, called with the list lock held before a new TCP endpoint is listed: false
    // refuses the client as already connected; endpoints put into drop are removed once the new one
    // started.
    virtual bool OnNewConnect(const std::shared_ptr<IDDServer> &server, const char *address,
                              std::vector<std::shared_ptr<IDDServer>> &drop);

    // Broker callback.
    bool OnMemoryClientAccepted(long id, unsigned char *data, size_t size) override;

    void OnThreadStartStop(bool started) override;
    void OnReceive(const std::shared_ptr<IDDServer> &sender, CTransfer *frame) override;
    void OnDisconnected(const std::shared_ptr<IDDServer> &server) override;
    void LoadClientInfo(CPersistableVector<CDDClientInfoServer> &list) override;

  protected:
    virtual void AddServer(const std::shared_ptr<IDDServer> &server, const char *label);
    virtual void RemoveServer(const std::shared_ptr<IDDServer> &server);
    void ClearAllServers();

    bool ValidateConnectData(unsigned char *data, size_t size, CTransfer &transfer,
                             CFilterData &filter, const CStringA &client, bool &incomplete);
    void NotifyError(const CStringA &client, unsigned int reasonId);

    // True when the frame went into an empty queue: only then does the worker need waking.
    bool AddToQueue(const std::shared_ptr<IDDServer> &sender, CTransfer *frame);
    // Forwards everything queued so far. Worker thread only: it works in m_pWorkerBatch.
    void ProcessMessage();
    static unsigned long WorkerThread(void *parameter);
    static unsigned long AsyncRemoveServer(void *record);

  private:
    friend struct detail::SGathered;

    void Construct();
    // The queue element for frame, or null when no memory could be had for it.
    std::shared_ptr<SQueueElement> MakeElement(const std::shared_ptr<IDDServer> &sender,
                                               CTransfer *frame);
    // Queues the gathered elements of sender in their order and wakes the worker when they went
    // into an empty queue; elements is empty afterwards. Holds the sender's reads while the queue
    // is above its high-water mark.
    void QueueGathered(std::vector<std::shared_ptr<SQueueElement>> &elements,
                       const std::shared_ptr<IDDServer> &sender);
    // On the worker, during a long batch and after it: lets the held senders read on once the
    // queue is below its low-water mark (or the dispatcher no longer forwards).
    void ReleaseHeldSenders();
    // On the worker: hands the batch's elements [begin, end) back to the element pool, leaving
    // them empty in the batch.
    void GiveBack(detail::SWorkerBatch &batch, size_t begin, size_t end);
    // ValidateConnectData that also tells how many bytes the first frame took, noise in front of it
    // included.
    bool ValidateFirstFrame(unsigned char *data, size_t size, CTransfer &transfer,
                            CFilterData &filter, const CStringA &client, bool &incomplete,
                            size_t &consumed);
    // The entry of the first listed endpoint with this id, or null; the list lock must be held.
    SServerEntry *FindServerById(long id);
    // Builds a refusal frame carrying m_ServerInfo into a buffer and sends it, then shuts the
    // socket; false when no buffer could be had.
    bool SendRefusal(const std::shared_ptr<Socket> &socket, unsigned event);
    // Makes an endpoint for filter that reaches this dispatcher through its gate.
    std::shared_ptr<CDDServer> MakeEndpoint(CFilterData &filter);
    // The next TCP id that no listed endpoint uses; the list lock must be held.
    long NextFreeSocketId();

    Tamrin::CSmartPointer<Tamrin::CIOCompletionPort> m_pIOCompletionPort;
    Tamrin::CSmartPointer<LNK::CIOCPSocketListener> m_pListener;
    Tamrin::CSmartPointer<LNK::InMemoryLinkageBroker> m_pMemoryBroker;
    std::vector<SServerEntry> m_vecServers;
    CCriticalSectionSyncGuard m_Lock;
    std::int64_t m_lNextSocketId;
    std::atomic<bool> m_bListening;
    std::atomic<bool> m_bShutDown;
    bool m_bWorkerStarted = false;
    // Passed by every endpoint callback and queued removal on its way in; shared with the endpoints
    // and the removal records, which may outlive the dispatcher.
    std::shared_ptr<detail::CLivenessGate> m_pGate;
    // The removals queued on the thread pool and not yet finished, which the destructor waits for.
    std::shared_ptr<detail::CPendingCount> m_pRemovals;
    const IAuthentication *m_pAuthentication;
    IDataDispatcherNotify *m_pNotify;
    std::string m_strName;
    GUID m_guid;
    HANDLE m_hDataAvailable;
    std::unique_ptr<CMonitoredQueue<SQueueElement>> m_Queue;
    CMonitorElementContainer m_Monitor;
    CMonitorElement *m_pClientCount;
    CMonitorElement *m_pSent;
    // Endpoints whose reads are held because the queue passed its high-water mark. The decision to
    // hold and the one to release are taken under m_HoldMutex, each after looking at the queue.
    std::mutex m_HoldMutex;
    std::vector<std::shared_ptr<CDDServer>> m_HeldSenders;
    mutable std::mutex m_ServerInfoMutex;
    DDServerInfo m_ServerInfo;
    // The number of the process-wide registration record that StartListen last made for each
    // port; the destructor removes those that no other dispatcher has replaced since.
    std::mutex m_RegistrationMutex;
    std::map<std::uint32_t, std::uint64_t> m_Registrations;
    // The refusal lines, rate-limited per cause; made at construction, never null.
    std::unique_ptr<detail::SRefusalLog> m_pRefusalLog;
    // The worker's scratch (the batch, the runs and the send burst); made at construction, never
    // null, touched by the worker thread only.
    std::unique_ptr<detail::SWorkerBatch> m_pWorkerBatch;
    // The elements the worker has forwarded, for the receiving threads to fill again; made at
    // construction, never null.
    std::unique_ptr<detail::CElementPool> m_pElementPool;
};
} // namespace TXLNK
