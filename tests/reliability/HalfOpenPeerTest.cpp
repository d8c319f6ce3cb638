// Half-open peers: a relay between a client and the dispatcher stops forwarding one direction
// without closing anything. Its own sockets stay healthy, so TCP keep-alive never fires on them:
// the client's ping liveness and the server's write deadline are what notice. Every socket of a
// connection also carries the keep-alive setting for peers that vanish outright.

#include "DDClient.h"
#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"
#include "support/FrameReader.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <linux/sockios.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Reliability;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

namespace
{
constexpr unsigned kEvent = 0x1000;
constexpr size_t kMessageBytes = 1024;
// Well past what the kernel buffers of both relay sockets hold, well under the 64 MiB output
// bound, so the write deadline and not the bound ends the endpoint.
constexpr unsigned kStalledMessages = 24 * 1024;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Forwards one connection between a client and the dispatcher, both directions, until told to
// stop one of them. A stopped direction holds what it read and reads no more; an end of stream
// from either side is not passed on. The relay accepts one connection only: a client that
// reconnects is refused and cannot take the place of the stalled endpoint.
class CStallingRelay
{
  public:
    enum EStall
    {
        eNone,
        eClientToServer, // the client's ping request is held, with everything after it
        eServerToClient, // the ping request passes; its reply, and everything after, is held
    };

    explicit CStallingRelay(unsigned short serverPort)
        : m_Acceptor(m_Io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          m_FromClient(m_Io), m_ToServer(m_Io), m_usServerPort(serverPort),
          m_usPort(m_Acceptor.local_endpoint().port())
    {
        m_Accepting = std::thread([this] { Accept(); });
    }
    ~CStallingRelay()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bStopping = true;
        }
        m_Parked.notify_all();
        ::shutdown(m_Acceptor.native_handle(), SHUT_RDWR);
        boost::system::error_code ignored;
        m_FromClient.shutdown(tcp::socket::shutdown_both, ignored);
        m_ToServer.shutdown(tcp::socket::shutdown_both, ignored);
        m_Accepting.join();
        if (m_Up.joinable())
            m_Up.join();
        if (m_Down.joinable())
            m_Down.join();
    }

