#include "linkage/MemoryBroker.h"

#include "LinkageTestPeers.h"
#include "linkage/LinkageSettings.h"
#include "linkage/SocketListener.h"
#include "tamrin/IOCompletionPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

using namespace LinkageTest;
using TestSupport::WaitFor;

namespace
{
// An in-process server: records what OnMemoryClientAccepted gets and serves each client with a
// MemoryServerSideConnection whose callbacks a CRecordingServer takes.
class CMemoryServerPeer : public LNK::IMemoryServerNotify, public LNK::IIOCPSocketListenerNotify
{
  public:
    explicit CMemoryServerPeer(size_t unit = 1, bool keepOffers = true)
        : m_nUnit(unit), m_bKeepOffers(keepOffers)
    {
    }
    bool OnMemoryClientAccepted(long id, unsigned char *data, size_t size) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ids.push_back(id);
        m_FirstBytes.emplace_back(data, data + size);
        if (!m_bAccept)
            return false;
        auto notify = std::make_shared<CRecordingServer>(m_nUnit, m_bKeepOffers);
        m_Notifies.push_back(notify);
        m_Connections.push_back(LNK::MemoryServerSideConnection::Create(id, notify));
        return true;
    }
    bool OnSocketAccepted(const LNK::TcpSocketPtr &, unsigned char *, size_t, bool &) override
    {
        return false;
    }
    void OnSocketNotAccepted(const LNK::TcpSocketPtr &) override
    {
    }

    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ids.size();
    }
    std::vector<long> Ids() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ids;
    }
    Bytes FirstBytes(size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_FirstBytes.at(i);
    }
    std::shared_ptr<CRecordingServer> Notify(size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Notifies.at(i);
    }
    std::shared_ptr<LNK::MemoryServerSideConnection> Connection(size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Connections.at(i);
    }
    bool m_bAccept = true;

  private:
    const size_t m_nUnit;
    const bool m_bKeepOffers;
    mutable std::mutex m_Mutex;
    std::vector<long> m_Ids;
    std::vector<Bytes> m_FirstBytes;
    std::vector<std::shared_ptr<CRecordingServer>> m_Notifies;
    std::vector<std::shared_ptr<LNK::MemoryServerSideConnection>> m_Connections;
};

struct SMemoryClient
{
    std::shared_ptr<CRecordingClient> notify = std::make_shared<CRecordingClient>();
    std::shared_ptr<LNK::MemoryClientSideConnection> connection =
        LNK::MemoryClientSideConnection::Create(notify);
};

TEST(MemoryBroker, RoutesToTheServerOfThePortWithExactlyTheFirstFrame)
{
    auto server = std::make_shared<CMemoryServerPeer>();
    const unsigned short port = TestSupport::FreeTcpPort();
    auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);

    SMemoryClient client;
    const Bytes first = Frame(12, 0x44);
    const Bytes data = first + Frame(3, 0x55); // a second frame sent along with the first
    ASSERT_TRUE(client.connection->Connect("localhost", port, data.data(), data.size()));
    ASSERT_TRUE(WaitFor([&] { return server->Count() == 1; }))
        << "OnMemoryClientAccepted never came";
    EXPECT_EQ(TestSupport::Hex(server->FirstBytes(0)), TestSupport::Hex(first));
    // The bytes after the first frame take the receive path of the server-side connection.
    EXPECT_TRUE(WaitFor([&] { return server->Notify(0)->Received() == Frame(3, 0x55); }));

    ASSERT_TRUE(WaitFor([&] { return client.connection->IsReadyToSend(); }));
    ASSERT_TRUE(client.connection->Send(Text("ping").data(), 4));
    EXPECT_TRUE(
        WaitFor([&] { return server->Notify(0)->Received() == Frame(3, 0x55) + Text("ping"); }));
    ASSERT_TRUE(server->Connection(0)->Send(Text("pong").data(), 4));
    EXPECT_TRUE(WaitFor([&] { return client.notify->Received() == Text("pong"); }));
    EXPECT_EQ(server->Connection(0)->GetID(), server->Ids()[0]);

    // The server ends it: the server side and the client (lost) hear of it.
    EXPECT_TRUE(server->Connection(0)->Disconnect());
    EXPECT_TRUE(WaitFor([&] { return client.notify->Count("lost") == 1; }));
    EXPECT_TRUE(WaitFor([&] { return server->Notify(0)->m_bDisconnected.load(); }));
    EXPECT_FALSE(client.connection->Send(Text("x").data(), 1) &&
                 client.connection->IsReadyToSend());
}

