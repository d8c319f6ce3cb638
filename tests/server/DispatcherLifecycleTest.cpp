/*
 * Drives a dispatcher through start, client loss, shutdown and destruction, over TCP clients and
 * in-process peers. Tests take the fixture's dispatcher, port, log and host mock, connect clients,
 * then end a connection or the dispatcher and compare what clients, log, counters and host report.
 * Removals and closings finish on other threads, so those results are polled with a wait, while
 * log lines and counters are read directly once the step that produces them is over.
 */
#include "DataDispatcher.h"
#include "ServerTestSupport.h"

#include <atomic>
#include <thread>

using namespace ServerTest;
using ::testing::_;

namespace
{
class DispatcherLifecycle : public CDispatcherTest
{
};

// Keeps every endpoint it accepts, so a test can call one after its dispatcher is gone.
class CKeepingDispatcher : public TXLNK::CDataDispatcher
{
  public:
    using CDataDispatcher::CDataDispatcher;
    // Shutdown runs here, while m_Kept and the OnNewConnect override still exist; in the base
    // destructor both would already be gone. The flag is set last, so a reader that sees true
    // knows that Shutdown has returned.
    ~CKeepingDispatcher() override
    {
        Shutdown();
        m_pShutDown->store(true);
    }
    // Returning true accepts the client. The cast stores a null pointer for an endpoint that is
    // not a CDDServer.
    bool OnNewConnect(const std::shared_ptr<TXLNK::IDDServer> &server, const char *,
                      std::vector<std::shared_ptr<TXLNK::IDDServer>> &) override
    {
        m_Kept.push_back(std::dynamic_pointer_cast<TXLNK::CDDServer>(server));
        return true;
    }
    std::vector<std::shared_ptr<TXLNK::CDDServer>> m_Kept;
    // Set once the destructor has shut the dispatcher down; outlives it.
    std::shared_ptr<std::atomic<bool>> m_pShutDown = std::make_shared<std::atomic<bool>>(false);
};
} // namespace

TEST_F(DispatcherLifecycle, RemovesADisconnectedClientOnThePool)
{
    std::atomic<bool> removed{false};
    // Ids count down from -1 in order of connection, so A is -1 and B is -2: only A's removal may
    // reach the host.
    EXPECT_CALL(m_Notify, OnClientRemoved(-1)).WillOnce([&](long) { removed = true; });
    EXPECT_CALL(m_Notify, OnClientRemoved(-2)).Times(0);
    Start();
    auto a = Connect("A", kGuidA, {kEventA});
    auto b = Connect("B", kGuidB, {kEventA});
    a->Close();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return removed.load(); }));
    // Waited for separately, since the host's callback alone does not show that the count has
    // dropped from 2 to 1.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return Counter("DataDispatcher/ClientCount") == 1; }));
    EXPECT_EQ(m_Log.Count("call QueueUserWorkItem() for Id=-1"), 1u);
    EXPECT_EQ(m_Log.Count("Id=-1"), 1u);
    ::testing::Mock::VerifyAndClearExpectations(&m_Notify);
}

TEST_F(DispatcherLifecycle, ShutdownDisconnectsEveryClientWithoutTellingTheHost)
{
    EXPECT_CALL(m_Notify, OnClientRemoved(_)).Times(0);
    Start();
    auto a = Connect("A", kGuidA, {kEventA});
    auto b = Connect("B", kGuidB, {kEventA});
    auto c = Connect("C", kGuidC, {kEventA});
    m_pDispatcher->Shutdown();
    EXPECT_TRUE(a->WaitForClose());
    EXPECT_TRUE(b->WaitForClose());
    EXPECT_TRUE(c->WaitForClose());
    EXPECT_EQ(m_Log.Count("size=3"), 1u);
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), 0);
    // A second shutdown finds nothing to do, and a shut-down dispatcher does not listen again.
    m_pDispatcher->Shutdown();
    EXPECT_EQ(m_Log.Count("size=0"), 1u);
    EXPECT_FALSE(m_pDispatcher->StartListen(m_usPort));
    CRawClient late(m_usPort);
    EXPECT_FALSE(late.Connected());
}

