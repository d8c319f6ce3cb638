// The soak: 50 clients, half over TCP and half through the in-process broker, each publishing 1,000
// numbered messages a second while every 10 s five of them reconnect, filters change at random and
// clients ask for the client list. Nothing is lost between two clients that both stayed
// connected, memory stops growing after the warm-up and no descriptor is left behind.
//
// The run lasts TARVEX_SOAK_SECONDS (180 by default; 1800 for the long run by hand).

#include "DDClient.h"
#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"
#include "tamrin/Settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace Reliability;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr unsigned kClients = 50;
constexpr unsigned kTcpClients = 25;
// Messages per client every 10 ms: 1,000 a second. The sanitizer builds' instrumented dispatcher
// worker forwards far fewer than 50,000 messages a second, so there every round is 40 ms (250 a
// second): what those builds check is memory and undefined behaviour, not the rate.
constexpr unsigned kPerRound = 10;
constexpr auto kRound = std::chrono::milliseconds(kMemoryFiguresHold ? 10 : 40);
constexpr unsigned kPacers = 5;
constexpr unsigned kReconnectsPerTurn = 5;
constexpr auto kReconnectTurn = std::chrono::seconds(10);
constexpr unsigned kFilterChangesPerSecond = 3;
constexpr unsigned kListRequestsPerSecond = 2;
constexpr unsigned kMaxExtras = 1;
// Filter changes pick from 200 events, a quarter of them published (by the 50 clients): the
// changes come at full rate while adding little to what the dispatcher forwards.
constexpr unsigned kExtraEvents = 4 * kClients;
constexpr unsigned kFirstEvent = 0x3000; // client i publishes kFirstEvent + i
constexpr unsigned kWarmUpSeconds = 120;
constexpr size_t kPayload = 12;

unsigned EventOf(unsigned sender)
{
    return kFirstEvent + sender;
}

// Every client always hears the next client: those pairs are the ones counted for loss. With at
// most one more sender picked by the random filter changes, the dispatcher forwards at most
// 100,000 messages a second, which one worker thread keeps up with on a busy machine.
bool IsCore(unsigned receiver, unsigned sender)
{
    return sender == (receiver + 1) % kClients;
}

void PutU32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t GetU32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Sender, the sender's connection epoch and sequence number, 4 bytes each.
Bytes NumberPayload(std::uint32_t sender, std::uint32_t epoch, std::uint32_t sequence)
{
    Bytes bytes(kPayload);
    PutU32(bytes.data(), sender);
    PutU32(bytes.data() + 4, epoch);
    PutU32(bytes.data() + 8, sequence);
    return bytes;
}

class CSoakClient : public TXLNK::IDDClientNotify
{
  public:
    CSoakClient(unsigned index, unsigned short port) : m_uIndex(index), m_usPort(port)
    {
    }

    bool Connect()
    {
        if (!m_pClient)
            m_pClient =
                TXLNK::CDDClient::Create(*this, true, nullptr, false, TXLNK::eCompatibilityNone);
        char guid[40];
        std::snprintf(guid, sizeof guid, "50A50000-0000-0000-0000-%012X", m_uIndex);
        TXLNK::CDDClientInfo info(("soak" + std::to_string(m_uIndex)).c_str(), guid, "secret");
        TXLNK::CFilterData filter;
        for (unsigned s = 0; s < kClients; ++s)
            if (IsCore(m_uIndex, s))
                filter.AddEvent(-1, EventOf(s), 0);
        {
            std::lock_guard<std::mutex> lock(m_ExtrasMutex);
            for (unsigned s : m_Extras)
                filter.AddEvent(-1, EventOf(s), 0);
        }
        return m_pClient->Connect("127.0.0.1", m_usPort, info, filter, m_uIndex < kTcpClients);
    }

    // The pacer's side: one thread per client sends, reconnects and owns epoch and sequence.
    void SendNext()
    {
        TXLNK::CTransfer frame(1, -1, false, EventOf(m_uIndex), false);
        const CBytesRecord record(NumberPayload(m_uIndex, m_uEpoch, m_uNextSequence));
        frame.SaveData(&record);
        // A refused send was not sent: its number is used by the next one.
        if (m_pClient->SendData(&frame))
            m_llLastSent = m_uNextSequence++;
        else
            ++m_ullRefused;
    }
    void Reconnect()
    {
        // Messages still on the way over the old connection may be lost: the epoch marks where.
        ++m_uEpoch;
        m_pClient->Disconnect();
        Connect();
    }