// The in-process road keeps to the same bounds as a socket (SocketConnection's test of the same
// name), here for what an in-process client sends to its server-side connection.
TEST(MemoryBroker, ReceiveBufferStaysInsideItsBoundAndShrinksOnceALargeFrameIsTaken)
{
    const Bytes frame = Frame(2 * 1024 * 1024, 0x3C);
    const size_t bound = frame.size();
    const TestSupport::CScopedSetting frameBound("MAX_FRAME_DATA",
                                                 std::to_string(frame.size() - 30));
    const TestSupport::CScopedSetting receiveBound(LNK::SETTING_MAX_RECEIVE_BUFFER,
                                                   std::to_string(bound));
    auto server = std::make_shared<CMemoryServerPeer>(frame.size(), false);
    const unsigned short port = TestSupport::FreeTcpPort();
    auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
    SMemoryClient client;
    const Bytes first = Frame(0);
    ASSERT_TRUE(client.connection->Connect("localhost", port, first.data(), first.size()));
    ASSERT_TRUE(WaitFor([&] { return client.connection->IsReadyToSend(); }));
    ExpectBoundedReceive([&](const unsigned char *data,
                             size_t size) { ASSERT_TRUE(client.connection->Send(data, size)); },
                         frame, bound, *server->Notify(0));
}

TEST(MemoryBroker, IdsArePositiveIncreasingAndNeverReused)
{
    auto server = std::make_shared<CMemoryServerPeer>();
    const unsigned short port = TestSupport::FreeTcpPort();
    auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
    const Bytes data = Frame(0);
    SMemoryClient client;
    for (size_t i = 0; i < 5; ++i)
    {
        // Reconnecting the same client gets a new id each time.
        ASSERT_TRUE(client.connection->Connect("", port, data.data(), data.size()));
        ASSERT_TRUE(WaitFor([&] { return server->Count() == i + 1; }));
    }
    SMemoryClient other;
    ASSERT_TRUE(other.connection->Connect("", port, data.data(), data.size()));
    ASSERT_TRUE(WaitFor([&] { return server->Count() == 6; }));
    const auto ids = server->Ids();
    EXPECT_GT(ids[0], 0);
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_GT(ids[i], ids[i - 1]);
}

TEST(MemoryBroker, UnknownOrReleasedPortIsRefused)
{
    auto server = std::make_shared<CMemoryServerPeer>();
    const unsigned short port = TestSupport::FreeTcpPort();
    const Bytes data = Frame(0);
    {
        SMemoryClient client;
        ASSERT_TRUE(client.connection->Connect("", port, data.data(), data.size()));
        EXPECT_TRUE(WaitFor([&] { return client.notify->Count("error 10061") == 1; }));
    }
    auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
    broker.reset(); // the registration ends with the last holder
    SMemoryClient client;
    ASSERT_TRUE(client.connection->Connect("", port, data.data(), data.size()));
    EXPECT_TRUE(WaitFor([&] { return client.notify->Count("error 10061") == 1; }));
    EXPECT_EQ(server->Count(), 0u);
}

