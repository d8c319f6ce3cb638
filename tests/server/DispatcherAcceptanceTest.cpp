/*
 * Drives a CDataDispatcher through its handling of a client's first frame: the checks on the data,
 * the authentication's answer, the OnNewConnect hook and the accepted endpoint. Tests reach it
 * over TCP on m_usPort, through an in-process peer, or by calling its accept methods directly with
 * bytes and a socket pair. Results are read from the frames sent back, the mocked host, the
 * captured log and the ClientCount counter. Expectations have to be set before the call or
 * connection that triggers them, and since notifications may come on another thread, several tests
 * wait for them.
 */
#include "DataDispatcher.h"
#include "ServerTestSupport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace ServerTest;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrEq;
using TXLNK::IAuthentication;

namespace
{
// The accepted frame: station 1, site -1, send-disconnected, event 0x80000005, the library's
// version 7.10.0.167. Bytes 2 and 13-20 (checksum, timestamp) are checked apart.
const Bytes kAccepted = {0xAE, 0x9C, 0x00, 0xAA, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                         0xFF, 0,    0,    0,    0,    0,    0,    0,    0,    0x02, 0x05, 0x00,
                         0x00, 0x80, 0x10, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x0A, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA7, 0x00, 0x00, 0x00};

// Builds a 30-byte header followed by the 16-byte version. The event is stored low byte first, so
// eventLow 0x06 gives 0x80000006, and 0x10 in the last four header bytes is the payload length.
// The dataChecksum values used here equal the XOR of the version bytes: 0x07 ^ 0x0A ^ 0xA7 = 0xAA,
// and 1 ^ 2 ^ 3 ^ 4 = 0x04.
Bytes Refusal(std::uint8_t eventLow, std::uint8_t dataChecksum, const Bytes &version)
{
    Bytes frame = {0xAE, 0x9C, 0x00, dataChecksum, 0x01,     0x01, 0x00, 0x00, 0x00,
                   0xFF, 0xFF, 0xFF, 0xFF,         0,        0,    0,    0,    0,
                   0,    0,    0,    0x02,         eventLow, 0x00, 0x00, 0x80, 0x10,
                   0x00, 0x00, 0x00};
    frame.resize(30 + version.size());
    for (size_t i = 0; i < version.size(); ++i)
        frame[30 + i] = version[i];
    return frame;
}

// A version is four 32-bit numbers, low byte first, in the order major, minor, service pack,
// build: 7, 10, 0, 167 here.
const Bytes kVersionOwn = {0x07, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0xA7, 0, 0, 0};
const Bytes kVersionNone(16, 0);
const Bytes kVersion1234 = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};

class DispatcherAcceptance : public CDispatcherTest
{
};

// A dispatcher whose hook refuses clients named "dup" and, for a client named "takeover", drops
// every endpoint it accepted before.
class CHookDispatcher : public TXLNK::CDataDispatcher
{
  public:
    using CDataDispatcher::CDataDispatcher;
    // Shuts down while m_Seen and the override below still exist. Once this body ends, m_Seen is
    // destroyed and virtual calls go to the base class, so a connection arriving that late would
    // miss the hook.
    ~CHookDispatcher() override
    {
        Shutdown();
    }

    // Returning false refuses the client, while endpoints put into drop are removed in favour of
    // the new one. The list is copied before the new server is added, so a "takeover" client never
    // drops itself. A refused "dup" is not recorded.
    bool OnNewConnect(const std::shared_ptr<TXLNK::IDDServer> &server, const char *address,
                      std::vector<std::shared_ptr<TXLNK::IDDServer>> &drop) override
    {
        (void)address;
        const std::string name = server->GetClientInfo().GetClientName();
        if (name == "dup")
            return false;
        if (name == "takeover")
            drop = m_Seen;
        m_Seen.push_back(server);
        return true;
    }

    // Holds the allowed endpoints in order of arrival. Dropped ones stay in it, so their objects
    // live at least as long as this list and their removal cannot depend on the last reference
    // going away.
    std::vector<std::shared_ptr<TXLNK::IDDServer>> m_Seen;
};
} // namespace

