#include "ClientTestSupport.h"
#include "DDClient.h"
#include "DDConfig.h"
#include "DataDispatcher.h"
#include "ServerAuthentication.h"
#include "linkage/LinkageSettings.h"
#include "support/ChildProcess.h"
#include "support/DispatcherHarness.h"
#include "tamrin/Monitor.h"
#include "tamrin/Registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
using namespace ClientTest;
using testing::_;
using TestSupport::WaitFor;

constexpr const char *kPasswordKey = "SOFTWARE\\Tarvex\\ClientEndToEnd";
constexpr const char *kPasswordValue = "DispatcherPassword";

constexpr const char *kBusGuid = "1d3e5c70-0000-4000-8000-00000000a001";

// The dispatcher's password, stored before the authentication that reads it is made. A base of
// EndToEnd ahead of the harness, so the authentication outlives the dispatcher.
struct SPasswordHost
{
    static bool StorePassword()
    {
        REG::SetCrypt(kPasswordKey, kPasswordValue, "secret");
        return true;
    }
    bool m_bPasswordStored = StorePassword();
    TXLNK::CServerAuthentication m_Auth{kPasswordKey, kPasswordValue};
};

// A real dispatcher on a free loopback port, checking the password "secret" for TCP clients.
class EndToEnd : public testing::Test,
                 protected SPasswordHost,
                 protected TestSupport::CDispatcherHarness
{
  protected:
    EndToEnd() : CDispatcherHarness({"bus", kBusGuid, &m_Auth, nullptr})
    {
    }
    void SetUp() override
    {
        StartDispatcher();
    }
    void TearDown() override
    {
        Stop();
    }
    // A new dispatcher in place of the last, on the same port (a free one the first time).
    void StartDispatcher()
    {
        ASSERT_TRUE(Start(m_usPort));
    }

    // A connected client whose filter passes `events` on `site`; true once the server accepted it.
    bool Join(TXLNK::CDDClient &client, CHost &host, const char *name, const char *guid,
              const std::vector<std::pair<long, unsigned>> &events, bool forceTcp)
    {
        TXLNK::CDDClientInfo info = Identity(name, "secret", guid);
        TXLNK::CFilterData filter;
        for (const auto &e : events)
            filter.AddEvent(e.first, e.second, 0);
        if (!client.Connect("127.0.0.1", m_usPort, info, filter, forceTcp))
            return false;
        return host.WaitForLine("connected:0");
    }

    static bool Send(TXLNK::CDDClient &client, unsigned event, long site, unsigned replyEvent = 0,
                     unsigned timeoutMs = 0)
    {
        TXLNK::CTransfer frame(1, site, false, event, false);
        frame.setReplyEvent(replyEvent);
        frame.setReplyTimeout(timeoutMs);
        return client.SendData(&frame);
    }
};

std::vector<unsigned> Events(const CHost &host)
{
    std::vector<unsigned> out;
    for (const auto &s : host.Seen())
        out.push_back(s.event);
    return out;
}