TEST(MemoryBroker, ServerFoundThroughItsListenerPort)
{
    // The dispatcher's way: start the listener, then fetch the broker with the same object.
    Tamrin::CIOCompletionPort ioPort(2);
    auto server = std::make_shared<CMemoryServerPeer>();
    LNK::CIOCPSocketListener listener(server);
    const unsigned short port = TestSupport::FreeTcpPort();
    ASSERT_TRUE(listener.StartListen(&ioPort, port, 2048, 10, 200));
    auto broker =
        LNK::InMemoryLinkageBroker::getInstance(std::weak_ptr<LNK::IMemoryServerNotify>(server));
    EXPECT_EQ(broker->GetPort(), port);
    SMemoryClient client;
    const Bytes data = Frame(0);
    ASSERT_TRUE(client.connection->Connect("127.0.0.1", port, data.data(), data.size()));
    EXPECT_TRUE(WaitFor([&] { return server->Count() == 1; }));
    listener.StopListen();
}

TEST(MemoryBroker, RefusedClientIsDisconnected)
{
    auto server = std::make_shared<CMemoryServerPeer>();
    server->m_bAccept = false;
    const unsigned short port = TestSupport::FreeTcpPort();
    auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
    SMemoryClient client;
    const Bytes data = Frame(0);
    ASSERT_TRUE(client.connection->Connect("", port, data.data(), data.size()));
    EXPECT_TRUE(WaitFor([&] { return client.notify->Count("lost") == 1; }));
    EXPECT_FALSE(client.connection->IsConnected());
}
} // namespace

TEST(MemoryBroker, AFrameLargerThanTheOutputBoundIsCalledSo)
{
    auto server = std::make_shared<CMemoryServerPeer>();
    const unsigned short port = TestSupport::FreeTcpPort();
    auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
    SMemoryClient client;
    {
        // The output bound never holds less than a whole frame of the largest data length.
        TestSupport::CScopedSetting frameBound("MAX_FRAME_DATA", std::to_string(64 * 1024 - 30));
        TestSupport::CScopedSetting bound(LNK::SETTING_MAX_PENDING_OUTPUT,
                                          std::to_string(64 * 1024));
        const Bytes first = Frame(1, 0x11);
        ASSERT_TRUE(client.connection->Connect("localhost", port, first.data(), first.size()));
        ASSERT_TRUE(WaitFor([&] { return client.connection->IsReadyToSend(); }));
    }
    TestSupport::CLogCapture log(4);
    const Bytes big(64 * 1024 + 1, 0x77);
    EXPECT_FALSE(server->Connection(0)->Send(big.data(), big.size()));
    EXPECT_TRUE(WaitFor(
        [&] { return client.notify->Count("lost") + client.notify->Count("disconnect") == 1; }));
    EXPECT_EQ(log.CountContaining("Frame of 65537 bytes is larger than the output bound 65536."),
              1u);
    EXPECT_EQ(log.CountContaining("Peer does not read"), 0u);
}

TEST(MemoryBroker, ACallbackThatBlocksHoldsUpOnlyItsOwnConnection)
{
    auto server = std::make_shared<CMemoryServerPeer>();
    const unsigned short port = TestSupport::FreeTcpPort();
    auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
    SMemoryClient blocked, other;
    const Bytes first = Frame(1, 0x11);
    ASSERT_TRUE(blocked.connection->Connect("localhost", port, first.data(), first.size()));
    ASSERT_TRUE(WaitFor([&] { return blocked.connection->IsReadyToSend(); }));
    ASSERT_TRUE(other.connection->Connect("localhost", port, first.data(), first.size()));
    ASSERT_TRUE(WaitFor([&] { return other.connection->IsReadyToSend(); }));
    ASSERT_EQ(server->Count(), 2u);

    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    server->Notify(0)->m_OnReceive = [&] {
        inside = true;
        while (!release.load())
            std::this_thread::yield();
    };
    ASSERT_TRUE(blocked.connection->Send(Text("a").data(), 1));
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }));

    // Both directions of the other connection still flow while the first callback is inside.
    ASSERT_TRUE(other.connection->Send(Text("b").data(), 1));
    EXPECT_TRUE(WaitFor([&] { return server->Notify(1)->Received() == Text("b"); }));
    ASSERT_TRUE(server->Connection(1)->Send(Text("c").data(), 1));
    EXPECT_TRUE(WaitFor([&] { return other.notify->Received() == Text("c"); }));
    // What the blocked side is sent meanwhile waits for it, in order.
    ASSERT_TRUE(blocked.connection->Send(Text("d").data(), 1));
    release = true;
    EXPECT_TRUE(WaitFor([&] { return server->Notify(0)->Received() == Text("ad"); }));
}

