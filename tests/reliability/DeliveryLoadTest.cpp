// Delivery at volume: every client of a dispatcher, over TCP and in-process alike, receives every
// other client's numbered messages exactly once and in each sender's order.

#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Reliability;

namespace
{
// Each client subscribes to this one event and also sends it, so the dispatcher has to fan every
// message out to the other 24 clients.
constexpr unsigned kEvent = 0x1000;
constexpr unsigned kTcpClients = 20;
constexpr unsigned kMemoryClients = 5;
// One index range covers both transports: TCP clients are senders 0 to 19 and in-process clients
// 20 to 24. The same index goes into the subscription, the numbered frames and the final check, so
// the three must agree.
constexpr unsigned kSenders = kTcpClients + kMemoryClients;
constexpr unsigned kPerSender = 10000;
// Frames per write: large enough to load the dispatcher, small enough to interleave senders.
constexpr unsigned kBatch = 250;

// Joins the frames numbered first to first + kBatch - 1 into one buffer, cut off at kPerSender.
// With 250 per batch the last call starts at 9750 and ends at 9999, so each sender makes 40
// writes.
Bytes Batch(unsigned sender, unsigned first)
{
    Bytes bytes;
    for (unsigned seq = first; seq < first + kBatch && seq < kPerSender; ++seq)
    {
        const Bytes frame = NumberedFrame(kEvent, sender, seq);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}
} // namespace

TEST(DeliveryLoadFault, EveryClientGetsEveryOtherClientsMessagesOnceAndInOrder)
{
    RaiseDescriptorLimit();
    SDispatcher server;
    ASSERT_TRUE(server.Start());

    std::vector<std::unique_ptr<CTcpPeer>> tcp;
    for (unsigned i = 0; i < kTcpClients; ++i)
    {
        tcp.push_back(std::make_unique<CTcpPeer>(server.Port(), kSenders, kPerSender));
        ASSERT_TRUE(tcp.back()->Connected());
        ASSERT_TRUE(tcp.back()->Write(SubscribeFrame("tcp" + std::to_string(i), i, kEvent)));
    }
    std::vector<std::shared_ptr<CCountingMemoryPeer>> memory;
    for (unsigned j = 0; j < kMemoryClients; ++j)
    {
        const unsigned index = kTcpClients + j;
        memory.push_back(TestSupport::CMemoryPeer::Make<CCountingMemoryPeer>(kSenders, kPerSender));
        ASSERT_TRUE(memory.back()->Connect(
            server.Port(), SubscribeFrame("mem" + std::to_string(j), index, kEvent)));
    }
    // No sender may start before all 25 clients are registered: a message dispatched earlier would
    // miss the late ones and be counted as lost.
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        return server.notify.m_Tcp == kTcpClients && server.notify.m_Memory == kMemoryClients &&
               Counter("DataDispatcher/ClientCount") == kSenders;
    }));
    for (const auto &peer : tcp)
        ASSERT_TRUE(TestSupport::WaitFor([&] { return peer->Counter().Frames() >= 1; }));

    std::vector<std::thread> senders;
    std::atomic<unsigned> failedWrites{0};
    // The index is captured by value because the loop variable moves on while the threads start.
    // Failed writes are summed and judged after the joins, since an ASSERT in a thread would leave
    // only its own lambda.
    for (unsigned i = 0; i < kTcpClients; ++i)
        senders.emplace_back([&, i] {
            for (unsigned first = 0; first < kPerSender; first += kBatch)
                failedWrites += tcp[i]->Write(Batch(i, first)) ? 0 : 1;
        });
    for (unsigned j = 0; j < kMemoryClients; ++j)
        senders.emplace_back([&, j] {
            for (unsigned first = 0; first < kPerSender; first += kBatch)
                failedWrites += memory[j]->Send(Batch(kTcpClients + j, first)) ? 0 : 1;
        });
    for (std::thread &t : senders)
        t.join();
    EXPECT_EQ(failedWrites, 0u);

    // A client does not get its own messages back, so each one expects 24 x 10,000 = 240,000.
    const std::uint64_t expected = static_cast<std::uint64_t>(kSenders - 1) * kPerSender;
    auto received = [](const CFrameCounter &counter) { return counter.Tally().Total(); };
    // The joins above prove only that everything was written, not delivered. Comparing with "less
    // than" lets the wait end even when duplicates push a total past 240,000; the exact checks
    // below then report them.
    const bool complete = TestSupport::WaitFor(
        [&] {
            for (const auto &peer : tcp)
                if (received(peer->Counter()) < expected)
                    return false;
            for (const auto &peer : memory)
                if (received(peer->Counter()) < expected)
                    return false;
            return true;
        },
        std::chrono::seconds(240));
    // Not fatal, so that after a timeout the checks still tell which client lost what.
    EXPECT_TRUE(complete) << "not every message arrived in 240 s";

    std::uint64_t lost = 0, duplicated = 0, outOfOrder = 0;
    // The client's own index is passed to Lost because its own sequence is rightly absent from
    // what it received.
    auto check = [&](const CFrameCounter &counter, unsigned self, const std::string &who) {
        SCOPED_TRACE(who);
        EXPECT_EQ(counter.FirstEvent(), TXLNK::DD_EVENT_ACCEPTED);
        EXPECT_EQ(counter.Tally().Total(), expected);
        EXPECT_EQ(counter.Tally().Lost(self), 0u);
        EXPECT_EQ(counter.Tally().Duplicated(), 0u);
        EXPECT_EQ(counter.Tally().OutOfOrder(), 0u);
        EXPECT_EQ(counter.Tally().Unknown(), 0u);
        lost += counter.Tally().Lost(self);
        duplicated += counter.Tally().Duplicated();
        outOfOrder += counter.Tally().OutOfOrder();
    };
    for (unsigned i = 0; i < kTcpClients; ++i)
        check(tcp[i]->Counter(), i, "tcp client " + std::to_string(i));
    for (unsigned j = 0; j < kMemoryClients; ++j)
        check(memory[j]->Counter(), kTcpClients + j, "in-process client " + std::to_string(j));

    // The queue counts a message once, not once per receiver: 25 x 10,000 = 250,000 in and out.
    const double total = static_cast<double>(kSenders) * kPerSender;
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Counter("Queue/DataDispatcher/Out") == total; }));
    EXPECT_EQ(Counter("Queue/DataDispatcher/In"), total);
    EXPECT_EQ(Counter("Queue/DataDispatcher/Out"), total);
    Figure("delivery lost/duplicated/out-of-order of 250,000 x 24",
           std::to_string(lost) + "/" + std::to_string(duplicated) + "/" +
               std::to_string(outOfOrder));
    for (const auto &peer : memory)
        peer->Disconnect();
}
