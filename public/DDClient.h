#pragma once

#include "DDServerInfo.h"
#include "Filter.h"
#include "FilterData.h"
#include "TarvexExport.h"
#include "linkage/AutoConnect.h"
#include "linkage/Connection.h"
#include "linkage/LinkageNotify.h"
#include "tamrin/Monitor.h"
#include "tamrin/Notify.h"
#include "tamrin/Singleton.h"
#include "tamrin/Sync.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace TXLNK
{
class CTransfer;
class CDirectionalDataDispatcher;
class CReplyTimerPort;
namespace detail
{
class CLivenessGate;
}

// Why a connection attempt failed or the server refused the client.
enum ConnectErrorType
{
    eOther = 0,
    eHostNotFound = 1,      // system error 11001
    eTimedOutOrRefused = 2, // system errors 10060 and 10061
    ePasswordWrong = 3,
    eAlreadyConnected = 4,
    eVersionsIncompatible = 5,
};

// The host's answer when asked about a server's version: eVersionAccepted accepts, any other value
// rejects the server.
enum VersionValidationResult : int
{
    eVersionAccepted = 0,
};

// How a client talks to older servers. eCompatibilityFilterV2: every filter the client sends is
// written in filter format version 2, which carries the access token but not the client's name
// and unique id.
enum _eDDClientCompatibilityMode
{
    eCompatibilityNone = 0,
    eCompatibilityFilterV2 = 1,
};

// The connection state of a client, as the server's answers and the connection's reports leave it.
enum eDDClientState
{
    eDisconnected = 1,
    eConnectionLost = 2,
    eEstablished = 3,
    eRefusedPassword = 4,
    eRefusedAlreadyConnected = 5,
    eRefusedVersion = 6,
};

// Replies to these events are awaited per site; replies to every other event once for all sites.
constexpr unsigned int DD_SITE_KEYED_REPLY_EVENTS[] = {0x40112, 0x40113, 0x40114, 0x40115, 0x4011C};

// The host's callbacks of one client. Every callback comes on a thread of the messaging layer or of
// the shared reply-timer port, never on the stack of a call the host made into the client. The
// host keeps the object alive for as long as the client lives.
class TXLNK_API IDDClientNotify : public LNK::IThreadNotify
{
  public:
    // Every received frame that is not a control event of the protocol, and every reply timeout:
    // a timeout notice has no payload, event and reply event both the awaited event, and
    // IsElapsedReplyEvent() non-zero (received frames never carry a reply event). The transfer
    // lives only during the call.
    virtual void OnReceive(CTransfer *transfer) = 0;
    // The server accepted and the host accepted its version; reconnected is false when the client
    // was disconnected (not lost) before.
    virtual void OnConnected(bool reconnected) = 0;
    // A connect error or a refusal, with its reason and a text ("Connection error: ...").
    virtual void OnConnectError(ConnectErrorType type, const char *text) = 0;
    // An established connection ended.
    virtual void OnConnectionLost() = 0;
    // The connection reported its end; lost is true when the peer or the network ended it.
    virtual void OnDisconnected(bool lost) = 0;
    // Asked when the server accepted, with the server's version (0.0.0.0 when it sent none).
    virtual VersionValidationResult OnValidatingVersion(const DDServerInfo &serverInfo)
    {
        (void)serverInfo;
        return eVersionAccepted;
    }
};

// The dispatcher client: one connection from this process to one dispatcher server, over TCP or,
// when the dispatcher lives in this process and TCP is not forced, through the in-process broker.
//
// Owned by a std::shared_ptr (made with Create); it hands weak references of itself to the
// messaging layer and to its reply timers, so late callbacks find it gone and do nothing. Once the
// host has let go of the last pointer Create gave it, no callback reaches the host any more, even
// if a thread of the library still holds the client for a moment.
//
// The first frame of every connection and reconnection is the stored connect data: a
// DD_EVENT_SET_FILTER frame with the whole current filter and the client's identity. The
// live-filter operations keep it current, so a reconnection always subscribes to what the host
// last asked for.
//
// Threads: the host calls Connect, Disconnect, SetAutoConnect, SendData and the filter operations
// on its own threads; the connection calls the LNK::IClientNotify slots and the auto-connector the
// LNK::IAutoConnector slots on the messaging layer's threads; reply timeouts come on the threads of
// the shared reply-timer port. Every host callback comes on one of those threads.
//
// Locks: m_Lock guards the reply timers (never held while a frame is sent or the host is called);
// the auto-connect base's mutex guards the stored connect data, host and port; m_FilterLock keeps
// the read-modify-write of the stored filter by concurrent live-filter operations in order. The
// connection state is atomic.
//
// Reply timers: one per (reply event, site part) key, kept for the client's life once made, so a
// host that awaits site-keyed replies for many sites holds one small timer per site.
//
// A server whose version the host rejects keeps its connection: its frames still reach the host and
// SendData still sends to it, as older hosts rely on; reconnections ask the host again.
class TXLNK_API CDDClient : public LNK::CAutoConnectBase,
                            public LNK::IClientNotify,
                            public virtual INotify
{
    friend class CDirectionalDataDispatcher;

  public:
    static std::shared_ptr<CDDClient> Create(IDDClientNotify &notify, bool autoConnect,
                                             LNK::CAutoConnector *connector, bool connectorFlag,
                                             _eDDClientCompatibilityMode mode);
    ~CDDClient() override;
    CDDClient(const CDDClient &) = delete;
    CDDClient &operator=(const CDDClient &) = delete;

    // LNK::IAutoConnector: reconnect with the stored host, port and connect data; false before the
    // first Connect(host, ...).
    bool Connect() override;
    bool IsConnectionEstablished() const override;
    // The auto-connector judges the established connection dead.
    void ConnectionIsLost() override;
    void SendPingRequest() override;
    long GetStreamingDataRate() const override;

    // Hands the frame to the connection; true when the connection took it. A frame with a reply
    // event arms the reply timer of its key first. Without connection, for a null frame, or while
    // the connection is not ready and the frame is not send-disconnected: false.
    virtual bool SendData(const CTransfer *transfer);
    // Stops reconnecting and ends the connection.
    virtual void Disconnect();
    virtual bool IsConnected() const;
    // The first call picks the road (in-process when forceTcp is false and a dispatcher of this
    // process listens on port, else TCP), names the client and makes its counters; every call
    // stores host, port and the connect frame and starts a connection attempt. false when the
    // connect frame cannot be made; otherwise the attempt's start result. Refusals and connect
    // errors come through OnConnectError. filter takes the identity (and, in compatibility mode,
    // version 2).
    virtual bool Connect(const char *host, unsigned short port, CDDClientInfo &info,
                         CFilterData &filter, bool forceTcp);
    // As above with forceTcp = CDDConfig::GetForceTcpIpConnection(), read at each call.
    virtual bool Connect(const char *host, unsigned short port, CDDClientInfo &info,
                         CFilterData &filter);
    virtual void SetAutoConnect(bool on);

    // Add to, remove from or replace the filter of the live connection; the stored connect data
    // follows, so a reconnection sends the result. false before the first Connect(host, ...).
    bool AddFilter(CFilterData &filter);
    bool RemoveFilter(CFilterData &filter);
    bool SetFilter(CFilterData &filter, bool send);

    const DDServerInfo &getServerInfo() const
    {
        return m_ServerInfo;
    }
    CMonitorElementContainer &GetMonitor()
    {
        return m_Monitor;
    }
    // The host and port stored by the last Connect(host, ...).
    const char *GetServerName() const;
    unsigned short GetServerPort() const;

    // prefix + "_" + road + "_" + host + "_" + port + "_" + name.
    std::string GenerateClientName(const std::string &prefix, const std::string &road,
                                   const std::string &host, unsigned short port,
                                   const std::string &name) const;

    // The library's unload action: stops the shared reply-timer port. Timers still alive keep
    // their (stopped) port until they go; a later timer makes a new port.
    static void ShutdownIOCompletionPort();

    // LNK::IClientNotify, called by the connection.
    void OnThreadStartStop(bool started) override;
    void OnReceive(unsigned char *data, size_t size, size_t &consumed) override;
    void OnReceiveRaw(unsigned char *data, size_t size) override;
    void OnConnect() override;
    void OnConnectError(long error) override;
    void OnDisconnect(bool lost) override;

  protected:
    CDDClient(IDDClientNotify &notify, bool autoConnect, LNK::CAutoConnector *connector,
              bool connectorFlag, _eDDClientCompatibilityMode mode);

    bool isSameProcess(unsigned port) const;
    // The client side of the control events; true when the frame is consumed.
    bool IsFilterCommand(const CTransfer &transfer);
    void loadServerVersion(const CTransfer &transfer);

    // A timer's completion. generation tells a wait that is still the current one from one that a
    // reply or a re-arm has superseded (a wait that expired just before can no longer be
    // cancelled).
    static void HandleReply(std::weak_ptr<CDDClient> client, unsigned int replyEvent, long site,
                            std::shared_ptr<boost::asio::deadline_timer> timer,
                            std::uint64_t generation, const boost::system::error_code &error);

    bool GetDDFilter(CFilter &filter);
    bool SetDDFilter(CFilter &filter);
    // Sends the stored filter as a whole when it changed after the connect frame was copied.
    void ResendChangedFilter();
    void ApplyCompatibilityMode(CFilter &filter);
    void ApplyCompatibilityMode(CFilterData &filter);

    // The port every client's reply timers run on, made by the first timer of the process.
    static CSingleton<CReplyTimerPort> s_IOCompletionPort;

  private:
    using ReplyKey = std::pair<unsigned int, std::int32_t>;
    struct SReplyTimer;

    // Closes the door to the host: no callback reaches it after this returns.
    void CloseHostGate();

    void ArmReplyTimer(const CTransfer &transfer);
    // Spends the wait of the frame's key; returns its entry (null when no reply is awaited), whose
    // delivery lock the caller holds while it hands the frame to the host.
    std::shared_ptr<SReplyTimer> CancelReplyTimer(const CTransfer &frame);
    // Lets every pending wait complete at once (it then finds the client gone).
    void CancelAllReplyTimers();
    static ReplyKey KeyOf(unsigned int event, long site);
    std::weak_ptr<CDDClient> WeakSelf();
    bool SendFilterFrame(unsigned int event, CFilterData &filter);

    std::shared_ptr<LNK::IClientConnection> m_pConnection;
    IDDClientNotify &m_Notify;
    // Passed by every host callback; closed when the host lets go of the client. Callbacks already
    // inside finish first (those of the releasing thread excepted), none enters afterwards, even
    // while a thread of the messaging layer or of the timer port still holds the client a moment.
    std::shared_ptr<detail::CLivenessGate> m_pHostGate;
    std::atomic<bool> m_bConnectErrorReported{false};
    const _eDDClientCompatibilityMode m_eCompatibilityMode;
    CCriticalSectionSyncGuard m_Lock;
    std::map<ReplyKey, std::shared_ptr<SReplyTimer>> m_mapReplyTimers;
    CMonitorElementContainer m_Monitor;
    CMonitorElement *m_pSent = nullptr;
    CMonitorElement *m_pReceived = nullptr;
    bool m_bBackwardsCompatible = false;
    DDServerInfo m_ServerInfo;
    std::mutex m_FilterLock;
    // Counts the changes of the stored filter; the value that the last connect frame carried; and
    // whether a live change went to a connection that was not established (queued behind the
    // connect frame, it is older than it, or it was dropped). Once accepted, the client sends the
    // whole filter again when the counts differ or such a change was made.
    std::atomic<std::uint64_t> m_ullFilterChanges{0};
    std::atomic<std::uint64_t> m_ullFilterChangesSent{0};
    std::atomic<bool> m_bFilterChangedUnestablished{false};
    mutable std::string m_strServerName;
};
} // namespace TXLNK