// Sends each malformed first frame once as TCP data and once as in-process data, and expects the
// same log line and host text from both.
TEST_F(DispatcherAcceptance, RefusesBadFirstFramesWithTheReasonText)
{
    // The bounds are lowered to 3 entries and 16 name bytes so that small frames can exceed them
    // by exactly one: four events, and a name of 17 bytes.
    TestSupport::CScopedSetting entries("MAX_FILTER_ENTRIES", "3");
    TestSupport::CScopedSetting name("MAX_CLIENT_NAME_BYTES", "16");
    Bytes bomb(2 * 1024 * 1024, 0); // loads as an empty version-0 filter once inflated
    struct SCase
    {
        const char *name;
        Bytes first;
        // The value expected in the flag that OnSocketAccepted reports back. It is true just for
        // the rows of 0 and 10 bytes, which are shorter than a 30-byte header; 40 bytes of garbage
        // are wrong but not incomplete.
        bool incomplete;
        const char *log; // null: nothing logged or reported
        const char *error;
        const char *firstFrameBound; // the listener's bound on a first frame; null: the default
    };
    // The rows go step by step deeper into the checks. Forty bytes of 0x55 pass the size check and
    // fail on the header, the data event has a good header but the wrong event, and the control
    // event without payload fails only when its data is loaded. The last two load well and fail on
    // their bounds.
    const SCase cases[] = {
        {"nothing received", {}, true, nullptr, nullptr, nullptr},
        {"ten bytes", Bytes(10, 0x55), true,
         "Data size too small. Connection refused! Client=127.0.0.1",
         "Connection refused from client 127.0.0.1. Invalide data size.", nullptr},
        {"no frame header", Bytes(40, 0x55), false,
         "Wrong Transfer object received (received data size=40, limit=1048576). Connection "
         "refused! "
         "Client=127.0.0.1",
         "Connection refused from client 127.0.0.1. Invalide data object.", nullptr},
        {"no frame header, with the first-frame bound lowered", Bytes(40, 0x55), false,
         "Wrong Transfer object received (received data size=40, limit=4096). Connection refused! "
         "Client=127.0.0.1",
         "Connection refused from client 127.0.0.1. Invalide data object.", "4096"},
        {"data event", DataFrame(0x1000, "hello"), false,
         "Wrong Transfer event received. Connection refused! Client=127.0.0.1",
         "Connection refused from client 127.0.0.1. Invalide event.", nullptr},
        {"control event without payload", FrameBytes(TXLNK::DD_EVENT_SET_FILTER, nullptr), false,
         "Transfer.LoadData() failed. Connection refused! Client=127.0.0.1",
         "Connection refused from client 127.0.0.1. Invalide transfer object.", nullptr},
        {"compressed filter inflating past 1 MiB",
         CompressedFrame(TXLNK::DD_EVENT_SET_FILTER, bomb), false,
         "Transfer.LoadData() failed. Connection refused! Client=127.0.0.1",
         "Connection refused from client 127.0.0.1. Invalide transfer object.", nullptr},
        {"filter above the entry bound",
         ConnectFrame("many", kGuidA, "secret", {0x1000, 0x1001, 0x2000, 0x4000}), false,
         "Filter of 4 entries, above the bound of 3. Connection refused! Client=127.0.0.1",
         "Connection refused from client 127.0.0.1. Invalide transfer object.", nullptr},
        {"name above the name bound", ConnectFrame("seventeen-bytes!!", kGuidA, "secret", {}),
         false,
         "Client name of 17 bytes, above the bound of 16. Connection refused! Client=127.0.0.1",
         "Connection refused from client 127.0.0.1. Invalide transfer object.", nullptr},
    };
    // All these refusals come before the password is looked at, so the authentication must not be
    // asked even once.
    EXPECT_CALL(m_Auth, AllowAccess(_)).Times(0);
    boost::asio::io_context io;
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        for (bool tcp : {true, false})
        {
            SCOPED_TRACE(tcp ? "TCP" : "in-process");
            // Holds the lowered bound only for rows that name one, and only for this pass of the
            // loop. It is set before Start(), so the dispatcher is created with the bound already
            // in place.
            std::optional<TestSupport::CScopedSetting> bound;
            if (row.firstFrameBound != nullptr)
                bound.emplace("LINK_FIRST_FRAME_MAX_BYTES", row.firstFrameBound);
            // Each case on a dispatcher of its own: refusal lines are limited per cause.
            m_pDispatcher.reset();
            Start();
            m_Log.Clear();
            ::testing::Mock::VerifyAndClearExpectations(&m_Notify);
            // The newest matching expectation wins in gmock. The exact text set next takes the one
            // expected call, and a call with different text falls back to this one and fails, as
            // does every call in the row without an error text.
            EXPECT_CALL(m_Notify, OnError(_)).Times(0);
            if (row.error != nullptr)
                EXPECT_CALL(m_Notify, OnError(StrEq(row.error)));
            // A fresh copy for each run, so the in-process call gets the original bytes whatever
            // the TCP call did to its buffer.
            Bytes first = row.first;
            bool ok = true;
            // Starts as the opposite of the expected value, so the comparison below passes only if
            // the call really wrote the flag.
            bool incomplete = !row.incomplete;
            SSocketPair pair = MakeSocketPair(io);
            if (tcp)
                ok = m_pDispatcher->OnSocketAccepted(pair.server, first.data(), first.size(),
                                                     incomplete);
            else
                ok = m_pDispatcher->OnMemoryClientAccepted(4000000, first.data(), first.size());
            EXPECT_FALSE(ok);
            if (tcp)
            {
                EXPECT_EQ(incomplete, row.incomplete);
            }
            if (row.log != nullptr)
            {
                EXPECT_EQ(m_Log.Count(row.log), 1u);
            }
            else
            {
                // A connection that sent nothing is still turned down, but without a log line or a
                // report to the host.
                EXPECT_EQ(m_Log.CountContaining("Connection refused"), 0u);
            }
            EXPECT_TRUE(pair.client->Received().empty());
        }
    }
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), 0);
}