TEST_F(EndToEnd, MessagesReachOnlyTheClientsWhoseFilterWantsThem)
{
    TestSupport::CLogCapture log;
    CHost senderHost, memHost, tcpHost;
    auto sender = MakeClient(senderHost, false);
    auto mem = MakeClient(memHost, true);
    auto tcp = MakeClient(tcpHost, true);
    ASSERT_TRUE(
        Join(*sender, senderHost, "sender", "1d3e5c70-0000-4000-8000-00000000b001", {}, true));

    // The four-argument Connect takes the in-process road unless TCP is forced.
    TXLNK::CDDClientInfo memInfo =
        Identity("mem", "secret", "1d3e5c70-0000-4000-8000-00000000b002");
    TXLNK::CFilterData memFilter;
    memFilter.AddEvent(-1, 0x1001, 0);
    memFilter.AddEvent(-1, 0x3000, 0);
    ASSERT_TRUE(mem->Connect("127.0.0.1", m_usPort, memInfo, memFilter));
    ASSERT_TRUE(memHost.WaitForLine("connected:0"));
    EXPECT_EQ(log.Count("Starting InMemory."), 1u);
    EXPECT_EQ(mem->GetMonitor().getBase(),
              "DataDispatcher/Client/DDClient_MEM_127.0.0.1_" + std::to_string(m_usPort) + "_mem");
    EXPECT_FALSE(mem->GetUseAutoConnect()) << "no reconnection on the in-process road";

    TXLNK::CDDConfig::SetForceTcpIpConnection(true);
    TXLNK::CDDClientInfo tcpInfo =
        Identity("tcp", "secret", "1d3e5c70-0000-4000-8000-00000000b003");
    TXLNK::CFilterData tcpFilter;
    tcpFilter.AddEvent(5, 0x2001, 0);
    tcpFilter.AddEvent(-1, 0x3000, 0);
    const bool started = tcp->Connect("127.0.0.1", m_usPort, tcpInfo, tcpFilter);
    TXLNK::CDDConfig::SetForceTcpIpConnection(false);
    ASSERT_TRUE(started);
    ASSERT_TRUE(tcpHost.WaitForLine("connected:0"));
    EXPECT_EQ(log.Count("Starting TCP."), 2u);

    ASSERT_TRUE(Send(*sender, 0x1001, 3));
    ASSERT_TRUE(Send(*sender, 0x2001, 5));
    ASSERT_TRUE(Send(*sender, 0x2001, 6));
    // Both want this one; it arrives after everything sent before it.
    ASSERT_TRUE(Send(*sender, 0x3000, 1));
    ASSERT_TRUE(memHost.WaitForSeen(0x3000));
    ASSERT_TRUE(tcpHost.WaitForSeen(0x3000));
    EXPECT_EQ(Events(memHost), (std::vector<unsigned>{0x1001, 0x3000}));
    EXPECT_EQ(Events(tcpHost), (std::vector<unsigned>{0x2001, 0x3000}));
    EXPECT_EQ(tcpHost.SeenOf(0x2001).at(0).site, 5);
    EXPECT_TRUE(senderHost.Seen().empty())
        << "the dispatcher never sends a frame back to its sender";
}

TEST_F(EndToEnd, LiveFilterChangesTakeEffectOnTheServer)
{
    CHost senderHost, host;
    auto sender = MakeClient(senderHost, false);
    auto client = MakeClient(host, false);
    ASSERT_TRUE(Join(*sender, senderHost, "sender", "1d3e5c70-0000-4000-8000-00000000c001",
                     {{-1, 0x7777}}, true));
    ASSERT_TRUE(Join(*client, host, "watcher", "1d3e5c70-0000-4000-8000-00000000c002",
                     {{-1, 0x3000}}, false));

    TXLNK::CFilterData added;
    added.AddEvent(-1, 0x5001, 0);
    ASSERT_TRUE(client->AddFilter(added));
    TXLNK::CFilterData removed;
    removed.AddEvent(-1, 0x3000, 0);
    ASSERT_TRUE(client->RemoveFilter(removed));
    // The server applies the filter frames before it forwards what the client sent after them.
    ASSERT_TRUE(Send(*client, 0x7777, -1));
    ASSERT_TRUE(senderHost.WaitForSeen(0x7777));

    ASSERT_TRUE(Send(*sender, 0x3000, 1));
    ASSERT_TRUE(Send(*sender, 0x5001, 1));
    ASSERT_TRUE(host.WaitForSeen(0x5001));
    EXPECT_EQ(Events(host), (std::vector<unsigned>{0x5001}));
}