    unsigned short Port() const
    {
        return m_usPort;
    }
    bool Forwarding() const
    {
        return m_bForwarding;
    }
    // The client's address as the relay sees it, and the relay's own address towards the server.
    tcp::endpoint ClientEndpoint() const
    {
        return m_ClientEndpoint;
    }
    tcp::endpoint UpstreamEndpoint() const
    {
        return m_UpstreamEndpoint;
    }
    // Stops `direction` at the next ping request the client sends.
    void StallAtNextPing(EStall direction)
    {
        m_Armed = direction;
    }
    bool Stalled() const
    {
        return m_bStalled;
    }
    Clock::time_point StalledAt() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_StalledAt;
    }

  private:
    void Accept()
    {
        boost::system::error_code ec;
        m_Acceptor.accept(m_FromClient, ec);
        boost::system::error_code ignored;
        m_Acceptor.close(ignored);
        if (ec)
            return;
        m_ClientEndpoint = m_FromClient.remote_endpoint(ignored);
        m_ToServer.open(tcp::v4(), ec);
        // A small fixed receive buffer (no autotuning) so a stalled direction fills quickly.
        if (!ec)
            m_ToServer.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024), ec);
        if (!ec)
            m_ToServer.connect({boost::asio::ip::make_address("127.0.0.1"), m_usServerPort}, ec);
        if (ec)
            return;
        m_UpstreamEndpoint = m_ToServer.local_endpoint(ignored);
        m_Up = std::thread([this] { PumpUp(); });
        m_Down = std::thread([this] { PumpDown(); });
        m_bForwarding = true;
    }

    // Client to server; watches for the client's ping requests.
    void PumpUp()
    {
        Bytes pending;
        std::vector<unsigned char> chunk(64 * 1024);
        for (;;)
        {
            boost::system::error_code error;
            const size_t n = m_FromClient.read_some(boost::asio::buffer(chunk), error);
            if (error || n == 0)
                break;
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
            const bool ping = TakeFrames(pending);
            if (ping && m_Armed != eNone)
            {
                const EStall direction = m_Armed.exchange(eNone);
                MarkStalled(direction);
                if (direction == eClientToServer)
                    break;
            }
            boost::asio::write(m_ToServer, boost::asio::buffer(chunk.data(), n), error);
            if (error)
                break;
        }
        Park();
    }

    void PumpDown()
    {
        std::vector<unsigned char> chunk(64 * 1024);
        for (;;)
        {
            boost::system::error_code error;
            const size_t n = m_ToServer.read_some(boost::asio::buffer(chunk), error);
            if (error || n == 0 || m_StalledDirection == eServerToClient)
                break;
            boost::asio::write(m_FromClient, boost::asio::buffer(chunk.data(), n), error);
            if (error)
                break;
        }
        Park();
    }

    // Drops whole frames from the front of `pending`; true when one was a ping request.
    static bool TakeFrames(Bytes &pending)
    {
        bool ping = false;
        size_t taken = 0;
        TestSupport::SFrameHeader header;
        while (const size_t size = TestSupport::WholeFrameSize(pending.data() + taken,
                                                               pending.size() - taken, header))
        {
            ping = ping || header.event == TXLNK::DD_EVENT_PING_REQUEST;
            taken += size;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(taken));
        return ping;
    }

    void MarkStalled(EStall direction)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_StalledAt = Clock::now();
        m_StalledDirection = direction;
        m_bStalled = true;
    }

    // Keeps the sockets open and the direction silent until the relay goes.
    void Park()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Parked.wait(lock, [this] { return m_bStopping; });
    }

    boost::asio::io_context m_Io;
    tcp::acceptor m_Acceptor;
    tcp::socket m_FromClient;
    tcp::socket m_ToServer;
    unsigned short m_usServerPort;
    unsigned short m_usPort;
    tcp::endpoint m_ClientEndpoint, m_UpstreamEndpoint;
    std::thread m_Accepting, m_Up, m_Down;
    std::atomic<bool> m_bForwarding{false};
    std::atomic<EStall> m_Armed{eNone};
    std::atomic<EStall> m_StalledDirection{eNone};
    std::atomic<bool> m_bStalled{false};
    mutable std::mutex m_Mutex;
    std::condition_variable m_Parked;
    bool m_bStopping = false;
    Clock::time_point m_StalledAt;
};

class CLivenessHost : public TXLNK::IDDClientNotify
{
  public:
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(TXLNK::CTransfer *) override
    {
    }
    void OnConnected(bool) override
    {
        ++m_Connected;
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *) override
    {
    }
    void OnConnectionLost() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Lost++ == 0)
            m_LostAt = Clock::now();
    }
    void OnDisconnected(bool) override
    {
    }
    int Lost() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lost;
    }
    Clock::time_point LostAt() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_LostAt;
    }
    std::atomic<int> m_Connected{0};

  private:
    mutable std::mutex m_Mutex;
    int m_Lost = 0;
    Clock::time_point m_LostAt;
};

// Notes the accepted TCP clients by their port and when each was removed.
class CRemovalNotify : public CCountingNotify
{
  public:
    void OnSocketClientAccepted(long id, const char *address, unsigned short port) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_IdByPort[port] = id;
        }
        CCountingNotify::OnSocketClientAccepted(id, address, port);
    }
    void OnClientRemoved(long id) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_RemovedAt.emplace(id, Clock::now());
        }
        CCountingNotify::OnClientRemoved(id);
    }
    // Socket clients have negative ids.
    bool IdOf(unsigned short port, long &id) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_IdByPort.find(port);
        if (it == m_IdByPort.end())
            return false;
        id = it->second;
        return true;
    }
    bool RemovedAt(long id, Clock::time_point &at) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_RemovedAt.find(id);
        if (it == m_RemovedAt.end())
            return false;
        at = it->second;
        return true;
    }

  private:
    mutable std::mutex m_Mutex;
    std::map<unsigned short, long> m_IdByPort;
    std::map<long, Clock::time_point> m_RemovedAt;
};