// A flood of refused connections: the host hears of every one, while the log gets the first line
// of each cause as it is and then, for all the others of that cause, lines telling how many were
// held back (one a second at most), so that the log still adds up to the exact number.
TEST_F(DispatcherAcceptance, RefusalLinesAreLimitedPerCauseWhileTheHostHearsOfEveryRefusal)
{
    struct SCause
    {
        const char *name;
        Bytes first; // empty: the listener gave up on the socket
        // What the authentication answers for this cause. Only the wrong password is denied; the
        // "dup" client has to be let through here, or it would never reach the hook that refuses
        // it.
        IAuthentication::enumAuthResult access;
        const char *line; // the first line, as it is
        const char *kind; // how the lines held back are named
        const char *error;
    };
    const SCause causes[] = {
        {"ten bytes", Bytes(10, 0x55), IAuthentication::eAccessAllowed,
         "Data size too small. Connection refused! Client=127.0.0.1",
         "Data size too small. Connection refused!",
         "Connection refused from client 127.0.0.1. Invalide data size."},
        {"no frame header", Bytes(40, 0x55), IAuthentication::eAccessAllowed,
         "Wrong Transfer object received (received data size=40, limit=1048576). Connection "
         "refused! "
         "Client=127.0.0.1",
         "Wrong Transfer object received. Connection refused!",
         "Connection refused from client 127.0.0.1. Invalide data object."},
        {"data event", DataFrame(0x1000, "hello"), IAuthentication::eAccessAllowed,
         "Wrong Transfer event received. Connection refused! Client=127.0.0.1",
         "Wrong Transfer event received. Connection refused!",
         "Connection refused from client 127.0.0.1. Invalide event."},
        {"control event without payload", FrameBytes(TXLNK::DD_EVENT_SET_FILTER, nullptr),
         IAuthentication::eAccessAllowed,
         "Transfer.LoadData() failed. Connection refused! Client=127.0.0.1",
         "Transfer.LoadData() failed. Connection refused!",
         "Connection refused from client 127.0.0.1. Invalide transfer object."},
        {"wrong password", ConnectFrame("alice", kGuidA, "wrong", {kEventA}),
         IAuthentication::eAccessDenied, "Invalid Password received. Connection refused!",
         "Invalid Password received. Connection refused!",
         "Connection refused from client 127.0.0.1. Invalide password."},
        {"already connected", ConnectFrame("dup", kGuidA, "secret", {kEventA}),
         IAuthentication::eAccessAllowed, "Rejected server connection request (already connected)!",
         "Rejected server connection request (already connected)!",
         "Connection refused from client 127.0.0.1. Invalide Already connected to "
         "another client."},
        {"nothing sent",
         {},
         IAuthentication::eAccessAllowed,
         " No authentication data received. Connection refused: 127.0.0.1!",
         "No authentication data received. Connection refused",
         "Connection refused from client 127.0.0.1. Invalide (no) authentication received.."},
    };
    constexpr int kTimes = 50;
    // Guards told, so the counts are right whichever thread a notification comes on.
    std::mutex mutex;
    std::map<std::string, int> told;
    std::atomic<int> notAccepted{0};
    ON_CALL(m_Notify, OnError(_)).WillByDefault([&](const char *text) {
        std::lock_guard<std::mutex> lock(mutex);
        ++told[text];
    });
    ON_CALL(m_Notify, OnClientNotAccepted(_)).WillByDefault([&](const auto &) { ++notAccepted; });
    Start(std::make_shared<CHookDispatcher>("test", kDispatcherGuid, m_Auth, &m_Notify));
    // The refusal frames are sent, and their sockets drained, on the sockets' own io_context.
    boost::asio::io_context io;
    // Keeps io.run() from returning while no socket has work pending, as before the first cause.
    // Without it the runner could end early and the later refusal frames and drains would never
    // run.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::vector<std::chrono::steady_clock::duration> took;
    for (const SCause &cause : causes)
    {
        SCOPED_TRACE(cause.name);
        ON_CALL(m_Auth, AllowAccess(_)).WillByDefault(Return(cause.access));
        // A socket of its own for each refusal, as the listener hands each over once: a refused
        // socket is closed by its drain on the runner's thread.
        std::vector<SSocketPair> pairs;
        for (int i = 0; i < kTimes; ++i)
            pairs.push_back(MakeSocketPair(io));
        // The clock starts after the socket pairs are made, so the time covers only the refusals,
        // against which the number of log lines is measured.
        const auto start = std::chrono::steady_clock::now();
        for (SSocketPair &pair : pairs)
        {
            // An empty first frame stands for a socket the listener gave up on, which is reported
            // by a different method than the one that takes received bytes.
            if (cause.first.empty())
            {
                m_pDispatcher->OnSocketNotAccepted(pair.server);
                continue;
            }
            Bytes first = cause.first;
            bool incomplete = false;
            EXPECT_FALSE(m_pDispatcher->OnSocketAccepted(pair.server, first.data(), first.size(),
                                                         incomplete));
        }
        took.push_back(std::chrono::steady_clock::now() - start);
    }
    // Every drain ends with its peer gone; then the io_context runs out of work.
    work.reset();
    runner.join();
    // Only the cause that sent nothing ends in OnClientNotAccepted: 50 calls in all, not one for
    // each of the 350 refusals.
    EXPECT_EQ(notAccepted.load(), kTimes);
    ::testing::Mock::VerifyAndClearExpectations(&m_Notify);
    m_pDispatcher.reset(); // reports the lines still held back

    // Read only after the dispatcher is gone, because its last reports of held-back lines are
    // written as it goes and the sums below need them.
    const auto records = m_Log.Records();
    for (size_t c = 0; c < std::size(causes); ++c)
    {
        const SCause &cause = causes[c];
        SCOPED_TRACE(cause.name);
        // Each cause has an error text of its own, so counting by text is counting by cause.
        EXPECT_EQ(told[cause.error], kTimes) << "the host did not hear of every refusal";
        // The text that follows the number in a report, as in: 49 more lines like "Data size too
        // small. Connection refused!".
        const std::string held = std::string(" more lines like \"") + cause.kind + "\"";
        long written = 0;
        long reports = 0;
        long reported = 0;
        for (const SLogRecord &record : records)
        {
            if (record.level != 4)
                continue;
            if (record.text == cause.line)
                ++written;
            const size_t at = record.text.find(held);
            if (at != std::string::npos)
            {
                ++reports;
                // The report starts with its number, so the part before the match converts
                // directly. With one line written as it is and one report of 49, the sum is 1 + 49
                // = 50.
                reported += std::stol(record.text.substr(0, at));
            }
        }
        const long seconds = std::chrono::duration_cast<std::chrono::seconds>(took[c]).count();
        EXPECT_GE(written, 1) << "the first line of the cause was not written as it is";
        // Allows the first line, one report at the end and one more for each full second the cause
        // took. A cause done in 0.4 s counts as 0 seconds and may have at most two lines.
        EXPECT_LE(written + reports, 2 + seconds) << "more than one line a second";
        EXPECT_EQ(written + reported, kTimes) << "the log does not add up to the refusals";
    }
}

