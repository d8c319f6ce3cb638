// Peers that misbehave on the wire: noise before and between frames, connections cut inside a
// frame, and lengths meant to make the dispatcher wait for or allocate gigabytes. The dispatcher
// delivers every sound frame, refuses or skips the rest within a second, and keeps nothing of the
// peers that left.

#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <random>

using namespace Reliability;

namespace
{
constexpr unsigned kEvent = 0x1000;

// Wire bytes written here field by field, not by the library.
void PutU32(Bytes &bytes, size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A header (station 1, site -1, time 0, no flags) with a sound checksum, announcing `length`.
Bytes Header(unsigned event, std::int32_t length)
{
    Bytes h(30, 0);
    h[0] = 0xAE;
    h[1] = 0x9C;
    h[4] = 1;
    PutU32(h, 5, 1);
    PutU32(h, 9, 0xFFFFFFFFu);
    PutU32(h, 22, event);
    PutU32(h, 26, static_cast<std::uint32_t>(length));
    unsigned char x = 0;
    for (size_t i = 4; i < 30; ++i)
        x ^= h[i];
    h[2] = x;
    return h;
}

// Noise with stray sync words in it, none of which begins a header that would pass its checksum.
Bytes Noise(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes noise(size);
    for (auto &b : noise)
        b = static_cast<unsigned char>(random());
    for (size_t i = 0; i + 1 < size; i += 97)
    {
        noise[i] = 0xAE;
        noise[i + 1] = 0x9C;
    }
    for (size_t i = 0; i + 30 <= size; ++i)
    {
        if (noise[i] != 0xAE || noise[i + 1] != 0x9C)
            continue;
        unsigned char x = 0;
        for (size_t k = i + 4; k < i + 30; ++k)
            x ^= noise[k];
        if (noise[i + 2] == x)
            noise[i + 2] = static_cast<unsigned char>(x ^ 0x5A);
    }
    return noise;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool Accepted(const CTcpPeer &peer)
{
    return TestSupport::WaitFor([&] { return peer.Counter().Frames() >= 1; }) &&
           peer.Counter().FirstEvent() == TXLNK::DD_EVENT_ACCEPTED;
}
} // namespace

// Sends `before` bytes of noise and then its first frame, and is accepted.
void ExpectAcceptedBehindNoise(unsigned short port, size_t before, unsigned seed)
{
    CTcpPeer sender(port, 1, 1);
    ASSERT_TRUE(sender.Write(Cat({Noise(before, seed), SubscribeFrame("sender", 2, kEvent)})));
    EXPECT_TRUE(Accepted(sender)) << "first frame behind " << before << " bytes of noise refused";
}

TEST(WireNoiseFault, EverySoundFrameAfterNoiseArrivesWithoutWaitingForMoreBytes)
{
    SDispatcher server;
    ASSERT_TRUE(server.Start());
    struct SRow
    {
        size_t before;  // noise in front of the first frame
        size_t between; // noise in front of each data frame
    };
    const SRow rows[] = {{1, 1},   {2, 2},   {29, 29},     {30, 30},
                         {31, 31}, {97, 97}, {1000, 1000}, {1000, 10000}};
    constexpr unsigned kPerRow = 3;
    CTcpPeer receiver(server.Port(), 1, kPerRow * (sizeof rows / sizeof rows[0]));
    ASSERT_TRUE(receiver.Write(SubscribeFrame("receiver", 1, kEvent)));
    ASSERT_TRUE(Accepted(receiver));
    unsigned sequence = 0;
    unsigned seed = 1;
    for (const SRow &row : rows)
    {
        SCOPED_TRACE("noise of " + std::to_string(row.before) + " / " +
                     std::to_string(row.between) + " bytes");
        // Before the first frame: the client is still accepted.
        CTcpPeer sender(server.Port(), 1, 1);
        ASSERT_TRUE(
            sender.Write(Cat({Noise(row.before, seed++), SubscribeFrame("sender", 2, kEvent)})));
        ASSERT_TRUE(Accepted(sender));
        // Between frames: each frame behind noise arrives, and it arrives without further bytes.
        for (unsigned k = 0; k < kPerRow; ++k, ++sequence)
        {
            ASSERT_TRUE(sender.Write(
                Cat({Noise(row.between, seed++), NumberedFrame(kEvent, 0, sequence)})));
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(TestSupport::WaitFor(
                [&] { return receiver.Counter().Tally().Total() == sequence + 1; },
                std::chrono::milliseconds(1000)))
                << "frame " << sequence << " stayed behind the noise";
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(100));
        }
        sender.Close();
    }
    EXPECT_EQ(receiver.Counter().Tally().Lost(~0u), 0u);
    EXPECT_EQ(receiver.Counter().Tally().OutOfOrder(), 0u);
    EXPECT_EQ(receiver.Counter().Tally().Duplicated(), 0u);
}

// Noise longer than the listener's first read: it reads on while the noise fills its buffer and
// until the first frame behind the noise is whole.
TEST(WireNoiseFault, FirstFrameBehindTenKilobytesOfNoiseIsAccepted)
{
    SDispatcher server;
    ASSERT_TRUE(server.Start());
    const size_t sizes[] = {2100, 5000, 10000};
    unsigned seed = 100;
    for (size_t before : sizes)
        ExpectAcceptedBehindNoise(server.Port(), before, seed++);
}

TEST(CutConnectionFault, PeersLeavingInsideAFrameLeaveNothingBehind)
{
    RaiseDescriptorLimit();
    SDispatcher server;
    ASSERT_TRUE(server.Start());
    const Bytes data = NumberedFrame(kEvent, 0, 0, 200);
    struct SCut
    {
        const char *name;
        Bytes tail; // sent after the first frame, then the connection is closed
    };
    const SCut cuts[] = {
        {"inside a header", Bytes(data.begin(), data.begin() + 15)},
        {"inside a payload", Bytes(data.begin(), data.begin() + 30 + 100)},
        {"header announcing more than follows", Cat({Header(kEvent, 4096), Bytes(100, 0x11)})},
    };
    constexpr int kTimes = 1000;
    const size_t descriptors = OpenDescriptors();
    const std::uint64_t resident = ResidentBytes();
    long accepted = 0;
    for (const SCut &cut : cuts)
    {
        SCOPED_TRACE(cut.name);
        for (int i = 0; i < kTimes; ++i)
        {
            CTcpPeer peer(server.Port(), 1, 1);
            ASSERT_TRUE(peer.Write(Cat({SubscribeFrame("cut", 3, kEvent), cut.tail})));
            ASSERT_TRUE(Accepted(peer));
            ++accepted;
            peer.Close();
        }
        ASSERT_TRUE(TestSupport::WaitFor([&] { return server.notify.m_Removed == accepted; }));
        EXPECT_TRUE(TestSupport::WaitFor([] { return Counter("DataDispatcher/ClientCount") == 0; },
                                         std::chrono::seconds(1)));
    }
    EXPECT_EQ(server.notify.m_Tcp, accepted);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return OpenDescriptors() <= descriptors + 5; }))
        << OpenDescriptors() << " descriptors open, " << descriptors << " before";
    const std::int64_t growth =
        static_cast<std::int64_t>(ResidentBytes()) - static_cast<std::int64_t>(resident);
    if (kMemoryFiguresHold)
    {
        EXPECT_LT(growth, 10 * 1024 * 1024);
    }
    Figure("cut connections 3 x 1,000", "RSS growth " + std::to_string(growth / 1024) + " KiB");
}

