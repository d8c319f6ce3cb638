/*
 * Exercises a bridge that holds one client on each of two loopback dispatchers and passes frames
 * from either side to the other. The fixture supplies both dispatchers and one recording sink per
 * side; each test builds its own bridge, connects one or both sides, then drives traffic with
 * probes attached directly to the dispatchers. Connecting and being established are separate
 * steps, so the tests wait for a client before relying on it to carry traffic. Callbacks write
 * into the side logs while the test body polls them, so absence checks come after a wait for some
 * event that must have happened.
 */
#include "DirectionalDataDispatcher.h"

#include "support/FederationFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace TXLNK;
using FederationTest::CDispatcher;
using FederationTest::CFrameLog;
using FederationTest::ClientCounter;
using FederationTest::CProbe;
using TestSupport::WaitFor;

namespace
{
constexpr unsigned int kToRemote = 0x100; // the bridge's local client subscribes it
constexpr unsigned int kToLocal = 0x200;  // the bridge's remote client subscribes it
constexpr double kHeaderOnlyFrame = 30;   // bytes of a frame without payload

// What one side's sink heard.
struct SSideLog
{
    CFrameLog frames;
    // The counters are atomic because the test body polls them while callbacks increment them.
    std::atomic<int> connected{0};
    std::atomic<int> connectErrors{0};
    std::atomic<int> lost{0};
    std::atomic<int> disconnected{0};
    // Runs inside the receive callback, before it returns.
    std::function<void(CTransfer &)> onReceive;

    // Sums frames and all four connection counters, so a result of 0 means the side heard nothing
    // of any kind.
    int Events() const
    {
        return static_cast<int>(frames.Frames().size()) + connected + connectErrors + lost +
               disconnected;
    }
    void Receive(CTransfer *transfer)
    {
        // The hook runs before the frame is logged. A test that has waited for the frame in the
        // log can therefore rely on whatever the hook stored.
        if (onReceive)
            onReceive(*transfer);
        frames.Add(*transfer);
    }
};

// Turns the local-side callbacks into entries of a side log. The flags and error details are
// dropped, because the tests only ask which side was told and how often.
class CLocalSink : public IDDClientNotifyLocale
{
  public:
    SSideLog log;
    void OnReceiveLocale(CTransfer *transfer) override
    {
        log.Receive(transfer);
    }
    void OnConnectedLocale(bool) override
    {
        ++log.connected;
    }
    void OnConnectErrorLocale(ConnectErrorType, const char *) override
    {
        ++log.connectErrors;
    }
    void OnConnectionLostLocale() override
    {
        ++log.lost;
    }
    void OnDisconnectedLocale(bool) override
    {
        ++log.disconnected;
    }
};

class CRemoteSink : public IDDClientNotifyRemote
{
  public:
    SSideLog log;
    void OnReceiveRemote(CTransfer *transfer) override
    {
        log.Receive(transfer);
    }
    void OnConnectedRemote(bool) override
    {
        ++log.connected;
    }
    void OnConnectErrorRemote(ConnectErrorType, const char *) override
    {
        ++log.connectErrors;
    }
    void OnConnectionLostRemote() override
    {
        ++log.lost;
    }
    void OnDisconnectedRemote(bool) override
    {
        ++log.disconnected;
    }
};

// Inherits the constructors, with and without sinks, and makes the two client getters callable
// from the tests.
class CTestBridge : public CDirectionalDataDispatcher
{
  public:
    using CDirectionalDataDispatcher::CDirectionalDataDispatcher;
    using CDirectionalDataDispatcher::GetLocalClient;
    using CDirectionalDataDispatcher::GetRemoteClient;
};

// The sinks are fixture members while bridges are locals of the test bodies, so a bridge is
// destroyed before the sinks it was given pointers to.
class BridgeTest : public ::testing::Test
{
  protected:
    // A fatal failure here keeps the test body from running, so the bodies can use both ports
    // without checking them again.
    void SetUp() override
    {
        ASSERT_TRUE(m_Local.Listening());
        ASSERT_TRUE(m_Remote.Listening());
    }

