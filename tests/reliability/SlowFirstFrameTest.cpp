// Sockets that are slow to send their first frame: the silent and the cut-short ones are let go
// at the first-frame time bound, while a large first frame that arrives in small pieces is
// accepted with no refusal reported before it.

#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Reliability;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{
constexpr unsigned kEvent = 0x1000;

// A first frame of about 3,000 bytes: a filter of 240 single events.
Bytes LargeSubscribeFrame()
{
    TXLNK::CFilterData filter;
    for (unsigned e = 0; e < 240; ++e)
        filter.AddEvent(-1, 0x10000 + e, 0);
    filter.SetClientInfo(
        TXLNK::CDDClientInfo("large", "7E570000-0000-0000-0000-00000000A000", "secret"));
    TXLNK::CTransfer frame(1, -1, false, TXLNK::DD_EVENT_SET_FILTER, true);
    frame.SaveData(&filter);
    Bytes bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}
} // namespace

TEST(SlowFirstFrameFault, SilentAndCutSocketsGoAtTheBoundAndASplitFrameIsAccepted)
{
    RaiseDescriptorLimit();
    SDispatcher server;
    ASSERT_TRUE(server.Start());
    asio::io_context io;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.Port());

    constexpr int kSockets = 1000;
    const Bytes whole = SubscribeFrame("cut", 1, kEvent);
    const Bytes cutShort(whole.begin(), whole.begin() + 29);
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < kSockets; ++i)
    {
        auto socket = std::make_unique<tcp::socket>(io);
        boost::system::error_code ec;
        socket->connect(endpoint, ec);
        ASSERT_FALSE(ec) << "socket " << i << ": " << ec.message();
        if (i % 2 == 1)
            asio::write(*socket, asio::buffer(cutShort), ec);
        sockets.push_back(std::move(socket));
    }
    // Each socket's bound runs from its own acceptance; timed from the last one opened, so that a
    // slow build opening the thousand does not count against the bound.
    const auto opened = std::chrono::steady_clock::now();

    // Meanwhile a large first frame in 100-byte pieces, 50 ms apart.
    const Bytes large = LargeSubscribeFrame();
    ASSERT_GT(large.size(), 2900u);
    CTcpPeer split(server.Port(), 1, 1);
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; at < large.size(); at += 100)
    {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(50);
        const size_t end = std::min(large.size(), at + 100);
        ASSERT_TRUE(split.Write(
            Bytes(large.begin() + static_cast<long>(at), large.begin() + static_cast<long>(end))));
    }
    EXPECT_TRUE(TestSupport::WaitFor([&] { return split.Counter().Frames() >= 1; }));
    EXPECT_EQ(split.Counter().FirstEvent(), TXLNK::DD_EVENT_ACCEPTED);
    EXPECT_EQ(server.notify.m_Errors, 0) << "a refusal was reported for the split first frame";
    // The acceptance frame goes out before the host hears of the client, so wait for the host.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return server.notify.m_Tcp == 1; }));

    EXPECT_TRUE(TestSupport::WaitFor([&] { return server.notify.m_NotAccepted == kSockets; },
                                     std::chrono::seconds(15)))
        << server.notify.m_NotAccepted << " of " << kSockets << " let go";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_LT(seconds, 12.0);
    // Every slow socket was closed by the server: a read sees the end at once.
    int closed = 0;
    for (auto &socket : sockets)
    {
        unsigned char byte;
        boost::system::error_code ec;
        socket->non_blocking(true);
        socket->read_some(asio::buffer(&byte, 1), ec);
        closed += ec == asio::error::eof || ec == asio::error::connection_reset ? 1 : 0;
    }
    EXPECT_EQ(closed, kSockets);
    EXPECT_EQ(server.notify.m_Tcp, 1);
    Figure("slow first frames let go", std::to_string(server.notify.m_NotAccepted.load()) +
                                           " of 1,000 in " + std::to_string(seconds) + " s");
}
