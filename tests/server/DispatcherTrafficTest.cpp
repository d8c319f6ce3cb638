#include "DataDispatcher.h"
#include "ServerTestSupport.h"
#include "linkage/LinkageSettings.h"
#include "tamrin/Settings.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ServerTest;

namespace
{
class DispatcherTraffic : public CDispatcherTest
{
  protected:
    // Frames after the accepted one.
    static std::vector<SFrame> After(const CRawClient &client)
    {
        auto frames = client.Frames();
        if (!frames.empty())
            frames.erase(frames.begin());
        return frames;
    }
    static std::string Text(const SFrame &frame)
    {
        return std::string(frame.payload.begin(), frame.payload.end());
    }
};

// An endpoint of the host's own class, as a host's dispatcher may list one: it records every frame
// the worker hands it and takes only event A, as a filter of its own would.
class CHostEndpoint : public TXLNK::IDDServer
{
  public:
    static constexpr long kId = 0x7000;
    struct SCall
    {
        Bytes bytes;
        long site;
        unsigned event;
    };

    bool SendData(unsigned char *data, size_t size, long site, unsigned event) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back(SCall{Bytes(data, data + size), site, event});
        return event == kEventA;
    }
    bool Disconnect() override
    {
        return true;
    }
    long GetID() const override
    {
        return kId;
    }
    const TXLNK::CDDClientInfoServer &GetClientInfo() const override
    {
        return m_Info;
    }
    std::vector<SCall> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }

  private:
    mutable std::mutex m_Mutex;
    std::vector<SCall> m_Calls;
    TXLNK::CDDClientInfoServer m_Info;
};

// Lists the host's endpoint beside the library's, before the first TCP client.
class CHostEndpointDispatcher : public TXLNK::CDataDispatcher
{
  public:
    using CDataDispatcher::CDataDispatcher;
    ~CHostEndpointDispatcher() override
    {
        Shutdown();
    }
    bool OnNewConnect(const std::shared_ptr<TXLNK::IDDServer> &, const char *,
                      std::vector<std::shared_ptr<TXLNK::IDDServer>> &) override
    {
        if (!m_bListed)
            AddServer(m_pHost, "host");
        m_bListed = true;
        return true;
    }
    const std::shared_ptr<CHostEndpoint> m_pHost = std::make_shared<CHostEndpoint>();

  private:
    bool m_bListed = false;
};

// The ping reply: station 1, site -1, no flags, event 0x80000004, no payload.
const Bytes kPingReply = {0xAE, 0x9C, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF,
                          0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0,    0,
                          0,    0x00, 0x04, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00};
} // namespace

TEST_F(DispatcherTraffic, ForwardsToMatchingEndpointsOnlyAndNeverBackToTheSender)
{
    Start();
    auto a = Connect("A", kGuidA, {kEventA, kEventB});
    auto b = Connect("B", kGuidB, {kEventA});
    auto c = Connect("C", kGuidC, {kEventB});
    const Bytes first = DataFrame(kEventA, "first");
    const Bytes second = DataFrame(kEventB, "second");
    a->Write(Concat({first, second}));
    // Queue order is kept, so the second frame reaching C shows that C never got the first.
    ASSERT_TRUE(c->WaitForFrames(2));
    ASSERT_TRUE(b->WaitForFrames(2));
    const Bytes fromB = DataFrame(kEventA, "from B");
    b->Write(fromB);
    ASSERT_TRUE(a->WaitForFrames(2));

    ASSERT_EQ(After(*c).size(), 1u);
    EXPECT_EQ(Text(After(*c)[0]), "second");
    ASSERT_EQ(After(*b).size(), 1u);
    EXPECT_EQ(After(*b)[0].raw.size(), first.size());
    EXPECT_EQ(Text(After(*b)[0]), "first");
    EXPECT_EQ(After(*b)[0].event, kEventA);
    ASSERT_EQ(After(*a).size(), 1u) << "the sender got its own frame back";
    EXPECT_EQ(Text(After(*a)[0]), "from B");
    // Sent counts what was handed over with success: first to B, second to C, B's frame to A.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        return Counter("DataDispatcher/Sent") ==
               static_cast<double>(first.size() + second.size() + fromB.size());
    }));
    // An endpoint's own Sent also counts what its filter refused: C was offered all three frames.
    EXPECT_EQ(Counter("DataDispatcher/Server/C/Sent"),
              static_cast<double>(first.size() + second.size() + fromB.size()));
}