TEST_F(EndToEnd, ReplyFromAnotherClientCancelsTheTimeoutAndSilenceGivesTheNotice)
{
    CHost requesterHost, responderHost;
    auto requester = MakeClient(requesterHost, false);
    auto responder = MakeClient(responderHost, false);
    TXLNK::CDDClient *answering = responder.get();
    EXPECT_CALL(responderHost.Mock, OnReceive(_))
        .WillRepeatedly([answering](TXLNK::CTransfer *request) {
            if (request->getEvent() == 0x7000 && request->getSiteID() == 7)
                Send(*answering, 0x40113, 7);
        });
    ASSERT_TRUE(Join(*requester, requesterHost, "requester", "1d3e5c70-0000-4000-8000-00000000d001",
                     {{-1, 0x40113}, {-1, 0x40114}}, true));
    ASSERT_TRUE(Join(*responder, responderHost, "responder", "1d3e5c70-0000-4000-8000-00000000d002",
                     {{-1, 0x7000}}, false));

    ASSERT_TRUE(Send(*requester, 0x7000, 7, 0x40113, 400));
    ASSERT_TRUE(Send(*requester, 0x7000, 2, 0x40114, 100));
    ASSERT_TRUE(requesterHost.WaitForSeen(0x40114));
    // Past the deadline of the answered request: still one frame of it, the reply.
    ASSERT_TRUE(Send(*requester, 0x7000, 1, 0x40115, 600));
    ASSERT_TRUE(requesterHost.WaitForSeen(0x40115));

    const auto answered = requesterHost.SeenOf(0x40113);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_FALSE(answered[0].elapsed);
    const auto silent = requesterHost.SeenOf(0x40114);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_TRUE(silent[0].elapsed);
    EXPECT_EQ(silent[0].site, 2);
    responder->Disconnect();
}

TEST_F(EndToEnd, ClientReconnectsToARestartedDispatcherWithItsCurrentFilter)
{
    CHost host;
    auto client = MakeClient(host, true);
    ASSERT_TRUE(Join(*client, host, "stayer", "1d3e5c70-0000-4000-8000-00000000e001",
                     {{-1, 0x3000}}, true));
    TXLNK::CFilterData added;
    added.AddEvent(4, 0x6001, 0);
    ASSERT_TRUE(client->AddFilter(added));

    m_pDispatcher.reset();
    ASSERT_TRUE(host.WaitForLine("lost"));
    StartDispatcher();
    ASSERT_TRUE(host.WaitForLine("connected:1", std::chrono::seconds(10)));

    CHost senderHost;
    auto sender = MakeClient(senderHost, false);
    ASSERT_TRUE(
        Join(*sender, senderHost, "sender", "1d3e5c70-0000-4000-8000-00000000e002", {}, true));
    ASSERT_TRUE(Send(*sender, 0x6001, 4));
    ASSERT_TRUE(host.WaitForSeen(0x6001));
    client->Disconnect();
}

// While the server is gone the connection keeps the filter changes up to its bound and refuses the
// rest. The kept ones reach the new server behind a connect frame that already holds every change:
// replayed, they undo the refused ones (here the removal of 0x6001). A backwards-compatible client
// stays established meanwhile, so only the connection's readiness tells that the changes are to be
// sent again whole.
TEST_F(EndToEnd, ChangesKeptWhileTheServerWasGoneDoNotUndoTheLaterOnes)
{
    REG::Set("SOFTWARE\\Orvane Kalvint\\Tarvexnet", "DDClientBackwardsCompatible", "1");
    CHost host;
    auto client = MakeClient(host, true);
    REG::Remove("SOFTWARE\\Orvane Kalvint\\Tarvexnet", "DDClientBackwardsCompatible");
    ASSERT_TRUE(Join(*client, host, "keeper", "1d3e5c70-0000-4000-8000-00000000e101",
                     {{-1, 0x3000}}, true));

    m_pDispatcher.reset();
    ASSERT_TRUE(host.WaitForLine("disconnected:1"));
    ASSERT_TRUE(client->IsConnectionEstablished());
    TXLNK::CFilterData passing;
    passing.AddEvent(-1, 0x6001, 0);
    ASSERT_TRUE(client->AddFilter(passing));
    TXLNK::CFilterData unchanged;
    unchanged.AddEvent(-1, 0x3000, 0);
    for (std::uint64_t i = 0; i < LNK::MAX_DISCONNECTED_FRAMES; ++i)
        ASSERT_TRUE(client->AddFilter(unchanged));
    ASSERT_TRUE(client->RemoveFilter(passing));

    StartDispatcher();
    ASSERT_TRUE(host.WaitForLine("connected:1", std::chrono::seconds(10)));
    CHost senderHost;
    auto sender = MakeClient(senderHost, false);
    ASSERT_TRUE(Join(*sender, senderHost, "sender", "1d3e5c70-0000-4000-8000-00000000e102",
                     {{-1, 0x7777}}, true));
    // Behind everything the client sent before it: once through, the server has applied those.
    ASSERT_TRUE(Send(*client, 0x7777, -1));
    ASSERT_TRUE(senderHost.WaitForSeen(0x7777));

    ASSERT_TRUE(Send(*sender, 0x6001, 1));
    ASSERT_TRUE(Send(*sender, 0x3000, 1));
    ASSERT_TRUE(host.WaitForSeen(0x3000));
    EXPECT_EQ(Events(host), (std::vector<unsigned>{0x3000}));
    client->Disconnect();
}

