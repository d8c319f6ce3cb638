#pragma once

// Background reconnection. A client derives from CAutoConnectBase (and virtually from INotify, and
// is owned by a std::shared_ptr) and implements the IAutoConnector slots, which the auto-connector
// calls on its own thread, never on the client's stack and never two at a time for one client.
//
// While started and switched on (GetUseAutoConnect()), the auto-connector looks at the client
// every tick (1000 ms) and whenever its connection reports the link up or down:
//  - link down or not established: calls Connect(), one attempt at a time (an attempt lasts until
//    its connection reports the link up or the attempt failed, at most 15 s), with a back-off
//    between attempts from 100 ms doubling to 5 s, each wait with +-20 % jitter (the first wait
//    after a link that was up went down is drawn evenly from 100 ms to one tick); the back-off
//    starts again once the connection is established.
//  - established but the link went down: with I/O counting on, ConnectionIsLost() first.
//  - established, I/O counting on (UseIoCount()): a tick in which GetIoCount() did not change is
//    silent; the first silent tick sends SendPingRequest(), the third calls ConnectionIsLost().
//
// StopAutoConnector() is prompt: it waits for no callback (one already running may finish), and no
// new one starts after it returns. It also clears the use-auto-connect switch; the base remembers
// whether the host turned auto-connect off itself (the constructor's false, or
// SetUseAutoConnect(false)), and StartAutoConnector() switches it on again unless the host did.
//
// The connection state, connect data, host and port are the client's: the state is atomic; the
// other three are guarded by m_ConnectDataMutex (take copies under it, never hold it while
// connecting or calling the host).

#include "linkage/Export.h"
#include "tamrin/MemoryBuffer.h"
#include "tamrin/Notify.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace LNK
{
// What the auto-connector calls on a client. Implemented by the client (GetIoCount and UseIoCount
// by CAutoConnectBase).
class LINKAGE_API IAutoConnector
{
  public:
    virtual ~IAutoConnector() = default;
    // Reconnect with the stored connect data; true when an attempt started.
    virtual bool Connect() = 0;
    virtual bool IsConnectionEstablished() const = 0;
    virtual unsigned GetIoCount() const = 0;
    // The auto-connector judges the established connection dead.
    virtual void ConnectionIsLost() = 0;
    virtual void SendPingRequest() = 0;
    virtual long GetStreamingDataRate() const = 0;
    virtual bool UseIoCount() const = 0;
};

// Runs the reconnection of the clients that use it, on one thread of its own ("TxAutoConnect"),
// from construction to destruction. Owned by the host (it must outlive the clients that use it),
// by a client made with a connector of its own, or the process-wide default (Default()), which is
// never destroyed and keeps its thread until the process ends.
class LINKAGE_API CAutoConnector
{
  public:
    // useIoCount: clients using this connector watch their I/O count (ping when idle, lost after
    // three silent ticks).
    explicit CAutoConnector(bool useIoCount = false);
    virtual ~CAutoConnector();
    CAutoConnector(const CAutoConnector &) = delete;
    CAutoConnector &operator=(const CAutoConnector &) = delete;

    bool UseIoCount() const
    {
        return m_bUseIoCount;
    }
    // The shared connector of clients made with no connector of their own; I/O counting off.
    static CAutoConnector &Default();

    struct SImpl;
    SImpl &Impl()
    {
        return *m_pImpl;
    }

  private:
    bool m_bUseIoCount;
    std::unique_ptr<SImpl> m_pImpl;
};

class CSocketClientImpl;
struct SAutoConnectState;

class LINKAGE_API CAutoConnectBase : public IAutoConnector, public virtual INotify
{
  public:
    // useAutoConnect: the initial switch (false counts as the host turning it off). connector: the
    // connector to use; null: a connector of its own when ownConnector is true, else Default().
    CAutoConnectBase(bool useAutoConnect, CAutoConnector *connector, bool ownConnector);
    // Stops the auto-connector.
    ~CAutoConnectBase() override;
    CAutoConnectBase(const CAutoConnectBase &) = delete;
    CAutoConnectBase &operator=(const CAutoConnectBase &) = delete;

    // Stores host, port and a copy of the connect data (rate: the client's data rate, kept for the
    // client; the tick stays 1000 ms). A failed copy keeps the old data and logs at level 4.
    void SetConnectionData(const char *host, unsigned short port, long rate, unsigned char *data,
                           size_t size);
    // Replaces the stored connect data only (a new filter). false when the copy cannot be
    // allocated: the old data stays.
    bool ReplaceConnectData(const unsigned char *data, size_t size);
    // A consistent copy of host, port and connect data. false when no connect data is stored.
    bool GetConnectionData(std::string &host, unsigned short &port, CMemoryBuffer &data) const;

    // Switches background reconnection on (unless the host turned it off) and starts it. Needs the
    // object to be owned by a std::shared_ptr; else it logs at level 4 and does nothing.
    void StartAutoConnector();
    // Stops background reconnection and clears the switch (see above).
    void StopAutoConnector();
    // The host's switch. false also records that the host turned auto-connect off; true clears
    // that record. Does not start or stop the auto-connector.
    void SetUseAutoConnect(bool use);
    bool GetUseAutoConnect() const
    {
        return m_bUseAutoConnect.load();
    }

    // The I/O count: frames read since the last reset.
    void ResetIOCount()
    {
        m_uIoCount.store(0, std::memory_order_relaxed);
    }
    void IncrementIOCount()
    {
        m_uIoCount.fetch_add(1, std::memory_order_relaxed);
    }
    unsigned GetIoCount() const override
    {
        return m_uIoCount.load(std::memory_order_relaxed);
    }
    // The connector's setting (CAutoConnector(useIoCount)).
    bool UseIoCount() const override;

  protected:
    // The client's connection state (the client's state values; 1, disconnected, at construction).
    std::atomic<int> m_iConnectionState{1};
    // Guards m_ConnectData, m_strHost and m_usPort.
    mutable std::mutex m_ConnectDataMutex;
    CMemoryBuffer m_ConnectData;
    std::string m_strHost;
    unsigned short m_usPort = 0;

  private:
    friend class CSocketClientImpl;
    friend struct SAutoConnectState;
    // Reports of the client's connection (made by the layer's connections).
    void NoteAttemptStarted();
    void NoteLinkUp();
    void NoteLinkDown();

    std::atomic<bool> m_bUseAutoConnect;
    std::atomic<bool> m_bHostTurnedOff;
    std::atomic<unsigned> m_uIoCount{0};
    long m_lStreamingDataRate = 1000;
    CAutoConnector *m_pConnector;
    std::unique_ptr<CAutoConnector> m_pOwnConnector;
    std::shared_ptr<SAutoConnectState> m_pState;
};
} // namespace LNK