// The kernel's inode of the IPv4 TCP socket with these two ends, from /proc/self/net/tcp (whose
// addresses are the raw network-order words in hex, ports in host order); 0 when there is none.
unsigned long SocketInode(const tcp::endpoint &local, const tcp::endpoint &peer)
{
    std::FILE *table = std::fopen("/proc/self/net/tcp", "r");
    if (table == nullptr)
        return 0;
    char line[512];
    unsigned long found = 0;
    const std::uint32_t localAddress = htonl(local.address().to_v4().to_uint());
    const std::uint32_t peerAddress = htonl(peer.address().to_v4().to_uint());
    while (found == 0 && std::fgets(line, sizeof line, table) != nullptr)
    {
        unsigned mineAddress = 0, minePort = 0, theirAddress = 0, theirPort = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu",
                        &mineAddress, &minePort, &theirAddress, &theirPort, &inode) != 5)
            continue;
        if (mineAddress == localAddress && minePort == local.port() &&
            theirAddress == peerAddress && theirPort == peer.port())
            found = inode;
    }
    std::fclose(table);
    return found;
}

// Both ends of every connection live in this process, so the library's own sockets can be found
// among its descriptors. They are matched by the names of their /proc links, never by calls on
// the descriptors themselves: other threads open and close descriptors meanwhile, and touching one
// that is being closed would be a race of its own. Returns a duplicate of the descriptor (the
// caller closes it), or -1.
int DuplicateDescriptorOfSocket(const tcp::endpoint &local, const tcp::endpoint &peer)
{
    const unsigned long inode = SocketInode(local, peer);
    if (inode == 0)
        return -1;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    int found = -1;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (const dirent *entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && wanted == std::string(target, static_cast<size_t>(length)))
        {
            found = dup(std::atoi(entry->d_name));
            break;
        }
    }
    closedir(dir);
    return found;
}

int IntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    if (getsockopt(fd, level, name, &value, &size) != 0)
        return -1;
    return value;
}

// A client with ping liveness (its own auto-connector with I/O counting on), connected over TCP
// through a relay.
struct SLivenessSetup
{
    CRemovalNotify notify;
    CAllowAll auth;
    unsigned short port = TestSupport::FreeTcpPort();
    std::shared_ptr<TXLNK::CDataDispatcher> server = std::make_shared<TXLNK::CDataDispatcher>(
        "halfopen", "6B29FC40-CA47-1067-B31D-00DD010662DA", auth, &notify);
    CStallingRelay relay{port};
    LNK::CAutoConnector connector{true};
    CLivenessHost host;
    std::shared_ptr<TXLNK::CDDClient> client;

    bool Start()
    {
        if (!server->StartListen(port))
            return false;
        client = TXLNK::CDDClient::Create(host, true, &connector, false, TXLNK::eCompatibilityNone);
        TXLNK::CDDClientInfo info("halfopen", "7E57AAAA-0000-0000-0000-000000000001", "secret");
        TXLNK::CFilterData filter;
        filter.AddEvent(-1, kEvent, 0);
        return client->Connect("127.0.0.1", relay.Port(), info, filter, true) &&
               TestSupport::WaitFor([&] { return host.m_Connected > 0 && relay.Forwarding(); });
    }
    ~SLivenessSetup()
    {
        if (client)
            client->Disconnect();
        client.reset();
    }
};
} // namespace

