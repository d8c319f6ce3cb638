// The stored connect data under concurrent filter changes: one thread adds and removes filter
// entries while the server goes away and comes back again and again, so the client's reconnection
// reads the connect data while it is being rewritten. Every first frame the servers see loads as a
// filter (no refusal at all), and once it settles, the server delivers exactly what the last
// filter operations asked for.

#include "DDClient.h"
#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace Reliability;

namespace
{
constexpr unsigned kKept = 0x3100;    // in the filter from the start, never removed
constexpr unsigned kChurned = 0x3200; // kChurned .. kChurned + kWidth - 1 come and go
constexpr unsigned kWidth = 50;
constexpr unsigned kMarker = 0x3300;
constexpr unsigned kOperations = 100000;
constexpr unsigned kMinBounces = 10;
constexpr unsigned kFinalAdds = 25;
constexpr auto kBounce = std::chrono::milliseconds(200);

class CCountingHost : public TXLNK::IDDClientNotify
{
  public:
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(TXLNK::CTransfer *frame) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Received[frame->getEvent()];
    }
    void OnConnected(bool) override
    {
        ++m_Connected;
    }
    void OnConnectError(TXLNK::ConnectErrorType type, const char *) override
    {
        if (type == TXLNK::ePasswordWrong || type == TXLNK::eAlreadyConnected ||
            type == TXLNK::eVersionsIncompatible)
            ++m_Refused;
    }
    void OnConnectionLost() override
    {
    }
    void OnDisconnected(bool) override
    {
    }
    std::map<unsigned, unsigned> Received()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Received;
    }
    std::atomic<long> m_Connected{0}, m_Refused{0};

  private:
    std::mutex m_Mutex;
    std::map<unsigned, unsigned> m_Received;
};

// Filters are not copyable: the caller's one is filled in.
void OneEvent(TXLNK::CFilterData &filter, unsigned event)
{
    filter.AddEvent(-1, event, 0);
}
} // namespace

TEST(ConnectDataRace, FilterChangesDuringReconnectionsNeverSendABrokenFirstFrame)
{
    CCountingNotify serverNotify;
    CAllowAll auth;
    const unsigned short port = TestSupport::FreeTcpPort();
    auto makeServer = [&] {
        auto dispatcher = std::make_shared<TXLNK::CDataDispatcher>(
            "bounce", "6B29FC40-CA47-1067-B31D-00DD010662DA", auth, &serverNotify);
        return TestSupport::WaitFor([&] { return dispatcher->StartListen(port); }) ? dispatcher
                                                                                   : nullptr;
    };
    std::shared_ptr<TXLNK::CDataDispatcher> server = makeServer();
    ASSERT_TRUE(server);

    CCountingHost host;
    auto client = TXLNK::CDDClient::Create(host, true, nullptr, false, TXLNK::eCompatibilityNone);
    TXLNK::CDDClientInfo info("churner", "7E57CCCC-0000-0000-0000-000000000001", "secret");
    TXLNK::CFilterData filter;
    OneEvent(filter, kKept);
    ASSERT_TRUE(client->Connect("127.0.0.1", port, info, filter, true));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return host.m_Connected >= 1; }));

    // Whole rounds (add 50, remove the 50) until both 100,000 operations and 10 bounces are
    // done, then 25 adds: the filter ends holding kChurned + 0 .. 24 whatever the count.
    std::atomic<bool> filtering{true};
    std::atomic<unsigned> bounces{0};
    std::atomic<unsigned> failedOperations{0};
    std::uint64_t operations = 0;
    std::thread churn([&] {
        auto apply = [&](unsigned e, bool adding) {
            TXLNK::CFilterData entry;
            OneEvent(entry, kChurned + e);
            if (!(adding ? client->AddFilter(entry) : client->RemoveFilter(entry)))
                ++failedOperations;
            ++operations;
        };
        while (operations < kOperations || bounces < kMinBounces)
            for (int adding = 1; adding >= 0; --adding)
                for (unsigned e = 0; e < kWidth; ++e)
                    apply(e, adding != 0);
        for (unsigned e = 0; e < kFinalAdds; ++e)
            apply(e, true);
        filtering = false;
    });

    // The server goes and comes back every 200 ms until the filter thread is done.
    std::mutex wakeMutex;
    std::condition_variable wake;
    while (filtering)
    {
        {
            std::unique_lock<std::mutex> lock(wakeMutex);
            wake.wait_for(lock, kBounce);
        }
        server.reset();
        server = makeServer();
        ASSERT_TRUE(server) << "port " << port << " not free again";
        ++bounces;
    }
    churn.join();
    EXPECT_EQ(failedOperations, 0u);

    // Settled: the client comes back with its final filter.
    const long connectedBefore = host.m_Connected;
    ASSERT_TRUE(TestSupport::WaitFor(
        [&] { return host.m_Connected > connectedBefore || client->IsConnectionEstablished(); },
        std::chrono::seconds(10)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return Counter("DataDispatcher/ClientCount") >= 1; },
                                     std::chrono::seconds(10)));

    CTcpPeer publisher(port, 1, 1);
    ASSERT_TRUE(publisher.Write(SubscribeFrame("publisher", 7, 0x3F00)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return publisher.Counter().Frames() >= 1; }));
    // The last changes may still be on their way to the server: a marker added behind them on the
    // same connection shows when they have all been applied.
    TXLNK::CFilterData marker;
    OneEvent(marker, kMarker);
    ASSERT_TRUE(client->AddFilter(marker));
    bool applied = false;
    for (int attempt = 0; attempt < 250 && !applied; ++attempt)
    {
        ASSERT_TRUE(publisher.Write(NumberedFrame(kMarker, 0, 0)));
        applied = TestSupport::WaitFor([&] { return host.Received().count(kMarker) == 1; },
                                       std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(applied);
    Bytes burst;
    for (unsigned e = 0; e < kWidth; ++e)
    {
        const Bytes frame = NumberedFrame(kChurned + e, 0, e);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const Bytes kept = NumberedFrame(kKept, 0, 0);
    burst.insert(burst.end(), kept.begin(), kept.end());
    ASSERT_TRUE(publisher.Write(burst));
    // The kept event goes last: once it is in, everything before it has been decided.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return host.Received().count(kKept) == 1; }));

    std::map<unsigned, unsigned> received = host.Received();
    received.erase(kMarker);
    std::map<unsigned, unsigned> expected{{kKept, 1}};
    for (unsigned e = 0; e < kFinalAdds; ++e)
        expected[kChurned + e] = 1;
    EXPECT_EQ(received, expected);
    EXPECT_EQ(serverNotify.m_Errors, 0) << "first frames refused by a server";
    EXPECT_EQ(serverNotify.m_NotAccepted, 0);
    EXPECT_EQ(host.m_Refused, 0);
    Figure("connect data: filter operations / bounces / accepted connections / refusals",
           std::to_string(operations) + " / " + std::to_string(bounces.load()) + " / " +
               std::to_string(serverNotify.m_Tcp.load()) + " / " +
               std::to_string(serverNotify.m_Errors.load() + serverNotify.m_NotAccepted.load()));
    client->Disconnect();
}
