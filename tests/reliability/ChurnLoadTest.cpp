// Connection churn: thousands of clients connect, are accepted and leave, over TCP and in-process.
// Every acceptance has its removal, the client count returns to 0, and neither descriptors nor
// memory are left behind.

#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <sys/time.h>

using namespace Reliability;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{
constexpr unsigned kEvent = 0x1000;
constexpr unsigned kCycles = 10000;
constexpr unsigned kAtOnce = 500;
constexpr size_t kAcceptedFrameSize = 46;

// One wave of TCP clients: all connect and send their first frame, each reads its accepted frame
// (with a receive deadline, so a silent server fails the wave instead of hanging it; 30 s, as a
// thread-sanitizer build answers a wave of 500 slowly), all close.
// Returns the clients that were accepted.
unsigned TcpWave(unsigned short port, unsigned first, unsigned count)
{
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (unsigned i = 0; i < count; ++i)
    {
        auto socket = std::make_unique<tcp::socket>(io);
        boost::system::error_code ec;
        socket->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec)
            continue;
        const timeval deadline{30, 0};
        ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        asio::write(*socket, asio::buffer(SubscribeFrame("churn", first + i, kEvent)), ec);
        if (!ec)
            sockets.push_back(std::move(socket));
    }
    unsigned accepted = 0;
    for (auto &socket : sockets)
    {
        unsigned char frame[kAcceptedFrameSize];
        boost::system::error_code ec;
        asio::read(*socket, asio::buffer(frame), ec);
        accepted += !ec && frame[22] == 0x05 && frame[25] == 0x80 ? 1 : 0;
        socket->close(ec);
    }
    return accepted;
}

unsigned MemoryWave(unsigned short port, unsigned first, unsigned count)
{
    std::vector<std::shared_ptr<CCountingMemoryPeer>> peers;
    for (unsigned i = 0; i < count; ++i)
    {
        auto peer = TestSupport::CMemoryPeer::Make<CCountingMemoryPeer>(1, 1);
        if (peer->Connect(port, SubscribeFrame("churn", first + i, kEvent)))
            peers.push_back(peer);
    }
    unsigned accepted = 0;
    for (auto &peer : peers)
    {
        accepted += TestSupport::WaitFor([&] { return peer->Counter().Frames() >= 1; }) &&
                            peer->Counter().FirstEvent() == TXLNK::DD_EVENT_ACCEPTED
                        ? 1
                        : 0;
        peer->Disconnect();
    }
    return accepted;
}

struct SRoad
{
    const char *name;
    unsigned (*wave)(unsigned short, unsigned, unsigned);
    const std::atomic<long> CCountingNotify::*accepted;
};
} // namespace

TEST(ConnectionChurnFault, LeavesNoClientsDescriptorsOrMemoryBehind)
{
    RaiseDescriptorLimit();
    const SRoad roads[] = {
        {"tcp", TcpWave, &CCountingNotify::m_Tcp},
        {"in-process", MemoryWave, &CCountingNotify::m_Memory},
    };
    for (const SRoad &road : roads)
    {
        SCOPED_TRACE(road.name);
        SDispatcher server;
        ASSERT_TRUE(server.Start());
        // One full wave first, so the descriptors and the memory that the allocator keeps after its
        // high-water mark of 500 open connections are in the baseline.
        ASSERT_EQ(road.wave(server.Port(), 0, kAtOnce), kAtOnce);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return server.notify.m_Removed == kAtOnce; }));
        const size_t descriptors = OpenDescriptors();
        const std::uint64_t resident = ResidentBytes();
        const auto started = std::chrono::steady_clock::now();

        unsigned accepted = 0;
        for (unsigned first = 0; first < kCycles; first += kAtOnce)
        {
            accepted += road.wave(server.Port(), kAtOnce + first, kAtOnce);
            // A wave's removals finish before the next wave, so at most one wave is open at once.
            ASSERT_TRUE(TestSupport::WaitFor(
                [&] {
                    return server.notify.m_Removed == static_cast<long>(kAtOnce + first + kAtOnce);
                },
                std::chrono::seconds(30)))
                << "removed " << server.notify.m_Removed << " after wave " << first / kAtOnce;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        EXPECT_EQ(accepted, kCycles);
        EXPECT_EQ(server.notify.*road.accepted, static_cast<long>(kAtOnce + kCycles));
        EXPECT_EQ(server.notify.m_Removed, static_cast<long>(kAtOnce + kCycles));
        EXPECT_TRUE(
            TestSupport::WaitFor([] { return Counter("DataDispatcher/ClientCount") == 0; }));
        EXPECT_TRUE(TestSupport::WaitFor([&] { return OpenDescriptors() <= descriptors + 5; }))
            << OpenDescriptors() << " descriptors open, " << descriptors << " before";
        const std::int64_t growth =
            static_cast<std::int64_t>(ResidentBytes()) - static_cast<std::int64_t>(resident);
        if (kMemoryFiguresHold)
        {
            EXPECT_LT(growth, 20 * 1024 * 1024);
        }
        EXPECT_LT(seconds, 120.0);
        Figure(std::string("churn ") + road.name + " 10,000 cycles",
               std::to_string(seconds) + " s, descriptors " +
                   std::to_string(static_cast<long>(OpenDescriptors()) -
                                  static_cast<long>(descriptors)) +
                   ", RSS growth " + std::to_string(growth / 1024) + " KiB");
    }
}