TEST_F(DispatcherTraffic, AnswersAPingBetweenDataFramesItself)
{
    Start();
    auto a = Connect("A", kGuidA, {kEventA});
    auto b = Connect("B", kGuidB, {kEventA});
    a->Write(Concat({DataFrame(kEventA, "one"), FrameBytes(TXLNK::DD_EVENT_PING_REQUEST, nullptr),
                     DataFrame(kEventA, "two")}));
    ASSERT_TRUE(a->WaitForFrames(2));
    ExpectFrame(After(*a).at(0).raw, kPingReply);
    ASSERT_TRUE(b->WaitForFrames(3));
    ASSERT_EQ(After(*b).size(), 2u);
    EXPECT_EQ(Text(After(*b)[0]), "one");
    EXPECT_EQ(Text(After(*b)[1]), "two");
}

TEST_F(DispatcherTraffic, HandlesTheFramesBehindABadOneWithoutWaitingForMoreBytes)
{
    Start();
    auto a = Connect("A", kGuidA, {kEventA});
    const Bytes ping = FrameBytes(TXLNK::DD_EVENT_PING_REQUEST, nullptr);
    struct SCase
    {
        const char *name;
        Bytes bytes;
    };
    const SCase cases[] = {
        {"payload checksum wrong", Concat({FlipByte(DataFrame(kEventA, "bad"), 31), ping})},
        {"five bytes of noise", Concat({Bytes{1, 2, 3, 4, 5}, ping})},
    };
    size_t expected = 1;
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        a->Write(row.bytes);
        ++expected;
        ASSERT_TRUE(a->WaitForFrames(expected)) << "the ping behind waited for more bytes";
        EXPECT_EQ(a->Frames().back().event, TXLNK::DD_EVENT_PING_REPLY);
    }
}

TEST_F(DispatcherTraffic, RepliesWithTheClientListInListOrder)
{
    Start();
    auto a = Connect("A", kGuidA, {kEventA});
    auto b = Connect("B", kGuidB, {kEventA});
    auto c = Connect("C", kGuidC, {kEventA});
    c->Write(FrameBytes(TXLNK::DD_EVENT_CLIENT_LIST_REQUEST, nullptr));
    ASSERT_TRUE(c->WaitForFrames(2));
    const SFrame reply = After(*c).at(0);
    EXPECT_EQ(reply.event, TXLNK::DD_EVENT_CLIENT_LIST_REPLY);
    EXPECT_EQ(reply.flags, 0x00);
    const Bytes expected = {
        0x03, 0x00, 0x00, 0x00, // three records
        0x01, 0x00, 0x00, 0x00, 'A',  0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, // A
        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,                               //
        0x01, 0x00, 0x00, 0x00, 'B',  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // B
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                               //
        0x01, 0x00, 0x00, 0x00, 'C',  0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // C
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF,                               //
    };
    EXPECT_EQ(TestSupport::Hex(reply.payload), TestSupport::Hex(expected));
    EXPECT_EQ(a->Frames().size(), 1u) << "the request went on to other clients";
}

TEST_F(DispatcherTraffic, LeavesOutOfTheClientListWhatWouldPassTheFrameBound)
{
    Start();
    auto a = Connect("A", kGuidA, {kEventA});
    auto b = Connect("B", kGuidB, {kEventA});
    auto c = Connect("C", kGuidC, {kEventA});
    auto d = Connect("D", "00000003-0000-0000-0000-000000000000", {kEventA});
    auto e = Connect("E", "00000004-0000-0000-0000-000000000000", {kEventA});
    // A one-letter record takes 21 bytes: the list of five takes 4 + 105 bytes, four of them 88.
    TestSupport::CScopedSetting bound("MAX_FRAME_DATA", "100");
    e->Write(FrameBytes(TXLNK::DD_EVENT_CLIENT_LIST_REQUEST, nullptr));
    ASSERT_TRUE(e->WaitForFrames(2));
    const SFrame reply = After(*e).at(0);
    EXPECT_EQ(reply.event, TXLNK::DD_EVENT_CLIENT_LIST_REPLY);
    ASSERT_EQ(reply.payload.size(), 88u);
    EXPECT_EQ(TestSupport::Hex(Bytes(reply.payload.begin(), reply.payload.begin() + 9)),
              "0400000001000000"
              "41")
        << "four records, in list order from A";
    const std::string cut = "Client list cut to 4 of 5 clients: the whole list takes 109 bytes, "
                            "above the 100 bytes one frame may carry.";
    size_t lines = 0;
    for (const SLogRecord &record : m_Log.Records())
        lines += record.level == 4 && record.text == cut ? 1 : 0;
    EXPECT_EQ(lines, 1u);
    // The asking client is served on as before.
    e->Write(FrameBytes(TXLNK::DD_EVENT_PING_REQUEST, nullptr));
    ASSERT_TRUE(e->WaitForFrames(3));
    EXPECT_EQ(e->Frames()[2].event, TXLNK::DD_EVENT_PING_REPLY);
}