// The other side of the two bound checks in the refusal table: with the same settings, exactly 3
// entries and exactly 16 name bytes must still be accepted, so the bounds are inclusive.
TEST_F(DispatcherAcceptance, AcceptsAFirstFrameAtItsBounds)
{
    TestSupport::CScopedSetting entries("MAX_FILTER_ENTRIES", "3");
    TestSupport::CScopedSetting name("MAX_CLIENT_NAME_BYTES", "16");
    Start();
    // Two single events of all sites, and site 4 with its rough mask: three entries.
    auto filter = MakeFilter("sixteen-bytes-ok", kGuidA, "secret", {0x1000, 0x2000});
    filter->AddRoughMask(4, 0x4000);
    CRawClient client(m_usPort);
    client.Write(FrameBytes(TXLNK::DD_EVENT_SET_FILTER, filter.get(), true));
    ASSERT_TRUE(client.WaitForFrames(1));
    EXPECT_EQ(client.Frames()[0].event, TXLNK::DD_EVENT_ACCEPTED);
    EXPECT_EQ(m_Log.CountContaining("Connection refused"), 0u);
}

TEST_F(DispatcherAcceptance, RefusesARefusedTokenWithOneVersionFrame)
{
    struct SCase
    {
        const char *name;
        // Chooses the constructor. A dispatcher given its GUID as text reports the library's own
        // version, while one given a GUID value reports all zeros until setServerInfo() fills it
        // in.
        bool guidAsText;
        bool setInfo;
        IAuthentication::enumAuthResult answer;
        Bytes expected;
    };
    // A denied password and an unavailable one get the same event, 0x80000006, so the client
    // cannot tell them apart; only the version and its checksum differ between the rows.
    const SCase cases[] = {
        {"GUID as text, access denied", true, false, IAuthentication::eAccessDenied,
         Refusal(0x06, 0xAA, kVersionOwn)},
        {"GUID as value, password unavailable", false, false, IAuthentication::ePasswordUnavailable,
         Refusal(0x06, 0x00, kVersionNone)},
        {"GUID as value, version set", false, true, IAuthentication::eAccessDenied,
         Refusal(0x06, 0x04, kVersion1234)},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        m_Log.Clear();
        ::testing::Mock::VerifyAndClearExpectations(&m_Notify);
        EXPECT_CALL(m_Auth, AllowAccess(_)).WillOnce(Return(row.answer));
        // The client may see its socket close before the host is told on the server's thread.
        std::atomic<bool> told{false};
        EXPECT_CALL(m_Notify,
                    OnError(StrEq("Connection refused from client 127.0.0.1. Invalide password.")))
            .WillOnce([&](const char *) { told = true; });
        EXPECT_CALL(m_Notify, OnSocketClientAccepted(_, _, _)).Times(0);
        // Declared after told, and so destroyed before it: the OnError action writes to told by
        // reference and must not outlive it.
        std::shared_ptr<TXLNK::CDataDispatcher> dispatcher;
        if (row.guidAsText)
            dispatcher = std::make_shared<TXLNK::CDataDispatcher>("test", kDispatcherGuid, m_Auth,
                                                                  &m_Notify);
        else
            dispatcher =
                std::make_shared<TXLNK::CDataDispatcher>("test", GUID_NULL, m_Auth, &m_Notify);
        if (row.setInfo)
        {
            TXLNK::DDServerInfo info;
            info.setVersionMajor(1);
            info.setVersionMinor(2);
            info.setVersionServicePack(3);
            info.setVersionBuild(4);
            dispatcher->setServerInfo(info);
        }
        Start(dispatcher);
        CRawClient client(m_usPort);
        // The password text does not decide anything here, since the mock returns the row's answer
        // whatever it is given.
        client.Write(ConnectFrame("alice", kGuidA, "wrong", {kEventA}));
        // Waiting for the close first means that Received() holds everything the server sent when
        // it is compared.
        ASSERT_TRUE(client.WaitForClose());
        EXPECT_TRUE(TestSupport::WaitFor([&] { return told.load(); }));
        ExpectFrame(client.Received(), row.expected);
        EXPECT_EQ(m_Log.Count("Invalid Password received. Connection refused!"), 1u);
        EXPECT_EQ(Counter("DataDispatcher/ClientCount"), 0);
        // Drops the fixture's reference too, so that the dispatcher ends with this row and not
        // during the next one.
        m_pDispatcher.reset();
    }
}