TEST(HalfOpenPeerFault, TheClientNoticesAStalledDirectionWithinFourSeconds)
{
    const struct
    {
        const char *name;
        CStallingRelay::EStall direction;
    } rows[] = {
        {"client to server stalls", CStallingRelay::eClientToServer},
        {"server to client stalls", CStallingRelay::eServerToClient},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        SLivenessSetup setup;
        ASSERT_TRUE(setup.Start());
        ASSERT_TRUE(setup.client->UseIoCount());
        // The stall starts at a ping request, one liveness tick into a silence: the loss is due
        // two ticks later. A stall right after the client last read something is the slowest
        // case, one tick more to see the silence begin and three silent ticks: just under 4 s.
        setup.relay.StallAtNextPing(row.direction);
        ASSERT_TRUE(
            TestSupport::WaitFor([&] { return setup.relay.Stalled(); }, std::chrono::seconds(10)))
            << "the client sent no ping request while idle";
        ASSERT_TRUE(
            TestSupport::WaitFor([&] { return setup.host.Lost() > 0; }, std::chrono::seconds(10)))
            << "the client never noticed";
        const double after = Seconds(setup.host.LostAt() - setup.relay.StalledAt());
        EXPECT_LE(after, 4.0);
        EXPECT_EQ(setup.host.Lost(), 1);
        Figure(std::string("half-open peer: client reports the loss after (") + row.name + ")",
               std::to_string(after) + " s");
    }
}

TEST(HalfOpenPeerFault, TheServerDropsAnEndpointWhoseOutputStalls)
{
    TestSupport::CLogCapture log(4);
    SLivenessSetup setup;
    ASSERT_TRUE(setup.Start());
    long relayed = 0;
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        return setup.notify.IdOf(setup.relay.UpstreamEndpoint().port(), relayed);
    })) << "the host was not told of the relayed client";
    const int accepted = DuplicateDescriptorOfSocket(
        {boost::asio::ip::make_address("127.0.0.1"), setup.port}, setup.relay.UpstreamEndpoint());
    ASSERT_GE(accepted, 0) << "the server's socket of the relayed client was not found";

    setup.relay.StallAtNextPing(CStallingRelay::eServerToClient);
    ASSERT_TRUE(
        TestSupport::WaitFor([&] { return setup.relay.Stalled(); }, std::chrono::seconds(10)));
    CTcpPeer publisher(setup.port, 1, kStalledMessages);
    ASSERT_TRUE(publisher.Write(SubscribeFrame("publisher", 1, kEvent + 1)));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return publisher.Counter().Frames() >= 1; }));
    for (unsigned sent = 0; sent < kStalledMessages;)
    {
        Bytes batch;
        for (unsigned k = 0; k < 64; ++k, ++sent)
        {
            const Bytes frame = NumberedFrame(kEvent, 0, sent, kMessageBytes);
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(publisher.Write(batch));
    }

    // The output stalls once the kernel holds all it will take: the server's writes make
    // progress while its socket's send queue grows (the relay's side takes nothing, so nothing
    // leaves the queue). Closing the socket queues its FIN, which takes one place in the queue and
    // is no progress of the writes.
    int queued = -1, most = -1;
    Clock::time_point lastProgress = Clock::now();
    Clock::time_point removedAt;
    const bool removed = TestSupport::WaitFor(
        [&] {
            if (ioctl(accepted, SIOCOUTQ, &queued) == 0 && queued > most + 1)
            {
                most = queued;
                lastProgress = Clock::now();
            }
            return setup.notify.RemovedAt(relayed, removedAt);
        },
        std::chrono::seconds(40));
    close(accepted);
    ASSERT_TRUE(removed) << "the stalled endpoint was kept for 40 s";
    const double after = Seconds(removedAt - lastProgress);
    // The write deadline is 10 s without progress; the removal reaches the host through the
    // dispatcher's worker, which on a loaded machine may take a moment more.
    EXPECT_LE(after, 11.5);
    // The write deadline ended it, not the output bound.
    EXPECT_EQ(log.CountContaining("Write made no progress"), 1u);
    EXPECT_EQ(log.CountContaining("Peer does not read"), 0u);
    EXPECT_EQ(setup.notify.m_Removed, 1) << "the publisher was dropped too";
    Figure("half-open peer: server drops the stalled endpoint after",
           std::to_string(after) + " s without progress, " + std::to_string(most) +
               " bytes in the socket");
}

