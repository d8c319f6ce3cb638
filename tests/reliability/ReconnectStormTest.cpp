// A reconnect storm: 500 established clients lose their server, which comes back on the same
// port. All are established again within 10 s, their attempts spread out in time (no 100 ms
// window holds more than a fifth of them), and a client whose filter lists 5,000 events (a first
// frame of about 60 KiB) receives what it subscribed to after reconnecting.

#include "DDClient.h"
#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

using namespace Reliability;
using Clock = std::chrono::steady_clock;

namespace
{
// Sizes the storm and its limit: kClients / 5 allows 100 reconnections in one window.
constexpr unsigned kClients = 500;
constexpr unsigned kLargeFilterEvents = 5000;
// The large filter covers 0x20000 to 0x21387 (5,000 events), so 0x21388 is the first event outside
// it.
constexpr unsigned kFirstLargeEvent = 0x20000;
// In every client's filter; sent last in the final burst, it marks the end of what client 0 should
// receive.
constexpr unsigned kEvent = 0x1000;

// Records what one client reports. The counters are atomic so that the test can poll them without
// the mutex, which guards only m_Events.
class CStormHost : public TXLNK::IDDClientNotify
{
  public:
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(TXLNK::CTransfer *frame) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.push_back(frame->getEvent());
    }
    void OnConnected(bool) override
    {
        // Never reset, so a value of 2 means the client was established again after the loss.
        ++m_Connected;
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *) override
    {
    }
    void OnConnectionLost() override
    {
        ++m_Lost;
    }
    void OnDisconnected(bool) override
    {
    }
    std::vector<unsigned> Events()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Returns a copy, so the caller can search it while further frames are being appended.
        return m_Events;
    }
    std::atomic<int> m_Connected{0}, m_Lost{0};

  private:
    std::mutex m_Mutex;
    std::vector<unsigned> m_Events;
};

// Notes when each connection was accepted.
class CTimingNotify : public CCountingNotify
{
  public:
    // The time is stored before the base class runs, so whatever the base counts for this
    // connection shows up only once its time is in the list. The inner block releases the mutex
    // before that call.
    void OnSocketClientAccepted(long id, const char *address, unsigned short port) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Accepted.push_back(Clock::now());
        }
        CCountingNotify::OnSocketClientAccepted(id, address, port);
    }
    std::vector<Clock::time_point> Accepted()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Accepted;
    }

  private:
    std::mutex m_Mutex;
    std::vector<Clock::time_point> m_Accepted;
};

