// A client that floods the server with ping and client-list requests and never reads its answers:
// the answers pile up in its pending output until the bound, and then the server lets it go.
// Meanwhile new clients are still accepted quickly, and memory stays bounded.

#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace Reliability;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr unsigned kEvent = 0x1000;
constexpr unsigned kPairsPerWrite = 512;

Bytes Control(unsigned event)
{
    TXLNK::CTransfer frame(1, -1, false, event, false);
    Bytes bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}
} // namespace

TEST(RequestFloodFault, ANonReadingRequesterIsCutAtTheOutputBoundWhileOthersGetIn)
{
    RaiseDescriptorLimit();
    SDispatcher server;
    ASSERT_TRUE(server.Start());
    // Some identities in the list make every client-list answer a few hundred bytes.
    std::vector<std::unique_ptr<CTcpPeer>> members;
    for (unsigned i = 0; i < 5; ++i)
    {
        members.push_back(std::make_unique<CTcpPeer>(server.Port(), 1, 1));
        ASSERT_TRUE(members.back()->Write(SubscribeFrame("member" + std::to_string(i), i, kEvent)));
    }
    CTcpPeer flooder(server.Port(), 1, 1, 4096, false);
    ASSERT_TRUE(flooder.Write(SubscribeFrame("flooder", 100, kEvent)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return server.notify.m_Tcp == 6; }));

    Bytes requests;
    const Bytes ping = Control(TXLNK::DD_EVENT_PING_REQUEST);
    const Bytes list = Control(TXLNK::DD_EVENT_CLIENT_LIST_REQUEST);
    for (unsigned k = 0; k < kPairsPerWrite; ++k)
    {
        requests.insert(requests.end(), ping.begin(), ping.end());
        requests.insert(requests.end(), list.begin(), list.end());
    }

    const std::uint64_t resident = ResidentBytes();
    std::atomic<std::uint64_t> peak{resident};
    std::atomic<std::uint64_t> pairs{0};
    const Clock::time_point started = Clock::now();
    std::thread flood([&] {
        while (server.notify.m_Removed == 0 && Clock::now() - started < std::chrono::seconds(60))
        {
            if (!flooder.Write(requests))
                break;
            pairs += kPairsPerWrite;
            peak = std::max<std::uint64_t>(peak, ResidentBytes());
        }
    });

    // New clients arrive while the flood runs: each is timed from connect to its accepted frame.
    std::vector<std::unique_ptr<CTcpPeer>> newcomers;
    std::vector<double> acceptMs;
    unsigned index = 200;
    while (server.notify.m_Removed == 0 && Clock::now() - started < std::chrono::seconds(60))
    {
        const Clock::time_point begin = Clock::now();
        newcomers.push_back(std::make_unique<CTcpPeer>(server.Port(), 1, 1));
        ASSERT_TRUE(newcomers.back()->Write(SubscribeFrame("new", index++, kEvent)));
        CTcpPeer &peer = *newcomers.back();
        ASSERT_TRUE(TestSupport::WaitFor([&] { return peer.Counter().Frames() >= 1; }));
        acceptMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        // Paced, not piled up: the next newcomer comes after 50 ms, or at once if the flood ended.
        TestSupport::WaitFor([&] { return server.notify.m_Removed != 0; },
                             std::chrono::milliseconds(50));
    }
    flood.join();
    const double toRemoval = std::chrono::duration<double>(Clock::now() - started).count();

    EXPECT_EQ(server.notify.m_Removed, 1) << "the flooder was not disconnected in 60 s";
    EXPECT_TRUE(TestSupport::WaitFor([&] { return flooder.Closed() || !flooder.Write(ping); }));
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), 5 + newcomers.size());
    ASSERT_FALSE(acceptMs.empty());
    std::sort(acceptMs.begin(), acceptMs.end());
    // Under 100 ms for nine in ten newcomers: a shared machine may stall one now and then.
    const double p90 = acceptMs[acceptMs.size() * 9 / 10];
    EXPECT_LT(p90, 100.0);
    const std::uint64_t growth = peak - resident;
    if (kMemoryFiguresHold)
    {
        EXPECT_LT(growth, 128u * 1024 * 1024);
    }
    Figure("request flood: removed after",
           std::to_string(toRemoval) + " s, " + std::to_string(pairs.load()) + " request pairs");
    Figure("request flood: acceptance ms p90 / max of " + std::to_string(acceptMs.size()),
           std::to_string(p90) + " / " + std::to_string(acceptMs.back()));
    Figure("request flood: peak RSS growth", std::to_string(growth >> 20) + " MiB");
}