// A payload of `size` bytes, each telling its position, so a lost or moved range shows.
class CCountingRecord : public IPersistData
{
  public:
    explicit CCountingRecord(size_t size) : m_nSize(size)
    {
    }
    bool loadData(const unsigned char *, size_t) override
    {
        return false;
    }
    void saveData(unsigned char *buffer, size_t size) const override
    {
        if (buffer == nullptr || size < m_nSize)
            return;
        for (size_t i = 0; i < m_nSize; ++i)
            buffer[i] = static_cast<unsigned char>(i * 7 / 5);
    }
    size_t getSize() const override
    {
        return m_nSize;
    }
    Bytes Contents() const
    {
        Bytes bytes(m_nSize);
        saveData(bytes.data(), bytes.size());
        return bytes;
    }

  private:
    size_t m_nSize;
};

// The receive and output bounds set to the frame bound, as all three stood by default: a frame of
// the largest data length the frame bound lets through (plus its header) leaves the sending
// client, passes the dispatcher's and the client's receive buffers and its output towards the
// receiver, and arrives whole at the receiving host on either road, and nobody is disconnected.
TEST_F(EndToEnd, AFrameOfTheLargestDataLengthArrivesWholeOnEitherRoad)
{
    constexpr size_t kMaxData = 256 * 1024;
    constexpr unsigned kLarge = 0x5100;
    constexpr unsigned kBehind = 0x5200;
    using TestSupport::CScopedSetting;
    const CScopedSetting frameBound("MAX_FRAME_DATA", std::to_string(kMaxData));
    const CScopedSetting receiveBound(LNK::SETTING_MAX_RECEIVE_BUFFER, std::to_string(kMaxData));
    const CScopedSetting outputBound(LNK::SETTING_MAX_PENDING_OUTPUT, std::to_string(kMaxData));
    struct SRoad
    {
        const char *name;
        bool forceTcp;
    };
    const SRoad roads[] = {{"TCP", true}, {"in-process", false}};
    unsigned index = 0;
    for (const SRoad &road : roads)
    {
        SCOPED_TRACE(road.name);
        CHost senderHost, receiverHost;
        std::mutex mutex;
        std::vector<std::pair<unsigned, Bytes>> received;
        EXPECT_CALL(receiverHost.Mock, OnReceive(_)).WillRepeatedly([&](TXLNK::CTransfer *frame) {
            const unsigned char *data = frame->getData();
            const auto length = static_cast<size_t>(std::max(frame->getDataLength(), 0));
            std::lock_guard<std::mutex> lock(mutex);
            received.emplace_back(frame->getEvent(),
                                  data != nullptr ? Bytes(data, data + length) : Bytes());
        });
        auto sender = MakeClient(senderHost, false);
        auto receiver = MakeClient(receiverHost, false);
        const std::string id = std::to_string(++index);
        ASSERT_TRUE(Join(*sender, senderHost, "sender",
                         ("1d3e5c70-0000-4000-8000-00000000a1" + id + "1").c_str(), {},
                         road.forceTcp));
        ASSERT_TRUE(Join(*receiver, receiverHost, "receiver",
                         ("1d3e5c70-0000-4000-8000-00000000a1" + id + "2").c_str(),
                         {{-1, kLarge}, {-1, kBehind}}, road.forceTcp));

        auto sendRecord = [&](unsigned event, size_t size) {
            TXLNK::CTransfer frame(1, -1, false, event, false);
            const CCountingRecord record(size);
            frame.SaveData(&record);
            return sender->SendData(&frame);
        };
        auto count = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return received.size();
        };
        // A frame that fills the output bound on its own goes when nothing else is pending there.
        ASSERT_TRUE(sendRecord(kLarge, kMaxData));
        ASSERT_TRUE(WaitFor([&] { return count() >= 1; })) << "the largest frame never arrived";
        ASSERT_TRUE(sendRecord(kBehind, 10));
        ASSERT_TRUE(WaitFor([&] { return count() >= 2; }))
            << "the frame of the largest data length, or the one behind it, never arrived";
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(received.size(), 2u);
            EXPECT_EQ(received[0].first, kLarge);
            EXPECT_TRUE(received[0].second == CCountingRecord(kMaxData).Contents())
                << "the large frame arrived with " << received[0].second.size() << " bytes";
            EXPECT_EQ(received[1].first, kBehind);
        }
        EXPECT_EQ(senderHost.Count("lost") + receiverHost.Count("lost"), 0u);
        EXPECT_TRUE(sender->IsConnectionEstablished());
        EXPECT_TRUE(receiver->IsConnectionEstablished());
        sender->Disconnect();
        receiver->Disconnect();
    }
}

