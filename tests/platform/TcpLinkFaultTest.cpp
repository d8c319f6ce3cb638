// The error branches of a TCP connection's link, reached through the layer's fault hook
// (linkage/LinkFaults.h) and its bounds: each must end the connection cleanly, once, with the
// line that says why, or carry on where it can.

#include "LinkageTestPeers.h"
#include "linkage/Connection.h"
#include "linkage/LinkFaults.h"
#include "linkage/LinkageSettings.h"
#include "linkage/SocketListener.h"
#include "linkage/SocketServer.h"
#include "tamrin/IOCompletionPort.h"
#include "tamrin/Settings.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>


using namespace LinkageTest;
using TestSupport::WaitFor;

namespace
{
// Drives real server connections over loopback, makes one operation of the link fail or hands it
// input it must refuse, then looks at the outcome from both ends. SetUp starts a listener on
// m_Port. Connect opens a raw client socket and waits until the server side has started, after
// which Server and Notify give the two halves of that newest connection. The tests then compare
// what the notify object recorded, what was logged and what the raw peer could read.
class TcpLinkFault : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_pPeer = std::make_shared<CListenerPeer>();
        m_pListener = std::make_unique<LNK::CIOCPSocketListener>(m_pPeer);
        m_usPort = TestSupport::FreeTcpPort();
        ASSERT_TRUE(m_pListener->StartListen(&m_Port, m_usPort, LNK::FIRST_READ_SIZE, 10, 200));
    }
    void TearDown() override
    {
        // Faults and settings are set through free functions, not through the fixture, so whatever
        // a test leaves set would otherwise reach the next one.
        LNK::ClearLinkFaults();
        m_pListener->StopListen();
        Tamrin::ClearSetting(LNK::SETTING_MAX_FRAME_DATA);
    }

    // A raw peer that connects and sends `first` as its first bytes; the server connection made
    // for it, once its start has run. The "dispatcher" keeps keptOfFirst bytes of them, the
    // connection gets the rest as its first bytes.
    boost::asio::ip::tcp::socket Connect(const Bytes &first, size_t keptOfFirst)
    {
        // Set before connecting, because the connection can be accepted and started before connect
        // even returns here.
        m_pPeer->m_nFirstFrame = keptOfFirst;
        const size_t before = m_pPeer->Started();
        boost::asio::ip::tcp::socket socket(m_RawIo);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), m_usPort});
        boost::asio::write(socket, boost::asio::buffer(first));
        // Waits for exactly one more start than before, so connections must be made one after
        // another; two at once could step past the awaited count.
        EXPECT_TRUE(WaitFor([&] { return m_pPeer->Started() == before + 1; }))
            << "the connection never started";
        return socket;
    }
    std::shared_ptr<LNK::CIOCPSocketServer> Server()
    {
        // The newest connection is the last one in the list, so this needs a Connect first: with
        // no connection there is no valid index.
        return m_pPeer->Server(m_pPeer->ServerCount() - 1);
    }
    std::shared_ptr<CRecordingServer> Notify()
    {
        return m_pPeer->Notify(m_pPeer->ServerCount() - 1);
    }

    // One thread: what the acceptor posts behind a connection's start runs after it.
    Tamrin::CIOCompletionPort m_Port{1};
    // Never run: the raw sockets use only synchronous calls, blocking or polled.
    boost::asio::io_context m_RawIo;
    std::shared_ptr<CListenerPeer> m_pPeer;
    // Declared after m_Port, so it is destroyed first; it was given that port's address.
    std::unique_ptr<LNK::CIOCPSocketListener> m_pListener;
    unsigned short m_usPort = 0;
};

// Everything the raw peer reads until its socket ends: false when the end does not come.
bool ReadToEnd(boost::asio::ip::tcp::socket &socket, Bytes &received)
{
    socket.non_blocking(true);
    // Polls a non-blocking socket. Bytes are kept before the error is looked at, and would_block
    // only means nothing has arrived yet. Any other error counts as the end, so a reset serves as
    // well as an orderly close.
    return WaitFor([&] {
        unsigned char chunk[4096];
        boost::system::error_code error;
        const size_t n = socket.read_some(boost::asio::buffer(chunk), error);
        received.insert(received.end(), chunk, chunk + n);
        return error && error != boost::asio::error::would_block;
    });
}

