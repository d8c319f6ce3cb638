/*
 * Tests the traffic of frames once a client exists: cutting received bytes into frames, timers for
 * awaited replies, byte counters, sending without a link and the bound on filter entries. Some
 * tests hand bytes straight to OnReceive; others use the ConnectedClient fixture and a real
 * loopback connection. What reaches the host is recorded and read back through Seen and SeenOf,
 * with elapsed telling a timeout notice from a received frame. To show that a timer stayed silent,
 * a test arms a later one for event 0x60000 and waits for its notice.
 */
#include "ClientTestSupport.h"
#include "DDClient.h"
#include "tamrin/Monitor.h"

#include <gtest/gtest.h>

namespace
{
using namespace ClientTest;
using testing::_;
using TestSupport::WaitFor;

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Works on its own copy, so the frame passed in stays intact for other rows.
Bytes FlipByte(Bytes bytes, size_t offset)
{
    bytes.at(offset) ^= 0xFF;
    return bytes;
}

Bytes TruncateTo(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// The client is never connected; OnReceive works on the bytes alone. It must report how many it
// has used up, so that the caller can offer the rest again with the next read.
TEST(Receive, CutsWholeFramesAndLeavesTheRestWithTheConnection)
{
    const Bytes data1 = Frame(0x1001, {1, 2, 3, 4}, 3);
    const Bytes data2 = Frame(0x1002, {5, 6}, 4);
    struct SCase
    {
        const char *name;
        Bytes input;
        size_t consumed;
        std::vector<unsigned> delivered;
    };
    // data1 has 34 bytes and data2 has 32. The first row uses 66 of 83 bytes and leaves the 17
    // that are not yet a header. Offset 31 lies in the payload, so the damaged frame still has a
    // good header and is skipped by its announced length. Garbage counts as used: 5 and 30 make
    // 35.
    const SCase cases[] = {
        {"two frames and half a third",
         Join({data1, data2, TruncateTo(data1, 17)}),
         data1.size() + data2.size(),
         {0x1001, 0x1002}},
        {"ping reply only", Frame(0x80000004, {}, -1, 0), 30, {}},
        {"client-list reply goes to the host",
         Frame(0x80000009, {0, 0, 0, 0}, -1, 0),
         34,
         {0x80000009}},
        {"bad payload checksum, then a whole frame",
         Join({FlipByte(data1, 31), data2}),
         data1.size() + data2.size(),
         {0x1002}},
        {"garbage, then a ping reply alone",
         Join({Bytes(5, 0x11), Frame(0x80000004, {}, -1, 0)}),
         35,
         {}},
        {"garbage, then a ping reply and a frame",
         Join({Bytes(5, 0x11), Frame(0x80000004, {}, -1, 0), data2}),
         5 + 30 + data2.size(),
         {0x1002}},
        {"header cut short", TruncateTo(data1, 20), 0, {}},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        CHost host;
        auto client = MakeClient(host, false);
        Bytes input = row.input;
        // An odd start value shows that OnReceive sets consumed itself, even when the result is 0.
        size_t consumed = 12345;
        client->OnReceive(input.data(), input.size(), consumed);
        EXPECT_EQ(consumed, row.consumed);
        std::vector<unsigned> delivered;
        for (const auto &seen : host.Seen())
        {
            delivered.push_back(seen.event);
            EXPECT_FALSE(seen.elapsed);
        }
        EXPECT_EQ(delivered, row.delivered);
    }
}

// The frames of one read are lent to the host one after the other: each comes whole with its own
// payload, whatever the host did to the one before it.
TEST(Receive, EachFrameOfAReadComesWithItsOwnPayloadAndNoReplyEvent)
{
    const std::vector<Bytes> payloads = {{1, 2, 3, 4}, {5, 6, 7, 8}, {}, {9, 10}, {}};
    Bytes input;
    for (size_t i = 0; i < payloads.size(); ++i)
    {
        const Bytes frame = Frame(0x1001 + static_cast<unsigned>(i), payloads[i], 3);
        input.insert(input.end(), frame.begin(), frame.end());
    }
    CHost host;
    auto client = MakeClient(host, false);
    std::vector<Bytes> seen;
    std::vector<unsigned> replyEvents;
    // The payload is copied inside the callback, because the frame is only lent for that long.
    EXPECT_CALL(host.Mock, OnReceive(_)).WillRepeatedly([&](TXLNK::CTransfer *transfer) {
        replyEvents.push_back(transfer->getReplyEvent());
        const unsigned char *data = transfer->getData();
        seen.emplace_back();
        if (data != nullptr)
            seen.back().assign(data, data + transfer->getDataLength());
        // A host may change the frame it was lent.
        transfer->setReplyEvent(0x40113);
        transfer->setReplyTimeout(500);
    });
    size_t consumed = 0;
    client->OnReceive(input.data(), input.size(), consumed);
    EXPECT_EQ(consumed, input.size());
    EXPECT_EQ(seen, payloads);
    // Each frame must arrive with reply event 0, although the host set 0x40113 on the one before
    // it.
    EXPECT_EQ(replyEvents, std::vector<unsigned>(payloads.size(), 0u));
}

// A client connected to a scripted server that accepted it.
class ConnectedClient : public testing::Test
{
  protected:
    void SetUp() override
    {
        client = MakeClient(host, false);
        ASSERT_TRUE(ConnectAndAccept(*client, host, server));
    }
    // Runs even when an ASSERT in SetUp failed, so it cannot count on an established connection.
    void TearDown() override
    {
        if (client)
            client->Disconnect();
    }
    bool Request(unsigned event, long site, unsigned replyEvent, unsigned timeoutMs)
    {
        return Request(*client, event, site, replyEvent, timeoutMs);
    }
    // The transfer lives on the stack and is gone when this returns. Reply event and timeout are
    // meant for the client, which arms a timer with them; they are not part of the frame sent.
    static bool Request(TXLNK::CDDClient &c, unsigned event, long site, unsigned replyEvent,
                        unsigned timeoutMs)
    {
        TXLNK::CTransfer request(1, site, false, event, false);
        request.setReplyEvent(replyEvent);
        request.setReplyTimeout(timeoutMs);
        return c.SendData(&request);
    }

    // Declared before the client so that it is destroyed after it.
    CHost host;
    CScriptedServer server;
    std::shared_ptr<TXLNK::CDDClient> client;
};

// The server reads the request and stays silent, so the timer runs out. The notice names the
// awaited event and the site of the timer's key: the request's own site for 0x40113 and 0x4011C,
// but -1 for 0x50000 although the request went to site 7. Each row awaits another event because
// the fixture's host keeps what it saw in earlier rows.
TEST_F(ConnectedClient, TimeoutNoticeCarriesTheKeyOfTheRequest)
{
    struct SCase
    {
        const char *name;
        unsigned replyEvent;
        long site;
        long noticeSite;
    };
    const SCase cases[] = {
        {"site-keyed event", 0x40113, 7, 7},
        {"site-keyed event 0x4011C", 0x4011C, 9, 9},
        {"event awaited for all sites", 0x50000, 7, -1},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        // Taken before the request, so the 50 ms measured below cannot come out too short.
        const auto sentAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(Request(0x7000, row.site, row.replyEvent, 50));
        Bytes request;
        ASSERT_TRUE(server.ReadFrame(request));
        EXPECT_EQ(U32At(request, 22), 0x7000u);
        EXPECT_EQ(request.size(), 30u) << "the reply event never goes on the wire";

        ASSERT_TRUE(host.WaitForSeen(row.replyEvent));
        const SSeen notice = host.SeenOf(row.replyEvent).at(0);
        EXPECT_EQ(notice.replyEvent, row.replyEvent);
        EXPECT_EQ(notice.site, row.noticeSite);
        EXPECT_TRUE(notice.elapsed);
        EXPECT_EQ(notice.dataLength, 0);
        EXPECT_FALSE(notice.hasPayload);
        EXPECT_GE(notice.when - sentAt, std::chrono::milliseconds(50));
    }
}

// Two timers of 300 ms are armed, one for 0x40113 from site 7 and one for 0x50000 from any site.
// The reply from site 8 is delivered but leaves the first timer running, while the reply from site
// 3 stops the second.
TEST_F(ConnectedClient, ReplyCancelsOnlyTheTimerOfItsKey)
{
    ASSERT_TRUE(Request(0x7000, 7, 0x40113, 300));
    ASSERT_TRUE(Request(0x7000, 7, 0x50000, 300));
    // Another site does not answer a site-keyed request; any site answers the other.
    ASSERT_TRUE(server.Send(Join({Frame(0x40113, {}, 8), Frame(0x50000, {}, 3)})));
    ASSERT_TRUE(host.WaitForSeen(0x50000));
    // A later deadline that shows the cancelled timer had its time.
    ASSERT_TRUE(Request(0x7000, -1, 0x60000, 600));

    ASSERT_TRUE(host.WaitForSeen(0x60000));
    const auto site7 = host.SeenOf(0x40113);
    // The first entry is the frame from site 8, the second the timeout notice for site 7.
    ASSERT_EQ(site7.size(), 2u);
    EXPECT_FALSE(site7[0].elapsed);
    EXPECT_EQ(site7[0].site, 8);
    EXPECT_TRUE(site7[1].elapsed);
    EXPECT_EQ(site7[1].site, 7);
    const auto other = host.SeenOf(0x50000);
    ASSERT_EQ(other.size(), 1u) << "no notice after the reply";
    EXPECT_FALSE(other[0].elapsed);
}

// Both requests have the same key and share one timer. The notice must come 400 ms or more after
// the second request, and the deadline of the first, at 100 ms, must pass in silence.
TEST_F(ConnectedClient, SecondRequestRearmsTheTimerToTheLaterDeadline)
{
    ASSERT_TRUE(Request(0x7000, -1, 0x50000, 100));
    const auto rearmedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(Request(0x7000, -1, 0x50000, 400));
    ASSERT_TRUE(host.WaitForSeen(0x50000));
    EXPECT_GE(host.SeenOf(0x50000)[0].when - rearmedAt, std::chrono::milliseconds(400));
    // This wait gives a second notice the time to show up, if there were one.
    ASSERT_TRUE(Request(0x7000, -1, 0x60000, 200));
    ASSERT_TRUE(host.WaitForSeen(0x60000));
    EXPECT_EQ(host.SeenOf(0x50000).size(), 1u);
}

TEST_F(ConnectedClient, ClientGoneBeforeItsDeadlineHearsNothing)
{
    CHost otherHost;
    auto other = MakeClient(otherHost, false);
    CScriptedServer otherServer;
    ASSERT_TRUE(ConnectAndAccept(*other, otherHost, otherServer));
    ASSERT_TRUE(Request(*other, 0x7000, -1, 0x50000, 100));
    std::weak_ptr<TXLNK::CDDClient> watch = other;
    other.reset();
    // Makes sure the client is really destroyed, not merely released by this test.
    ASSERT_TRUE(WaitFor([&] { return watch.expired(); }));

    // A timer of the fixture's client, armed later and running longer than the other's 100 ms,
    // shows that the deadline of the destroyed client has passed.
    ASSERT_TRUE(Request(0x7000, -1, 0x60000, 300));
    ASSERT_TRUE(host.WaitForSeen(0x60000));
    EXPECT_TRUE(otherHost.Seen().empty());
}

TEST_F(ConnectedClient, SentAndReceivedBytesAreCounted)
{
    const std::string base = client->GetMonitor().getBase();
    ASSERT_TRUE(Request(0x7000, -1, 0, 0));
    Bytes request;
    // Once the server has the whole frame, it has certainly left the client.
    ASSERT_TRUE(server.ReadFrame(request));
    ASSERT_TRUE(server.Send(Frame(0x7001, {1, 2, 3})));
    ASSERT_TRUE(host.WaitForSeen(0x7001));
    double sent = 0;
    double received = 0;
    ASSERT_TRUE(Tamrin::ReadCounter(base + "/Sent", sent));
    // Only the request is in this count, 30 bytes of header; the connect frame is not.
    EXPECT_EQ(sent, 30.0);
    // The read is counted when the client's receive returns, after the host has seen the frame.
    EXPECT_TRUE(WaitFor([&] {
        // 46 bytes of acceptance and 33 of this frame, 30 of header and 3 of payload, make 79.
        return Tamrin::ReadCounter(base + "/Received", received) && received == 46.0 + 33.0;
    })) << received;
}

// Goes through two states. Before the first Connect everything is refused, filter changes too, as
// there is no stored filter to change. After a failed Connect there is still no link, but frames
// marked send-disconnected and filter changes are taken.
TEST(SendData, NotReadyConnectionTakesOnlySendDisconnectedFrames)
{
    CHost host;
    auto client = MakeClient(host, false);
    TXLNK::CTransfer plain(1, -1, false, 0x7000, false);
    EXPECT_FALSE(client->SendData(&plain)) << "no connection yet";
    EXPECT_FALSE(client->SendData(nullptr));
    TXLNK::CFilterData filter;
    EXPECT_FALSE(client->AddFilter(filter)) << "no connect data yet";
    EXPECT_FALSE(client->RemoveFilter(filter));
    EXPECT_FALSE(client->SetFilter(filter, true));

    TXLNK::CDDClientInfo info = Identity("frank");
    client->Connect("127.0.0.1", TestSupport::FreeTcpPort(), info, filter, true);
    // The reported connect error is the sign that the attempt is over and the client is back
    // without a link.
    ASSERT_TRUE(WaitFor([&] { return !host.Lines().empty(); }));

    TestSupport::CLogCapture log;
    EXPECT_FALSE(client->SendData(&plain));
    TXLNK::CTransfer queued(1, -1, false, 0x7000, true);
    EXPECT_TRUE(client->SendData(&queued));
    TXLNK::CFilterData added;
    ASSERT_TRUE(added.AddEvent(-1, 0x3000, 0));
    EXPECT_TRUE(client->AddFilter(added));
    EXPECT_EQ(log.Count("Could not send filter!\n"), 0u);
}

// Subclass that may look at the holder of the shared reply-timer port.
class CPortWatcher : public TXLNK::CDDClient
{
  public:
    static bool HasPort()
    {
        return s_IOCompletionPort.HasSingleton();
    }
};

// The port is shared by the clients of the process, so an earlier test may have left one; the
// first shutdown brings it to a known state.
TEST_F(ConnectedClient, UnloadStopsTheTimerPortAndALaterTimerMakesANewOne)
{
    TXLNK::CDDClient::ShutdownIOCompletionPort();
    EXPECT_FALSE(CPortWatcher::HasPort());
    TXLNK::CDDClient::ShutdownIOCompletionPort();
    EXPECT_FALSE(CPortWatcher::HasPort()) << "nothing to do without a port";

    // A timer pending at unload keeps its stopped port alive and never fires.
    ASSERT_TRUE(Request(0x7000, -1, 0x50000, 60000));
    EXPECT_TRUE(CPortWatcher::HasPort());
    TXLNK::CDDClient::ShutdownIOCompletionPort();
    EXPECT_FALSE(CPortWatcher::HasPort());

    // The same key re-armed afterwards runs on a new port.
    ASSERT_TRUE(Request(0x7000, -1, 0x50000, 20));
    EXPECT_TRUE(CPortWatcher::HasPort());
    // This notice can only come from the 20 ms timer: the earlier one had 60,000 ms to go and its
    // port was stopped.
    ASSERT_TRUE(host.WaitForSeen(0x50000));
    EXPECT_TRUE(host.SeenOf(0x50000)[0].elapsed);
}
} // namespace

// A change is measured by the size the filter would have afterwards, and is taken or refused as a
// whole. A refused one must leave no trace in the log of sent frames or in the stored filter,
// which the reconnect at the end brings to light.
TEST(LiveFilter, ChangesThatWouldPassTheEntryBoundAreRefusedWhole)
{
    // Set before the client is made, and in force until the end of the test.
    TestSupport::CScopedSetting bound("MAX_FILTER_ENTRIES", "3");
    TestSupport::CLogCapture log;
    CHost host;
    CScriptedServer server;
    auto client = MakeClient(host, true);
    // The connect filter holds a rough mask of all sites and no entries.
    ASSERT_TRUE(ConnectAndAccept(*client, host, server));

    // The filter returned lives until the end of the full expression, long enough for the call it
    // is passed to.
    auto events = [](long site, std::initializer_list<unsigned> list, unsigned rate = 0) {
        auto filter = std::make_unique<TXLNK::CFilterData>();
        for (unsigned event : list)
            filter->AddEvent(site, event, rate);
        return filter;
    };
    ASSERT_TRUE(client->AddFilter(*events(-1, {0x2001, 0x2002})));
    // Site 7's entry and its event would make four.
    EXPECT_FALSE(client->AddFilter(*events(7, {0x3001})));
    // SetFilter replaces the stored filter, so only the five new events count, not the two already
    // held.
    EXPECT_FALSE(client->SetFilter(*events(-1, {0x4001, 0x4002, 0x4003, 0x4004, 0x4005}), true));
    // A listed event takes its new rate: the filter does not grow.
    EXPECT_TRUE(client->AddFilter(*events(-1, {0x2001}, 5)));
    EXPECT_EQ(log.Count("Filter would hold 4 entries, above the bound of 3. Filter unchanged."),
              1u);
    EXPECT_EQ(log.Count("Filter would hold 5 entries, above the bound of 3. Filter unchanged."),
              1u);

    // Only the two adds that were taken went out.
    Bytes frame;
    ASSERT_TRUE(server.ReadFrame(frame));
    EXPECT_EQ(U32At(frame, 22), 0x80000001u);
    ASSERT_TRUE(server.ReadFrame(frame));
    EXPECT_EQ(U32At(frame, 22), 0x80000001u);
    TXLNK::CFilterData last;
    ASSERT_TRUE(last.loadData(frame.data() + 30, frame.size() - 30));
    // The second frame taken is the rate change for 0x2001 alone. With 0x2002 in it, it would be
    // some other frame.
    EXPECT_TRUE(last.IsValid(-1, 0x2001));
    EXPECT_FALSE(last.IsValid(-1, 0x2002)) << "a refused change went out in its place";

    // The stored filter, which the next connection sends, holds what was taken and nothing else.
    server.HangUp();
    ASSERT_TRUE(host.WaitForLine("lost"));
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.ReadFrame(frame));
    EXPECT_EQ(U32At(frame, 22), 0x80000000u);
    TXLNK::CFilterData stored;
    ASSERT_TRUE(stored.loadData(frame.data() + 30, frame.size() - 30));
    // For an event with a rate, IsValid counts its calls, so the same question gets two answers
    // and the order of these checks matters.
    EXPECT_TRUE(stored.IsValid(-1, 0x2001));
    EXPECT_FALSE(stored.IsValid(-1, 0x2001)) << "rate 5 passes the 1st of five";
    EXPECT_TRUE(stored.IsValid(-1, 0x2002));
    EXPECT_FALSE(stored.IsValid(7, 0x3001));
    EXPECT_FALSE(stored.IsValid(-1, 0x4001));
    client->Disconnect();

    // A connect filter above the bound: the server would refuse every connection with it.
    CHost otherHost;
    auto other = MakeClient(otherHost, true);
    TXLNK::CDDClientInfo info = Identity("bob");
    // The server is still listening on this port, so the failure comes from the filter's four
    // entries and not from an unreachable server.
    EXPECT_FALSE(other->Connect("127.0.0.1", server.Port(), info,
                                *events(-1, {0x4001, 0x4002, 0x4003, 0x4004}), true));
    EXPECT_EQ(log.Count("Filter of 4 entries, above the bound of 3. Not connecting."), 1u);
}