// Concurrency of the in-process forward road: the dispatcher's worker hands its queue elements
// back to the receiving threads while the subscribers' pipes still reference the frame buffers.
class EndToEndRace : public EndToEnd
{
};

// The worker forwards each frame to in-process subscribers by reference and hands its element back
// to be filled with a later frame: a buffer filled again while a pipe still held it would show
// here as a subscriber's frame with another frame's bytes, or as a gap in its sequence. One
// subscriber reads slowly, so references live across many hand-backs; frames of one size are
// what the pool hands out again soonest. Small frames are gathered into offers, large ones are
// offered where they lie.
TEST_F(EndToEndRace, ForwardedBytesStayUnchangedWhileTheWorkerReusesItsElements)
{
    constexpr unsigned kEvent = 0x5300;
    constexpr int kSubscribers = 3;
    struct SCase
    {
        const char *name;
        size_t size;    // data bytes of every frame
        unsigned count; // frames sent
    };
    const SCase cases[] = {{"small frames", 200, 20000}, {"large frames", 40 * 1024, 600}};
    unsigned index = 0;
    for (const SCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        // Byte i of frame seq: the sequence number in front, then a pattern of both.
        auto byteOf = [](std::uint32_t seq, size_t i) {
            return static_cast<unsigned char>(seq * 131u + i * 7u);
        };
        struct SReader
        {
            CHost host;
            std::shared_ptr<TXLNK::CDDClient> client;
            std::atomic<std::uint32_t> received{0};
            std::atomic<std::uint32_t> bad{0};
            std::atomic<std::uint32_t> firstBad{0};
        };
        std::vector<std::unique_ptr<SReader>> readers;
        for (int r = 0; r < kSubscribers; ++r)
        {
            readers.push_back(std::make_unique<SReader>());
            SReader &reader = *readers.back();
            const bool slow = r == 0;
            EXPECT_CALL(reader.host.Mock, OnReceive(_))
                .WillRepeatedly([&reader, &c, byteOf, slow](TXLNK::CTransfer *frame) {
                    const unsigned char *data = frame->getData();
                    const std::uint32_t expected = reader.received.load(std::memory_order_relaxed);
                    bool whole =
                        data != nullptr && static_cast<size_t>(frame->getDataLength()) == c.size;
                    std::uint32_t seq = 0;
                    if (whole)
                        std::memcpy(&seq, data, sizeof(seq));
                    // Read twice by the slow one: a change between the reads is a reuse too.
                    for (int pass = 0; whole && pass < (slow ? 2 : 1); ++pass)
                        for (size_t i = sizeof(seq); i < c.size; ++i)
                            if (data[i] != byteOf(seq, i))
                            {
                                whole = false;
                                break;
                            }
                    if ((!whole || seq != expected) && reader.bad.fetch_add(1) == 0)
                        reader.firstBad.store(expected);
                    reader.received.store(expected + 1, std::memory_order_release);
                });
            reader.client = MakeClient(reader.host, false);
            const std::string guid = "1d3e5c70-0000-4000-8000-00000000c" + std::to_string(++index) +
                                     "0" + std::to_string(r);
            ASSERT_TRUE(
                Join(*reader.client, reader.host, "reader", guid.c_str(), {{-1, kEvent}}, false));
        }
        CHost senderHost;
        auto sender = MakeClient(senderHost, false);
        const std::string guid = "1d3e5c70-0000-4000-8000-00000000c" + std::to_string(index) + "ff";
        ASSERT_TRUE(Join(*sender, senderHost, "sender", guid.c_str(), {}, false));

        auto slowest = [&] {
            std::uint32_t least = c.count;
            for (const auto &reader : readers)
                least = std::min(least, reader->received.load(std::memory_order_acquire));
            return least;
        };
        // The sender runs ahead of the slowest subscriber by a window of frames: far enough for
        // the pool to have handed out elements again, within the pipes' output bound.
        const std::uint32_t window = static_cast<std::uint32_t>((2u << 20) / c.size) + 16;
        TXLNK::CTransfer frame(1, -1, false, kEvent, false);
        frame.setDataLength(static_cast<int>(c.size));
        auto *data = reinterpret_cast<unsigned char *>(frame.AllocateDataBuffer());
        for (std::uint32_t seq = 0; seq < c.count; ++seq)
        {
            ASSERT_TRUE(WaitFor([&] { return seq < window || slowest() >= seq - window; }))
                << "the subscribers stopped at " << slowest() << " of " << seq;
            std::memcpy(data, &seq, sizeof(seq));
            for (size_t i = sizeof(seq); i < c.size; ++i)
                data[i] = byteOf(seq, i);
            ASSERT_TRUE(sender->SendData(&frame));
        }
        EXPECT_TRUE(WaitFor([&] { return slowest() == c.count; }, 30s))
            << "the slowest subscriber has " << slowest() << " of " << c.count;
        for (int r = 0; r < kSubscribers; ++r)
        {
            SReader &reader = *readers[r];
            // Its own end comes with a notice of its own: the connection held until then.
            EXPECT_EQ(reader.host.Count("lost"), 0u) << "subscriber " << r;
            reader.client->Disconnect();
            EXPECT_EQ(reader.bad.load(), 0u)
                << "subscriber " << r << ": frames with wrong bytes or out of sequence, the first "
                << "at " << reader.firstBad.load();
        }
        sender->Disconnect();
    }
}

