#include "LinkageTestPeers.h"
#include "linkage/Connection.h"
#include "linkage/LinkageSettings.h"
#include "linkage/SocketClient.h"
#include "linkage/SocketListener.h"
#include "linkage/SocketServer.h"
#include "tamrin/IOCompletionPort.h"
#include "tamrin/Settings.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace LinkageTest;
using TestSupport::WaitFor;
using namespace std::chrono_literals;

namespace
{
class SocketConnection : public ::testing::Test
{
  protected:
    void Listen(size_t unit = 1, bool keepOffers = true)
    {
        m_pPeer = std::make_shared<CListenerPeer>(unit, keepOffers);
        m_pListener = std::make_unique<LNK::CIOCPSocketListener>(m_pPeer);
        m_usPort = TestSupport::FreeTcpPort();
        ASSERT_TRUE(m_pListener->StartListen(&m_Port, m_usPort, 2048, 10, 200));
    }
    void TearDown() override
    {
        if (m_pListener)
            m_pListener->StopListen();
        for (const char *name :
             {LNK::SETTING_MAX_PENDING_OUTPUT, LNK::SETTING_FIRST_FRAME_TIMEOUT_MS,
              LNK::SETTING_WRITE_DEADLINE_MS, LNK::SETTING_MAX_RECEIVE_BUFFER,
              LNK::SETTING_FIRST_FRAME_TOTAL_BYTES, "MAX_FRAME_DATA"})
            Tamrin::ClearSetting(name);
    }
    // A plain blocking socket: the peer that misbehaves on purpose.
    boost::asio::ip::tcp::socket RawPeer()
    {
        boost::asio::ip::tcp::socket socket(m_RawIo);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), m_usPort});
        return socket;
    }

    Tamrin::CIOCompletionPort m_Port{2};
    boost::asio::io_context m_RawIo;
    std::shared_ptr<CListenerPeer> m_pPeer;
    std::unique_ptr<LNK::CIOCPSocketListener> m_pListener;
    unsigned short m_usPort = 0;
};

// The client writes the chunks one after the other.
struct SFirstBytesCase
{
    const char *name;
    std::vector<Bytes> chunks;
    Bytes expected; // what OnSocketAccepted must receive, in one call
};

TEST_F(SocketConnection, ListenerHandsOverTheWholeFirstFrameOnce)
{
    Listen();
    m_pPeer->m_bAccept = false;
    const Bytes big = Frame(3000, 0x11); // larger than the first read of 2048 bytes
    const Bytes small = Frame(40, 0x22);
    const SFirstBytesCase cases[] = {
        {"frame in one write", {small}, small},
        {"frame larger than the first read", {big}, big},
        {"header cut in two writes",
         {Bytes(small.begin(), small.begin() + 10), Bytes(small.begin() + 10, small.end())},
         small},
        {"payload cut in two writes",
         {Bytes(big.begin(), big.begin() + 100), Bytes(big.begin() + 100, big.end())},
         big},
        {"no frame header: the first read as it is",
         {Text("GET / HTTP/1.0\r\n\r\n")},
         Text("GET / HTTP/1.0\r\n\r\n")},
    };
    size_t seen = 0;
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        auto socket = RawPeer();
        socket.set_option(boost::asio::ip::tcp::no_delay(true)); // each chunk its own segment
        for (const auto &chunk : row.chunks)
            boost::asio::write(socket, boost::asio::buffer(chunk));
        ASSERT_TRUE(WaitFor([&] { return m_pPeer->FirstBytes().size() == seen + 1; }))
            << "OnSocketAccepted was never called";
        EXPECT_EQ(TestSupport::Hex(m_pPeer->FirstBytes().back()), TestSupport::Hex(row.expected));
        ++seen;
        // Refused: the listener closes the socket.
        unsigned char byte = 0;
        boost::system::error_code error;
        socket.read_some(boost::asio::buffer(&byte, 1), error);
        EXPECT_TRUE(error) << "a refused socket stays open";
    }
    EXPECT_EQ(m_pPeer->FirstBytes().size(), seen);
    EXPECT_EQ(m_pPeer->m_nNotAccepted.load(), 0);
}