TEST_F(DispatcherTraffic, FilterFramesChangeWhatAnEndpointReceives)
{
    Start();
    auto a = Connect("A", kGuidA, {});
    auto b = Connect("B", kGuidB, {});
    const Bytes ping = FrameBytes(TXLNK::DD_EVENT_PING_REQUEST, nullptr);
    // B's ping reply shows that the filter frame before it has been applied.
    b->Write(Concat({FrameBytes(TXLNK::DD_EVENT_ADD_FILTER,
                                MakeFilter("", kGuidB, "", {kEventA, kEventB}).get()),
                     ping}));
    ASSERT_TRUE(b->WaitForFrames(2));
    b->Write(Concat(
        {FrameBytes(TXLNK::DD_EVENT_REMOVE_FILTER, MakeFilter("", kGuidB, "", {kEventA}).get()),
         ping}));
    ASSERT_TRUE(b->WaitForFrames(3));
    a->Write(Concat({DataFrame(kEventA, "removed"), DataFrame(kEventB, "added")}));
    ASSERT_TRUE(b->WaitForFrames(4));
    EXPECT_EQ(Text(b->Frames()[3]), "added");
}

TEST_F(DispatcherTraffic, DropsMessagesAfterStopListen)
{
    Start();
    auto a = Connect("A", kGuidA, {kEventA});
    auto b = Connect("B", kGuidB, {kEventA});
    m_pDispatcher->StopListen();
    const double queuedBefore = Counter("Queue/DataDispatcher/In");
    a->Write(
        Concat({DataFrame(kEventA, "dropped"), FrameBytes(TXLNK::DD_EVENT_PING_REQUEST, nullptr)}));
    // Endpoints still answer their clients' control frames; the data frame before the ping has
    // been handled by then.
    ASSERT_TRUE(a->WaitForFrames(2));
    EXPECT_EQ(Counter("Queue/DataDispatcher/In"), queuedBefore);
    EXPECT_EQ(b->Frames().size(), 1u);
}