TEST_F(EndToEnd, RefusedClientsHearWhy)
{
    struct SCase
    {
        const char *name;
        const char *password;
        bool rejectVersion;
        const char *line;
    };
    const SCase cases[] = {
        {"wrong password", "guess", false, "error:3:Connection error: password wrong"},
        {"host rejects the version", "secret", true,
         "error:5:Connection error: versions incompatible"},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        CHost host;
        if (row.rejectVersion)
            EXPECT_CALL(host.Mock, OnValidatingVersion(_))
                .WillRepeatedly(testing::Return(TXLNK::VersionValidationResult(2)));
        auto client = MakeClient(host, true);
        TXLNK::CDDClientInfo info =
            Identity("refused", row.password, "1d3e5c70-0000-4000-8000-00000000f001");
        TXLNK::CFilterData filter;
        ASSERT_TRUE(client->Connect("127.0.0.1", m_usPort, info, filter, true));
        ASSERT_TRUE(host.WaitForLine(row.line));
        EXPECT_FALSE(client->IsConnectionEstablished());
        EXPECT_EQ(host.Count("connected:0"), 0u);
        client->Disconnect();
    }
}
// The road a client of this process takes depends on the dispatchers this process has on the
// port: a destroyed one must not send clients down the in-process road to nobody, and one that is
// destroyed later must not take the road away from one that listens there now.
TEST_F(EndToEnd, ClientsOfTheProcessFindTheDispatcherThatListensOnThePort)
{
    m_pDispatcher.reset();
    using Dispatcher = std::shared_ptr<TXLNK::CDataDispatcher>;
    struct SRow
    {
        const char *name;
        // Leaves the dispatchers that are still alive in kept.
        std::function<void(unsigned short port, unsigned short other,
                           std::vector<Dispatcher> &kept)>
            steps;
        const char *road;
        bool connects;
    };
    const auto make = [this] {
        return std::make_shared<TXLNK::CDataDispatcher>("bus", kBusGuid, m_Auth, nullptr);
    };
    const SRow rows[] = {
        {"its dispatcher was destroyed",
         [&](unsigned short port, unsigned short, std::vector<Dispatcher> &) {
             Dispatcher first = make();
             first->StartListen(port);
         },
         "TCP", false},
        {"its dispatcher had listened on another port since",
         [&](unsigned short port, unsigned short other, std::vector<Dispatcher> &) {
             Dispatcher first = make();
             first->StartListen(port);
             first->StopListen();
             first->StartListen(other);
         },
         "TCP", false},
        {"its dispatcher stopped listening and lives on",
         [&](unsigned short port, unsigned short, std::vector<Dispatcher> &kept) {
             kept.push_back(make());
             kept.back()->StartListen(port);
             kept.back()->StopListen();
         },
         "MEM", false},
        {"a second dispatcher listens after the first was destroyed",
         [&](unsigned short port, unsigned short, std::vector<Dispatcher> &kept) {
             make()->StartListen(port);
             kept.push_back(make());
             kept.back()->StartListen(port);
         },
         "MEM", true},
        {"the first is destroyed after a second took the port over",
         [&](unsigned short port, unsigned short, std::vector<Dispatcher> &kept) {
             Dispatcher first = make();
             first->StartListen(port);
             first->StopListen();
             kept.push_back(make());
             kept.back()->StartListen(port);
         },
         "MEM", true},
    };
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        const unsigned short port = TestSupport::FreeTcpPort();
        std::vector<Dispatcher> kept;
        row.steps(port, TestSupport::FreeTcpPort(), kept);
        CHost host;
        auto client = MakeClient(host, false);
        TXLNK::CDDClientInfo info =
            Identity("local", "secret", "1d3e5c70-0000-4000-8000-00000000c001");
        TXLNK::CFilterData filter;
        ASSERT_TRUE(client->Connect("127.0.0.1", port, info, filter));
        EXPECT_EQ(client->GetMonitor().getBase(), std::string("DataDispatcher/Client/DDClient_") +
                                                      row.road + "_127.0.0.1_" +
                                                      std::to_string(port) + "_local");
        if (row.connects)
            EXPECT_TRUE(host.WaitForLine("connected:0"));
        else
            EXPECT_TRUE(WaitFor([&] { return !host.Lines().empty(); }, std::chrono::seconds(5)))
                << "neither connected nor refused";
        EXPECT_EQ(host.Count("connected:0"), row.connects ? 1u : 0u);
        client->Disconnect();
    }
}