TEST_F(DispatcherLifecycle, DestructionClosesLiveConnections)
{
    Start();
    auto a = Connect("A", kGuidA, {kEventA});
    auto peer = CMemoryPeer::Make();
    ASSERT_TRUE(peer->Connect(m_usPort, ConnectFrame("local", kGuidB, "", {kEventA})));
    ASSERT_TRUE(peer->WaitForFrames(1));
    a->Write(DataFrame(kEventA, "in flight"));
    m_pDispatcher.reset();
    EXPECT_TRUE(a->WaitForClose());
    EXPECT_TRUE(TestSupport::WaitFor([&] { return peer->Disconnected(); }));
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), -1) << "the counters outlived the dispatcher";
}

TEST_F(DispatcherLifecycle, EndpointCallbacksAfterDestructionDoNotReachTheDispatcher)
{
    auto dispatcher =
        std::make_shared<CKeepingDispatcher>("test", kDispatcherGuid, m_Auth, &m_Notify);
    Start(dispatcher);
    auto a = Connect("A", kGuidA, {kEventA});
    ASSERT_EQ(dispatcher->m_Kept.size(), 1u);
    std::shared_ptr<TXLNK::CDDServer> endpoint = dispatcher->m_Kept[0];
    // Copied before the resets, because afterwards the dispatcher's own member may no longer be
    // read.
    std::shared_ptr<std::atomic<bool>> shutDown = dispatcher->m_pShutDown;
    dispatcher.reset();
    m_pDispatcher.reset();
    // The client sees its acceptance before the server thread has finished accepting, and that
    // thread holds the dispatcher until then: the last reference may go there, a little later.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return shutDown->load(); }));
    EXPECT_CALL(m_Notify, OnClientRemoved(_)).Times(0);
    // One frame that would be forwarded and one that asks for the client list: both need the
    // dispatcher, and the endpoint must still consume the bytes of both without it.
    Bytes bytes = Concat(
        {DataFrame(kEventA, "late"), FrameBytes(TXLNK::DD_EVENT_CLIENT_LIST_REQUEST, nullptr)});
    size_t consumed = 0;
    endpoint->OnReceive(-1, bytes.data(), bytes.size(), consumed, {});
    EXPECT_EQ(consumed, bytes.size());
    endpoint->OnDisconnect(-1);
    endpoint->OnThreadStartStop(true);
}

TEST_F(DispatcherLifecycle, StartListenRefusesADispatcherNotOwnedBySharedPointer)
{
    // A local object has no owning shared pointer, which StartListen requires.
    TXLNK::CDataDispatcher dispatcher("test", kDispatcherGuid, m_Auth, &m_Notify);
    EXPECT_FALSE(dispatcher.StartListen(TestSupport::FreeTcpPort()));
    EXPECT_EQ(m_Log.CountContaining("not owned by a shared pointer"), 1u);
}

TEST_F(DispatcherLifecycle, ServesInProcessClientsWhenTheTcpPortIsTaken)
{
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor lives to the end of the test and keeps
    // that port occupied.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
    const auto port = taken.local_endpoint().port();
    m_pDispatcher =
        std::make_shared<TXLNK::CDataDispatcher>("test", kDispatcherGuid, m_Auth, &m_Notify);
    // False reports only the TCP side here: the in-process broker has started on the same port
    // number and accepts the peer below.
    EXPECT_FALSE(m_pDispatcher->StartListen(port));
    EXPECT_EQ(m_Log.Count("Starting MemoryBroker."), 1u);
    auto peer = CMemoryPeer::Make();
    ASSERT_TRUE(peer->Connect(port, ConnectFrame("local", kGuidB, "", {kEventA})));
    EXPECT_TRUE(peer->WaitForFrames(1));
}
