/*
 * Checks the auto-connect base and its connector through small clients: refused or dropped
 * connections are retried, a stop and restart leave the switch as expected, a silent connection is
 * pinged and then given up, and a client may be released from within its own Connect. The fake
 * client runs over real loopback TCP; its callbacks move the base's connection state and raise
 * atomic counters, which the test thread polls with WaitFor. It must be owned by a shared_ptr and
 * given Init before Connect or StartAutoConnector.
 */
#include "linkage/AutoConnect.h"

#include "LinkageTestPeers.h"
#include "linkage/SocketClient.h"
#include "linkage/SocketListener.h"
#include "tamrin/IOCompletionPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace LinkageTest;
using TestSupport::WaitFor;
using namespace std::chrono_literals;

namespace
{
// A client on the auto-connect base over a real TCP connection. The handshake is left out: the
// connection counts as established as soon as it is up.
class CFakeClient : public LNK::CAutoConnectBase, public LNK::IClientNotify
{
  public:
    CFakeClient(bool useAutoConnect, LNK::CAutoConnector *connector)
        : CAutoConnectBase(useAutoConnect, connector, false)
    {
    }
    void Init(unsigned short port)
    {
        // This cannot move into the constructor: weak_from_this yields an empty pointer until a
        // shared_ptr owns the object. Passing a weak pointer also keeps the client and its
        // connection from owning each other.
        m_pConnection = LNK::CIOCPSocketClient::CreateIOCPSocketClient(weak_from_this(), "fake");
        Bytes frame = Frame(0);
        SetConnectionData("127.0.0.1", port, 1000, frame.data(), frame.size());
    }
    int State() const
    {
        // A new client is expected to read 1; the callbacks below store 3 once connected and 2
        // once the connection is gone.
        return m_iConnectionState.load();
    }

    bool Connect() override
    {
        // Counted before anything can fail, so the count of attempts includes the one still
        // running.
        ++m_nConnects;
        std::string host;
        unsigned short port = 0;
        CMemoryBuffer data;
        if (!GetConnectionData(host, port, data))
            return false;
        return m_pConnection->Connect(host, port, data.GetBuffer(), data.GetSize());
    }
    bool IsConnectionEstablished() const override
    {
        return m_iConnectionState.load() == 3;
    }
    void ConnectionIsLost() override
    {
        int established = 3;
        // Only the step from 3 to 2 counts as a loss, so a repeated call, or one after
        // OnDisconnect has already stored 2, neither counts again nor disconnects again.
        if (m_iConnectionState.compare_exchange_strong(established, 2))
        {
            ++m_nLost;
            m_pConnection->Disconnect();
        }
    }
    void SendPingRequest() override
    {
        ++m_nPings;
    }
    long GetStreamingDataRate() const override
    {
        return 1000;
    }

    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(unsigned char *, size_t size, size_t &consumed) override
    {
        IncrementIOCount();
        consumed = size;
    }
    void OnConnect() override
    {
        m_iConnectionState.store(3);
    }
    void OnConnectError(long) override
    {
        ++m_nErrors;
    }
    void OnDisconnect(bool) override
    {
        // With the I/O count in use the state stays as it is here, and ConnectionIsLost is what
        // takes it from 3 to 2.
        if (!UseIoCount())
            m_iConnectionState.store(2);
    }

    std::atomic<int> m_nConnects{0};
    std::atomic<int> m_nErrors{0};
    std::atomic<int> m_nLost{0};
    std::atomic<int> m_nPings{0};

  private:
    std::shared_ptr<LNK::IClientConnection> m_pConnection;
};

TEST(AutoConnector, ReconnectsWhenTheServerComesBack)
{
    Tamrin::CIOCompletionPort ioPort(2);
    const unsigned short port = TestSupport::FreeTcpPort();
    auto client = std::make_shared<CFakeClient>(true, nullptr);
    client->Init(port);
    EXPECT_EQ(client->State(), 1) << "a new client starts disconnected";
    client->Connect();
    client->StartAutoConnector();
    // Nobody listens: attempts go on, one after the other.
    ASSERT_TRUE(WaitFor([&] { return client->m_nErrors.load() >= 3; }, 10s)) << "no retries";
    // Each failed attempt adds one to both counters and a running one only to the first, so after
    // 3 errors at most 4 attempts may have begun.
    EXPECT_LE(client->m_nConnects.load(), client->m_nErrors.load() + 1)
        << "more than one attempt at a time";

    auto peer = std::make_shared<CListenerPeer>();
    auto listener = std::make_unique<LNK::CIOCPSocketListener>(peer);
    ASSERT_TRUE(listener->StartListen(&ioPort, port, 2048, 10, 200));
    // The client may see its connection up before the listener has handed the server side over.
    ASSERT_TRUE(
        WaitFor([&] { return client->IsConnectionEstablished() && peer->ServerCount() == 1; }, 10s))
        << "never reconnected";

    // The server goes away and comes back.
    listener->StopListen();
    // The listener is stopped first; otherwise the client could reconnect at once and the failures
    // awaited below might not come.
    peer->Server(0)->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !client->IsConnectionEstablished(); }));
    // The failures from before the first connection are still in the counter, so only a rise above
    // this value shows that retries have resumed.
    const int errors = client->m_nErrors.load();
    ASSERT_TRUE(WaitFor([&] { return client->m_nErrors.load() > errors; }, 10s));
    ASSERT_TRUE(listener->StartListen(&ioPort, port, 2048, 10, 200));
    // The peer keeps its ended servers, so the second accepted connection brings the count from 1
    // to 2.
    EXPECT_TRUE(
        WaitFor([&] { return client->IsConnectionEstablished() && peer->ServerCount() == 2; }, 10s))
        << "not reconnected after the server came back";

    client->StopAutoConnector();
    listener->StopListen();
}