TEST_F(DispatcherAcceptance, AcceptsTcpClientsWithIdsCountingDown)
{
    {
        // Orders only the two expectations in this block. TCP clients get negative ids, -1 first
        // and then -2, in contrast to the positive ids of in-process clients.
        InSequence order;
        EXPECT_CALL(m_Notify, OnSocketClientAccepted(-1, StrEq("127.0.0.1"), _));
        EXPECT_CALL(m_Notify, OnSocketClientAccepted(-2, StrEq("127.0.0.1"), _));
    }
    EXPECT_CALL(m_Notify, OnError(_)).Times(0);
    Start();
    auto first = Connect("alice", kGuidA, {kEventA});
    auto second = Connect("bob", kGuidB, {kEventA});
    ExpectFrame(first->Frames().at(0).raw, kAccepted);
    ExpectFrame(second->Frames().at(0).raw, kAccepted);
    // Polled, because a client may have its accepted frame before the dispatcher has counted it.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Counter("DataDispatcher/ClientCount") == 2; }));
    EXPECT_GE(m_Log.CountContaining("Authentication to 127.0.0.1:"), 2u);
    // The counters are looked up under the client's name. Any value from 0 up will do, as the
    // amount of traffic so far is not what this test fixes.
    EXPECT_GE(Counter("DataDispatcher/Server/alice/Sent"), 0);
    EXPECT_GE(Counter("DataDispatcher/Server/bob/Received"), 0);
}