TEST_F(TcpLinkFault, AFailedReadOrWriteEndsTheConnectionOnce)
{
    enum class EDo
    {
        eSendInBurst,
        eSendAlone,
        ePeerSends,
    };
    struct SCase
    {
        const char *name;
        LNK::ELinkFault fault;
        EDo action;
    };
    const SCase cases[] = {
        {"the write at the end of a send burst", LNK::ELinkFault::eWrite, EDo::eSendInBurst},
        {"an asynchronous write", LNK::ELinkFault::eWrite, EDo::eSendAlone},
        {"a read", LNK::ELinkFault::eRead, EDo::ePeerSends},
    };
    const Bytes first = Frame(0);
    const Bytes bytes = Text("never seen");
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        auto peer = Connect(first, first.size());
        auto server = Server();
        auto notify = Notify();
        // Set only after Connect has seen the start, so that the connection's own start does not
        // meet the fault.
        LNK::FailLinkOperation(row.fault);
        if (row.action == EDo::ePeerSends)
        {
            boost::asio::write(peer, boost::asio::buffer(bytes));
        }
        else
        {
            // The burst lives until the end of this block, and its write is due then. The row that
            // sends alone passes nullptr instead, leaving the burst unused.
            LNK::CSendBurst burst;
            const LNK::SSendBuffer run[] = {{bytes.data(), bytes.size()}};
            // The result counts buffers accepted, not bytes written, so it is 1 even though the
            // write fails; the failure shows only as the disconnect awaited below.
            EXPECT_EQ(server->SendBuffers(run, 1,
                                          row.action == EDo::eSendInBurst ? &burst : nullptr),
                      1u)
                << "appended before it failed";
        }
        EXPECT_TRUE(WaitFor([&] { return notify->m_bDisconnected.load(); }))
            << "the connection did not end";
        Bytes received;
        EXPECT_TRUE(ReadToEnd(peer, received)) << "the peer's socket was not closed";
        // Counted after the peer has seen the end, which gives a second, mistaken report some time
        // to show up.
        EXPECT_EQ(notify->m_nDisconnects.load(), 1);
        EXPECT_TRUE(notify->Received().empty()) << "bytes of a failed read were delivered";
        EXPECT_FALSE(server->Send(bytes.data(), bytes.size()));
        if (row.action == EDo::eSendInBurst)
        {
            EXPECT_TRUE(received.empty()) << "bytes of a failed write reached the peer";
        }
    }
}

TEST_F(TcpLinkFault, BytesThatCannotBeHeldEndTheConnectionWithTheirReason)
{
    struct SCase
    {
        const char *name;
        const char *maxFrameData; // setting, or nullptr
        bool initialBytes;        // the connection gets its first frame as its first bytes
        bool noMemory;
        const char *line;
    };
    // Frame(170) is 200 bytes; MAX_FRAME_DATA 100 makes the receive bound 130.
    const SCase cases[] = {
        {"first bytes beyond the receive bound", "100", true, false,
         "Peer sent 200 bytes without a frame being consumed, bound 130. Disconnecting server "
         "connection "},
        {"no memory for the first bytes", nullptr, true, true,
         "No memory to receive more than 0 bytes. Disconnecting server connection "},
        {"no memory for the first read", nullptr, false, true,
         "No memory to receive more than 0 bytes. Disconnecting server connection "},
    };
    const Bytes first = Frame(170);
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        TestSupport::CLogCapture log(4);
        // Each row sets or clears the setting, or the first row's 100 would still bound the later
        // ones.
        if (row.maxFrameData != nullptr)
            Tamrin::SetSetting(LNK::SETTING_MAX_FRAME_DATA, row.maxFrameData);
        else
            Tamrin::ClearSetting(LNK::SETTING_MAX_FRAME_DATA);
        // Unlike the read and write faults, this one comes before Connect, because the allocation
        // that has to fail belongs to the connection's start.
        if (row.noMemory)
            LNK::FailLinkOperation(LNK::ELinkFault::eAllocation);
        // Keeping 0 bytes hands the connection all 200, which exceeds the bound of 130. Keeping
        // all 200 leaves it none, so its first need for memory is its first read.
        auto peer = Connect(first, row.initialBytes ? 0 : first.size());
        auto notify = Notify();
        EXPECT_TRUE(WaitFor([&] { return notify->m_bDisconnected.load(); }))
            << "the connection did not end";
        // The expected text stops right after "connection ", so it is matched as a part of the
        // logged line.
        EXPECT_EQ(log.CountContaining(row.line), 1u);
        EXPECT_EQ(log.Records().size(), 1u) << "one line for one cause";
        EXPECT_TRUE(notify->Offers().empty()) << "bytes were offered that could not be held";
        Bytes received;
        EXPECT_TRUE(ReadToEnd(peer, received)) << "the peer's socket was not closed";
    }
}

