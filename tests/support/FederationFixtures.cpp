/*
 * Runs real dispatchers and clients inside the test process and keeps what reaches them, so a test
 * can compare what was sent with what arrived. Callbacks, on whatever thread they come, store
 * copies under a mutex; the test reads copies back or polls until enough have come. A dispatcher
 * has to be listening before a probe or host client connects to its port. The service ports are
 * static values shared by the whole process, so a guard that changes them affects every user of
 * them until it ends.
 */
#include "support/FederationFixtures.h"

#include "support/TestSupport.h"
#include "tamrin/Monitor.h"
#include "tamrin/ServicePorts.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace FederationTest
{
void CFrameLog::Add(const TXLNK::CTransfer &transfer)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_vecFrames.push_back(TestSupport::FrameOf(transfer));
}

std::vector<SFrame> CFrameLog::Frames() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_vecFrames;
}

size_t CFrameLog::Count(unsigned int event) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Timeout notices are left out even when they carry the same event number, so a reply that
    // timed out is not taken for one that came. CountElapsed counts those, whatever their event.
    return static_cast<size_t>(
        std::count_if(m_vecFrames.begin(), m_vecFrames.end(),
                      [event](const SFrame &f) { return f.event == event && !f.elapsed; }));
}

size_t CFrameLog::CountElapsed() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return static_cast<size_t>(std::count_if(m_vecFrames.begin(), m_vecFrames.end(),
                                             [](const SFrame &f) { return f.elapsed; }));
}

bool CFrameLog::WaitForEvent(unsigned int event, size_t count,
                             std::chrono::milliseconds timeout) const
{
    // Count takes the lock anew for each poll, so Add can get in between two polls. A count of 0
    // succeeds at once.
    return TestSupport::WaitFor([&] { return Count(event) >= count; }, timeout);
}

namespace
{
// Each call takes the next number of an atomic counter, so dispatchers made on different threads
// still get different GUIDs: the first is FED00001-0000-0000-0000-000000000000, the second begins
// with FED00002. Another process starts again from the same number.
TestSupport::SDispatcherOptions OwnGuid()
{
    static std::atomic<unsigned long> s_next{1};
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08lX-0000-0000-0000-000000000000", 0xFED00000ul + s_next++);
    TestSupport::SDispatcherOptions options;
    options.name = "FederationTest";
    options.guid = guid;
    return options;
}
} // namespace

CDispatcher::CDispatcher(unsigned short port) : CDispatcherHarness(OwnGuid())
{
    // A port that cannot be listened on throws nothing here; the test learns of it from
    // Listening().
    Start(port);
}

void Subscribe(TXLNK::CFilterData &filter, const std::vector<unsigned int> &events)
{
    for (unsigned int event : events)
        filter.AddEvent(-1, event, 0);
}

// The client gets this object as its notify target while the constructor still runs. That works
// because the log and the flag are initialised before the body starts, so an early callback finds
// them ready.
CProbe::CProbe(unsigned short port, const std::vector<unsigned int> &events, bool forceTcp)
{
    m_pClient = TXLNK::CDDClient::Create(*this, true, nullptr, false, TXLNK::eCompatibilityNone);
    TXLNK::CDDClientInfo info;
    TXLNK::CFilterData filter;
    Subscribe(filter, events);
    m_pClient->Connect("127.0.0.1", port, info, filter, forceTcp);
    // The result of the wait is dropped: a probe that was not accepted in time is still
    // constructed, and Connected() tells the test.
    TestSupport::WaitFor([this] { return m_bConnected.load(); });
}

CProbe::~CProbe()
{
    // The client is disconnected and let go in the body, while the log and the flag its callbacks
    // write to still exist.
    m_pClient->Disconnect();
    m_pClient.reset();
}

bool CProbe::Send(unsigned int event, long site)
{
    TXLNK::CTransfer transfer(1, site, false, event, false);
    return m_pClient->SendData(&transfer);
}