TEST_F(DispatcherAcceptance, HandsTheBytesBehindANoisyFirstFrameToTheEndpoint)
{
    Start();
    // The endpoint runs its connection on the socket's own io_context, as it does on the
    // listener's.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    SSocketPair pair = MakeSocketPair(io);
    const Bytes noise = {0x01, 0x02, 0x03, 0x04, 0x05};
    // The dispatcher has to skip the 5 noise bytes, take the connect frame and keep what follows.
    // The ping has no payload, so the rest is one bare header, the 30 bytes named in the log line
    // below.
    Bytes first = Concat({noise, ConnectFrame("alice", kGuidA, "secret", {kEventA}),
                          FrameBytes(TXLNK::DD_EVENT_PING_REQUEST, nullptr)});
    bool incomplete = true;
    ASSERT_TRUE(
        m_pDispatcher->OnSocketAccepted(pair.server, first.data(), first.size(), incomplete));
    EXPECT_FALSE(incomplete);
    // The ping was only in the buffer and never went over the socket, so a reply proves that the
    // endpoint was given the remaining bytes. Its place after the accepted frame shows that
    // acceptance comes first.
    ASSERT_TRUE(pair.client->WaitForFrames(2));
    const auto frames = pair.client->Frames();
    EXPECT_EQ(frames[0].event, TXLNK::DD_EVENT_ACCEPTED);
    EXPECT_EQ(frames[1].event, TXLNK::DD_EVENT_PING_REPLY);
    EXPECT_EQ(m_Log.Count("DataDispatcher received multiple messages. Remaining size 30"), 1u);
    // The dispatcher goes while the runner still serves the io_context its endpoint uses. Only
    // then is the context stopped, which drops handlers still waiting, and the thread joined
    // before both are destroyed.
    m_pDispatcher.reset();
    work.reset();
    io.stop();
    runner.join();
}

TEST_F(DispatcherAcceptance, HookRefusesAClientAsAlreadyConnected)
{
    auto dispatcher = std::make_shared<CHookDispatcher>("test", kDispatcherGuid, m_Auth, &m_Notify);
    EXPECT_CALL(
        m_Notify,
        OnError(StrEq("Connection refused from client 127.0.0.1. Invalide Already connected to "
                      "another client.")));
    Start(dispatcher);
    // Kept in a variable so that alice stays connected; the count of 1 at the end is hers, and
    // shows that the refused client was not added.
    auto first = Connect("alice", kGuidA, {kEventA});
    CRawClient dup(m_usPort);
    dup.Write(ConnectFrame("dup", kGuidB, "secret", {kEventA}));
    ASSERT_TRUE(dup.WaitForClose());
    // The same frame as for a wrong password except for event 0x80000007, which tells the client
    // that the refusal is not about its password.
    ExpectFrame(dup.Received(), Refusal(0x07, 0xAA, kVersionOwn));
    EXPECT_EQ(m_Log.Count("Rejected server connection request (already connected)!"), 1u);
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), 1);
}

