#include "DataTransferClient.h"

#include "CallGate.h"
#include "Transfer.h"
#include "tamrin/ServicePorts.h"

#include <cstdint>

namespace TXLNK
{
CStreamCollection::CStreamCollection() = default;

CStreamCollection::CStreamCollection(const CStreamCollection &other) = default;

CStreamCollection &CStreamCollection::operator=(const CStreamCollection &other)
{
    if (this != &other)
        m_setStreams = other.m_setStreams;
    return *this;
}

CStreamCollection::~CStreamCollection() = default;

bool CStreamCollection::AddStreamType(long site, unsigned int event)
{
    return m_setStreams.insert(std::make_pair(site, event)).second;
}

void CStreamCollection::RemoveStreamType(long site, unsigned int event)
{
    m_setStreams.erase(std::make_pair(site, event));
}

bool CStreamCollection::StreamsAvailable() const
{
    return !m_setStreams.empty();
}

CDataTransferClient::CDataTransferClient(long clientId, INotificationFromClients *sink,
                                         LNK::CAutoConnector *connector, bool connectorFlag)
    : CStreamCollection(), CDDClient(static_cast<IDDClientNotify &>(*this), true, connector,
                                     connectorFlag, eCompatibilityNone),
      m_lClientID(clientId), m_pSinkGate(std::make_shared<detail::CCallGate>()), m_pSink(sink)
{
}

CDataTransferClient::~CDataTransferClient()
{
    CDDClient::Disconnect();
    DetachSink();
}

void CDataTransferClient::DetachSink()
{
    m_pSinkGate->Close();
    m_pSink.store(nullptr);
}

long CDataTransferClient::GetClientID() const
{
    return m_lClientID;
}

bool CDataTransferClient::IsSiteServer() const
{
    return GetServerPort() == ServicePorts::DataDispatcher::s_siteServer;
}

bool CDataTransferClient::IsNetworkServer() const
{
    return GetServerPort() == ServicePorts::DataDispatcher::s_networkServer;
}

bool CDataTransferClient::IsClusterServer() const
{
    // In 32 bits, so that a range reaching past 65535 does not wrap.
    const std::uint32_t port = GetServerPort();
    const std::uint32_t first = ServicePorts::DataDispatcher::s_clusterServer;
    const std::uint32_t end = first + ServicePorts::DataDispatcher::s_maxClusterServers;
    return first <= port && port < end;
}

void CDataTransferClient::OnThreadStartStop(bool flag)
{
    detail::CGateScope scope(*m_pSinkGate);
    INotificationFromClients *sink = scope ? m_pSink.load() : nullptr;
    if (sink != nullptr)
        sink->OnThreadStartStop(flag);
}

void CDataTransferClient::OnReceive(CTransfer *transfer)
{
    detail::CGateScope scope(*m_pSinkGate);
    INotificationFromClients *sink = scope ? m_pSink.load() : nullptr;
    if (sink == nullptr || transfer == nullptr)
        return;
    transfer->setStationID(static_cast<unsigned long>(static_cast<std::uint32_t>(m_lClientID)));
    sink->OnReceiveFromClients(transfer, GetServerName(), m_lClientID);
}

void CDataTransferClient::OnConnected(bool flag)
{
    detail::CGateScope scope(*m_pSinkGate);
    INotificationFromClients *sink = scope ? m_pSink.load() : nullptr;
    if (sink != nullptr)
        sink->OnClientConnected(this, flag);
}

void CDataTransferClient::OnConnectError(ConnectErrorType type, const char *text)
{
    detail::CGateScope scope(*m_pSinkGate);
    INotificationFromClients *sink = scope ? m_pSink.load() : nullptr;
    if (sink != nullptr)
        sink->OnClientConnectError(this, type, text);
}

void CDataTransferClient::OnConnectionLost()
{
    detail::CGateScope scope(*m_pSinkGate);
    INotificationFromClients *sink = scope ? m_pSink.load() : nullptr;
    if (sink != nullptr)
        sink->OnClientConnectionLost(this);
}

void CDataTransferClient::OnDisconnected(bool)
{
    detail::CGateScope scope(*m_pSinkGate);
    INotificationFromClients *sink = scope ? m_pSink.load() : nullptr;
    if (sink != nullptr)
        sink->OnClientDisconnected();
}
} // namespace TXLNK
