#pragma once

#include "DDClient.h"
#include "TarvexExport.h"

#include <memory>
#include <mutex>

namespace LNK
{
class CAutoConnector;
}

namespace TXLNK
{
class CTransfer;
class CDDClientInfo;
class CFilterData;
namespace detail
{
class CLivenessGate;
}

// The host's callbacks for the local side of a bridge (CDirectionalDataDispatcher). The arguments
// are those of the IDDClientNotify callbacks of the same name without the suffix. They arrive on
// the local client's threads.
class TXLNK_API IDDClientNotifyLocale
{
  public:
    virtual ~IDDClientNotifyLocale() = default;
    virtual void OnReceiveLocale(CTransfer *transfer) = 0;
    virtual void OnConnectedLocale(bool flag) = 0;
    virtual void OnConnectErrorLocale(ConnectErrorType type, const char *text) = 0;
    virtual void OnConnectionLostLocale() = 0;
    virtual void OnDisconnectedLocale(bool flag) = 0;
};

// The host's callbacks for the remote side of a bridge; they arrive on the remote client's threads.
class TXLNK_API IDDClientNotifyRemote
{
  public:
    virtual ~IDDClientNotifyRemote() = default;
    virtual void OnReceiveRemote(CTransfer *transfer) = 0;
    virtual void OnConnectedRemote(bool flag) = 0;
    virtual void OnConnectErrorRemote(ConnectErrorType type, const char *text) = 0;
    virtual void OnConnectionLostRemote() = 0;
    virtual void OnDisconnectedRemote(bool flag) = 0;
};

// Joins two dispatchers, the local and the remote side, with one dispatcher client each. Every
// message that one side's client receives is sent on through the other side's client (when there is
// one), and then the host hears of it through that side's sink. The bridge adds nothing to a
// message: what crosses is what each client's filter subscribed. Two bridges between the same pair
// of dispatchers with overlapping filters echo messages between them for ever; do not build such
// rings.
//
// Reply-timeout notices (a transfer whose IsElapsedReplyEvent() is non-zero) are handed to the own
// side's sink only: forwarded, they would arm a zero timeout on the other client and circulate.
//
// Threads: connect and disconnect run on the host's thread; the handlers run on the threads of the
// two clients, both directions at once. A mutex held only while a client pointer is read or
// replaced keeps a connect on one side apart from the other side's handler; no lock is held while a
// client or the host is called. Connect and disconnect may be called from a handler.
//
// Lifetime: the sinks are not owned and must outlive the bridge. The destructor first waits for the
// handlers that other threads are running, then disconnects and releases both clients; callbacks
// that arrive after that are dropped. A subclass that overrides handlers disconnects both sides in
// its own destructor. Bridges are not copyable: a copy would share clients that report to the
// bridge that made them.
class TXLNK_API CDirectionalDataDispatcher : public IDDClientNotifyLocale,
                                             public IDDClientNotifyRemote
{
  public:
    CDirectionalDataDispatcher();
    CDirectionalDataDispatcher(IDDClientNotifyLocale *localSink, IDDClientNotifyRemote *remoteSink);
    CDirectionalDataDispatcher(const CDirectionalDataDispatcher &) = delete;
    CDirectionalDataDispatcher &operator=(const CDirectionalDataDispatcher &) = delete;
    ~CDirectionalDataDispatcher() override;

    void OnReceiveLocale(CTransfer *transfer) override;
    void OnConnectedLocale(bool flag) override;
    void OnConnectErrorLocale(ConnectErrorType type, const char *text) override;
    void OnConnectionLostLocale() override;
    void OnDisconnectedLocale(bool flag) override;

    // Makes a new remote client (replacing the previous one, which is released) and connects it
    // with the five-argument Connect, so the caller chooses TCP. Only the low 16 bits of port are
    // used. Returns the client's Connect result; the reasons of a failure reach
    // OnConnectErrorRemote.
    virtual bool ConnectDataDispatcherRemote(const char *host, unsigned int port,
                                             CDDClientInfo &info, CFilterData &filter,
                                             bool autoConnect, LNK::CAutoConnector *connector,
                                             bool connectorFlag, bool forceTcp);
    // Disconnects and releases the remote client; nothing without one.
    virtual void DisconnectDataDispatcherRemote();
    // As ConnectDataDispatcherRemote for the local side, with the four-argument Connect (the
    // library-wide force-TCP switch decides the road).
    virtual bool ConnectDataDispatcherLocale(const char *host, unsigned int port,
                                             CDDClientInfo &info, CFilterData &filter,
                                             bool autoConnect, LNK::CAutoConnector *connector,
                                             bool connectorFlag);
    virtual void DisconnectDataDispatcherLocale();

    void OnReceiveRemote(CTransfer *transfer) override;
    void OnConnectedRemote(bool flag) override;
    void OnConnectErrorRemote(ConnectErrorType type, const char *text) override;
    void OnConnectionLostRemote() override;
    void OnDisconnectedRemote(bool flag) override;

  protected:
    // The side's current client, or empty; a reference of the caller's own.
    std::shared_ptr<CDDClient> GetLocalClient() const;
    std::shared_ptr<CDDClient> GetRemoteClient() const;

  private:
    std::shared_ptr<detail::CLivenessGate> m_pGate;
    IDDClientNotifyRemote *m_pRemoteSink;
    IDDClientNotifyLocale *m_pLocalSink;
    mutable std::mutex m_ClientsMutex; // guards the two client pointers, nothing else
    std::shared_ptr<CDDClient> m_pLocalClient;
    std::shared_ptr<CDDClient> m_pRemoteClient;
};
} // namespace TXLNK