TEST_F(TcpLinkFault, ASendBurstThatCannotListItsLinkWritesAtOnce)
{
    const Bytes first = Frame(0);
    auto peer = Connect(first, first.size());
    auto server = Server();
    Bytes a(3000), b(5000);
    // The two patterns differ (a begins 0, 7, 14 and b begins 1, 12, 23), so lost or swapped bytes
    // make the comparison fail.
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<unsigned char>(i * 7);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(i * 11 + 1);
    LNK::FailLinkOperation(LNK::ELinkFault::eAllocation);
    {
        LNK::CSendBurst burst;
        const LNK::SSendBuffer runA[] = {{a.data(), a.size()}};
        const LNK::SSendBuffer runB[] = {{b.data(), b.size()}};
        EXPECT_EQ(server->SendBuffers(runA, 1, &burst), 1u);
        EXPECT_EQ(server->SendBuffers(runB, 1, &burst), 1u);
    }
    Bytes received;
    peer.non_blocking(true);
    EXPECT_TRUE(WaitFor([&] {
        unsigned char chunk[4096];
        boost::system::error_code error;
        const size_t n = peer.read_some(boost::asio::buffer(chunk), error);
        received.insert(received.end(), chunk, chunk + n);
        // The connection stays open, so the wait stops at 3000 + 5000 = 8000 bytes; an early end
        // stops it too, and the comparison then fails.
        return received.size() >= a.size() + b.size() ||
               (error && error != boost::asio::error::would_block);
    }));
    EXPECT_TRUE(received == a + b) << "bytes lost or reordered: " << received.size() << " bytes";
    EXPECT_FALSE(Notify()->m_bDisconnected.load());
}

TEST_F(TcpLinkFault, AHeldConnectionStillReportsItsEnd)
{
    enum class EDo
    {
        eDisconnect,
        eRelease,
    };
    struct SCase
    {
        const char *name;
        EDo action;
        bool postFails;
        bool reported; // OnDisconnect comes; else the line below says why it cannot
    };
    const SCase cases[] = {
        {"closed while held", EDo::eDisconnect, false, true},
        {"released, and its read loop cannot be restarted", EDo::eRelease, true, true},
        {"closed while held, and its end cannot be handed over", EDo::eDisconnect, true, false},
    };
    const Bytes first = Frame(0);
    // Set before the first Connect and left on, so the connections of all three rows start held.
    m_pPeer->m_bHoldFromStart = true;
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        TestSupport::CLogCapture log(4);
        // The connection holds its reads from its start: it parks at once, with no read pending.
        auto peer = Connect(first, first.size());
        auto server = Server();
        auto notify = Notify();
        if (row.postFails)
            LNK::FailLinkOperation(LNK::ELinkFault::ePost);
        if (row.action == EDo::eDisconnect)
            EXPECT_TRUE(server->Disconnect());
        else
            EXPECT_TRUE(server->HoldReceive(false));
        if (row.reported)
        {
            EXPECT_TRUE(WaitFor([&] { return notify->m_bDisconnected.load(); }))
                << "the end of the held connection was never reported";
            EXPECT_EQ(notify->m_nDisconnects.load(), 1);
            EXPECT_EQ(log.Records().size(), 0u);
        }
        else
        {
            // Checked without waiting, so the line has to be logged before Disconnect returns.
            EXPECT_EQ(log.Count("The end of a held connection could not be reported."), 1u);
        }
        // The socket must close in every row, including the one whose end is not reported.
        Bytes received;
        EXPECT_TRUE(ReadToEnd(peer, received)) << "the peer's socket was not closed";
    }
}

TEST_F(TcpLinkFault, ANullBufferIsRefusedAndTheConnectionStaysUp)
{
    const Bytes first = Frame(0);
    auto peer = Connect(first, first.size());
    auto server = Server();
    const Bytes before = Text("before"), after = Text("after");
    EXPECT_FALSE(server->Send(nullptr, 4));
    // The third buffer is valid, but it lies behind the null one and so must not be sent.
    const LNK::SSendBuffer run[] = {
        {before.data(), before.size()}, {nullptr, 3}, {after.data(), 5}};
    EXPECT_EQ(server->SendBuffers(run, 3, nullptr), 1u) << "the run stops at the null buffer";
    EXPECT_EQ(server->SendBuffers(run, 0, nullptr), 0u);
    EXPECT_TRUE(server->Send(after.data(), after.size()));
    Bytes received;
    peer.non_blocking(true);
    EXPECT_TRUE(WaitFor([&] {
        unsigned char chunk[256];
        boost::system::error_code error;
        received.insert(received.end(), chunk,
                        chunk + peer.read_some(boost::asio::buffer(chunk), error));
        // 6 + 5 = 11 bytes: "before" from the run and "after" from the separate Send, which shows
        // the connection still works after both refusals.
        return received.size() >= before.size() + after.size();
    }));
    EXPECT_EQ(received, before + after);
    EXPECT_FALSE(Notify()->m_bDisconnected.load());
}
} // namespace