TEST_F(SocketConnection, SilentOrClosingSocketIsNotAccepted)
{
    Tamrin::SetSetting(LNK::SETTING_FIRST_FRAME_TIMEOUT_MS, "200");
    Listen();
    struct SCase
    {
        const char *name;
        Bytes sent;
        bool close;
    };
    const Bytes frame = Frame(100);
    const SCase cases[] = {
        {"sends nothing", {}, false},
        {"closes without sending", {}, true},
        {"stops inside the first frame", Bytes(frame.begin(), frame.begin() + 50), false},
    };
    int expected = 0;
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        auto socket = RawPeer();
        if (!row.sent.empty())
            boost::asio::write(socket, boost::asio::buffer(row.sent));
        if (row.close)
            socket.close();
        ++expected;
        EXPECT_TRUE(WaitFor([&] { return m_pPeer->m_nNotAccepted.load() == expected; }))
            << "OnSocketNotAccepted was never called";
    }
    EXPECT_TRUE(m_pPeer->FirstBytes().empty());
}

// Noise in front of the first frame: the listener reads on until the frame behind the noise is
// whole, whichever way the bytes are cut into writes and reads (reads take 2,048 bytes at first),
// and hands over exactly what came. A frame that stays one byte short shows that the header was
// found: the listener waits for the rest and lets the socket go at the time bound, where noise
// alone would have been handed over once the peer paused.
TEST_F(SocketConnection, ListenerFindsTheFirstFrameBehindNoiseHoweverTheBytesAreCut)
{
    Tamrin::SetSetting(LNK::SETTING_FIRST_FRAME_TIMEOUT_MS, "1000");
    Listen();
    m_pPeer->m_bAccept = false;
    const Bytes frame = Frame(100, 0x44);
    struct SCase
    {
        const char *name;
        size_t noise;
        size_t piece; // bytes per write; 0: all in one write
    };
    const SCase cases[] = {
        {"sync word across the end of the first read", 2047, 0},
        {"header across the end of a read", 4096 - 12, 0},
        {"noise in many small writes", 64 * 1024, 251},
        {"frame behind 900 KiB of noise", 900 * 1024, 0},
    };
    std::vector<Bytes> whole;
    std::vector<boost::asio::ip::tcp::socket> sockets;
    unsigned seed = 1;
    for (const auto &row : cases)
    {
        const Bytes sent = Noise(row.noise, seed++) + frame;
        whole.push_back(sent);
        for (size_t size : {sent.size(), sent.size() - 1})
        {
            sockets.push_back(RawPeer());
            auto &socket = sockets.back();
            socket.set_option(boost::asio::ip::tcp::no_delay(true));
            const size_t piece = row.piece == 0 ? size : row.piece;
            for (size_t at = 0; at < size; at += piece)
                boost::asio::write(
                    socket, boost::asio::buffer(sent.data() + at, std::min(piece, size - at)));
        }
    }
    const size_t rows = std::size(cases);
    EXPECT_TRUE(WaitFor([&] {
        return m_pPeer->FirstBytes().size() >= rows &&
               m_pPeer->m_nNotAccepted.load() >= static_cast<int>(rows);
    })) << m_pPeer->FirstBytes().size()
        << " handed over, " << m_pPeer->m_nNotAccepted.load() << " let go";
    const auto firsts = m_pPeer->FirstBytes();
    EXPECT_EQ(firsts.size(), rows);
    EXPECT_EQ(m_pPeer->m_nNotAccepted.load(), static_cast<int>(rows));
    for (size_t i = 0; i < rows; ++i)
    {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(std::count(firsts.begin(), firsts.end(), whole[i]), 1)
            << "not handed over exactly as sent";
    }
}