TEST_F(DispatcherAcceptance, HookDropListRemovesOlderEndpointsAfterTheStart)
{
    auto dispatcher = std::make_shared<CHookDispatcher>("test", kDispatcherGuid, m_Auth, &m_Notify);
    std::atomic<bool> removed{false};
    // The new client's own end, when the test lets go of it, may also be reported.
    EXPECT_CALL(m_Notify, OnClientRemoved(_)).Times(::testing::AnyNumber());
    // Set after the general expectation and therefore matched first for id -1, which must be
    // reported exactly once.
    EXPECT_CALL(m_Notify, OnClientRemoved(-1)).WillOnce([&](long) { removed = true; });
    EXPECT_CALL(m_Notify, OnSocketClientAccepted(-2, _, _));
    EXPECT_CALL(m_Notify, OnSocketClientAccepted(-1, _, _));
    Start(dispatcher);
    auto old = Connect("old", kGuidA, {kEventA});
    // By now the hook has recorded "old" with id -1, so it hands that endpoint back in the drop
    // list. The new client gets id -2, the old one sees its connection close, and the count falls
    // from 2 to 1.
    auto takeover = Connect("takeover", kGuidB, {kEventA});
    EXPECT_TRUE(old->WaitForClose());
    EXPECT_TRUE(TestSupport::WaitFor([&] { return removed.load(); }));
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Counter("DataDispatcher/ClientCount") == 1; }));
}

TEST_F(DispatcherAcceptance, TakesInProcessClientsWithoutAskingTheAuthentication)
{
    EXPECT_CALL(m_Auth, AllowAccess(_)).Times(0);
    std::atomic<long> acceptedId{0};
    EXPECT_CALL(m_Notify, OnMemoryClientAccepted(_)).WillOnce([&](long id) { acceptedId = id; });
    Start();
    auto peer = CMemoryPeer::Make();
    // The password is wrong on purpose: an in-process client is accepted all the same, with the
    // same accepted frame as a TCP client.
    ASSERT_TRUE(peer->Connect(m_usPort, ConnectFrame("local", kGuidA, "wrong", {kEventA})));
    ASSERT_TRUE(peer->WaitForFrames(1));
    ExpectFrame(peer->Frames()[0].raw, kAccepted);
    // The frame may reach the peer before the host is told, so the id is waited for before it is
    // used in the log text. It starts at 0, which no accepted in-process client is expected to
    // have.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return acceptedId > 0; }));
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), 1);
    EXPECT_EQ(m_Log.Count("Accepting client " + std::to_string(acceptedId.load()) + "."), 1u);
}

TEST_F(DispatcherAcceptance, ListsAnInProcessIdOnlyOnce)
{
    EXPECT_CALL(m_Notify, OnMemoryClientAccepted(5000000)).Times(1);
    Start();
    Bytes first = ConnectFrame("local", kGuidA, "secret", {kEventA});
    EXPECT_TRUE(m_pDispatcher->OnMemoryClientAccepted(5000000, first.data(), first.size()));
    // A repeated id still returns true, so the caller sees no failure, but the client is neither
    // listed nor announced again. The repeat shows only as one log line.
    EXPECT_TRUE(m_pDispatcher->OnMemoryClientAccepted(5000000, first.data(), first.size()));
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), 1);
    EXPECT_EQ(m_Log.CountContaining("already listed"), 1u);
}

TEST_F(DispatcherAcceptance, ReportsASocketThatSentNothing)
{
    Start();
    boost::asio::io_context io;
    SSocketPair pair = MakeSocketPair(io);
    {
        // The host must get the error text before it is handed the socket. The text ends in two
        // full stops because the reason has one of its own and the surrounding message adds
        // another.
        InSequence order;
        EXPECT_CALL(m_Notify, OnError(StrEq("Connection refused from client 127.0.0.1. Invalide "
                                            "(no) authentication received..")));
        EXPECT_CALL(m_Notify, OnClientNotAccepted(pair.server));
    }
    m_pDispatcher->OnSocketNotAccepted(pair.server);
    EXPECT_EQ(m_Log.Count(" No authentication data received. Connection refused: 127.0.0.1!"), 1u);
    // The expectation holds the socket; it must go before the socket's io_context.
    ::testing::Mock::VerifyAndClearExpectations(&m_Notify);
}
