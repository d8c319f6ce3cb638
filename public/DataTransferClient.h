#pragma once

#include "DDClient.h"
#include "TarvexExport.h"
#include "atl/StringA.h"

#include <atomic>
#include <memory>
#include <set>
#include <utility>

namespace LNK
{
class CAutoConnector;
}

namespace TXLNK
{
class CTransfer;
class CDataTransferClient;
class CClientCollection;
class CDataTransfer;
namespace detail
{
class CLivenessGate;
struct SToSink;
} // namespace detail

// The sink that every remote-server client of one multi-server sender reports to; CDataTransfer
// implements it. Calls arrive on the clients' connection threads, several at once.
class TXLNK_API INotificationFromClients
{
  public:
    virtual ~INotificationFromClients() = default;
    // A message from a remote server, already stamped with clientId as its station id.
    virtual void OnReceiveFromClients(CTransfer *transfer, const char *serverName,
                                      long clientId) = 0;
    virtual void OnClientConnectionLost(CDataTransferClient *client) = 0;
    // Names neither the client nor the flag of the disconnection.
    virtual void OnClientDisconnected() = 0;
    virtual void OnClientConnected(CDataTransferClient *client, bool flag) = 0;
    virtual void OnThreadStartStop(bool flag) = 0;
    virtual void OnClientConnectError(CDataTransferClient *client, ConnectErrorType type,
                                      const char *text) = 0;
};

// The (site, event) streams that one remote-server client has subscribed, each held once, ordered
// by site, then event. It only grows. No lock: the sender's lock covers it.
class TXLNK_API CStreamCollection
{
  public:
    CStreamCollection();
    CStreamCollection(const CStreamCollection &other);
    CStreamCollection &operator=(const CStreamCollection &other);
    virtual ~CStreamCollection();

    // True when the pair was added, false when it was there already.
    bool AddStreamType(long site, unsigned int event);
    bool StreamsAvailable() const;

  private:
    friend class CClientCollection;
    // Takes back a pair whose subscription could not be made, so that a later attempt makes it.
    void RemoveStreamType(long site, unsigned int event);

    std::set<std::pair<long, unsigned int>> m_setStreams;
};

// One connection of the multi-server sender to a remote server: a dispatcher client that carries
// the id the sender gave it, stamps that id as the station id of every message it receives, and
// reports every event of its connection to the sender's sink. The host derives from it and supplies
// the connect request; the sender's factory makes the objects, which are owned by a
// std::shared_ptr.
//
// Callbacks come on the connection's threads and take no lock; the IDDClientNotify face hands each
// to a gated forwarding object that reports it to the sink. The sink is not owned; the sender
// detaches it (waiting for reports in progress on other threads) before it lets a client go, and
// the destructor does the same, so a late report finds no sink and is dropped.
class TXLNK_API CDataTransferClient : public CStreamCollection,
                                      public CDDClient,
                                      public IDDClientNotify
{
  public:
    CDataTransferClient(long clientId, INotificationFromClients *sink,
                        LNK::CAutoConnector *connector, bool connectorFlag);
    ~CDataTransferClient() override;

    // The host's connect request, called by the sender under its lock: start the connection (with
    // Connect(host, port, info, filter)) and return without waiting for it.
    virtual bool ConnectToServer(const CStringA &serverName, const CStringA &text,
                                 unsigned short port) = 0;

    long GetClientID() const;
    // The kind of server, from the port of the client's connection and the service-port constants.
    bool IsSiteServer() const;
    bool IsNetworkServer() const;
    bool IsClusterServer() const;

    // Both faces: the connection's thread notices and the client's own.
    void OnThreadStartStop(bool flag) override;
    using CDDClient::OnReceive;
    void OnReceive(CTransfer *transfer) override;
    void OnConnected(bool flag) override;
    using CDDClient::OnConnectError;
    void OnConnectError(ConnectErrorType type, const char *text) override;
    void OnConnectionLost() override;
    void OnDisconnected(bool flag) override;

  private:
    friend class CDataTransfer;
    friend struct detail::SToSink;
    // From now on nothing reaches the sink; waits for reports other threads have in progress.
    void DetachSink();

    long m_lClientID;
    std::shared_ptr<detail::CLivenessGate> m_pSinkGate;
    std::atomic<INotificationFromClients *> m_pSink;
    // Reports each callback of the face above to the sink, through m_pSinkGate.
    std::unique_ptr<IDDClientNotify> m_pSinkNotify;
    CStringA m_strText;
};
} // namespace TXLNK