// The bytes held for first frames not yet complete are bounded for all sockets of a listener
// together; a socket whose first frame would pass the bound is not accepted, with a level-4 line
// (one a second however many go), and what a socket held is given back when it finishes either
// way.
TEST_F(SocketConnection, FirstFramesOnTheirWayShareOneBoundOfHeldBytes)
{
    Tamrin::SetSetting(LNK::SETTING_FIRST_FRAME_TOTAL_BYTES, "40000");
    Tamrin::SetSetting(LNK::SETTING_FIRST_FRAME_TIMEOUT_MS, "5000");
    TestSupport::CLogCapture log(4);
    Listen();
    m_pPeer->m_bAccept = false;
    // Reads until the server closes the socket: the listener has finished with it.
    auto waitForClose = [](boost::asio::ip::tcp::socket &socket) {
        unsigned char byte = 0;
        boost::system::error_code error;
        while (!error)
            socket.read_some(boost::asio::buffer(&byte, 1), error);
    };
    auto send = [](boost::asio::ip::tcp::socket &socket, const Bytes &bytes, size_t from,
                   size_t to) {
        boost::system::error_code ignored; // the server may have let the socket go already
        boost::asio::write(socket, boost::asio::buffer(bytes.data() + from, to - from), ignored);
    };
    auto boundLines = [&log] {
        const auto lines = log.Records();
        return std::count_if(lines.begin(), lines.end(), [](const SLogRecord &r) {
            return r.level == 4 && r.text.find("not accepted") != std::string::npos;
        });
    };

    // A header alone buys nothing: five headers announcing 30,000 bytes each are let go when
    // their sockets close, not at the bound.
    {
        const Bytes header = Frame(30000);
        std::vector<boost::asio::ip::tcp::socket> sockets;
        for (int i = 0; i < 5; ++i)
        {
            sockets.push_back(RawPeer());
            send(sockets.back(), header, 0, 30);
        }
        for (auto &socket : sockets)
            socket.close();
        EXPECT_TRUE(WaitFor([&] { return m_pPeer->m_nNotAccepted.load() == 5; }));
        EXPECT_EQ(boundLines(), 0) << "headers were charged for what they announced";
        m_pPeer->m_nNotAccepted = 0;
    }

    // Alone past the bound: a first frame of 50,030 bytes never fits into 40,000.
    const auto firstLetGo = std::chrono::steady_clock::now();
    {
        const Bytes large = Frame(50000);
        auto socket = RawPeer();
        send(socket, large, 0, large.size());
        waitForClose(socket);
        EXPECT_EQ(m_pPeer->m_nNotAccepted.load(), 1);
        EXPECT_TRUE(m_pPeer->FirstBytes().empty());
    }

    // Together past the bound: four sockets each send half of a 30,030-byte first frame, which
    // the bound cannot hold for all of them. Then each in turn sends the rest: the last one still
    // held when its turn comes is accepted at least, because the others gave their bytes back.
    const Bytes frame = Frame(30000);
    const size_t half = 15000;
    std::vector<boost::asio::ip::tcp::socket> sockets;
    for (int i = 0; i < 4; ++i)
    {
        sockets.push_back(RawPeer());
        send(sockets.back(), frame, 0, half);
    }
    for (auto &socket : sockets)
    {
        send(socket, frame, half, frame.size());
        waitForClose(socket);
    }
    const int notAccepted = m_pPeer->m_nNotAccepted.load() - 1;
    const auto firsts = m_pPeer->FirstBytes();
    EXPECT_GE(notAccepted, 1) << "four half frames held together past the bound";
    EXPECT_GE(firsts.size(), 1u) << "no socket was left to complete its frame";
    EXPECT_EQ(firsts.size() + static_cast<size_t>(notAccepted), sockets.size());
    for (const Bytes &first : firsts)
        EXPECT_TRUE(first == frame) << "a first frame came incomplete or altered";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - firstLetGo)
                             .count();
    EXPECT_GE(boundLines(), 1);
    EXPECT_LE(boundLines(), 1 + seconds) << "more than one line a second at the bound";

    // Given back: a first frame that needs nearly the whole bound is accepted now, and again after
    // a stop that found a socket half-way through its first frame.
    const Bytes nearly = Frame(35000);
    for (bool stop : {false, true})
    {
        SCOPED_TRACE(stop ? "after a stop" : "after the sockets above");
        if (stop)
        {
            auto held = RawPeer();
            send(held, nearly, 0, 30000);
            // Once the listener holds those bytes, a socket with a first frame of 12,030 bytes
            // finds no room beside them.
            const Bytes probe = Frame(12000);
            const int letGo = m_pPeer->m_nNotAccepted.load();
            for (int i = 0; i < 200 && m_pPeer->m_nNotAccepted.load() == letGo; ++i)
            {
                auto socket = RawPeer();
                send(socket, probe, 0, probe.size());
                waitForClose(socket);
            }
            ASSERT_GT(m_pPeer->m_nNotAccepted.load(), letGo) << "the half frame was never held";
            m_pListener->StopListen();
            waitForClose(held);
            m_usPort = TestSupport::FreeTcpPort();
            ASSERT_TRUE(m_pListener->StartListen(&m_Port, m_usPort, 2048, 10, 200));
        }
        const size_t before = m_pPeer->FirstBytes().size();
        auto socket = RawPeer();
        send(socket, nearly, 0, nearly.size());
        waitForClose(socket);
        ASSERT_EQ(m_pPeer->FirstBytes().size(), before + 1) << "the bytes held were not given back";
        EXPECT_TRUE(m_pPeer->FirstBytes().back() == nearly);
    }
}