// Returns void because the ASSERT macros leave only the function they stand in; a failed one skips
// the rest of the storm.
void RunStorm()
{
    RaiseDescriptorLimit();
    CAllowAll auth;
    const unsigned short port = TestSupport::FreeTcpPort();
    auto first = std::make_unique<CCountingNotify>();
    auto server = std::make_shared<TXLNK::CDataDispatcher>(
        "storm", "6B29FC40-CA47-1067-B31D-00DD010662DA", auth, first.get());
    ASSERT_TRUE(server->StartListen(port));

    // Each client is created with a reference to its host, so hosts are held by pointer and keep
    // their address while the vector grows.
    std::vector<std::unique_ptr<CStormHost>> hosts;
    std::vector<std::shared_ptr<TXLNK::CDDClient>> clients;
    for (unsigned i = 0; i < kClients; ++i)
    {
        hosts.push_back(std::make_unique<CStormHost>());
        clients.push_back(
            TXLNK::CDDClient::Create(*hosts[i], true, nullptr, false, TXLNK::eCompatibilityNone));
        char guid[40];
        // The index makes each GUID distinct: client 499 ends in 0000000001F3. The text is 36
        // characters, which fits the buffer with its terminator.
        std::snprintf(guid, sizeof guid, "7E57FFFF-0000-0000-0000-%012X", i);
        TXLNK::CDDClientInfo info("storm", guid, "secret");
        TXLNK::CFilterData filter;
        filter.AddEvent(-1, kEvent, 0);
        // Only client 0 carries the large filter, 5,001 events with kEvent.
        if (i == 0)
            for (unsigned e = 0; e < kLargeFilterEvents; ++e)
                filter.AddEvent(-1, kFirstLargeEvent + e, 0);
        ASSERT_TRUE(clients[i]->Connect("127.0.0.1", port, info, filter, true));
    }
    auto allConnectedAtLeast = [&](int times) {
        for (const auto &host : hosts)
            if (host->m_Connected < times)
                return false;
        return true;
    };
    ASSERT_TRUE(
        TestSupport::WaitFor([&] { return allConnectedAtLeast(1); }, std::chrono::seconds(30)));

    // The server goes; a new one takes the same port.
    server.reset();
    // Every client must have noticed the loss before the new server starts, so that a second
    // OnConnected can only be a reconnection.
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        for (const auto &host : hosts)
            if (host->m_Lost < 1)
                return false;
        return true;
    }));
    CTimingNotify timing;
    server = std::make_shared<TXLNK::CDataDispatcher>(
        "storm", "6B29FC40-CA47-1067-B31D-00DD010662DA", auth, &timing);
    // Listening is retried until it succeeds, and the 10 s are measured only from then on.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return server->StartListen(port); }));
    const Clock::time_point restarted = Clock::now();
    const bool back =
        TestSupport::WaitFor([&] { return allConnectedAtLeast(2); }, std::chrono::seconds(10));
    const double backAfter = std::chrono::duration<double>(Clock::now() - restarted).count();
    EXPECT_TRUE(back) << "not all clients were established again within 10 s";
    // The accept times are read only after the new server has counted all 500 connections.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return timing.m_Tcp >= static_cast<long>(kClients); }));

    // No 100 ms window holds more than a fifth of the reconnections.
    std::vector<Clock::time_point> accepted = timing.Accepted();
    std::sort(accepted.begin(), accepted.end());
    size_t densest = 0;
    // Sliding window over the sorted times: a moves up until accepted[a] is less than 100 ms
    // before accepted[b]. With 0, 40, 90 and 130 ms, b at 130 moves a to 40, leaving three in the
    // window. a cannot pass b, since their difference would then be 0.
    for (size_t a = 0, b = 0; b < accepted.size(); ++b)
    {
        while (accepted[b] - accepted[a] >= std::chrono::milliseconds(100))
            ++a;
        densest = std::max(densest, b - a + 1);
    }
    EXPECT_LE(densest, kClients / 5) << "reconnections bunched together";
    EXPECT_EQ(timing.m_Errors, 0) << "first frames refused";

    // The large filter came through the reconnection whole: its first and last events arrive.
    CTcpPeer publisher(port, 1, 1);
    // Subscribes to an event that is not in the burst, and waits for the dispatcher's first frame
    // before publishing.
    ASSERT_TRUE(publisher.Write(SubscribeFrame("publisher", 9999, 0x7E00)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return publisher.Counter().Frames() >= 1; }));
    Bytes burst;
    // The third event lies one past the filter and must not reach client 0.
    for (unsigned event : {kFirstLargeEvent, kFirstLargeEvent + kLargeFilterEvents - 1,
                           kFirstLargeEvent + kLargeFilterEvents})
    {
        const Bytes frame = NumberedFrame(event, 0, 0);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const Bytes last = NumberedFrame(kEvent, 0, 0);
    burst.insert(burst.end(), last.begin(), last.end());
    ASSERT_TRUE(publisher.Write(burst));
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        const auto events = hosts[0]->Events();
        return std::find(events.begin(), events.end(), kEvent) != events.end();
    }));
    // Comparing the whole list also catches an unwanted, repeated or reordered event.
    EXPECT_EQ(hosts[0]->Events(),
              (std::vector<unsigned>{kFirstLargeEvent, kFirstLargeEvent + kLargeFilterEvents - 1,
                                     kEvent}));
    Figure("reconnect storm: 500 established again after", std::to_string(backAfter) + " s");
    Figure("reconnect storm: most reconnections in one 100 ms window", std::to_string(densest));
    for (const auto &client : clients)
        client->Disconnect();
    clients.clear();
    // The server holds a pointer to timing, which is declared later and would be destroyed first,
    // so the server is released here.
    server.reset();
}
} // namespace

TEST(ReconnectStormFault, FiveHundredClientsComeBackSpreadOutAndKeepTheirFilters)
{
    RunStorm();
}