TEST(HostileLengthFault, IsSkippedOrRefusedWithinASecondWithoutAllocatingIt)
{
    SDispatcher server;
    ASSERT_TRUE(server.Start());
    CTcpPeer receiver(server.Port(), 1, 64);
    ASSERT_TRUE(receiver.Write(SubscribeFrame("receiver", 1, kEvent)));
    ASSERT_TRUE(Accepted(receiver));

    // Live connection: the hostile header is skipped as noise and the frame behind it delivered.
    struct SLive
    {
        const char *name;
        Bytes hostile;
    };
    // A filter addition whose compressed form declares 1 GiB, and one that really inflates to it.
    Bytes declared = Cat({Bytes(4, 0), Bytes(16, 0)});
    PutU32(declared, 0, 1u << 30);
    std::vector<unsigned char> zeros(1u << 20, 0);
    uLongf packedSize = compressBound(static_cast<uLong>(zeros.size()));
    Bytes packed(packedSize);
    ASSERT_EQ(
        compress2(packed.data(), &packedSize, zeros.data(), static_cast<uLong>(zeros.size()), 9),
        Z_OK);
    packed.resize(packedSize);
    Bytes inflating = Cat({Bytes(4, 0), packed});
    PutU32(inflating, 0, static_cast<std::uint32_t>(zeros.size()));
    auto compressedFilter = [](const Bytes &payload) {
        Bytes h = Header(TXLNK::DD_EVENT_ADD_FILTER, static_cast<std::int32_t>(payload.size()));
        h[21] = 0x04 | 0x02;
        unsigned char x = 0, d = 0;
        for (size_t i = 4; i < 30; ++i)
            x ^= h[i];
        h[2] = x;
        for (unsigned char b : payload)
            d ^= b;
        h[3] = d;
        return Cat({h, payload});
    };
    const SLive live[] = {
        {"length 2,147,483,647", Header(kEvent, 0x7FFFFFFF)},
        {"length -1", Header(kEvent, -1)},
        {"length -2,147,483,648", Header(kEvent, static_cast<std::int32_t>(0x80000000u))},
        {"compressed filter declaring 1 GiB", compressedFilter(declared)},
        {"compressed filter inflating to 1 MiB of zeros", compressedFilter(inflating)},
    };
    CTcpPeer sender(server.Port(), 1, 1);
    ASSERT_TRUE(sender.Write(SubscribeFrame("sender", 2, kEvent)));
    ASSERT_TRUE(Accepted(sender));
    const std::uint64_t resident = ResidentBytes();
    unsigned sequence = 0;
    for (const SLive &row : live)
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sender.Write(Cat({row.hostile, NumberedFrame(kEvent, 0, sequence)})));
        EXPECT_TRUE(
            TestSupport::WaitFor([&] { return receiver.Counter().Tally().Total() == sequence + 1; },
                                 std::chrono::seconds(1)))
            << "the frame behind it did not arrive within 1 s";
        ++sequence;
    }
    EXPECT_FALSE(sender.Closed());

    // First frames: the dispatcher answers within a second, refusing or (the token being only
    // compared by the authentication, which allows all here) accepting, and allocates nothing
    // for the announced sizes.
    struct SFirst
    {
        const char *name;
        Bytes first;
    };
    auto filterFrame = [](const Bytes &filter) {
        Bytes h = Header(TXLNK::DD_EVENT_SET_FILTER, static_cast<std::int32_t>(filter.size()));
        unsigned char d = 0;
        for (unsigned char b : filter)
            d ^= b;
        h[3] = d;
        return Cat({h, filter});
    };
    // version 1, empty all-sites entry, no sites, token length 0xFFFFFFFE
    Bytes tokenHuge(4 + 12 + 4 + 4, 0);
    PutU32(tokenHuge, 0, 1);
    PutU32(tokenHuge, 20, 0xFFFFFFFEu);
    // version 3, empty all-sites entry, 0x15555556 site entries and nothing behind
    Bytes sitesHuge(4 + 12 + 4, 0);
    PutU32(sitesHuge, 0, 3);
    PutU32(sitesHuge, 16, 0x15555556u);
    // version 3, all-sites entry announcing 0x15555556 single events
    Bytes eventsHuge(4 + 12, 0);
    PutU32(eventsHuge, 0, 3);
    PutU32(eventsHuge, 12, 0x15555556u);
    const SFirst firsts[] = {
        {"token length 0xFFFFFFFE", filterFrame(tokenHuge)},
        {"0x15555556 site entries", filterFrame(sitesHuge)},
        {"0x15555556 single events", filterFrame(eventsHuge)},
    };
    for (const SFirst &row : firsts)
    {
        SCOPED_TRACE(row.name);
        const long errors = server.notify.m_Errors;
        CTcpPeer peer(server.Port(), 1, 1);
        ASSERT_TRUE(peer.Write(row.first));
        EXPECT_TRUE(TestSupport::WaitFor(
            [&] { return peer.Closed() || peer.Counter().Frames() > 0; }, std::chrono::seconds(1)))
            << "no answer within 1 s";
        const bool accepted = peer.Counter().FirstEvent() == TXLNK::DD_EVENT_ACCEPTED;
        EXPECT_EQ(server.notify.m_Errors, accepted ? errors : errors + 1);
    }
    const std::int64_t growth =
        static_cast<std::int64_t>(ResidentBytes()) - static_cast<std::int64_t>(resident);
    if (kMemoryFiguresHold)
    {
        EXPECT_LT(growth, 10 * 1024 * 1024);
    }
    Figure("hostile lengths RSS growth", std::to_string(growth / 1024) + " KiB");
}