// The dispatcher holds a publisher past its queue's high-water mark: a held server side is offered
// nothing new, what its client sends meanwhile waits in order, and it still hears of the end.
TEST(MemoryBroker, AHeldServerSideTakesNothingUntilReleasedAndLosesNothing)
{
    auto server = std::make_shared<CMemoryServerPeer>();
    const unsigned short port = TestSupport::FreeTcpPort();
    auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
    SMemoryClient client;
    const Bytes first = Frame(1, 0x11);
    ASSERT_TRUE(client.connection->Connect("localhost", port, first.data(), first.size()));
    ASSERT_TRUE(WaitFor([&] { return client.connection->IsReadyToSend(); }));
    std::shared_ptr<LNK::MemoryServerSideConnection> connection = server->Connection(0);

    // Held from inside its own callback, as the dispatcher does.
    std::atomic<bool> holdNext{true};
    server->Notify(0)->m_OnReceive = [&] {
        if (holdNext.exchange(false))
        {
            EXPECT_TRUE(connection->HoldReceive(true));
        }
    };
    ASSERT_TRUE(client.connection->Send(Text("a").data(), 1));
    ASSERT_TRUE(WaitFor([&] { return server->Notify(0)->Received() == Text("a"); }));
    ASSERT_TRUE(client.connection->Send(Text("b").data(), 1));
    ASSERT_TRUE(client.connection->Send(Text("c").data(), 1));
    // The other direction still flows, and by the time its bytes came back the held side would
    // have been offered what came before them.
    ASSERT_TRUE(connection->Send(Text("x").data(), 1));
    ASSERT_TRUE(WaitFor([&] { return client.notify->Received() == Text("x"); }));
    ASSERT_TRUE(client.connection->Send(Text("d").data(), 1));
    ASSERT_TRUE(connection->Send(Text("y").data(), 1));
    ASSERT_TRUE(WaitFor([&] { return client.notify->Received() == Text("xy"); }));
    EXPECT_EQ(server->Notify(0)->Received(), Text("a"));

    EXPECT_TRUE(connection->HoldReceive(false));
    EXPECT_TRUE(WaitFor([&] { return server->Notify(0)->Received() == Text("abcd"); }));

    // Held again, then ended by the client: the end still comes.
    EXPECT_TRUE(connection->HoldReceive(true));
    ASSERT_TRUE(client.connection->Send(Text("e").data(), 1));
    EXPECT_TRUE(client.connection->Disconnect());
    EXPECT_TRUE(WaitFor([&] { return server->Notify(0)->m_bDisconnected.load(); }));
    EXPECT_EQ(server->Notify(0)->Received(), Text("abcd"));

    // A connection made for an id that no client waited with cannot hold.
    auto orphan = LNK::MemoryServerSideConnection::Create(1 << 30, server->Notify(0));
    EXPECT_FALSE(orphan->HoldReceive(true));
}

namespace
{
// Records of eight bytes: the producer's index, then its sequence number.
Bytes Record(std::uint32_t producer, std::uint32_t seq)
{
    Bytes record(8);
    std::memcpy(record.data(), &producer, 4);
    std::memcpy(record.data() + 4, &seq, 4);
    return record;
}

// Each producer's records arrive in the order sent, none twice, none changed; returns how many
// came from each.
std::vector<std::uint32_t> CheckRecords(const Bytes &received, std::uint32_t producers)
{
    std::vector<std::uint32_t> next(producers, 0);
    EXPECT_EQ(received.size() % 8, 0u);
    for (size_t at = 0; at + 8 <= received.size(); at += 8)
    {
        std::uint32_t producer = 0;
        std::uint32_t seq = 0;
        std::memcpy(&producer, received.data() + at, 4);
        std::memcpy(&seq, received.data() + at + 4, 4);
        if (producer >= producers)
        {
            ADD_FAILURE() << "a record from no producer at byte " << at;
            break;
        }
        EXPECT_EQ(seq, next[producer]) << "producer " << producer << " at byte " << at;
        next[producer] = seq + 1;
    }
    return next;
}
} // namespace

