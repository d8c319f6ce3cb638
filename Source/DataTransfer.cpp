#include "DataTransfer.h"

#include "ClientInfo.h"
#include "FrameKinds.h"
#include "GatedNotify.h"
#include "LivenessGate.h"
#include "Log.h"
#include "NotifyOwningClient.h"
#include "Transfer.h"
#include "tamrin/PersistData.h"
#include "tamrin/ServicePorts.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace TXLNK
{
namespace
{

const char *OrEmpty(const char *text)
{
    return text != nullptr ? text : "";
}

// Where the callbacks of the sender's local client go: the sender's own IDDClientNotify face (and
// so a subclass's overrides), every one of them.
struct SToSender
{
    IDDClientNotify *m_pSender;

    void OnThreadStartStop(bool flag) const
    {
        m_pSender->OnThreadStartStop(flag);
    }
    void OnReceive(CTransfer *transfer) const
    {
        m_pSender->OnReceive(transfer);
    }
    void OnConnected(bool flag) const
    {
        m_pSender->OnConnected(flag);
    }
    void OnConnectError(ConnectErrorType type, const char *text) const
    {
        m_pSender->OnConnectError(type, text);
    }
    void OnConnectionLost() const
    {
        m_pSender->OnConnectionLost();
    }
    void OnDisconnected(bool flag) const
    {
        m_pSender->OnDisconnected(flag);
    }
    VersionValidationResult OnValidatingVersion(const DDServerInfo &info) const
    {
        return m_pSender->OnValidatingVersion(info);
    }
};

// Notify object of the sender's local client, dropped once the sender begins to be destroyed.
using CLocalClientNotify = detail::CGatedNotify<SToSender>;

} // namespace

CDataTransfer::CDataTransfer(const char *name, bool autoConnect, LNK::CAutoConnector *connector,
                             bool connectorFlag)
    : m_pGate(std::make_shared<detail::CLivenessGate>()),
      m_pLocalClient(std::make_shared<detail::CNotifyOwningClient>(
          std::make_shared<CLocalClientNotify>(SToSender{static_cast<IDDClientNotify *>(this)},
                                               m_pGate),
          autoConnect, connector, connectorFlag)),
      m_strName(OrEmpty(name)), m_pConnector(connector), m_bConnectorFlag(connectorFlag)
{
}

CDataTransfer::~CDataTransfer()
{
    Shutdown();
}

void CDataTransfer::Shutdown()
{
    RemoveAllClients();
    // Closed before the local client disconnects: its disconnection is reported later, on one of
    // its own threads, and must find the host's callbacks shut off by then.
    m_pGate->Close();
    m_pLocalClient->Disconnect();
}

void CDataTransfer::OnThreadStartStop(bool)
{
}

void CDataTransfer::OnReceive(CTransfer *transfer)
{
    if (detail::IsForwardable(transfer))
        SendStream(transfer, ServicePorts::DataDispatcher::s_siteServer, nullptr);
}

void CDataTransfer::OnConnected(bool)
{
}

void CDataTransfer::OnConnectError(ConnectErrorType, const char *)
{
}

void CDataTransfer::OnConnectionLost()
{
}

void CDataTransfer::OnDisconnected(bool)
{
}

void CDataTransfer::OnReceiveFromClients(CTransfer *transfer, const char *, long)
{
    if (detail::IsForwardable(transfer))
        m_pLocalClient->SendData(transfer);
}

namespace
{
constexpr detail::CLogPoint kAddServer("TXLNK::CDataTransfer::AddServer");
} // namespace

bool CDataTransfer::AddServer(const char *serverName, unsigned short port, const char *text,
                              long clientId)
{
    CReadWriteLock lock(m_Lock, false, true);
    try
    {
        if (m_Clients.ServerAvailable(serverName, port) &&
            m_Clients.IsServerConnectionEstablished(clientId, port))
            return true;
        std::shared_ptr<CDataTransferClient> client;
        CreateDataTransferClient(clientId, static_cast<INotificationFromClients *>(this), client,
                                 m_pConnector, m_bConnectorFlag);
        if (!client)
            throw CStringA("Cannot instantiate CDataTransferClient!");
        if (m_Clients.AddClient(client, serverName, port))
            return client->ConnectToServer(CStringA(OrEmpty(serverName)), CStringA(OrEmpty(text)),
                                           port);
        // The surplus client was never connected: dropping it here, under the lock, ends nothing.
        client.reset();
        std::shared_ptr<CDataTransferClient> existing;
        if (m_Clients.GetClientByServerName(serverName, port, existing))
            return existing->ConnectToServer(CStringA(OrEmpty(serverName)), CStringA(OrEmpty(text)),
                                             port);
        return false;
    }
    catch (const CStringA &error)
    {
        detail::LogAt(
            ILogging::eError, kAddServer,
            fmt::format("CDataTransfer::AddServer() failed, error={}", error.GetString()));
        return false;
    }
    catch (const std::exception &error)
    {
        // The host's factory or connect request threw something of its own; it stays here.
        detail::LogAt(ILogging::eError, kAddServer,
                      fmt::format("CDataTransfer::AddServer() failed, error={}", error.what()));
        return false;
    }
}

bool CDataTransfer::AddStream(const char *serverName, const char *text, unsigned short port,
                              long site, long clientId, unsigned int event)
{
    CReadWriteLock lock(m_Lock, false, true);
    bool ok = true;
    if (!m_Clients.ServerAvailable(serverName, port))
        ok = AddServer(serverName, port, text, clientId);
    const bool subscribed = m_Clients.AddStream(serverName, port, event, site);
    return subscribed && ok;
}

void CDataTransfer::FireEvent(long site, long event, IPersistData *payload)
{
    CTransfer transfer(1, site, false, static_cast<unsigned int>(event), true);
    if (payload != nullptr)
        transfer.SaveData(payload);
    m_pLocalClient->SendData(&transfer);
}

bool CDataTransfer::SendStream(const CTransfer *transfer, unsigned short port,
                               const char *serverName)
{
    CReadWriteLock lock(m_Lock, false, true);
    return m_Clients.SendStream(transfer, port, serverName);
}

// Ends the clients taken out of the collection. Called without the sender's lock: a client's end
// may wait for its connection thread, which may be inside a host callback that calls the sender.
// The sink is detached after the disconnect, so that no report of a client the sender let go
// reaches it later; the clients themselves go when the caller's list does.
void CDataTransfer::EndClients(const std::vector<std::shared_ptr<CDataTransferClient>> &clients)
{
    for (const auto &client : clients)
        client->Disconnect();
    for (const auto &client : clients)
        client->DetachSink();
}

bool CDataTransfer::RemoveServer(const char *serverName, unsigned short port)
{
    std::vector<std::shared_ptr<CDataTransferClient>> removed;
    {
        CReadWriteLock lock(m_Lock, false, true);
        m_Clients.RemoveClient(serverName, port, removed);
    }
    EndClients(removed);
    return true;
}

void CDataTransfer::RemoveAllClients()
{
    std::vector<std::shared_ptr<CDataTransferClient>> clients;
    {
        CReadWriteLock lock(m_Lock, false, true);
        m_Clients.RemoveAllClients(clients);
    }
    EndClients(clients);
}

bool CDataTransfer::ServerAvailable(const char *serverName, unsigned short port)
{
    CReadWriteLock lock(m_Lock, false, true);
    return m_Clients.ServerAvailable(serverName, port);
}

void CDataTransfer::GetClientsInfo(CVecClientInfo &info)
{
    CReadWriteLock lock(m_Lock, false, true);
    m_Clients.GetClientsInfo(info);
}

unsigned int CDataTransfer::GetConnectedServerCount(unsigned short port)
{
    CReadWriteLock lock(m_Lock, false, true);
    return m_Clients.GetConnectedServerCount(port);
}

bool CDataTransfer::IsAnyServerConnected(unsigned short port)
{
    CReadWriteLock lock(m_Lock, false, true);
    return m_Clients.GetConnectedServerCount(port) != 0;
}

bool CDataTransfer::IsServerConnected(long clientId, unsigned short port)
{
    CReadWriteLock lock(m_Lock, false, true);
    return m_Clients.IsServerConnected(clientId, port);
}
} // namespace TXLNK
