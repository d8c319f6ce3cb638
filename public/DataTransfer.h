#pragma once

#include "ClientCollection.h"
#include "DDClient.h"
#include "DataTransferClient.h"
#include "TarvexExport.h"
#include "atl/StringA.h"
#include "tamrin/Sync.h"

#include <memory>
#include <vector>

class IPersistData;

namespace LNK
{
class CAutoConnector;
}

namespace TXLNK
{
class CTransfer;
class CVecClientInfo;
namespace detail
{
class CLivenessGate;
}

// The multi-server sender: joins one local dispatcher to many remote servers. Every message its
// local client receives goes to every remote server on the site-server port; every message a
// remote-server client receives goes to the local dispatcher, stamped with that client's id as its
// station id. Reply-timeout notices are not forwarded in either direction (they would circulate).
//
// The host derives from it: the factory CreateDataTransferClient (which makes the host's own
// CDataTransferClient subclass from the four values it is given), the four client-state callbacks,
// and the connecting of the local client, reached through GetLocalClient(); nothing here connects
// it.
//
// Lock: one re-entrant lock guards the collection. AddServer, AddStream, SendStream, RemoveServer
// and the queries hold it for their whole run, and so the host's factory and connect request run
// under it (ConnectToServer must start the connection and return, never wait for it). FireEvent and
// the forwarding from remote servers take no lock; the forwarding from the local client takes it to
// broadcast. Clients are disconnected and released only after the lock is let go.
//
// Threads: OnReceive comes on the local client's threads, OnReceiveFromClients and the host's four
// callbacks on the remote clients' threads, concurrently with each other and with the host's calls.
//
// Lifetime: the host's subclass calls Shutdown() in its own destructor, because the callbacks it
// implements are gone before this destructor runs. Reports that arrive after that are dropped.
class TXLNK_API CDataTransfer : public IDDClientNotify, public INotificationFromClients
{
  public:
    CDataTransfer(const char *name, bool autoConnect, LNK::CAutoConnector *connector,
                  bool connectorFlag);
    CDataTransfer(const CDataTransfer &) = delete;
    CDataTransfer &operator=(const CDataTransfer &) = delete;
    ~CDataTransfer() override;

    void OnThreadStartStop(bool flag) override;
    // A message from the local dispatcher: broadcast to the site-server port.
    void OnReceive(CTransfer *transfer) override;
    void OnConnected(bool flag) override;
    void OnConnectError(ConnectErrorType type, const char *text) override;
    void OnConnectionLost() override;
    void OnDisconnected(bool flag) override;
    // The host's factory: put a new client made from the four values into out, or leave out empty.
    virtual void CreateDataTransferClient(long clientId, INotificationFromClients *sink,
                                          std::shared_ptr<CDataTransferClient> &out,
                                          LNK::CAutoConnector *connector, bool connectorFlag) = 0;

    // Makes a client for the server (unless one for it is established) and returns the host's
    // connect request's result; false, with a level-4 log line, when no client could be made.
    bool AddServer(const char *serverName, unsigned short port, const char *text, long clientId);
    // Adds the server when there is none, then subscribes its client to (site, event) once.
    bool AddStream(const char *serverName, const char *text, unsigned short port, long site,
                   long clientId, unsigned int event);
    // Sends a message of the host's own (station id 1, send-disconnected) to the local dispatcher.
    void FireEvent(long site, long event, IPersistData *payload);
    bool SendStream(const CTransfer *transfer, unsigned short port, const char *serverName);
    // Removes the clients of exactly that name and port; always true.
    bool RemoveServer(const char *serverName, unsigned short port);
    void RemoveAllClients();
    bool ServerAvailable(const char *serverName, unsigned short port);
    void GetClientsInfo(CVecClientInfo &info);
    unsigned int GetConnectedServerCount(unsigned short port);
    bool IsAnyServerConnected(unsigned short port);
    bool IsServerConnected(long clientId, unsigned short port);

  protected:
    // A message from a remote server, stamped with its client's id: sent to the local dispatcher.
    void OnReceiveFromClients(CTransfer *transfer, const char *serverName, long clientId) override;

    // Releases every remote client, shuts the host's callbacks off (waiting for those running on
    // other threads) and disconnects the local client. The host's subclass calls it in its own
    // destructor; calling it again does nothing more.
    void Shutdown();

    // The local client, for the host's subclass to connect (CDDClient::Connect).
    const std::shared_ptr<CDDClient> &GetLocalClient() const
    {
        return m_pLocalClient;
    }

  private:
    // Disconnects and detaches clients taken out of the collection; called without the lock.
    static void EndClients(const std::vector<std::shared_ptr<CDataTransferClient>> &clients);

    // Lets the local client's reports in until destruction begins.
    std::shared_ptr<detail::CLivenessGate> m_pGate;

  protected:
    std::shared_ptr<CDDClient> m_pLocalClient;

  private:
    CStringA m_strName;
    LNK::CAutoConnector *m_pConnector;
    bool m_bConnectorFlag;
    CClientCollection m_Clients;
    CCriticalSectionSyncGuard m_Lock;
};
} // namespace TXLNK
