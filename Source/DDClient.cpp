/*
 * Connects a host to one dispatcher server over memory or TCP and turns control events and
 * connection callbacks into notify calls. Connect() with a host stores the filter frame as connect
 * data; the overload without arguments sends that frame again for a reconnection. An open
 * connection does not yet count as established: only an accepting reply makes it so, and a refusal
 * is kept in the state for the disconnect that follows. The state is atomic, and
 * compare-and-exchange decides which callback reports a loss. Each notify call here first needs a
 * pass from the host gate.
 */
#include "DDClient.h"

#include "DDConfig.h"
#include "DllMain.h"
#include "FilterChange.h"
#include "FrameKinds.h"
#include "LivenessGate.h"
#include "Log.h"
#include "StringTable.h"
#include "TarvexVersion.h"
#include "Transfer.h"
#include "linkage/MemoryBroker.h"
#include "linkage/SocketClient.h"
#include "tamrin/MemoryBuffer.h"
#include "tamrin/Registry.h"
#include "tamrin/Util.h"
#include "win32/ErrorText.h"
#include "win32/Thread.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <new>

namespace TXLNK
{
namespace
{
constexpr const char *REGISTRY_KEY = "SOFTWARE\\Orvane Kalvint\\Tarvexnet";
constexpr const char *REGISTRY_BACKWARDS_COMPATIBLE = "DDClientBackwardsCompatible";

// The streaming rate the auto-connector is given with the connect data.
constexpr long STREAMING_DATA_RATE = 1000;

// "Connection error: " followed by the reason, both from this module's string table.
std::string ConnectionErrorText(const std::string &reason)
{
    const std::string format = Tamrin::LoadStringA(GetModuleInstance(), IDS_CONNECTION_ERROR);
    return Tamrin::Format(format.c_str(), reason.c_str());
}

std::string ConnectionErrorText(unsigned reasonId)
{
    return ConnectionErrorText(Tamrin::LoadStringA(GetModuleInstance(), reasonId));
}

using detail::LogUnexpected;
constexpr detail::CLogPoint kCreate("TXLNK::CDDClient::Create");
} // namespace

std::shared_ptr<CDDClient> CDDClient::Create(IDDClientNotify &notify, bool autoConnect,
                                             LNK::CAutoConnector *connector, bool connectorFlag,
                                             _eDDClientCompatibilityMode mode)
{
    try
    {
        // The host's pointer is its own: when the host lets go of it, the door to the host closes
        // before the library's own references let go of the client.
        std::shared_ptr<CDDClient> inner(
            new CDDClient(notify, autoConnect, connector, connectorFlag, mode));
        CDDClient *client = inner.get();
        // One object, two reference counts: the host's pointer has its own, and its deleter holds
        // the inner one. When the host's last copy goes, the gate closes, the connection stops and
        // then inner is dropped; the object itself lives on while the library still holds a
        // reference. weak_from_this() refers to the inner count, which was set up first, so a
        // library reference cannot delay the closing of the gate.
        return std::shared_ptr<CDDClient>(client, [inner](CDDClient *released) mutable {
            released->CloseHostGate();
            released->Disconnect();
            inner.reset();
        });
    }
    catch (const std::exception &e)
    {
        LogUnexpected(kCreate, e.what());
        return nullptr;
    }
}

// The library-wide auto-connect switch is read here only: changing it later leaves this client
// alone.
CDDClient::CDDClient(IDDClientNotify &notify, bool autoConnect, LNK::CAutoConnector *connector,
                     bool connectorFlag, _eDDClientCompatibilityMode mode)
    : LNK::CAutoConnectBase(autoConnect && CDDConfig::GetAutoConnectActive(), connector,
                            connectorFlag),
      m_Notify(notify), m_pHostGate(std::make_shared<detail::CLivenessGate>()),
      m_eCompatibilityMode(mode), m_Monitor("")
{
    // Read once per client, so a changed registry value reaches only clients made afterwards.
    m_bBackwardsCompatible = REG::Get(REGISTRY_KEY, REGISTRY_BACKWARDS_COMPATIBLE, false);
}

void CDDClient::CloseHostGate()
{
    m_pHostGate->Close();
}

CDDClient::~CDDClient()
{
    // A library reference can outlive the host's pointer, so the host may be gone by now: the gate
    // has to be closed before Disconnect() can cause a callback.
    CloseHostGate();
    Disconnect();
    m_pConnection.reset();
    CancelAllReplyTimers();
}

namespace
{
// Both Connect overloads and the reconnection log as Connect.
constexpr detail::CLogPoint kConnect("TXLNK::CDDClient::Connect");
} // namespace

bool CDDClient::Connect(const char *host, unsigned short port, CDDClientInfo &info,
                        CFilterData &filter)
{
    // The global setting is read at each call; the other overload lets the caller decide for
    // itself.
    return Connect(host, port, info, filter, CDDConfig::GetForceTcpIpConnection());
}

bool CDDClient::Connect(const char *host, unsigned short port, CDDClientInfo &info,
                        CFilterData &filter, bool forceTcp)
{
    try
    {
        const std::string hostText = host != nullptr ? host : "";
        // The server would refuse every connection with it.
        const std::uint64_t entries = detail::CFilterEntries::MadeFrom(filter);
        const std::uint64_t bound = detail::MaxFilterEntries();
        // A filter exactly at the bound passes. The test precedes every change to a member, so a
        // refused call leaves the connection and the stored connect data alone.
        if (entries > bound)
        {
            detail::LogAt(
                ILogging::eError, kConnect,
                fmt::format("Filter of {} entries, above the bound of {}. Not connecting.", entries,
                            bound));
            return false;
        }
        // The road is chosen on the first successful pass and kept: later calls reuse the
        // connection object, its name and its counters, whatever forceTcp, host or port they
        // bring.
        if (!m_pConnection)
        {
            const std::string clientName =
                info.GetClientName() != nullptr ? info.GetClientName() : "";
            std::string name;
            std::shared_ptr<LNK::IClientConnection> connection;
            // Only the port is looked up: a dispatcher of this process on that port is reached
            // through memory whatever host name was given.
            if (!forceTcp && isSameProcess(port))
            {
                detail::LogAt(ILogging::eInfo, kConnect, "Starting InMemory.");
                name = GenerateClientName("DDClient", "MEM", hostText, port, clientName);
                connection = LNK::MemoryClientSideConnection::Create(weak_from_this());
                // The in-process road does not fail the way a network does: no reconnection.
                SetUseAutoConnect(false);
            }
            else
            {
                detail::LogAt(ILogging::eInfo, kConnect, "Starting TCP.");
                name = GenerateClientName("DDClient", "TCP", hostText, port, clientName);
                // The client owns the connection, so it hands over a weak reference to itself; a
                // shared one kept there would form a cycle and neither would be destroyed.
                connection = LNK::CIOCPSocketClient::CreateIOCPSocketClient(weak_from_this(), name);
            }
            if (!connection)
                return false;
            m_Monitor.setBaseWithUniqeName("DataDispatcher/Client/" + name);
            m_pSent = m_Monitor.add("Sent", "bytes", true);
            m_pReceived = m_Monitor.add("Received", "bytes", true);
            m_pConnection = connection;
        }

        // Client info and format version must be in place before SaveData() writes the filter into
        // the transfer. Both are set on the caller's own filter and stay there after the call.
        filter.SetClientInfo(info);
        CTransfer transfer(1, -1, false, DD_EVENT_SET_FILTER, true);
        // Servers older than filter format 3 know no client name or id: send format 2, token only.
        if (m_eCompatibilityMode == eCompatibilityFilterV2)
            filter.SetVersion(2);
        transfer.SaveData(&filter);
        const size_t size = transfer.getSize();
        if (size > std::numeric_limits<std::uint32_t>::max())
            return false;
        CMemoryBuffer buffer;
        if (buffer.Allocate(size) == 0)
            return false;
        transfer.saveData(buffer.GetBuffer(), size);
        // Stored before the first attempt, so that a reconnection finds host, port and frame even
        // if this attempt fails.
        SetConnectionData(hostText.c_str(), port, STREAMING_DATA_RATE, buffer.GetBuffer(), size);

        // Starts a new series: the previous server's version is forgotten and the next connect
        // error is reported to the host again.
        m_ServerInfo.reset();
        m_bConnectErrorReported = false;
        const bool result = m_pConnection->Connect(hostText, port, buffer.GetBuffer(), size);
        // Started whatever the result was; false tells only that this first attempt failed.
        StartAutoConnector();
        return result;
    }
    catch (const std::exception &e)
    {
        LogUnexpected(kConnect, e.what());
        return false;
    }
}

// Repeats the connect with the stored data. It needs an earlier Connect() with a host, since only
// that one makes the connection object.
bool CDDClient::Connect()
{
    if (!m_pConnection)
        return false;
    try
    {
        ResetIOCount();
        // Unless the state says established, what is left of the previous attempt is closed before
        // a new one begins.
        if (!IsConnectionEstablished())
            m_pConnection->Disconnect();
        detail::LogTrace(kConnect, "Connecting.");
        // A consistent copy: a live-filter operation may replace the stored frame meanwhile.
        std::string host;
        unsigned short port = 0;
        CMemoryBuffer data;
        // Read before the copy: a change that lands in between makes the client send again.
        m_ullFilterChangesSent = m_ullFilterChanges.load();
        // Example for the order above: the counter is read as 5, then a change makes it 6 before
        // the copy. The copy may already hold the new filter and sending it again does no more
        // than repeat it. Read after the copy, 6 could be noted for a frame with the old filter,
        // and the change would not be sent.
        if (!GetConnectionData(host, port, data))
            return false;
        return m_pConnection->Connect(host, port, data.GetBuffer(), data.GetSize());
    }
    catch (const std::exception &e)
    {
        LogUnexpected(kConnect, e.what());
        return false;
    }
}

std::string CDDClient::GenerateClientName(const std::string &prefix, const std::string &road,
                                          const std::string &host, unsigned short port,
                                          const std::string &name) const
{
    // For example "DDClient_TCP_srv1_4000_Viewer"; an empty client name leaves the trailing
    // underscore.
    return prefix + "_" + road + "_" + host + "_" + std::to_string(port) + "_" + name;
}

bool CDDClient::isSameProcess(unsigned port) const
{
    return CUtil::hasDataDispatcher(GetCurrentProcessId(), port);
}

bool CDDClient::IsConnectionEstablished() const
{
    // Tells whether the server accepted the client, whereas IsConnected() asks the connection
    // object; between connecting and acceptance the two can differ.
    return m_iConnectionState.load() == eEstablished;
}

bool CDDClient::IsConnected() const
{
    // False before the first Connect() with a host, when there is no connection object yet.
    return m_pConnection && m_pConnection->IsConnected();
}

long CDDClient::GetStreamingDataRate() const
{
    return STREAMING_DATA_RATE;
}

void CDDClient::Disconnect()
{
    // The auto-connector stops first; otherwise it could open the connection again right after it
    // was closed.
    StopAutoConnector();
    if (m_pConnection)
        m_pConnection->Disconnect();
}

void CDDClient::SetAutoConnect(bool on)
{
    if (on == GetUseAutoConnect())
        return;
    if (on)
    {
        SetUseAutoConnect(true);
        StartAutoConnector();
    }
    else
        StopAutoConnector();
}

void CDDClient::SendPingRequest()
{
    CTransfer ping(1, -1, false, DD_EVENT_PING_REQUEST, false);
    SendData(&ping);
}

const char *CDDClient::GetServerName() const
{
    // The text is rewritten only when the host changed, so a pointer another thread got from an
    // earlier call stays valid while the client keeps talking to the same host.
    std::lock_guard<std::mutex> lock(m_ConnectDataMutex);
    if (m_strServerName != m_strHost)
        m_strServerName = m_strHost;
    return m_strServerName.c_str();
}

unsigned short CDDClient::GetServerPort() const
{
    std::lock_guard<std::mutex> lock(m_ConnectDataMutex);
    return m_usPort;
}

void CDDClient::loadServerVersion(const CTransfer &transfer)
{
    DDServerInfo version;
    // If the transfer carries no readable version the old one is dropped, so a server is not
    // judged by what an earlier one sent.
    if (transfer.LoadData(&version))
        m_ServerInfo = version;
    else
        m_ServerInfo.reset();
}

namespace
{
constexpr detail::CLogPoint kIsFilterCommand("TXLNK::CDDClient::IsFilterCommand");
} // namespace

// Returns true when the event is used up here and false when it is left for the host: data events
// and the client list reply.
bool CDDClient::IsFilterCommand(const CTransfer &transfer)
{
    const unsigned int event = transfer.getEvent();
    if (!detail::IsControlEvent(event))
        return false;

    switch (event)
    {
    case DD_EVENT_ACCEPTED: {
        // The pass is held for the whole case because the host is called more than once. With the
        // gate closed the acceptance is swallowed and the state does not become established.
        const detail::CGatePass call(*m_pHostGate);
        if (!call)
            return true;
        m_bConnectErrorReported = false;
        loadServerVersion(transfer);
        if (m_Notify.OnValidatingVersion(m_ServerInfo) == eVersionAccepted)
        {
            // A filter change made since the connect frame was copied goes out before the host
            // hears that it is connected.
            ResendChangedFilter();
            // exchange() yields the state before the acceptance: coming from eDisconnected the
            // host gets false, after eConnectionLost it gets true, which marks a reconnection.
            const int old = m_iConnectionState.exchange(eEstablished);
            m_Notify.OnConnected(old != eDisconnected);
        }
        else
        {
            // A server that sends no version is older than 7.8.
            const std::string version = m_ServerInfo.getVersionMajor() != 0
                                            ? m_ServerInfo.getVersionString()
                                            : std::string("< 7.8");
            detail::LogAt(ILogging::eError, kIsFilterCommand,
                          fmt::format("Rejected connection due to version incompatibility! Server "
                                      "Version: {}, Own Version: {}.{}.{}",
                                      version, TARVEX_VERSION_MAJOR, TARVEX_VERSION_MINOR,
                                      TARVEX_VERSION_SERVICE_PACK));
            // With reconnection on, this keeps OnConnectError() quiet after the refusal until a
            // new series starts.
            m_bConnectErrorReported = true;
            m_iConnectionState.exchange(eRefusedVersion);
            m_Notify.OnConnectError(eVersionsIncompatible,
                                    ConnectionErrorText(IDS_VERSIONS_INCOMPATIBLE).c_str());
        }
        return true;
    }
    case DD_EVENT_PASSWORD_WRONG: {
        loadServerVersion(transfer);
        // Set before the gate is asked: OnDisconnect() needs this state to stop the auto-connector
        // even when the host can no longer be told.
        m_iConnectionState.exchange(eRefusedPassword);
        const detail::CGatePass call(*m_pHostGate);
        if (call)
            m_Notify.OnConnectError(ePasswordWrong,
                                    ConnectionErrorText(IDS_PASSWORD_WRONG).c_str());
        return true;
    }
    case DD_EVENT_ALREADY_CONNECTED: {
        loadServerVersion(transfer);
        m_iConnectionState.exchange(eRefusedAlreadyConnected);
        const detail::CGatePass call(*m_pHostGate);
        if (call)
            m_Notify.OnConnectError(eAlreadyConnected,
                                    ConnectionErrorText(IDS_ALREADY_CONNECTED).c_str());
        return true;
    }
    case DD_EVENT_CLIENT_LIST_REPLY:
        // The host reads the list itself.
        return false;
    default:
        // The remaining control events are used up without any effect, so they do not reach the
        // host as data.
        return true;
    }
}

namespace
{
constexpr detail::CLogPoint kOnThreadStartStop("TXLNK::CDDClient::OnThreadStartStop");
} // namespace

void CDDClient::OnThreadStartStop(bool started)
{
    try
    {
        // The host's code runs inside the try block, so whatever it throws, even something not
        // derived from std::exception, is logged and does not reach the library thread that made
        // the call.
        const detail::CGatePass call(*m_pHostGate);
        if (call)
            m_Notify.OnThreadStartStop(started);
    }
    catch (const std::exception &e)
    {
        LogUnexpected(kOnThreadStartStop, e.what());
    }
    catch (...)
    {
        LogUnexpected(kOnThreadStartStop, "unknown");
    }
}

void CDDClient::OnReceiveRaw(unsigned char *data, size_t size)
{
    (void)data;
    (void)size;
}

// Empty because an open connection means nothing to the host yet; it is told when
// DD_EVENT_ACCEPTED arrives.
void CDDClient::OnConnect()
{
}

namespace
{
constexpr detail::CLogPoint kOnConnectError("TXLNK::CDDClient::OnConnectError");
} // namespace

void CDDClient::OnConnectError(long error)
{
    try
    {
        // With reconnection on, only the first error of a series reaches the host; the series ends
        // with the next Connect(host, ...) or acceptance.
        if (GetUseAutoConnect() && m_bConnectErrorReported)
            return;
        m_bConnectErrorReported = true;

        // Zeroed first, so if the system has no text for the number the reason is empty and the
        // host still gets the error type.
        char buffer[256] = {};
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(error), 0x400,
                       buffer, sizeof(buffer), nullptr);
        buffer[sizeof(buffer) - 1] = '\0';
        CUtil::CleanUnprintableString(buffer, strnlen(buffer, sizeof(buffer)));

        ConnectErrorType type = eOther;
        // 10060 and 10061 share one type; a number other than the three tested stays eOther, and
        // only the text tells the host more.
        if (error == 10060 || error == 10061)
            type = eTimedOutOrRefused;
        else if (error == 11001)
            type = eHostNotFound;
        const detail::CGatePass call(*m_pHostGate);
        if (call)
            m_Notify.OnConnectError(type, ConnectionErrorText(std::string(buffer)).c_str());
    }
    catch (const std::exception &e)
    {
        LogUnexpected(kOnConnectError, e.what());
    }
    catch (...)
    {
        LogUnexpected(kOnConnectError, "unknown");
    }
}