    // The local client subscribes the event meant for the remote side: it has to receive a frame
    // from its own dispatcher before the bridge can pass it on.
    bool ConnectLocal(CTestBridge &bridge, unsigned int port)
    {
        CDDClientInfo info;
        CFilterData filter;
        FederationTest::Subscribe(filter, {kToRemote});
        return bridge.ConnectDataDispatcherLocale("127.0.0.1", port, info, filter, true, nullptr,
                                                  false);
    }
    bool ConnectRemote(CTestBridge &bridge, unsigned int port)
    {
        CDDClientInfo info;
        CFilterData filter;
        FederationTest::Subscribe(filter, {kToLocal});
        return bridge.ConnectDataDispatcherRemote("127.0.0.1", port, info, filter, true, nullptr,
                                                  false, true);
    }
    // Polls the one client it was given and does not ask the bridge again. An empty pointer never
    // satisfies the condition, so a missing client ends as a failed wait, not a crash.
    static bool Established(const std::shared_ptr<CDDClient> &client)
    {
        return WaitFor([&] { return client && client->IsConnectionEstablished(); });
    }

    CDispatcher m_Local;
    CDispatcher m_Remote;
    CLocalSink m_LocalSink;
    CRemoteSink m_RemoteSink;
};

TEST_F(BridgeTest, CarriesMessagesBothWaysAndTellsTheReceivingSideAfterForwarding)
{
    CTestBridge bridge(&m_LocalSink, &m_RemoteSink);
    ASSERT_TRUE(ConnectLocal(bridge, m_Local.Port()));
    ASSERT_TRUE(ConnectRemote(bridge, m_Remote.Port()));
    ASSERT_TRUE(Established(bridge.GetLocalClient()));
    ASSERT_TRUE(Established(bridge.GetRemoteClient()));
    CProbe onLocal(m_Local.Port(), {kToLocal});
    CProbe onRemote(m_Remote.Port(), {kToRemote}, true);
    ASSERT_TRUE(onLocal.Connected() && onRemote.Connected());

    struct SRow
    {
        const char *name;
        CProbe &sender;
        unsigned int event;
        CProbe &receiver;
        SSideLog &sink;
        std::shared_ptr<CDDClient> forwarder;
    };
    // Each row names the client of the opposite side as forwarder, since that is the one that
    // sends the frame onward. The shared pointers keep both clients alive for the hooks.
    SRow rows[] = {
        {"local to remote", onLocal, kToRemote, onRemote, m_LocalSink.log,
         bridge.GetRemoteClient()},
        {"remote to local", onRemote, kToLocal, onLocal, m_RemoteSink.log, bridge.GetLocalClient()},
    };
    for (SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        // Starting at -1 tells a hook that never ran apart from one that ran before anything was
        // sent, which would store 0.
        std::atomic<double> sentWhenHeard{-1};
        row.sink.onReceive = [&](CTransfer &) {
            sentWhenHeard = ClientCounter(*row.forwarder, "Sent");
        };
        ASSERT_TRUE(row.sender.Send(row.event, 4));
        ASSERT_TRUE(row.receiver.Log().WaitForEvent(row.event));
        // This wait must precede reading the stored counter, because the receiver may have the
        // frame before the own sink has been told.
        ASSERT_TRUE(row.sink.frames.WaitForEvent(row.event));
        // The other side's client had sent the frame when the own sink heard of it.
        EXPECT_EQ(sentWhenHeard.load(), kHeaderOnlyFrame);
        const auto received = row.receiver.Log().Frames().back();
        EXPECT_EQ(received.station, 1u);
        EXPECT_EQ(received.site, 4);
        // The hook refers to variables of this loop pass, so it is removed before they go out of
        // scope.
        row.sink.onReceive = nullptr;
    }
    EXPECT_EQ(m_LocalSink.log.frames.Count(kToLocal), 0u);
    EXPECT_EQ(m_RemoteSink.log.frames.Count(kToRemote), 0u);
}

TEST_F(BridgeTest, WithoutSinksStillCarriesMessages)
{
    CTestBridge bridge;
    ASSERT_TRUE(ConnectLocal(bridge, m_Local.Port()));
    ASSERT_TRUE(ConnectRemote(bridge, m_Remote.Port()));
    ASSERT_TRUE(Established(bridge.GetLocalClient()));
    ASSERT_TRUE(Established(bridge.GetRemoteClient()));
    CProbe onLocal(m_Local.Port(), {kToLocal});
    CProbe onRemote(m_Remote.Port(), {kToRemote}, true);

    ASSERT_TRUE(onLocal.Send(kToRemote));
    ASSERT_TRUE(onRemote.Send(kToLocal));
    EXPECT_TRUE(onRemote.Log().WaitForEvent(kToRemote));
    EXPECT_TRUE(onLocal.Log().WaitForEvent(kToLocal));
}

TEST_F(BridgeTest, WithOneSideOnlyTheOwnSinkHears)
{
    CTestBridge bridge(&m_LocalSink, &m_RemoteSink);
    ASSERT_TRUE(ConnectRemote(bridge, m_Remote.Port()));
    ASSERT_TRUE(Established(bridge.GetRemoteClient()));
    CProbe onRemote(m_Remote.Port(), {}, true);

    ASSERT_TRUE(onRemote.Send(kToLocal));
    EXPECT_TRUE(m_RemoteSink.log.frames.WaitForEvent(kToLocal));
    // Checked once the remote sink has its frame, so the zero is not merely the state before any
    // traffic.
    EXPECT_EQ(m_LocalSink.log.Events(), 0);
    EXPECT_FALSE(bridge.GetLocalClient());
}

TEST_F(BridgeTest, AfterDisconnectingOneSideOnlyTheOtherSinkHears)
{
    CTestBridge bridge(&m_LocalSink, &m_RemoteSink);
    ASSERT_TRUE(ConnectLocal(bridge, m_Local.Port()));
    ASSERT_TRUE(ConnectRemote(bridge, m_Remote.Port()));
    ASSERT_TRUE(Established(bridge.GetLocalClient()));
    ASSERT_TRUE(Established(bridge.GetRemoteClient()));
    CProbe onLocal(m_Local.Port(), {});
    CProbe onRemote(m_Remote.Port(), {kToRemote}, true);

    bridge.DisconnectDataDispatcherRemote();
    EXPECT_FALSE(bridge.GetRemoteClient());
    bridge.DisconnectDataDispatcherRemote(); // nothing left to disconnect

    ASSERT_TRUE(onLocal.Send(kToRemote));
    // The sink is told after the forwarding step, so by now the bridge has dealt with the frame
    // and the counts below mean something.
    ASSERT_TRUE(m_LocalSink.log.frames.WaitForEvent(kToRemote));
    EXPECT_EQ(onRemote.Log().Count(kToRemote), 0u);
    // Counts this event alone, not all events, because the remote side was connected earlier and
    // its sink may hold connection events.
    EXPECT_EQ(m_RemoteSink.log.frames.Count(kToRemote), 0u);
}

TEST_F(BridgeTest, ASecondConnectReplacesTheClient)
{
    CTestBridge bridge(&m_LocalSink, &m_RemoteSink);
    ASSERT_TRUE(ConnectLocal(bridge, m_Local.Port()));
    ASSERT_TRUE(ConnectRemote(bridge, m_Remote.Port()));
    // A weak pointer watches the first client without keeping it alive; a shared one would make
    // the expiry wait below fail.
    const std::weak_ptr<CDDClient> first = bridge.GetLocalClient();
    ASSERT_TRUE(Established(first.lock()));

    ASSERT_TRUE(ConnectLocal(bridge, m_Local.Port()));
    EXPECT_TRUE(WaitFor([&] { return first.expired(); })) << "the replaced client was not released";
    ASSERT_TRUE(Established(bridge.GetLocalClient()));
    ASSERT_TRUE(Established(bridge.GetRemoteClient()));

    CProbe onLocal(m_Local.Port(), {});
    CProbe onRemote(m_Remote.Port(), {kToRemote}, true);
    ASSERT_TRUE(onLocal.Send(kToRemote, 1));
    ASSERT_TRUE(onLocal.Send(kToRemote, 2)); // behind the first on the same road
    ASSERT_TRUE(onRemote.Log().WaitForEvent(kToRemote, 2));
    // Were the replaced client still forwarding, site 1 could arrive twice. A snapshot of sites 1,
    // 1 would pass the size check but fail the comparison at index 1.
    const auto frames = onRemote.Log().Frames();
    ASSERT_EQ(frames.size(), 2u) << "a message crossed more than once";
    EXPECT_EQ(frames[0].site, 1);
    EXPECT_EQ(frames[1].site, 2);
}

// 70000 - 65536 = 4464, which is the port the client must end up with.
TEST_F(BridgeTest, APortAbove65535UsesItsLow16Bits)
{
    TestSupport::CLogCapture logs(4);
    CDispatcher at4464(4464);
    CTestBridge bridge(&m_LocalSink, &m_RemoteSink);
    ConnectLocal(bridge, 70000);

    const auto client = bridge.GetLocalClient();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->GetServerPort(), 4464);
    // Port 4464 may already be taken on the machine running the test. The connection is then not
    // checked, but the port number and the log entry still are.
    if (at4464.Listening())
    {
        EXPECT_TRUE(WaitFor([&] { return m_LocalSink.log.connected > 0; }));
    }
    EXPECT_EQ(logs.CountContaining("70000"), 1u);
}

