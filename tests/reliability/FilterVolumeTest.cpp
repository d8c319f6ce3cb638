// Filter semantics at volume: one subscriber with rates, site entries and rough masks receives from
// a publisher exactly the counts the filter rules give, worked out by hand below, also after it
// adds and removes entries on its live connection.

#include "DDClient.h"
#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <utility>

using namespace Reliability;

namespace
{
constexpr unsigned kPerStream = 1000;
// Events of one class (0x4000 .. 0x7FFF), so only their event maps tell them apart.
constexpr unsigned kA = 0x4001, kB = 0x4002, kC = 0x4003, kD = 0x4004, kE = 0x4005, kG = 0x4006,
                   kH = 0x4007, kF = 0x4008, kSentinel = 0x4200;
// An event of the class 0x10000 .. 0x1FFFF, which site 9 takes whole by its rough mask.
constexpr unsigned kRough = 0x10010;

using Stream = std::pair<unsigned, long>; // event, site

class CStreamHost : public TXLNK::IDDClientNotify
{
  public:
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(TXLNK::CTransfer *frame) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Received[{frame->getEvent(), frame->getSiteID()}];
    }
    void OnConnected(bool) override
    {
        m_bConnected = true;
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *) override
    {
    }
    void OnConnectionLost() override
    {
    }
    void OnDisconnected(bool) override
    {
    }
    std::map<Stream, unsigned> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::map<Stream, unsigned> taken;
        taken.swap(m_Received);
        return taken;
    }
    unsigned Count(const Stream &stream)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto found = m_Received.find(stream);
        return found == m_Received.end() ? 0 : found->second;
    }
    std::atomic<bool> m_bConnected{false};

  private:
    std::mutex m_Mutex;
    std::map<Stream, unsigned> m_Received;
};

Bytes SiteFrame(unsigned event, long site)
{
    TXLNK::CTransfer frame(1, site, false, event, false);
    Bytes bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}

// kPerStream messages of each stream, interleaved round-robin, then the sentinel last.
Bytes Traffic(const std::vector<Stream> &streams)
{
    Bytes bytes;
    for (unsigned n = 0; n < kPerStream; ++n)
        for (const Stream &stream : streams)
        {
            const Bytes frame = SiteFrame(stream.first, stream.second);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
    return bytes;
}

// Sends the traffic, then the sentinel until it arrives: the dispatcher forwards one sender's
// frames in order, so everything before the sentinel has been filtered by then.
bool SendAndSettle(CTcpPeer &publisher, CStreamHost &host, const std::vector<Stream> &streams)
{
    if (!publisher.Write(Traffic(streams)))
        return false;
    for (int attempt = 0; attempt < 250; ++attempt)
    {
        if (!publisher.Write(SiteFrame(kSentinel, 1)))
            return false;
        if (TestSupport::WaitFor(
                [&] {
                    return host.Count({kSentinel, 1}) > 0;
                },
                std::chrono::milliseconds(20)))
            return true;
    }
    return false;
}
} // namespace

TEST(FilterVolumeFault, ReceivedCountsFollowRatesSitesAndMasksExactly)
{
    SDispatcher server;
    ASSERT_TRUE(server.Start());
    CStreamHost host;
    auto client = TXLNK::CDDClient::Create(host, false, nullptr, false, TXLNK::eCompatibilityNone);
    TXLNK::CDDClientInfo info("filtered", "7E57DDDD-0000-0000-0000-000000000001", "secret");
    TXLNK::CFilterData filter;
    filter.AddEvent(-1, kA, 0);
    filter.AddEvent(-1, kB, 3);
    filter.AddEvent(-1, kC, 7);
    filter.AddEvent(-1, kG, 3);
    filter.AddEvent(-1, kSentinel, 0);
    filter.AddEvent(5, kD, 1);
    filter.AddEvent(5, kE, 3);
    filter.AddEvent(5, kG, 2);
    filter.AddRoughMask(9, 0x10000);
    ASSERT_TRUE(client->Connect("127.0.0.1", server.Port(), info, filter, true));
    CTcpPeer publisher(server.Port(), 1, 1);
    ASSERT_TRUE(publisher.Write(SubscribeFrame("publisher", 1, 0x7E00)));
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        return host.m_bConnected && publisher.Counter().Frames() >= 1 &&
               Counter("DataDispatcher/ClientCount") == 2;
    }));

    struct SPhase
    {
        const char *name;
        std::vector<Stream> streams;
        std::map<Stream, unsigned> expected;
    };
    // Of 1,000 messages, rate n passes the 1st, (n+1)th, ...: ceil(1000 / n). G on site 5 meets
    // the all-sites entry first (rate 3: 334 pass); site 5's entry (rate 2) counts only the 666
    // refused and passes 333 of them: 667 in all.
    const SPhase before = {"initial filter",
                           {{kA, 1},
                            {kB, 1},
                            {kC, 2},
                            {kD, 5},
                            {kD, 6},
                            {kE, 5},
                            {kG, 5},
                            {kH, 1},
                            {kRough, 9},
                            {kRough, 8}},
                           {{{kA, 1}, 1000},
                            {{kB, 1}, 334},
                            {{kC, 2}, 143},
                            {{kD, 5}, 1000},
                            {{kE, 5}, 334},
                            {{kG, 5}, 667},
                            {{kRough, 9}, 1000}}};
    // After removing A and adding F at rate 3 for site 1 only.
    const SPhase after = {"after the live changes",
                          {{kA, 1}, {kF, 1}, {kF, 2}, {kC, 3}},
                          {{{kF, 1}, 334}, {{kC, 3}, 143}}};

    for (const SPhase *phase : {&before, &after})
    {
        SCOPED_TRACE(phase->name);
        if (phase == &after)
        {
            TXLNK::CFilterData removed, added;
            removed.AddEvent(-1, kA, 0);
            added.AddEvent(1, kF, 3);
            ASSERT_TRUE(client->RemoveFilter(removed));
            ASSERT_TRUE(client->AddFilter(added));
            // The changes travel on the subscriber's own connection; a marker added behind them
            // shows when the server has applied them.
            TXLNK::CFilterData marker;
            marker.AddEvent(-1, kSentinel + 1, 0);
            ASSERT_TRUE(client->AddFilter(marker));
            bool applied = false;
            for (int attempt = 0; attempt < 250 && !applied; ++attempt)
            {
                ASSERT_TRUE(publisher.Write(SiteFrame(kSentinel + 1, 1)));
                applied = TestSupport::WaitFor(
                    [&] {
                        return host.Count({kSentinel + 1, 1}) > 0;
                    },
                    std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(applied);
            host.Take();
        }
        ASSERT_TRUE(SendAndSettle(publisher, host, phase->streams));
        std::map<Stream, unsigned> received = host.Take();
        // Markers resent while the first was on its way may come late; they are not traffic.
        received.erase({kSentinel, 1});
        received.erase({kSentinel + 1, 1});
        EXPECT_EQ(received, phase->expected);
        unsigned total = 0;
        for (const auto &entry : received)
            total += entry.second;
        Figure(std::string("filter volume, ") + phase->name + ": messages received",
               std::to_string(total));
    }
    client->Disconnect();
}