    // The host's side.
    void ToggleExtra(unsigned sender)
    {
        TXLNK::CFilterData change;
        change.AddEvent(-1, EventOf(sender), 0);
        std::lock_guard<std::mutex> lock(m_ExtrasMutex);
        if (m_Extras.erase(sender) > 0)
            m_pClient->RemoveFilter(change);
        else if (m_Extras.size() < kMaxExtras)
        {
            m_Extras.insert(sender);
            m_pClient->AddFilter(change);
        }
    }
    bool RequestClientList()
    {
        const TXLNK::CTransfer request(1, -1, false, TXLNK::DD_EVENT_CLIENT_LIST_REQUEST, false);
        return m_pClient->SendData(&request);
    }

    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(TXLNK::CTransfer *frame) override
    {
        if (frame->getEvent() == TXLNK::DD_EVENT_CLIENT_LIST_REPLY)
        {
            ++m_ullListReplies;
            return;
        }
        const unsigned char *data = frame->getData();
        const std::uint32_t sender =
            frame->getDataLength() == static_cast<int>(kPayload) && data != nullptr ? GetU32(data)
                                                                                    : kClients;
        if (sender >= kClients || frame->getEvent() != EventOf(sender))
        {
            ++m_ullUnknown;
            return;
        }
        const std::uint32_t epoch = GetU32(data + 4);
        const std::int64_t sequence = GetU32(data + 8);
        std::lock_guard<std::mutex> lock(m_FromMutex);
        SFrom &from = m_From[sender];
        ++m_ullReceived;
        if (sequence <= from.last)
            ++m_ullDisorder;
        else
        {
            const std::int64_t gap = sequence - from.last - 1;
            if (gap > 0 && from.last >= 0 && IsCore(m_uIndex, sender))
            {
                // Both ends kept their connections since the last message: nothing may be missing.
                if (epoch == from.senderEpoch && m_uConnections == from.ownConnections)
                    m_ullLost += static_cast<std::uint64_t>(gap);
                else
                    ++m_ullGapsAcrossReconnect;
            }
            from.last = sequence;
            from.senderEpoch = epoch;
            from.ownConnections = m_uConnections;
        }
    }
    void OnConnected(bool) override
    {
        ++m_uConnections;
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *) override
    {
        ++m_ullConnectErrors;
    }
    void OnConnectionLost() override
    {
    }
    void OnDisconnected(bool) override
    {
    }

    std::int64_t LastFrom(unsigned sender)
    {
        std::lock_guard<std::mutex> lock(m_FromMutex);
        return m_From[sender].last;
    }
    bool Established() const
    {
        return m_pClient && m_pClient->IsConnectionEstablished();
    }
    void Release()
    {
        if (m_pClient)
            m_pClient->Disconnect();
        m_pClient.reset();
    }

    const unsigned m_uIndex;
    // Pacer's.
    std::atomic<bool> m_bReconnectAsked{false};
    std::uint32_t m_uEpoch = 0;
    std::uint32_t m_uNextSequence = 0;
    std::atomic<std::int64_t> m_llLastSent{-1};
    std::atomic<std::uint64_t> m_ullRefused{0};
    // Receiver's.
    std::atomic<std::uint32_t> m_uConnections{0};
    std::atomic<std::uint64_t> m_ullReceived{0}, m_ullLost{0}, m_ullDisorder{0}, m_ullUnknown{0},
        m_ullGapsAcrossReconnect{0}, m_ullListReplies{0}, m_ullConnectErrors{0};

  private:
    struct SFrom
    {
        std::int64_t last = -1;
        std::uint32_t senderEpoch = 0;
        std::uint32_t ownConnections = 0;
    };
    unsigned short m_usPort;
    std::shared_ptr<TXLNK::CDDClient> m_pClient;
    std::mutex m_ExtrasMutex;
    std::set<unsigned> m_Extras;
    std::mutex m_FromMutex;
    std::array<SFrom, kClients> m_From{};
};

// Least-squares slope of (seconds, bytes) samples, in bytes per second.
double Slope(const std::vector<std::pair<double, double>> &samples)
{
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto &[x, y] : samples)
    {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d > 0 ? (n * sxy - sx * sy) / d : 0;
}
} // namespace