TEST(AutoConnector, StopClearsTheSwitchUnlessTheHostTurnedItOff)
{
    struct SCase
    {
        const char *name;
        bool made;         // constructor's switch
        int hostSet;       // -1 none, 0 SetUseAutoConnect(false), 1 SetUseAutoConnect(true)
        bool afterStop;    // GetUseAutoConnect() after StopAutoConnector()
        bool afterRestart; // after StartAutoConnector()
    };
    // The switch reads off after every stop. A restart brings back the host's last choice, or the
    // constructor's where the host made none: made off and then set on ends on, made on and then
    // set off stays off.
    const SCase cases[] = {
        {"made on", true, -1, false, true},
        {"made off", false, -1, false, false},
        {"host turned it off", true, 0, false, false},
        {"host turned it on again", false, 1, false, true},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        auto client = std::make_shared<CFakeClient>(row.made, nullptr);
        client->Init(TestSupport::FreeTcpPort());
        if (row.hostSet >= 0)
            client->SetUseAutoConnect(row.hostSet == 1);
        client->StartAutoConnector();
        client->StopAutoConnector();
        EXPECT_EQ(client->GetUseAutoConnect(), row.afterStop);
        client->StartAutoConnector();
        EXPECT_EQ(client->GetUseAutoConnect(), row.afterRestart);
        client->StopAutoConnector();
    }
}

TEST(AutoConnector, SilentConnectionIsPingedThenDeclaredLost)
{
    Tamrin::CIOCompletionPort ioPort(2);
    const unsigned short port = TestSupport::FreeTcpPort();
    auto peer = std::make_shared<CListenerPeer>();
    LNK::CIOCPSocketListener listener(peer);
    ASSERT_TRUE(listener.StartListen(&ioPort, port, 2048, 10, 200));
    // Declared before the client, so it outlives the test's pointer to the client, which was given
    // only its address.
    LNK::CAutoConnector connector(true);
    auto client = std::make_shared<CFakeClient>(true, &connector);
    client->Init(port);
    client->Connect();
    client->StartAutoConnector();
    ASSERT_TRUE(WaitFor([&] { return client->IsConnectionEstablished(); }));
    // The server never answers: a ping on the first silent tick, the loss on the third.
    EXPECT_TRUE(WaitFor([&] { return client->m_nPings.load() >= 1; }, 5s));
    EXPECT_TRUE(WaitFor([&] { return client->m_nLost.load() == 1; }, 6s));
    // At least 2 rather than exactly 2, because the new connection is just as silent and may be
    // lost and replaced in turn.
    EXPECT_TRUE(
        WaitFor([&] { return client->IsConnectionEstablished() && peer->ServerCount() >= 2; }, 10s))
        << "not reconnected after the loss";
    client->StopAutoConnector();
    listener.StopListen();
}

// A client with a connector of its own, whose host lets go of it inside that connector's call: the
// client and its connector are destroyed on the connector's own thread, which then ends by itself.
class CReleasedInConnect : public LNK::CAutoConnectBase
{
  public:
    explicit CReleasedInConnect(std::atomic<bool> &gone)
        : CAutoConnectBase(true, nullptr, true), m_Gone(gone)
    {
    }
    ~CReleasedInConnect() override
    {
        m_Gone = true;
    }
    bool Connect() override
    {
        // This may destroy the object, so nothing after it may touch a member.
        m_pHost.reset(); // the host's last pointer
        return false;
    }
    bool IsConnectionEstablished() const override
    {
        return false;
    }
    void ConnectionIsLost() override
    {
    }
    void SendPingRequest() override
    {
    }
    long GetStreamingDataRate() const override
    {
        return 1000;
    }

    std::shared_ptr<CReleasedInConnect> m_pHost;

  private:
    std::atomic<bool> &m_Gone;
};

TEST(AutoConnector, ClientReleasedInsideItsOwnConnectorsCallGoesWithItsThread)
{
    // Other connectors in the process may have threads of this name, so the checks compare with
    // this count instead of with 0 and 1.
    const size_t before = CountThreadsNamed("TxAutoConnect");
    std::atomic<bool> gone{false};
    {
        auto client = std::make_shared<CReleasedInConnect>(gone);
        EXPECT_TRUE(WaitFor([&] { return CountThreadsNamed("TxAutoConnect") == before + 1; }));
        // The client now owns itself and outlives the block until Connect lets go. This must come
        // before the start, since Connect may run on the connector's thread right after it.
        client->m_pHost = client;
        client->StartAutoConnector();
    }
    EXPECT_TRUE(WaitFor([&] { return gone.load(); })) << "the client was never destroyed";
    EXPECT_TRUE(WaitFor([&] { return CountThreadsNamed("TxAutoConnect") == before; }))
        << "the connector's thread did not end";
}
} // namespace