// Senders on several threads at once into one in-process connection, while its server side takes
// the bytes on a delivery thread; in the second case the server side ends the connection from
// inside its own receive callback while the senders go on.
TEST(MemoryPipeRace, ConcurrentSendersKeepOrderAndAnEndWhileDeliveringEndsCleanly)
{
    constexpr std::uint32_t kProducers = 4;
    constexpr std::uint32_t kRecords = 4000;
    for (const bool closeWhileDelivering : {false, true})
    {
        SCOPED_TRACE(closeWhileDelivering ? "ended while delivering" : "no end");
        auto server = std::make_shared<CMemoryServerPeer>(8, false);
        const unsigned short port = TestSupport::FreeTcpPort();
        auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
        SMemoryClient client;
        const Bytes first = Frame(1, 0x11);
        ASSERT_TRUE(client.connection->Connect("localhost", port, first.data(), first.size()));
        ASSERT_TRUE(WaitFor([&] { return client.connection->IsReadyToSend(); }));
        std::shared_ptr<CRecordingServer> notify = server->Notify(0);
        std::shared_ptr<LNK::MemoryServerSideConnection> connection = server->Connection(0);

        std::atomic<bool> ended{false};
        std::atomic<int> receivesAfterEnd{0};
        // Called under the recorder's lock: it counts what it was offered (whole records only,
        // as every send is one) instead of asking the recorder.
        size_t offered = 0;
        notify->m_OnReceive = [&] {
            if (ended.load())
                ++receivesAfterEnd;
            offered += notify->LastOfferSize();
            if (closeWhileDelivering && !ended.load() && offered >= kProducers * kRecords * 8 / 4)
            {
                ended = true;
                EXPECT_TRUE(connection->Disconnect());
            }
        };

        std::vector<std::uint32_t> accepted(kProducers, 0);
        std::vector<std::thread> producers;
        for (std::uint32_t p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                for (std::uint32_t seq = 0; seq < kRecords; ++seq)
                {
                    const Bytes record = Record(p, seq);
                    if (!client.connection->Send(record.data(), record.size()))
                        return;
                    accepted[p] = seq + 1;
                }
            });
        for (auto &producer : producers)
            producer.join();

        if (!closeWhileDelivering)
        {
            ASSERT_TRUE(WaitFor(
                [&] { return notify->ReceivedSize() == size_t{kProducers} * kRecords * 8; }));
            const std::vector<std::uint32_t> counts = CheckRecords(notify->Received(), kProducers);
            EXPECT_EQ(counts, std::vector<std::uint32_t>(kProducers, kRecords));
            EXPECT_TRUE(client.connection->Disconnect());
        }
        ASSERT_TRUE(WaitFor([&] { return notify->m_bDisconnected.load(); }));
        if (closeWhileDelivering)
        {
            EXPECT_TRUE(WaitFor([&] { return client.notify->Count("lost") == 1; }));
            // What came before the end is a prefix of what each sender had accepted.
            const std::vector<std::uint32_t> counts = CheckRecords(notify->Received(), kProducers);
            for (std::uint32_t p = 0; p < kProducers; ++p)
                EXPECT_LE(counts[p], accepted[p]) << "producer " << p;
            EXPECT_FALSE(client.connection->IsConnected());
        }
        EXPECT_EQ(receivesAfterEnd.load(), 0);
        EXPECT_EQ(notify->m_nDisconnects.load(), 1);
    }
}