namespace
{
constexpr detail::CLogPoint kOnDisconnect("TXLNK::CDDClient::OnDisconnect");
} // namespace

void CDDClient::OnDisconnect(bool lost)
{
    try
    {
        const int state = m_iConnectionState.load();
        if (state == eRefusedPassword || state == eRefusedAlreadyConnected)
        {
            // The host already had the refusal; the client stays idle until it connects again.
            StopAutoConnector();
            // Back to eDisconnected without OnDisconnected(), so the next acceptance counts as a
            // first connection and not as a reconnection.
            m_iConnectionState.exchange(eDisconnected);
            return;
        }

        // One pass covers both notify calls below. With the gate closed the state changes still
        // take place; only the calls are left out.
        const detail::CGatePass call(*m_pHostGate);
        if (call)
            m_Notify.OnDisconnected(lost);

        if (lost && GetUseAutoConnect())
        {
            // With I/O counting the auto-connector reports the loss itself (ConnectionIsLost);
            // backwards-compatible clients keep the established state until the next acceptance.
            if (!UseIoCount() && !m_bBackwardsCompatible)
            {
                // Only the callback that moves the state away from eEstablished reports the loss.
                // If ConnectionIsLost() was quicker, the exchange fails here and the host is not
                // told twice.
                int expected = eEstablished;
                if (m_iConnectionState.compare_exchange_strong(expected, eConnectionLost) && call)
                    m_Notify.OnConnectionLost();
            }
            return;
        }

        // Reached after a wanted disconnect or with reconnection off. An established client closed
        // with lost false becomes eDisconnected, and the host gets OnDisconnected(false) followed
        // by OnConnectionLost(); one that was never accepted gets only the first. The exchange
        // stands before the gate test so that the state changes either way.
        int expected = eEstablished;
        if (m_iConnectionState.compare_exchange_strong(expected,
                                                       lost ? eConnectionLost : eDisconnected) &&
            call)
            m_Notify.OnConnectionLost();
    }
    catch (const std::exception &e)
    {
        LogUnexpected(kOnDisconnect, e.what());
    }
    catch (...)
    {
        LogUnexpected(kOnDisconnect, "unknown");
    }
}

namespace
{
constexpr detail::CLogPoint kConnectionIsLost("TXLNK::CDDClient::ConnectionIsLost");
} // namespace

void CDDClient::ConnectionIsLost()
{
    try
    {
        int expected = eEstablished;
        // If the connection was not established, or its loss is already noted, there is nothing to
        // close or report.
        if (!m_iConnectionState.compare_exchange_strong(expected, eConnectionLost))
            return;
        detail::LogTrace(kConnectionIsLost, "Connection is lost.");
        // The state is already eConnectionLost, so an OnDisconnect() caused by this call finds no
        // established state and does not report the loss again. The auto-connector is left running
        // to connect anew.
        if (m_pConnection)
            m_pConnection->Disconnect();
        const detail::CGatePass call(*m_pHostGate);
        if (call)
            m_Notify.OnConnectionLost();
    }
    catch (const std::exception &e)
    {
        LogUnexpected(kConnectionIsLost, e.what());
    }
    catch (...)
    {
        LogUnexpected(kConnectionIsLost, "unknown");
    }
}
} // namespace TXLNK