TEST_F(BridgeTest, ConnectionEventsStayOnTheirSide)
{
    // A port that neither dispatcher uses and that was free when picked, so connecting to it
    // yields the error event.
    const unsigned short nobody = FederationTest::FreePortNotIn({m_Local.Port(), m_Remote.Port()});
    struct SRow
    {
        const char *name;
        bool local;
        bool reachable;
    };
    const SRow rows[] = {
        {"local connected", true, true},
        {"remote connected", false, true},
        {"local connect error", true, false},
        {"remote connect error", false, false},
    };
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        // New sinks for every row, as the counters are never reset. They are declared before the
        // bridge so that they outlive it.
        CLocalSink localSink;
        CRemoteSink remoteSink;
        CTestBridge bridge(&localSink, &remoteSink);
        SSideLog &own = row.local ? localSink.log : remoteSink.log;
        SSideLog &other = row.local ? remoteSink.log : localSink.log;
        const unsigned short port =
            row.reachable ? (row.local ? m_Local.Port() : m_Remote.Port()) : nobody;
        // The return value is not used; the row is judged by the event its sink receives.
        if (row.local)
            ConnectLocal(bridge, port);
        else
            ConnectRemote(bridge, port);
        std::atomic<int> &expected = row.reachable ? own.connected : own.connectErrors;
        ASSERT_TRUE(WaitFor([&] { return expected.load() > 0; }));
        EXPECT_EQ(other.Events(), 0);
    }
}

