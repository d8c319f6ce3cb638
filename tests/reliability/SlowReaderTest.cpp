// A subscriber that never reads must not make the dispatcher hold unbounded output for it: it is
// disconnected at the output bound, once, with one error line, while the subscribers beside it
// receive everything.

#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace Reliability;

namespace
{
constexpr unsigned kEvent = 0x1000;
constexpr unsigned kFast = 10;
constexpr unsigned kMaxMessages = 400000; // 400 MiB: far beyond the 64 MiB output bound
constexpr unsigned kBatch = 64;
constexpr size_t kMessageBytes = 1024;
constexpr unsigned kWindow = 8192;
} // namespace

TEST(SlowReaderFault, IsDisconnectedAtTheOutputBoundWhileOthersGetEverything)
{
    TestSupport::CLogCapture log(4);
    SDispatcher server;
    ASSERT_TRUE(server.Start());

    // Sender index 0 is the publisher; the others only subscribe.
    CTcpPeer publisher(server.Port(), 1, kMaxMessages);
    ASSERT_TRUE(publisher.Write(SubscribeFrame("publisher", 0, kEvent + 1)));
    CTcpPeer slow(server.Port(), 1, kMaxMessages, 4096, false);
    ASSERT_TRUE(slow.Write(SubscribeFrame("slow", 1, kEvent)));
    std::vector<std::unique_ptr<CTcpPeer>> fast;
    for (unsigned i = 0; i < kFast; ++i)
    {
        fast.push_back(std::make_unique<CTcpPeer>(server.Port(), 1, kMaxMessages));
        ASSERT_TRUE(fast.back()->Write(SubscribeFrame("fast" + std::to_string(i), 2 + i, kEvent)));
    }
    ASSERT_TRUE(TestSupport::WaitFor([&] { return server.notify.m_Tcp == kFast + 2; }));
    const std::uint64_t resident = ResidentBytes();
    std::uint64_t peak = resident;

    // The publisher runs as fast as the fast subscribers take it (at most kWindow messages
    // ahead of the slowest of them), so all that piles up is the never-reading client's output.
    auto slowestFast = [&] {
        std::uint64_t least = ~0ull;
        for (const auto &peer : fast)
            least = std::min(least, peer->Counter().Tally().Total());
        return least;
    };
    const auto started = std::chrono::steady_clock::now();
    unsigned sent = 0;
    while (sent < kMaxMessages && server.notify.m_Removed == 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
    {
        if (!TestSupport::WaitFor([&] { return sent - slowestFast() <= kWindow; },
                                  std::chrono::seconds(10)))
            break;
        Bytes batch;
        for (unsigned k = 0; k < kBatch; ++k, ++sent)
        {
            const Bytes frame = NumberedFrame(kEvent, 0, sent, kMessageBytes);
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(publisher.Write(batch));
        peak = std::max(peak, ResidentBytes());
    }
    const double toRemoval =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(server.notify.m_Removed, 1) << "the slow reader was not disconnected in 30 s";

    for (unsigned i = 0; i < kFast; ++i)
    {
        SCOPED_TRACE("fast subscriber " + std::to_string(i));
        EXPECT_TRUE(TestSupport::WaitFor([&] { return fast[i]->Counter().Tally().Total() >= sent; },
                                         std::chrono::seconds(60)));
        EXPECT_EQ(fast[i]->Counter().Tally().Total(), sent);
        EXPECT_EQ(fast[i]->Counter().Tally().Duplicated(), 0u);
        EXPECT_EQ(fast[i]->Counter().Tally().OutOfOrder(), 0u);
    }
    peak = std::max(peak, ResidentBytes());
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), kFast + 1);
    EXPECT_EQ(server.notify.m_Removed, 1);

    // At the output bound ("Peer does not read") or, on a slower machine, at the write deadline
    // ("Write made no progress") first: either way one error line for the one disconnection.
    // The line follows the disconnection that the removal reports: wait for it.
    auto errorLines = [&] {
        size_t lines = 0;
        for (const SLogRecord &record : log.Records())
            lines += record.level == 4 &&
                     record.text.find("Disconnecting server connection") != std::string::npos;
        return lines;
    };
    EXPECT_TRUE(TestSupport::WaitFor([&] { return errorLines() >= 1; }));
    EXPECT_EQ(errorLines(), 1u);
    const std::uint64_t growth = peak - resident;
    if (kMemoryFiguresHold)
    {
        EXPECT_LT(growth, 128u * 1024 * 1024);
    }
    Figure("slow reader removed after",
           std::to_string(toRemoval) + " s, " + std::to_string(sent) + " x 1 KiB sent");
    Figure("slow reader peak RSS growth (both ends)", std::to_string(growth >> 20) + " MiB");
}