TEST_F(SocketConnection, RoundTripKeepsConnectDataFirstAndQueuedFramesAfterIt)
{
    Listen();
    const Bytes connectData = Frame(20, 0x33);
    m_pPeer->m_nFirstFrame = connectData.size();
    auto notify = std::make_shared<CRecordingClient>();
    auto client = LNK::CIOCPSocketClient::CreateIOCPSocketClient(notify, "test");
    // Sent before the connection exists: kept and written after the connect data.
    ASSERT_TRUE(client->Send(Text("early").data(), 5));
    EXPECT_FALSE(client->IsReadyToSend());
    ASSERT_TRUE(client->Connect("127.0.0.1", m_usPort, connectData.data(), connectData.size()));
    ASSERT_TRUE(WaitFor([&] { return m_pPeer->ServerCount() == 1; })) << "never accepted";
    ASSERT_TRUE(WaitFor([&] { return client->IsReadyToSend(); }));
    ASSERT_TRUE(client->Send(Text("late").data(), 4));

    auto server = m_pPeer->Notify(0);
    EXPECT_TRUE(WaitFor([&] { return server->Received() == Text("earlylate"); }))
        << "server got " << TestSupport::Hex(server->Received());
    const Bytes firstBytes = m_pPeer->FirstBytes().at(0);
    ASSERT_GE(firstBytes.size(), connectData.size());
    EXPECT_EQ(TestSupport::Hex(Bytes(firstBytes.begin(), firstBytes.begin() + 50)),
              TestSupport::Hex(connectData));

    ASSERT_TRUE(m_pPeer->Server(0)->Send(Text("reply").data(), 5));
    EXPECT_TRUE(WaitFor([&] { return notify->Received() == Text("reply"); }));
    EXPECT_EQ(m_pPeer->Server(0)->GetID(), 1);

    // An orderly end on the client: server hears of it, the client reports disconnect (not
    // lost).
    EXPECT_TRUE(client->Disconnect());
    EXPECT_TRUE(WaitFor([&] { return server->m_bDisconnected.load(); }));
    EXPECT_TRUE(WaitFor([&] { return notify->Count("disconnect") == 1; }));
    EXPECT_EQ(notify->Events(), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(SocketConnection, UnconsumedBytesComeAgainAheadOfNewOnes)
{
    // The server consumes whole units of 7 bytes only; the client sends 10,000 pieces of
    // varying length, so nearly every offer ends in a partial unit.
    Listen(7);
    const Bytes connectData = Frame(0);
    m_pPeer->m_nFirstFrame = connectData.size();
    auto notify = std::make_shared<CRecordingClient>();
    auto client = LNK::CIOCPSocketClient::CreateIOCPSocketClient(notify, "test");
    ASSERT_TRUE(client->Connect("127.0.0.1", m_usPort, connectData.data(), connectData.size()));
    ASSERT_TRUE(WaitFor([&] { return client->IsReadyToSend() && m_pPeer->ServerCount() == 1; }));

    Bytes expected;
    for (int i = 0; i < 10000; ++i)
    {
        Bytes piece(1 + i % 13);
        for (size_t k = 0; k < piece.size(); ++k)
            piece[k] = static_cast<unsigned char>(expected.size() + k);
        ASSERT_TRUE(client->Send(piece.data(), piece.size())) << "send " << i;
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    expected.resize(expected.size() - expected.size() % 7);
    auto server = m_pPeer->Notify(0);
    ASSERT_TRUE(WaitFor([&] { return server->Received().size() == expected.size(); }, 10s))
        << "received " << server->Received().size() << " of " << expected.size();
    EXPECT_TRUE(server->Received() == expected) << "bytes lost, doubled or reordered";
    // Every offer begins where the consumed bytes end: the remainder came again, first.
    size_t offset = 0;
    for (const auto &offer : server->Offers())
    {
        ASSERT_LE(offset + std::min<size_t>(offer.size(), 7), expected.size() + 7);
        const size_t check =
            std::min(offer.size(), expected.size() - std::min(offset, expected.size()));
        ASSERT_TRUE(std::equal(offer.begin(), offer.begin() + static_cast<std::ptrdiff_t>(check),
                               expected.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "an offer did not start with the unconsumed bytes";
        offset += offer.size() - offer.size() % 7;
    }
}

TEST_F(SocketConnection, ReceiveBufferStaysInsideItsBoundAndShrinksOnceALargeFrameIsTaken)
{
    const Bytes frame = Frame(2 * 1024 * 1024, 0x3C);
    const size_t bound = frame.size();
    Tamrin::SetSetting("MAX_FRAME_DATA", std::to_string(frame.size() - 30));
    Tamrin::SetSetting(LNK::SETTING_MAX_RECEIVE_BUFFER, std::to_string(bound));
    const Bytes connectData = Frame(0);
    auto writeTo = [](boost::asio::ip::tcp::socket &socket) {
        return [&socket](const unsigned char *data, size_t size) {
            boost::asio::write(socket, boost::asio::buffer(data, size));
        };
    };
    {
        SCOPED_TRACE("server side: an accepted connection");
        Listen(frame.size(), false);
        m_pPeer->m_nFirstFrame = connectData.size();
        auto peer = RawPeer();
        boost::asio::write(peer, boost::asio::buffer(connectData));
        ASSERT_TRUE(WaitFor([&] { return m_pPeer->ServerCount() == 1; }));
        ExpectBoundedReceive(writeTo(peer), frame, bound, *m_pPeer->Notify(0));
    }
    {
        SCOPED_TRACE("client side");
        boost::asio::ip::tcp::acceptor acceptor(m_RawIo,
                                                {boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor.non_blocking(true);
        auto notify = std::make_shared<CRecordingClient>(frame.size());
        auto client = LNK::CIOCPSocketClient::CreateIOCPSocketClient(notify, "test");
        ASSERT_TRUE(client->Connect("127.0.0.1", acceptor.local_endpoint().port(),
                                    connectData.data(), connectData.size()));
        boost::asio::ip::tcp::socket peer(m_RawIo);
        ASSERT_TRUE(WaitFor([&] {
            boost::system::error_code error;
            acceptor.accept(peer, error);
            return !error;
        })) << "the client never connected";
        ExpectBoundedReceive(writeTo(peer), frame, bound, *notify);
    }
}

// The receive bound holds one whole frame of the largest data length MAX_FRAME_DATA lets through,
// whether the bound is left at its default or set below that; a value above it is kept. A frame
// the bound cannot hold whole is never consumed and ends the connection at the bound.
TEST_F(SocketConnection, ReceiveBoundHoldsAWholeFrameOfTheLargestDataLength)
{
    constexpr size_t kMaxData = 64 * 1024;
    Tamrin::SetSetting("MAX_FRAME_DATA", std::to_string(kMaxData));
    struct SCase
    {
        const char *name;
        const char *receiveBound; // nullptr: the default
        size_t data;
        bool taken;
    };
    const SCase cases[] = {
        {"default bound, largest frame", nullptr, kMaxData, true},
        {"default bound, one byte more", nullptr, kMaxData + 1, false},
        {"bound set to the data length, largest frame", "65536", kMaxData, true},
        {"bound set to the data length, one byte more", "65536", kMaxData + 1, false},
        {"bound set one byte above a frame, one byte more", "65567", kMaxData + 1, true},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        if (row.receiveBound != nullptr)
            Tamrin::SetSetting(LNK::SETTING_MAX_RECEIVE_BUFFER, row.receiveBound);
        else
            Tamrin::ClearSetting(LNK::SETTING_MAX_RECEIVE_BUFFER);
        const Bytes frame = Frame(row.data, 0x6B);
        Listen(frame.size(), false);
        const Bytes connectData = Frame(0);
        m_pPeer->m_nFirstFrame = connectData.size();
        TestSupport::CLogCapture log(4);
        auto peer = RawPeer();
        boost::asio::write(peer, boost::asio::buffer(connectData + frame));
        ASSERT_TRUE(WaitFor([&] { return m_pPeer->ServerCount() == 1; }));
        auto server = m_pPeer->Notify(0);
        if (row.taken)
        {
            EXPECT_TRUE(WaitFor([&] { return server->ReceivedSize() == frame.size(); }))
                << "the frame was not taken whole";
            EXPECT_FALSE(server->m_bDisconnected.load());
        }
        else
        {
            EXPECT_TRUE(WaitFor([&] { return server->m_bDisconnected.load(); }))
                << "a frame past the bound did not end the connection";
            EXPECT_EQ(server->ReceivedSize(), 0u);
            EXPECT_EQ(log.CountContaining("without a frame being consumed"), 1u);
        }
    }
}

// Sends of a server connection, alone or inside a send burst. Pieces far larger than the kernel's
// socket buffers leave in several writes, and the sends behind them must queue behind the rest.
struct SSendCase
{
    const char *name;
    bool burst;
    std::vector<size_t> sizes;
};

TEST_F(SocketConnection, SentBytesArriveWholeAndInOrderWithOrWithoutABurst)
{
    const size_t big = 6 * 1024 * 1024;
    const SSendCase cases[] = {
        {"lone small sends", false, std::vector<size_t>(200, 100)},
        {"small sends in one burst", true, std::vector<size_t>(2000, 100)},
        {"a large send then small ones", false, {big, 10, 20, 30}},
        {"large and small sends in one burst", true, {100, big, 7, big, 1}},
    };
    Listen();
    const Bytes connectData = Frame(0);
    m_pPeer->m_nFirstFrame = connectData.size();
    auto notify = std::make_shared<CRecordingClient>();
    auto client = LNK::CIOCPSocketClient::CreateIOCPSocketClient(notify, "test");
    ASSERT_TRUE(client->Connect("127.0.0.1", m_usPort, connectData.data(), connectData.size()));
    ASSERT_TRUE(WaitFor([&] { return client->IsReadyToSend() && m_pPeer->ServerCount() == 1; }));
    auto server = m_pPeer->Server(0);

    Bytes expected;
    for (const SSendCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        {
            LNK::CSendBurst burst;
            for (size_t size : row.sizes)
            {
                // Every byte tells its position in the stream, so a lost, doubled or moved
                // range shows.
                Bytes piece(size);
                for (size_t k = 0; k < size; ++k)
                    piece[k] = static_cast<unsigned char>((expected.size() + k) * 7 / 5);
                const LNK::SSendBuffer run[] = {{piece.data(), piece.size()}};
                ASSERT_EQ(server->SendBuffers(run, 1, row.burst ? &burst : nullptr), 1u);
                expected.insert(expected.end(), piece.begin(), piece.end());
            }
        }
        ASSERT_TRUE(WaitFor([&] { return notify->ReceivedSize() >= expected.size(); }, 20s))
            << "received " << notify->ReceivedSize() << " of " << expected.size();
        const Bytes received = notify->Received();
        ASSERT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected) << "bytes lost, doubled or reordered";
    }
}

TEST_F(SocketConnection, PeerThatDoesNotReadIsDisconnectedAtTheOutputBound)
{
    Tamrin::SetSetting(LNK::SETTING_MAX_PENDING_OUTPUT, std::to_string(1024 * 1024));
    Listen();
    TestSupport::CLogCapture log(4);
    auto socket = RawPeer();
    const Bytes frame = Frame(10);
    boost::asio::write(socket, boost::asio::buffer(frame));
    ASSERT_TRUE(WaitFor([&] { return m_pPeer->ServerCount() == 1; }));
    auto server = m_pPeer->Server(0);

    // The raw peer never reads: the kernel buffers fill, then the pending output, then the
    // bound.
    const Bytes chunk(64 * 1024, 0x77);
    bool refused = false;
    for (int i = 0; i < 100000 && !refused; ++i)
        refused = !server->Send(chunk.data(), chunk.size());
    EXPECT_TRUE(refused) << "Send never refused although the peer reads nothing";
    EXPECT_TRUE(WaitFor([&] { return m_pPeer->Notify(0)->m_bDisconnected.load(); }))
        << "the connection was not ended";
    EXPECT_GE(log.CountContaining("Peer does not read"), 1u);
    EXPECT_FALSE(server->Send(chunk.data(), 1));
}

TEST_F(SocketConnection, AFrameLargerThanTheOutputBoundIsCalledSo)
{
    // The output bound never holds less than a whole frame of the largest data length.
    Tamrin::SetSetting("MAX_FRAME_DATA", std::to_string(64 * 1024 - 30));
    Tamrin::SetSetting(LNK::SETTING_MAX_PENDING_OUTPUT, std::to_string(64 * 1024));
    Listen();
    TestSupport::CLogCapture log(4);
    auto socket = RawPeer();
    const Bytes frame = Frame(10);
    boost::asio::write(socket, boost::asio::buffer(frame));
    ASSERT_TRUE(WaitFor([&] { return m_pPeer->ServerCount() == 1; }));
    auto server = m_pPeer->Server(0);

    // Nothing is pending: no peer could take this one, reading or not.
    const Bytes big(64 * 1024 + 1, 0x77);
    EXPECT_FALSE(server->Send(big.data(), big.size()));
    EXPECT_TRUE(WaitFor([&] { return m_pPeer->Notify(0)->m_bDisconnected.load(); }));
    EXPECT_EQ(log.CountContaining("Frame of 65537 bytes is larger than the output bound 65536."),
              1u);
    EXPECT_EQ(log.CountContaining("Peer does not read"), 0u);
}

TEST_F(SocketConnection, ConnectErrorsCarryWindowsCodes)
{
    auto notify = std::make_shared<CRecordingClient>();
    auto client = LNK::CIOCPSocketClient::CreateIOCPSocketClient(notify, "test");
    const unsigned short nobody = TestSupport::FreeTcpPort();
    const Bytes data = Frame(0);
    ASSERT_TRUE(client->Connect("127.0.0.1", nobody, data.data(), data.size()));
    EXPECT_TRUE(WaitFor([&] { return notify->Count("error 10061") == 1; }))
        << "events: " << (notify->Events().empty() ? "none" : notify->Events()[0]);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->Disconnect()) << "nothing was up";
}

TEST_F(SocketConnection, ReplacedConnectionReportsItsEndAndNothingElse)
{
    Listen();
    const Bytes data = Frame(0);
    m_pPeer->m_nFirstFrame = data.size();
    auto notify = std::make_shared<CRecordingClient>();
    auto client = LNK::CIOCPSocketClient::CreateIOCPSocketClient(notify, "test");
    ASSERT_TRUE(client->Connect("127.0.0.1", m_usPort, data.data(), data.size()));
    ASSERT_TRUE(WaitFor([&] { return m_pPeer->ServerCount() == 1 && client->IsReadyToSend(); }));

    ASSERT_TRUE(client->Connect("127.0.0.1", m_usPort, data.data(), data.size()));
    m_pPeer->Server(0)->Send(Text("OLD").data(), 3); // the replaced socket: must never arrive
    ASSERT_TRUE(WaitFor([&] { return m_pPeer->ServerCount() == 2 && client->IsReadyToSend(); }));
    ASSERT_TRUE(m_pPeer->Server(1)->Send(Text("NEW").data(), 3));
    ASSERT_TRUE(WaitFor([&] { return notify->Received().size() >= 3; }));
    EXPECT_EQ(notify->Received(), Text("NEW"));
    EXPECT_EQ(notify->Events(), (std::vector<std::string>{"connect", "disconnect", "connect"}));
    EXPECT_TRUE(WaitFor([&] { return m_pPeer->Notify(0)->m_bDisconnected.load(); }));
}

TEST_F(SocketConnection, SendWhileNotReadyIsBounded)
{
    struct SCase
    {
        const char *name;
        size_t frameSize;
        size_t accepted; // sends that succeed before the first refusal
    };
    const SCase cases[] = {
        {"frame count", 1, 10000},
        {"bytes", 1024 * 1024, 4},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        auto notify = std::make_shared<CRecordingClient>();
        auto client = LNK::CIOCPSocketClient::CreateIOCPSocketClient(notify, "test");
        const Bytes frame(row.frameSize, 0x01);
        size_t ok = 0;
        while (ok <= row.accepted && client->Send(frame.data(), frame.size()))
            ++ok;
        EXPECT_EQ(ok, row.accepted);
    }
}

// A send refused while not ready logs what was kept at that moment. The numbers are taken under
// the client's lock: once the connection is ready, a send on another thread starts the count
// again, and must not race with the refused one's log line.
class SocketClientRace : public SocketConnection
{
};

TEST_F(SocketClientRace, RefusedSendLogsWhatWasKeptWhileAnotherThreadSendsReady)
{
    Listen();
    const Bytes connectData = Frame(0);
    m_pPeer->m_nFirstFrame = connectData.size();
    TestSupport::CLogCapture log(0);
    auto notify = std::make_shared<CRecordingClient>();
    auto client = LNK::CIOCPSocketClient::CreateIOCPSocketClient(notify, "race");
    const unsigned char one = 0x01;

    // Relaxed flags order nothing, so the thread sanitizer sees the refused send and the ready
    // send on the other thread as unordered as they are in a host.
    std::atomic<bool> refused{false};
    std::atomic<bool> sentReady{false};
    size_t kept = 0;
    std::thread filler([&] {
        while (client->Send(&one, 1))
            ++kept;
        refused.store(true, std::memory_order_relaxed);
        WaitFor([&] { return sentReady.load(std::memory_order_relaxed); }, 10s);
    });
    const bool sawRefusal = WaitFor([&] { return refused.load(std::memory_order_relaxed); });
    bool ready = false;
    if (sawRefusal &&
        client->Connect("127.0.0.1", m_usPort, connectData.data(), connectData.size()))
    {
        ready = WaitFor([&] { return client->IsReadyToSend() && m_pPeer->ServerCount() == 1; });
        if (ready)
        {
            EXPECT_TRUE(client->Send(&one, 1));
        }
    }
    sentReady.store(true, std::memory_order_relaxed);
    filler.join();
    ASSERT_TRUE(sawRefusal) << "the sends while not ready were never refused";
    ASSERT_TRUE(ready) << "the connection never got ready";

    EXPECT_EQ(kept, LNK::MAX_DISCONNECTED_FRAMES);
    EXPECT_EQ(log.Count("Not connected: 10000 bytes in 10000 frames kept already, frame of 1 bytes "
                        "refused (race)."),
              1u);
    EXPECT_TRUE(WaitFor([&] {
        return m_pPeer->Notify(0)->ReceivedSize() == LNK::MAX_DISCONNECTED_FRAMES + 1;
    })) << "the kept frames and the ready one did not all arrive";
}
} // namespace