TEST(HalfOpenPeerFault, EverySocketOfAConnectionHasKeepAlive)
{
    SLivenessSetup setup;
    ASSERT_TRUE(setup.Start());
    const tcp::endpoint relayEnd{boost::asio::ip::make_address("127.0.0.1"), setup.relay.Port()};
    const tcp::endpoint serverEnd{boost::asio::ip::make_address("127.0.0.1"), setup.port};
    const struct
    {
        const char *name;
        int fd;
    } rows[] = {
        {"client's socket", DuplicateDescriptorOfSocket(setup.relay.ClientEndpoint(), relayEnd)},
        {"server's accepted socket",
         DuplicateDescriptorOfSocket(serverEnd, setup.relay.UpstreamEndpoint())},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_GE(row.fd, 0) << "not found among the descriptors";
        EXPECT_EQ(IntOption(row.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(IntOption(row.fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
        EXPECT_EQ(IntOption(row.fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
        EXPECT_EQ(IntOption(row.fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
        close(row.fd);
    }
}

// Runs nft (nftables) with one argument of commands; its output is dropped. The sbin folders are
// searched as well, since they are not always on a shell's path.
int Nft(const std::string &commands)
{
    return std::system(
        ("PATH=\"$PATH:/usr/sbin:/sbin\" nft '" + commands + "' >/dev/null 2>&1").c_str());
}

// A table of the kernel's packet filter that belongs to this process, so that removing it takes
// every rule of the test away at once and touches no rule of anyone else.
class CPacketFilterTable
{
  public:
    CPacketFilterTable() : m_strName("inet tarvex_halfopen_" + std::to_string(getpid()))
    {
    }
    ~CPacketFilterTable()
    {
        if (m_bMade && Nft("delete table " + m_strName) != 0)
            ADD_FAILURE() << "the packet filter table stays: nft delete table " << m_strName;
    }
    // Empty when the table could be made; otherwise why not.
    std::string Make()
    {
        if (geteuid() != 0)
            return "not root";
        if (Nft("--version") != 0)
            return "no nft (Debian package nftables)";
        if (Nft("add table " + m_strName) != 0)
            return "nft may not change the packet filter here";
        m_bMade = true;
        return "";
    }
    // Drops every TCP packet that leaves through loopback from port, from now on.
    bool DropLoopbackFrom(unsigned short port)
    {
        return Nft("add chain " + m_strName +
                   " out { type filter hook output priority 0; policy accept; }; add rule " +
                   m_strName + " out oifname \"lo\" tcp sport " + std::to_string(port) + " drop") ==
               0;
    }
    bool Remove()
    {
        m_bMade = m_bMade && Nft("delete table " + m_strName) != 0;
        return !m_bMade;
    }

  private:
    std::string m_strName;
    bool m_bMade = false;
};

// Packets dropped by a packet filter rule, the way a cable pull looks, need nftables and the right
// to change the packet filter. The rule drops only what the dispatcher sends through loopback.
TEST(HalfOpenPeerFault, TheClientNoticesDroppedPackets)
{
    CPacketFilterTable table;
    const std::string why = table.Make();
    if (!why.empty())
        GTEST_SKIP() << "needs nftables and the right to change the packet filter (root): " << why;
    SLivenessSetup setup;
    ASSERT_TRUE(setup.Start());
    ASSERT_TRUE(table.DropLoopbackFrom(setup.port));
    const Clock::time_point dropped = Clock::now();
    const bool noticed =
        TestSupport::WaitFor([&] { return setup.host.Lost() > 0; }, std::chrono::seconds(10));
    EXPECT_TRUE(table.Remove()) << "the packet filter table could not be taken out again";
    ASSERT_TRUE(noticed);
    // The drop starts right after the client last read something (its acceptance), the slowest
    // case: one tick to see the silence begin and three silent ticks, just under 4 s. The ticks of
    // a loaded machine come a little late.
    const double after = Seconds(setup.host.LostAt() - dropped);
    EXPECT_LE(after, 4.5);
    Figure("dropped packets: client reports the loss after", std::to_string(after) + " s");
}