TEST_F(BridgeTest, AReplyTimeoutIsNotForwarded)
{
    CTestBridge bridge(&m_LocalSink, &m_RemoteSink);
    ASSERT_TRUE(ConnectLocal(bridge, m_Local.Port()));
    ASSERT_TRUE(ConnectRemote(bridge, m_Remote.Port()));
    // Holding the clients here lets the hook below read the remote counter without going through
    // the bridge.
    const auto local = bridge.GetLocalClient();
    const auto remote = bridge.GetRemoteClient();
    ASSERT_TRUE(Established(local));
    ASSERT_TRUE(Established(remote));

    // Expected to become 0. Forwarding comes before the sink is told, so a forwarded notice would
    // already show up as sent bytes, and -1 would mean the hook never ran.
    std::atomic<double> remoteSentWhenHeard{-1};
    m_LocalSink.log.onReceive = [&](CTransfer &) {
        remoteSentWhenHeard = ClientCounter(*remote, "Sent");
    };
    CTransfer request(1, -1, false, 0x50000, false);
    request.setReplyEvent(0x50000);
    // With a timeout of 0 the request expires without any reply, which produces the notice under
    // test.
    request.setReplyTimeout(0);
    // Sent through the bridge's own client, not a probe, so that the timeout arises on the
    // bridge's local side.
    ASSERT_TRUE(local->SendData(&request));

    // The host of the side that timed out hears of it; the other side is not sent the notice.
    ASSERT_TRUE(WaitFor([&] { return m_LocalSink.log.frames.CountElapsed() > 0; }));
    EXPECT_EQ(remoteSentWhenHeard.load(), 0);
    EXPECT_EQ(m_RemoteSink.log.frames.CountElapsed(), 0u);
    // The bridge is destroyed after the locals the hook refers to, so the hook must be gone before
    // the body ends.
    m_LocalSink.log.onReceive = nullptr;
}
} // namespace