namespace
{
// Bytes owned as a dispatcher's queue element owns a frame: the connection may keep a reference
// instead of a copy, and the bytes must reach the client as they were.
struct SOwnedBytes
{
    std::shared_ptr<Bytes> bytes;
    LNK::SSendBuffer Piece() const
    {
        return LNK::SSendBuffer{bytes->data(), bytes->size(), bytes};
    }
};

SOwnedBytes Owned(size_t size, unsigned char fill)
{
    return SOwnedBytes{std::make_shared<Bytes>(Frame(size, fill))};
}

// True once the test is the only holder of every one of the blocks: the pipe let go of them.
bool AllLetGo(const std::vector<SOwnedBytes> &owned)
{
    return std::all_of(owned.begin(), owned.end(),
                       [](const SOwnedBytes &o) { return o.bytes.use_count() == 1; });
}

// A client whose notify takes only whole units, leaving tails, so that referenced pieces are cut.
struct SUnitClient
{
    explicit SUnitClient(size_t unit)
        : notify(std::make_shared<CRecordingClient>(unit)),
          connection(LNK::MemoryClientSideConnection::Create(notify))
    {
    }
    std::shared_ptr<CRecordingClient> notify;
    std::shared_ptr<LNK::MemoryClientSideConnection> connection;
};
} // namespace

// A server side forwards runs of owned pieces (kept by reference) with copied ones between them and
// single sends after them: the client gets every byte in send order, whether it takes all it is
// offered or leaves a tail each time, and no reference outlives the client's taking of the bytes.
TEST(MemoryBroker, OwnedAndCopiedPiecesArriveInSendOrderAndTheReferencesGo)
{
    struct SCase
    {
        const char *name;
        size_t unit;      // the client takes multiples of it
        size_t ownedSize; // frame data bytes of each owned piece
    };
    const SCase cases[] = {
        {"small pieces, all taken", 1, 100},
        {"small pieces, tails left", 7, 100},
        {"large pieces, all taken", 1, 48 * 1024},
        {"large pieces, tails left", 7, 48 * 1024},
    };
    for (const SCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        auto server = std::make_shared<CMemoryServerPeer>();
        const unsigned short port = TestSupport::FreeTcpPort();
        auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
        SUnitClient client(c.unit);
        const Bytes first = Frame(1, 0x11);
        ASSERT_TRUE(client.connection->Connect("localhost", port, first.data(), first.size()));
        ASSERT_TRUE(WaitFor([&] { return client.connection->IsReadyToSend(); }));
        std::shared_ptr<LNK::MemoryServerSideConnection> connection = server->Connection(0);
        ASSERT_TRUE(connection->KeepsOwnedPieces());

        std::vector<SOwnedBytes> owned;
        Bytes expected;
        for (unsigned round = 0; round < 20; ++round)
        {
            const SOwnedBytes a = Owned(c.ownedSize, static_cast<unsigned char>(round));
            const SOwnedBytes b = Owned(c.ownedSize + 3, static_cast<unsigned char>(round + 100));
            const Bytes copied = Frame(5 + round, 0xC0);
            const LNK::SSendBuffer run[] = {a.Piece(), {copied.data(), copied.size()}, b.Piece()};
            ASSERT_EQ(connection->SendBuffers(run, 3, nullptr), 3u);
            const Bytes single = Frame(2, 0xD0);
            ASSERT_TRUE(connection->Send(single.data(), single.size()));
            expected = expected + *a.bytes + copied + *b.bytes + single;
            owned.push_back(a);
            owned.push_back(b);
        }
        // What is a whole number of units arrives; the tail waits for bytes that never come.
        const size_t arriving = expected.size() - expected.size() % c.unit;
        ASSERT_TRUE(WaitFor([&] { return client.notify->ReceivedSize() == arriving; }));
        EXPECT_TRUE(client.notify->Received() ==
                    Bytes(expected.begin(), expected.begin() + static_cast<long>(arriving)));
        // The pipe held the owned bytes by reference only while they were not taken; a tail it
        // still holds is a copy.
        EXPECT_TRUE(WaitFor([&] { return AllLetGo(owned); }))
            << "the pipe still references owned bytes the client has taken";
        EXPECT_TRUE(client.connection->Disconnect());
    }
}