TEST_F(DispatcherTraffic, KeepsEveryFrameOfAPublisherThatOutrunsTheWorker)
{
    // A queue bound a little above what the dispatcher lets wait before it stops reading a
    // publisher: a flood many times the bound must arrive whole and in order, with nothing refused.
    Tamrin::SetSetting("MAX_QUEUE_BYTES", std::to_string(6u * 1024 * 1024));
    Start();
    Tamrin::ClearSetting("MAX_QUEUE_BYTES");
    auto publisher = Connect("P", kGuidA, {kEventB});
    // Several subscribers make the worker the slower side: it sends each frame six times.
    const char *guids[] = {
        "00000010-0000-0000-0000-000000000001", "00000010-0000-0000-0000-000000000002",
        "00000010-0000-0000-0000-000000000003", "00000010-0000-0000-0000-000000000004",
        "00000010-0000-0000-0000-000000000005", "00000010-0000-0000-0000-000000000006"};
    std::vector<std::unique_ptr<CRawClient>> subscribers;
    for (size_t i = 0; i < 6; ++i)
        subscribers.push_back(Connect(("S" + std::to_string(i)).c_str(), guids[i], {kEventA}));

    constexpr size_t kFrames = 100000; // 13 MB of 130-byte frames
    Bytes flood;
    for (size_t i = 0; i < kFrames; ++i)
    {
        std::string text = std::to_string(i);
        text.insert(0, 100 - text.size(), '0');
        const Bytes frame = DataFrame(kEventA, text);
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    const size_t frameSize = flood.size() / kFrames;
    publisher->Write(flood);

    for (size_t s = 0; s < subscribers.size(); ++s)
    {
        SCOPED_TRACE("subscriber " + std::to_string(s));
        const CRawClient &subscriber = *subscribers[s];
        const size_t accepted = subscriber.Frames().at(0).raw.size();
        // A refused frame never comes: stop waiting at the first one.
        ASSERT_TRUE(TestSupport::WaitFor(
            [&] {
                return Counter("Queue/DataDispatcher/Dropped") > 0 ||
                       subscriber.Received().size() >= accepted + flood.size();
            },
            std::chrono::seconds(60)));
        ASSERT_EQ(Counter("Queue/DataDispatcher/Dropped"), 0.0);
        const Bytes received = subscriber.Received();
        ASSERT_EQ(received.size(), accepted + flood.size());
        EXPECT_TRUE(std::equal(flood.begin(), flood.end(), received.begin() + accepted))
            << "a frame was lost, changed or moved (" << frameSize << "-byte frames)";
    }
}

// What an endpoint gets is the frame as the library writes it: the bytes the publisher sent, with
// version 1 and the checksums worked out again. Frames of changing sizes and kinds, sent twice in
// turned order with other payload bytes the second time, so the buffers the dispatcher fills again
// for later frames leave nothing of an earlier one behind.
TEST_F(DispatcherTraffic, ForwardsEachFrameAsTheLibraryWritesIt)
{
    Start();
    auto publisher = Connect("P", kGuidA, {kEventB});
    auto subscriber = Connect("S", kGuidB, {kEventA});
    const auto asVersion = [](Bytes frame, unsigned char version) {
        frame.at(2) ^= static_cast<unsigned char>(frame.at(4) ^ version);
        frame.at(4) = version;
        return frame;
    };
    const auto text = [](size_t size, char fill) { return std::string(size, fill); };
    const auto pass = [&](char fill) {
        return std::vector<Bytes>{
            DataFrame(kEventA, text(100, fill)),
            asVersion(DataFrame(kEventA, text(100, fill + 1)), 2),
            asVersion(DataFrame(kEventA, text(1000, fill)), 0),
            DataFrame(kEventA, ""),
            DataFrame(kEventA, text(70 * 1024, fill)),
            CompressedFrame(kEventA, Bytes(3000, static_cast<unsigned char>(fill))),
            DataFrame(kEventA, text(1000, fill + 2)),
        };
    };
    std::vector<Bytes> sent = pass('a');
    std::vector<Bytes> second = pass('k');
    sent.insert(sent.end(), second.rbegin(), second.rend());

    Bytes expected;
    for (const Bytes &frame : sent)
    {
        const Bytes written = asVersion(frame, 1);
        expected.insert(expected.end(), written.begin(), written.end());
    }
    const auto join = [](auto from, auto to) {
        Bytes all;
        for (; from != to; ++from)
            all.insert(all.end(), from->begin(), from->end());
        return all;
    };
    // In two reads, so the second pass finds the first one's elements handed back.
    publisher->Write(join(sent.begin(), sent.begin() + 7));
    ASSERT_TRUE(subscriber->WaitForFrames(1 + 7));
    publisher->Write(join(sent.begin() + 7, sent.end()));
    ASSERT_TRUE(subscriber->WaitForFrames(1 + sent.size()));
    const Bytes received = subscriber->Received();
    const size_t accepted = subscriber->Frames().at(0).raw.size();
    ASSERT_EQ(received.size(), accepted + expected.size());
    const auto differ =
        std::mismatch(expected.begin(), expected.end(), received.begin() + accepted).first;
    EXPECT_EQ(differ, expected.end()) << "first wrong byte at " << (differ - expected.begin());
}

// The receive bound set to the frame bound, as both stood by default: a frame of the largest data
// length the frame bound lets through is taken from the publisher and forwarded whole; a header
// announcing one byte more is skipped as garbage, and the frame behind it forwarded. Nobody is
// disconnected.
TEST_F(DispatcherTraffic, ForwardsAFrameOfTheLargestDataLengthAndSkipsOneByteMore)
{
    constexpr size_t kMaxData = 256 * 1024;
    using TestSupport::CScopedSetting;
    const CScopedSetting frameBound("MAX_FRAME_DATA", std::to_string(kMaxData));
    const CScopedSetting receiveBound(LNK::SETTING_MAX_RECEIVE_BUFFER, std::to_string(kMaxData));
    Start();
    auto publisher = Connect("P", kGuidA, {});
    auto subscriber = Connect("S", kGuidB, {kEventA});
    std::string largest(kMaxData, ' ');
    for (size_t i = 0; i < largest.size(); ++i)
        largest[i] = static_cast<char>('a' + i % 26);
    publisher->Write(Concat({DataFrame(kEventA, largest), DataFrame(kEventA, largest + "z"),
                             DataFrame(kEventA, "behind")}));
    ASSERT_TRUE(subscriber->WaitForFrames(3)) << "got " << After(*subscriber).size() << " frames";
    const auto frames = After(*subscriber);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(Text(frames[0]) == largest)
        << "the largest frame arrived with " << frames[0].payload.size() << " bytes";
    EXPECT_EQ(Text(frames[1]), "behind") << "the frame one byte too large was forwarded";
    EXPECT_FALSE(subscriber->WaitForClose(std::chrono::milliseconds(0)));
    EXPECT_FALSE(publisher->WaitForClose(std::chrono::milliseconds(0)));
    EXPECT_EQ(m_Log.CountContaining("Disconnecting"), 0u);
}

TEST_F(DispatcherTraffic, RateFilterSeesEveryFrameOfABurstInOrder)
{
    Start();
    auto publisher = Connect("P", kGuidA, {kEventA});
    auto everyThird = Connect("R", kGuidB, {});
    auto all = Connect("S", kGuidC, {kEventA});
    // Rate 3: the first of every three frames of the event passes.
    TXLNK::CFilterData rated;
    rated.AddEvent(-1, kEventA, 3);
    rated.SetClientInfo(TXLNK::CDDClientInfo("", kGuidB, ""));
    everyThird->Write(Concat({FrameBytes(TXLNK::DD_EVENT_ADD_FILTER, &rated),
                              FrameBytes(TXLNK::DD_EVENT_PING_REQUEST, nullptr)}));
    ASSERT_TRUE(everyThird->WaitForFrames(2));

    // One write: the frames reach the worker together and leave in one run per endpoint.
    Bytes burst;
    for (int i = 0; i < 10; ++i)
    {
        const Bytes frame = DataFrame(kEventA, std::to_string(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    publisher->Write(burst);
    ASSERT_TRUE(all->WaitForFrames(11));
    ASSERT_TRUE(everyThird->WaitForFrames(6));
    // A frame from another endpoint after the burst: the publisher's first data frame must be it.
    all->Write(DataFrame(kEventA, "from S"));
    ASSERT_TRUE(publisher->WaitForFrames(2));

    std::vector<std::string> passed;
    for (size_t i = 2; i < everyThird->Frames().size(); ++i)
        passed.push_back(Text(everyThird->Frames()[i]));
    EXPECT_EQ(passed, (std::vector<std::string>{"0", "3", "6", "9"}));
    std::vector<std::string> toAll;
    for (const SFrame &frame : After(*all))
        toAll.push_back(Text(frame));
    EXPECT_EQ(toAll, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    ASSERT_EQ(After(*publisher).size(), 1u) << "the sender got its own frame back";
    EXPECT_EQ(Text(After(*publisher)[0]), "from S");
}

// The worker sleeps when the queue stays empty and looks at it awake while frames keep coming.
// Publishers in-process send bursts of one to five frames and wait for each burst to arrive before
// the next, so the worker keeps going between awake and asleep while frames of the others come: a
// frame queued while it goes back to its wait must still be forwarded at once, and every frame must
// come once and in its publisher's order.
class DispatcherWakeRace : public CDispatcherTest
{
};

TEST_F(DispatcherWakeRace, AFrameQueuedWhileTheWorkerGoesToSleepIsForwarded)
{
    constexpr int kPublishers = 3;
    constexpr int kBursts = 300;
    Start();
    auto subscriber = CMemoryPeer::Make();
    ASSERT_TRUE(subscriber->Connect(m_usPort, ConnectFrame("S", kGuidA, "secret", {kEventA})));
    ASSERT_TRUE(subscriber->WaitForFrames(1));
    const char *guids[kPublishers] = {kGuidB, kGuidC, "00000003-0000-0000-0000-000000000003"};
    std::vector<std::shared_ptr<CMemoryPeer>> publishers;
    for (int p = 0; p < kPublishers; ++p)
    {
        publishers.push_back(CMemoryPeer::Make());
        ASSERT_TRUE(
            publishers.back()->Connect(m_usPort, ConnectFrame(("P" + std::to_string(p)).c_str(),
                                                              guids[p], "secret", {kEventB})));
        ASSERT_TRUE(publishers.back()->WaitForFrames(1));
    }
    // How many frames of publisher p the subscriber has got, in order; -1 once one came out of
    // order or twice.
    const auto arrived = [&subscriber](int p) {
        const std::string prefix = std::to_string(p) + ":";
        int count = 0;
        for (const SFrame &frame : subscriber->Frames())
        {
            const std::string text(frame.payload.begin(), frame.payload.end());
            if (text.rfind(prefix, 0) != 0)
                continue;
            if (text != prefix + std::to_string(count))
                return -1;
            ++count;
        }
        return count;
    };
    std::vector<std::string> failures(kPublishers);
    std::vector<std::thread> threads;
    for (int p = 0; p < kPublishers; ++p)
    {
        threads.emplace_back([&, p] {
            int sent = 0;
            for (int burst = 0; burst < kBursts && failures[p].empty(); ++burst)
            {
                Bytes frames;
                for (int k = 0; k <= (burst + p) % 5; ++k)
                {
                    const Bytes frame =
                        DataFrame(kEventA, std::to_string(p) + ":" + std::to_string(sent++));
                    frames.insert(frames.end(), frame.begin(), frame.end());
                }
                if (!publishers[p]->Send(frames))
                    failures[p] = "a send failed";
                else if (!TestSupport::WaitFor(
                             [&] { return arrived(p) == sent || arrived(p) < 0; }))
                    failures[p] = "burst " + std::to_string(burst) + " did not arrive";
                else if (arrived(p) < 0)
                    failures[p] = "a frame came out of order or twice";
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int p = 0; p < kPublishers; ++p)
        EXPECT_EQ(failures[p], "") << "publisher " << p;
    EXPECT_EQ(Counter("Queue/DataDispatcher/Dropped"), 0.0);
}

TEST_F(DispatcherTraffic, AnEndpointOfTheHostsOwnClassGetsEveryFrameOfABurstOneByOne)
{
    auto dispatcher =
        std::make_shared<CHostEndpointDispatcher>("test", kDispatcherGuid, m_Auth, &m_Notify);
    Start(dispatcher);
    const std::shared_ptr<CHostEndpoint> host = dispatcher->m_pHost;
    auto publisher = Connect("P", kGuidA, {});
    auto subscriber = Connect("S", kGuidB, {kEventA});

    // One write of frames of two events and two sites: they reach the worker as one burst.
    std::vector<Bytes> written;
    std::vector<std::string> ofEventA;
    Bytes burst;
    for (int i = 0; i < 10; ++i)
    {
        const unsigned event = i % 3 == 2 ? kEventB : kEventA;
        const long site = i % 2 == 0 ? -1 : 7;
        written.push_back(DataFrame(event, std::to_string(i), site));
        burst.insert(burst.end(), written.back().begin(), written.back().end());
        if (event == kEventA)
            ofEventA.push_back(std::to_string(i));
    }
    publisher->Write(burst);
    ASSERT_TRUE(subscriber->WaitForFrames(1 + ofEventA.size()));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return host->Calls().size() >= written.size(); }));

    // Every frame, in queue order, with its own bytes, site and event, whatever its filter says.
    const std::vector<CHostEndpoint::SCall> calls = host->Calls();
    ASSERT_EQ(calls.size(), written.size());
    for (size_t i = 0; i < calls.size(); ++i)
    {
        SCOPED_TRACE("frame " + std::to_string(i));
        ExpectFrame(calls[i].bytes, written[i]);
        EXPECT_EQ(calls[i].site, i % 2 == 0 ? -1 : 7);
        EXPECT_EQ(calls[i].event, i % 3 == 2 ? kEventB : kEventA);
    }
    std::vector<std::string> toSubscriber;
    for (const SFrame &frame : After(*subscriber))
        toSubscriber.push_back(Text(frame));
    EXPECT_EQ(toSubscriber, ofEventA);

    // A frame the host's endpoint received goes to the others, never back to it.
    const Bytes fromHost = DataFrame(kEventA, "from the host");
    TXLNK::CTransfer frame;
    bool incomplete = false;
    ASSERT_TRUE(frame.LoadStream(fromHost.data(), fromHost.size(), incomplete));
    dispatcher->OnReceive(host, &frame);
    ASSERT_TRUE(subscriber->WaitForFrames(2 + ofEventA.size()));
    EXPECT_EQ(Text(After(*subscriber).back()), "from the host");
    EXPECT_EQ(host->Calls().size(), written.size()) << "the host's endpoint got its own frame back";

    // Sent counts what each endpoint took: the frames of event A twice (the subscriber and the
    // host's endpoint), the host's frame once.
    double sent = static_cast<double>(fromHost.size());
    for (size_t i = 0; i < written.size(); ++i)
        if (i % 3 != 2)
            sent += 2.0 * static_cast<double>(written[i].size());
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Counter("DataDispatcher/Sent") == sent; }))
        << "Sent is " << Counter("DataDispatcher/Sent") << ", not " << sent;
}
