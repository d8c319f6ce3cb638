/*
 * Relays the callbacks of one CDDClient connection to an INotificationFromClients sink and keeps a
 * set of (site, event) pairs beside it. The client hands itself to its CDDClient base as the
 * notify object, so a callback enters an On handler, goes to m_pSinkNotify, passes the gate and
 * reaches the sink through SToSink. DetachSink closes the gate before it clears the sink pointer,
 * and the destructor does this only after disconnecting.
 */
#include "DataTransferClient.h"

#include "GatedNotify.h"
#include "LivenessGate.h"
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

// Returns false when the pair is already there. Pairs are not counted: after (5, 7) is added
// twice, one RemoveStreamType(5, 7) takes it out.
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

namespace detail
{
// Where the callbacks of a remote-server client go: its sink, while there is one, each with the
// client; a received message stamped with the client's id first.
struct SToSink
{
    CDataTransferClient *m_pClient;

    // Each handler loads the pointer once into a local, so its null test and its call use the same
    // value even if DetachSink clears the member in between.
    INotificationFromClients *Sink() const
    {
        return m_pClient->m_pSink.load();
    }
    void OnThreadStartStop(bool flag) const
    {
        if (INotificationFromClients *sink = Sink())
            sink->OnThreadStartStop(flag);
    }
    void OnReceive(CTransfer *transfer) const
    {
        INotificationFromClients *sink = Sink();
        if (sink == nullptr || transfer == nullptr)
            return;
        const long id = m_pClient->m_lClientID;
        // Cut to 32 bits before widening, so a negative id is not sign-extended where unsigned
        // long has 64 bits: -1 becomes 4294967295. The sink also gets the uncut id.
        transfer->setStationID(static_cast<unsigned long>(static_cast<std::uint32_t>(id)));
        sink->OnReceiveFromClients(transfer, m_pClient->GetServerName(), id);
    }
    void OnConnected(bool flag) const
    {
        if (INotificationFromClients *sink = Sink())
            sink->OnClientConnected(m_pClient, flag);
    }
    void OnConnectError(ConnectErrorType type, const char *text) const
    {
        if (INotificationFromClients *sink = Sink())
            sink->OnClientConnectError(m_pClient, type, text);
    }
    void OnConnectionLost() const
    {
        if (INotificationFromClients *sink = Sink())
            sink->OnClientConnectionLost(m_pClient);
    }
    void OnDisconnected(bool) const
    {
        if (INotificationFromClients *sink = Sink())
            sink->OnClientDisconnected();
    }
    VersionValidationResult OnValidatingVersion(const DDServerInfo &) const
    {
        return eVersionAccepted;
    }
};
} // namespace detail

// The class must declare the gate before the notify object, because members are initialised in
// declaration order and the notify object copies the gate pointer. Both come after the CDDClient
// base, so no handler may run until that base is built.
CDataTransferClient::CDataTransferClient(long clientId, INotificationFromClients *sink,
                                         LNK::CAutoConnector *connector, bool connectorFlag)
    : CStreamCollection(), CDDClient(static_cast<IDDClientNotify &>(*this), true, connector,
                                     connectorFlag, eCompatibilityNone),
      m_lClientID(clientId), m_pSinkGate(std::make_shared<detail::CLivenessGate>()), m_pSink(sink),
      m_pSinkNotify(std::make_unique<detail::CGatedNotify<detail::SToSink>>(detail::SToSink{this},
                                                                            m_pSinkGate))
{
}

CDataTransferClient::~CDataTransferClient()
{
    // The sink is still attached here, so callbacks raised by Disconnect can reach it; detaching
    // first would drop them.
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
    // One past the last cluster port. If first were 65530 with ten servers, end would be 65540 and
    // port 65535 would still match; cut to 16 bits, end would be 4 and no port would.
    const std::uint32_t end = first + ServicePorts::DataDispatcher::s_maxClusterServers;
    return first <= port && port < end;
}

void CDataTransferClient::OnThreadStartStop(bool flag)
{
    m_pSinkNotify->OnThreadStartStop(flag);
}

void CDataTransferClient::OnReceive(CTransfer *transfer)
{
    m_pSinkNotify->OnReceive(transfer);
}

void CDataTransferClient::OnConnected(bool flag)
{
    m_pSinkNotify->OnConnected(flag);
}

void CDataTransferClient::OnConnectError(ConnectErrorType type, const char *text)
{
    m_pSinkNotify->OnConnectError(type, text);
}

void CDataTransferClient::OnConnectionLost()
{
    m_pSinkNotify->OnConnectionLost();
}

void CDataTransferClient::OnDisconnected(bool flag)
{
    m_pSinkNotify->OnDisconnected(flag);
}
} // namespace TXLNK