TEST(TrafficSoak, NothingLostMemoryAndDescriptorsFlat)
{
    const auto seconds = static_cast<unsigned>(Tamrin::GetSettingU64("SOAK_SECONDS", 180));
    // Two minutes of warm-up in the long run; a short trial run keeps its last third.
    const unsigned warmUp = seconds >= kWarmUpSeconds + 60 ? kWarmUpSeconds : seconds * 2 / 3;
    RaiseDescriptorLimit();
    SDispatcher server;
    ASSERT_TRUE(server.Start());

    std::vector<std::unique_ptr<CSoakClient>> clients;
    for (unsigned i = 0; i < kClients; ++i)
    {
        clients.push_back(std::make_unique<CSoakClient>(i, server.Port()));
        ASSERT_TRUE(clients.back()->Connect());
    }
    auto allEstablished = [&] {
        for (const auto &c : clients)
            if (!c->Established())
                return false;
        return true;
    };
    ASSERT_TRUE(TestSupport::WaitFor(allEstablished, std::chrono::seconds(30)));
    ASSERT_TRUE(
        TestSupport::WaitFor([&] { return Counter("DataDispatcher/ClientCount") == kClients; }));
    const size_t descriptorsBefore = OpenDescriptors();

    // Pacers: each owns every fifth client, reconnects it when asked and sends its share of each
    // round. Sleeping to the next round is the pace, not a wait for anything.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> lateRounds{0}, reconnects{0};
    std::vector<std::thread> pacers;
    const Clock::time_point started = Clock::now();
    for (unsigned p = 0; p < kPacers; ++p)
        pacers.emplace_back([&, p] {
            Clock::time_point next = started;
            while (!stop)
            {
                for (unsigned i = p; i < kClients; i += kPacers)
                    if (clients[i]->m_bReconnectAsked.exchange(false))
                    {
                        clients[i]->Reconnect();
                        ++reconnects;
                    }
                for (unsigned k = 0; k < kPerRound; ++k)
                    for (unsigned i = p; i < kClients; i += kPacers)
                        clients[i]->SendNext();
                next += kRound;
                const Clock::time_point now = Clock::now();
                if (now > next + kRound)
                {
                    ++lateRounds;
                    next = now;
                }
                std::this_thread::sleep_until(next);
            }
        });

    // The host's side: filter changes and client-list requests every second, reconnects every
    // 10 s (none in the last 10 s, so every pair ends connected), memory and descriptors sampled.
    std::mt19937 random(20261227);
    std::uniform_int_distribution<unsigned> anyClient(0, kClients - 1);
    std::uniform_int_distribution<unsigned> anyExtra(0, kExtraEvents - 1);
    std::vector<std::pair<double, double>> resident;
    size_t descriptorsLeast = ~size_t{0}, descriptorsMost = 0;
    std::uint64_t listRequests = 0;
    for (unsigned second = 1; second <= seconds; ++second)
    {
        std::this_thread::sleep_until(started + std::chrono::seconds(second));
        for (unsigned k = 0; k < kFilterChangesPerSecond; ++k)
        {
            const unsigned receiver = anyClient(random);
            const unsigned sender = anyExtra(random);
            if (sender != receiver && !IsCore(receiver, sender))
                clients[receiver]->ToggleExtra(sender);
        }
        for (unsigned k = 0; k < kListRequestsPerSecond; ++k)
            listRequests += clients[anyClient(random)]->RequestClientList() ? 1 : 0;
        if (second % kReconnectTurn.count() == 0 && second + kReconnectTurn.count() <= seconds)
        {
            std::set<unsigned> chosen;
            while (chosen.size() < kReconnectsPerTurn)
                chosen.insert(anyClient(random));
            for (unsigned i : chosen)
                clients[i]->m_bReconnectAsked = true;
        }
        if (second >= warmUp)
        {
            resident.emplace_back(second, static_cast<double>(ResidentBytes()));
            const size_t descriptors = OpenDescriptors();
            descriptorsLeast = std::min(descriptorsLeast, descriptors);
            descriptorsMost = std::max(descriptorsMost, descriptors);
        }
    }
    stop = true;
    for (std::thread &t : pacers)
        t.join();
    const double ran = std::chrono::duration<double>(Clock::now() - started).count();

    // Every pair ends connected: each core receiver gets its senders' last messages.
    EXPECT_TRUE(TestSupport::WaitFor(allEstablished, std::chrono::seconds(30)));
    std::uint64_t tailMissing = 0;
    const bool caughtUp = TestSupport::WaitFor(
        [&] {
            tailMissing = 0;
            for (unsigned r = 0; r < kClients; ++r)
                for (unsigned s = 0; s < kClients; ++s)
                    if (IsCore(r, s))
                        tailMissing += static_cast<std::uint64_t>(clients[s]->m_llLastSent -
                                                                  clients[r]->LastFrom(s));
            return tailMissing == 0;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(caughtUp) << tailMissing << " messages at the end never arrived";

    std::uint64_t sent = 0, refused = 0, received = 0, lost = 0, disorder = 0, unknown = 0,
                  acrossReconnect = 0, listReplies = 0, connectErrors = 0;
    for (const auto &c : clients)
    {
        sent += static_cast<std::uint64_t>(c->m_llLastSent + 1);
        refused += c->m_ullRefused;
        received += c->m_ullReceived;
        lost += c->m_ullLost;
        disorder += c->m_ullDisorder;
        unknown += c->m_ullUnknown;
        acrossReconnect += c->m_ullGapsAcrossReconnect;
        listReplies += c->m_ullListReplies;
        connectErrors += c->m_ullConnectErrors;
    }
    EXPECT_EQ(lost, 0u) << "messages lost between clients that stayed connected";
    EXPECT_EQ(disorder, 0u) << "messages duplicated or out of order";
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(server.notify.m_Errors, 0) << "clients refused";
    // Every connection the dispatcher ended was one that a reconnect gave up: none was dropped.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        return server.notify.m_Removed == static_cast<long>(reconnects) &&
               Counter("DataDispatcher/ClientCount") == kClients;
    })) << server.notify.m_Removed
        << " connections ended for " << reconnects << " reconnects";
    EXPECT_EQ(connectErrors, 0u);
    EXPECT_GT(listReplies, 0u);
    EXPECT_GE(reconnects, (seconds / kReconnectTurn.count() - 1) * kReconnectsPerTurn);

    // Descriptors: flat while running (five reconnecting TCP clients hold at most a socket each
    // on both ends, and the dispatcher's side of an old one a moment longer), and back to where
    // they started once every client is connected again.
    EXPECT_LE(descriptorsMost - descriptorsLeast, 3 * kReconnectsPerTurn);
    EXPECT_TRUE(TestSupport::WaitFor([&] { return OpenDescriptors() == descriptorsBefore; }))
        << OpenDescriptors() << " descriptors open at the end, " << descriptorsBefore
        << " at the start";

    // Memory after the warm-up. Over ten minutes or more the slope stands above the steps the
    // allocator takes when a burst of backlog needs more heap, and is held to 1 MiB per 10
    // minutes. A short run's last minute is too short for that: it is held to 3 MiB, what a leak
    // of a single byte per published message (50,000 a second) would add in that minute.
    const double slope = Slope(resident) * 600 / (1024.0 * 1024.0);
    std::vector<std::pair<double, double>> lastMinute;
    for (const auto &sample : resident)
        if (sample.first + 60 > seconds)
            lastMinute.push_back(sample);
    const double lastMinuteGrowth =
        lastMinute.empty() ? 0 : (lastMinute.back().second - lastMinute.front().second) / 1048576.0;
    if (kMemoryFiguresHold)
    {
        if (seconds - warmUp >= 600)
            EXPECT_LT(slope, 1.0) << "resident memory grows after the warm-up";
        else
            EXPECT_LT(lastMinuteGrowth, 3.0) << "resident memory grows after the warm-up";
    }
    const double rate = static_cast<double>(sent) / ran / kClients;
    Figure("soak: seconds, clients, messages per client per second",
           std::to_string(static_cast<int>(ran)) + ", " + std::to_string(kClients) + ", " +
               std::to_string(static_cast<int>(rate)));
    Figure("soak: sent/received/refused, lost between connected pairs, out of order",
           std::to_string(sent) + "/" + std::to_string(received) + "/" + std::to_string(refused) +
               ", " + std::to_string(lost) + ", " + std::to_string(disorder));
    Figure("soak: reconnects, gaps across a reconnect, client lists asked/answered",
           std::to_string(reconnects) + ", " + std::to_string(acrossReconnect) + ", " +
               std::to_string(listRequests) + "/" + std::to_string(listReplies));
    Figure("soak: RSS slope after warm-up (MiB per 10 min), last-minute growth (MiB), "
           "descriptors spread",
           std::to_string(slope) + ", " + std::to_string(lastMinuteGrowth) + ", " +
               std::to_string(descriptorsMost - descriptorsLeast));
    Figure("soak: late pacing rounds", std::to_string(lateRounds));

    for (const auto &c : clients)
        c->Release();
}