// The dispatcher of another process on the port of one this process destroyed: the clients of
// this process reach it over TCP and exchange messages through it.
TEST_F(EndToEnd, ClientsReachAnotherProcessOnThePortOfADestroyedDispatcher)
{
    m_pDispatcher.reset();
    TestSupport::CChildProcess other;
    ASSERT_TRUE(other.Start(TARVEX_DISPATCHER_HOST,
                            {"--port", std::to_string(m_usPort), "--password", "secret"},
                            {{"TARVEX_REGISTRY", ""}, {"TARVEX_CIPHER_KEY", ""}}));
    ASSERT_TRUE(
        other.WaitForOutLine("listening on " + std::to_string(m_usPort), std::chrono::seconds(10)));

    TestSupport::CLogCapture log;
    CHost receiverHost, senderHost;
    auto receiver = MakeClient(receiverHost, false);
    auto sender = MakeClient(senderHost, false);
    ASSERT_TRUE(Join(*receiver, receiverHost, "receiver", "1d3e5c70-0000-4000-8000-00000000d001",
                     {{-1, 0x1001}}, false));
    ASSERT_TRUE(
        Join(*sender, senderHost, "sender", "1d3e5c70-0000-4000-8000-00000000d002", {}, false));
    EXPECT_EQ(log.Count("Starting TCP."), 2u);
    EXPECT_EQ(log.Count("Starting InMemory."), 0u);
    ASSERT_TRUE(Send(*sender, 0x1001, 3));
    ASSERT_TRUE(receiverHost.WaitForSeen(0x1001));
    EXPECT_TRUE(other.WaitForOutLine(
        [](const std::string &line) { return line.rfind("accepted -2 from 127.0.0.1:", 0) == 0; },
        std::chrono::seconds(5)))
        << "the other process did not accept both clients";
    receiver->Disconnect();
    sender->Disconnect();
}