void CProbe::OnReceive(TXLNK::CTransfer *transfer)
{
    m_Log.Add(*transfer);
}

void CProbe::OnConnected(bool)
{
    // Set whatever the argument says and not cleared on a loss, so Connected() means that the
    // server accepted the probe once, not that the connection is still up.
    m_bConnected = true;
}

CHostClient::CHostClient(long clientId, TXLNK::INotificationFromClients *sink,
                         std::vector<unsigned int> events)
    : TXLNK::CDataTransferClient(clientId, sink, nullptr, false), m_vecEvents(std::move(events))
{
}

bool CHostClient::ConnectToServer(const CStringA &serverName, const CStringA &text,
                                  unsigned short port)
{
    // Counted before the attempt, so a request whose Connect fails is counted too.
    ++m_iConnectRequests;
    {
        // The lock ends before Connect, so LastText on another thread need not wait while the
        // connection is made.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_strLastText = text.GetString();
    }
    TXLNK::CDDClientInfo info;
    TXLNK::CFilterData filter;
    Subscribe(filter, m_vecEvents);
    return Connect(serverName.GetString(), port, info, filter);
}

std::string CHostClient::LastText() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_strLastText;
}

std::vector<CRecordingSink::SReceived> CRecordingSink::Received() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_vecReceived;
}

void CRecordingSink::OnReceiveFromClients(TXLNK::CTransfer *transfer, const char *serverName,
                                          long clientId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A null server name is stored as an empty string, because a std::string must not be built
    // from null.
    m_vecReceived.push_back(
        {TestSupport::FrameOf(*transfer), serverName != nullptr ? serverName : "", clientId});
}

// The counter's path is the client's monitor base, a slash and the name. A result of 0 can mean a
// missing counter as well as one still at zero.
double ClientCounter(TXLNK::CDDClient &client, const std::string &name)
{
    double value = 0;
    if (!Tamrin::ReadCounter(client.GetMonitor().getBase() + "/" + name, value))
        return 0;
    return value;
}

// The old values are saved in the initialiser list, before the body overwrites them. Nested guards
// therefore unwind correctly when they end in reverse order: with 5000 set by the outer and 6000
// by the inner, the inner's end brings back 5000.
CServicePorts::CServicePorts(unsigned short site, unsigned short network, unsigned short cluster,
                             unsigned short count)
    : m_usSite(ServicePorts::DataDispatcher::s_siteServer),
      m_usNetwork(ServicePorts::DataDispatcher::s_networkServer),
      m_usCluster(ServicePorts::DataDispatcher::s_clusterServer),
      m_usCount(ServicePorts::DataDispatcher::s_maxClusterServers)
{
    ServicePorts::DataDispatcher::s_siteServer = site;
    ServicePorts::DataDispatcher::s_networkServer = network;
    ServicePorts::DataDispatcher::s_clusterServer = cluster;
    ServicePorts::DataDispatcher::s_maxClusterServers = count;
}

CServicePorts::~CServicePorts()
{
    ServicePorts::DataDispatcher::s_siteServer = m_usSite;
    ServicePorts::DataDispatcher::s_networkServer = m_usNetwork;
    ServicePorts::DataDispatcher::s_clusterServer = m_usCluster;
    ServicePorts::DataDispatcher::s_maxClusterServers = m_usCount;
}

// FreeTcpPort reserves nothing, so two calls can give the same port; a test that needs several
// passes the ones already drawn in taken. The limit of 100 further draws keeps the loop finite.
unsigned short FreePortNotIn(const std::vector<unsigned short> &taken)
{
    unsigned short port = TestSupport::FreeTcpPort();
    for (int attempt = 0;
         attempt < 100 && std::find(taken.begin(), taken.end(), port) != taken.end(); ++attempt)
        port = TestSupport::FreeTcpPort();
    return port;
}
} // namespace FederationTest