// The output bound counts referenced bytes as it counts copied ones, and a client that ends the
// connection from inside its receive callback, with referenced pieces still waiting, ends it
// cleanly: nothing offered after the end, one end notice, and every reference let go.
TEST(MemoryBroker, ReferencedPiecesCountInTheOutputBoundAndGoWithAnEndWhileDelivering)
{
    auto server = std::make_shared<CMemoryServerPeer>();
    const unsigned short port = TestSupport::FreeTcpPort();
    auto broker = LNK::InMemoryLinkageBroker::getInstance(server, port);
    {
        SMemoryClient client;
        {
            TestSupport::CScopedSetting frameBound("MAX_FRAME_DATA",
                                                   std::to_string(64 * 1024 - 30));
            TestSupport::CScopedSetting bound(LNK::SETTING_MAX_PENDING_OUTPUT,
                                              std::to_string(64 * 1024));
            const Bytes first = Frame(1, 0x11);
            ASSERT_TRUE(client.connection->Connect("localhost", port, first.data(), first.size()));
            ASSERT_TRUE(WaitFor([&] { return client.connection->IsReadyToSend(); }));
        }
        // The client's callback blocks, so what follows waits in the pipe, by reference.
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        client.notify->m_OnReceive = [&] {
            inside = true;
            while (!release.load())
                std::this_thread::yield();
        };
        std::shared_ptr<LNK::MemoryServerSideConnection> connection = server->Connection(0);
        const Bytes opener = Frame(1, 0x22);
        ASSERT_TRUE(connection->Send(opener.data(), opener.size()));
        ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
        std::vector<SOwnedBytes> owned;
        std::vector<LNK::SSendBuffer> run;
        for (unsigned i = 0; i < 40; ++i)
        {
            owned.push_back(Owned(2000 - 30, static_cast<unsigned char>(i)));
            run.push_back(owned.back().Piece());
        }
        TestSupport::CLogCapture log(4);
        // 32 pieces of 2000 bytes fit the 64 KiB bound; the 33rd does not, and ends the link.
        EXPECT_EQ(connection->SendBuffers(run.data(), run.size(), nullptr), 32u);
        run.clear(); // the run's own references
        release = true;
        EXPECT_TRUE(WaitFor([&] {
            return client.notify->Count("lost") + client.notify->Count("disconnect") == 1;
        }));
        EXPECT_EQ(log.CountContaining("Peer does not read"), 1u);
        EXPECT_TRUE(WaitFor([&] { return AllLetGo(owned); }))
            << "an ended pipe still references owned bytes";
    }
    {
        SMemoryClient client;
        const Bytes first = Frame(1, 0x11);
        ASSERT_TRUE(client.connection->Connect("localhost", port, first.data(), first.size()));
        ASSERT_TRUE(WaitFor([&] { return client.connection->IsReadyToSend(); }));
        std::shared_ptr<LNK::MemoryServerSideConnection> connection = server->Connection(1);
        std::atomic<bool> ended{false};
        std::atomic<int> offersAfterEnd{0};
        client.notify->m_OnReceive = [&] {
            if (ended.exchange(true))
                ++offersAfterEnd;
            else
                client.connection->Disconnect();
        };
        std::vector<SOwnedBytes> owned;
        for (unsigned i = 0; i < 100; ++i)
        {
            // Large pieces are offered one by one: the end comes between two of them.
            owned.push_back(Owned(40 * 1024, static_cast<unsigned char>(i)));
            const LNK::SSendBuffer piece = owned.back().Piece();
            if (connection->SendBuffers(&piece, 1, nullptr) != 1)
                break;
        }
        EXPECT_TRUE(WaitFor([&] { return client.notify->Count("disconnect") == 1; }));
        EXPECT_TRUE(WaitFor([&] { return server->Notify(1)->m_bDisconnected.load(); }));
        EXPECT_EQ(offersAfterEnd.load(), 0);
        EXPECT_TRUE(WaitFor([&] { return AllLetGo(owned); }))
            << "an ended pipe still references owned bytes";
    }
}