// What `ls /proc/PID/task` shows of a running bus: every thread that the dispatcher, its clients on
// both roads, a reply timer and a removal start carries one of the names docs/THREADS.md lists;
// only the process's main thread keeps the program's name. A thread is seen for a moment under
// its maker's name before it names itself, hence the wait.
TEST_F(EndToEnd, EveryThreadOfARunningBusCarriesAListedName)
{
    // What this bus starts; the page lists the product reader's resolver besides.
    const std::set<std::string> started = {"TxIoPort",      "TxDispatchWork", "TxWorkItem",
                                           "TxClientIo",    "TxResolver",     "TxAutoConnect",
                                           "TxMemDelivery", "TxReplyTimer"};
    CHost tcpHost, memHost, leaverHost;
    auto tcp = MakeClient(tcpHost, true);
    auto mem = MakeClient(memHost, true);
    auto leaver = MakeClient(leaverHost, false);
    ASSERT_TRUE(
        Join(*tcp, tcpHost, "tcp", "1d3e5c70-0000-4000-8000-00000000e001", {{-1, 0x40114}}, true));
    ASSERT_TRUE(Join(*mem, memHost, "mem", "1d3e5c70-0000-4000-8000-00000000e002", {}, false));
    ASSERT_TRUE(
        Join(*leaver, leaverHost, "leaver", "1d3e5c70-0000-4000-8000-00000000e003", {}, true));
    // A request nobody answers arms a reply timer; a client that leaves is removed on the pool.
    ASSERT_TRUE(Send(*tcp, 0x7000, 2, 0x40114, 50));
    ASSERT_TRUE(tcpHost.WaitForSeen(0x40114));
    leaver->Disconnect();

    std::string unnamed, missing;
    const bool named = WaitFor([&] {
        unnamed.clear();
        missing.clear();
        for (const TestSupport::SThreadName &thread : TestSupport::ThreadsNotNamed(
                 [&](const std::string &name) { return started.count(name) != 0; }))
            unnamed += " " + std::to_string(thread.id) + ":" + thread.name;
        for (const std::string &name : started)
            if (TestSupport::CountThreadsNamed(name) == 0)
                missing += " " + name;
        return unnamed.empty() && missing.empty();
    });
    EXPECT_TRUE(named) << "threads without a listed name:" << unnamed << "; none named:" << missing;
    tcp->Disconnect();
    mem->Disconnect();
}
} // namespace
