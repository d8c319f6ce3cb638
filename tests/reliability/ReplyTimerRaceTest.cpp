// Reply timers racing their replies: requests go through a real dispatcher to a responder, each
// with a timeout close to the measured round trip, so replies land right around the deadline. For
// every request the host hears exactly one outcome first (the reply, or a timeout notice), never a
// notice once the reply was delivered, and never a notice earlier than its own deadline (which is
// what a stale wait of the request before would produce).

#include "DDClient.h"
#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace Reliability;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr unsigned kRequest = 0x2000;
constexpr unsigned kRequesters = 4;
constexpr unsigned kPerRequester = 2500; // 10,000 requests in all

TXLNK::CTransfer Numbered(unsigned event, unsigned number)
{
    TXLNK::CTransfer frame(1, -1, false, event, false);
    const std::string text = std::to_string(number);
    frame.setDataLength(static_cast<int>(text.size()));
    std::memcpy(frame.AllocateDataBuffer(), text.data(), text.size());
    return frame;
}

bool NumberOf(const TXLNK::CTransfer &frame, unsigned &number)
{
    if (frame.getData() == nullptr || frame.getDataLength() <= 0)
        return false;
    const std::string text(reinterpret_cast<const char *>(frame.getData()),
                           static_cast<size_t>(frame.getDataLength()));
    return std::sscanf(text.c_str(), "%u", &number) == 1;
}

class CQuietHost : public TXLNK::IDDClientNotify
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
        m_bConnected = true;
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *) override
    {
    }
    void OnConnectionLost() override
    {
    }
    void OnDisconnected(bool) override
    {
    }
    std::atomic<bool> m_bConnected{false};
};

// Timeouts of the races, and how far from the deadline the responder sends each reply.
constexpr unsigned kTimeoutsMs[] = {1, 2};
constexpr int kReplyOffsetsUs[] = {-400, -150, -50, 0, 50, 150, 400};

unsigned TimeoutOf(unsigned number)
{
    return kTimeoutsMs[number % 2];
}
std::chrono::microseconds ReplyDelayOf(unsigned number)
{
    constexpr unsigned kOffsets = sizeof kReplyOffsetsUs / sizeof kReplyOffsetsUs[0];
    return std::chrono::microseconds(static_cast<int>(TimeoutOf(number)) * 1000 +
                                     kReplyOffsetsUs[(number / 2) % kOffsets]);
}

// Answers the requests of one requester with its reply event, echoing the number. It holds each
// reply until about the request's deadline: where the reply lands against the deadline is the
// thing tested, so here, and only here, the test waits for a fixed time.
class CResponder : public CQuietHost
{
  public:
    explicit CResponder(unsigned requester) : m_uRequester(requester)
    {
    }
    void OnReceive(TXLNK::CTransfer *frame) override
    {
        const Clock::time_point received = Clock::now();
        unsigned number = 0;
        const auto client = m_pClient.lock();
        if (client && frame->getEvent() == kRequest + m_uRequester && NumberOf(*frame, number))
        {
            const TXLNK::CTransfer reply = Numbered(ReplyEvent(m_uRequester), number);
            if (m_bHold)
                std::this_thread::sleep_until(received + ReplyDelayOf(number));
            client->SendData(&reply);
        }
    }
    static unsigned ReplyEvent(unsigned requester)
    {
        return kRequest + 0x100 + requester;
    }
    unsigned m_uRequester;
    std::atomic<bool> m_bHold{false};
    std::weak_ptr<TXLNK::CDDClient> m_pClient;
};

// Tracks the one outstanding request of a requester and what reached the host for it.
class CRequester : public CQuietHost
{
  public:
    void OnReceive(TXLNK::CTransfer *frame) override
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (frame->IsElapsedReplyEvent() != 0)
        {
            if (m_bReplied)
                ++m_NoticeAfterReply;
            else if (m_bNoticed)
                ++m_SecondNotice;
            else if (now < m_Deadline)
                ++m_EarlyNotice;
            else
                ++m_Notices;
            m_bNoticed = true;
            return;
        }
        unsigned number = 0;
        if (!NumberOf(*frame, number) || number != m_uCurrent)
        {
            ++m_Stray;
            return;
        }
        m_bReplied = true;
        if (!m_bNoticed)
            ++m_OnTimeReplies;
        m_Changed.notify_all();
    }

    // Sends request `number` and waits for its reply (which always comes, on time or late).
    bool Request(TXLNK::CDDClient &client, unsigned index, unsigned number, unsigned timeoutMs)
    {
        TXLNK::CTransfer request = Numbered(kRequest + index, number);
        request.setReplyEvent(CResponder::ReplyEvent(index));
        request.setReplyTimeout(timeoutMs);
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_uCurrent = number;
        m_bReplied = m_bNoticed = false;
        m_Deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        lock.unlock();
        if (!client.SendData(&request))
            return false;
        lock.lock();
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_bReplied; });
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    unsigned m_uCurrent = ~0u;
    bool m_bReplied = false, m_bNoticed = false;
    Clock::time_point m_Deadline;
    unsigned m_Notices = 0, m_OnTimeReplies = 0, m_NoticeAfterReply = 0, m_SecondNotice = 0,
             m_EarlyNotice = 0, m_Stray = 0;
};

bool Connect(TXLNK::CDDClient &client, unsigned short port, const char *name, int index,
             unsigned event)
{
    char guid[40];
    std::snprintf(guid, sizeof guid, "7E57AAAA-0000-0000-0000-%012X", index);
    TXLNK::CDDClientInfo info(name, guid, "secret");
    TXLNK::CFilterData filter;
    filter.AddEvent(-1, event, 0);
    return client.Connect("127.0.0.1", port, info, filter, true);
}
} // namespace

TEST(ReplyTimerRace, EveryRequestGetsExactlyOneOutcomeWhenRepliesMeetTheDeadline)
{
    SDispatcher server;
    ASSERT_TRUE(server.Start());

    std::vector<std::unique_ptr<CResponder>> responderHosts;
    std::vector<std::shared_ptr<TXLNK::CDDClient>> responders;
    for (unsigned i = 0; i < kRequesters; ++i)
    {
        responderHosts.push_back(std::make_unique<CResponder>(i));
        responders.push_back(TXLNK::CDDClient::Create(*responderHosts[i], false, nullptr, false,
                                                      TXLNK::eCompatibilityNone));
        responderHosts[i]->m_pClient = responders[i];
        ASSERT_TRUE(Connect(*responders[i], server.Port(), "responder",
                            static_cast<int>(kRequesters + i), kRequest + i));
    }
    std::vector<std::unique_ptr<CRequester>> hosts;
    std::vector<std::shared_ptr<TXLNK::CDDClient>> clients;
    for (unsigned i = 0; i < kRequesters; ++i)
    {
        hosts.push_back(std::make_unique<CRequester>());
        clients.push_back(
            TXLNK::CDDClient::Create(*hosts[i], false, nullptr, false, TXLNK::eCompatibilityNone));
        ASSERT_TRUE(Connect(*clients[i], server.Port(), "requester", static_cast<int>(i),
                            CResponder::ReplyEvent(i)));
    }
    ASSERT_TRUE(TestSupport::WaitFor([&] {
        for (const auto &host : hosts)
            if (!host->m_bConnected)
                return false;
        for (const auto &host : responderHosts)
            if (!host->m_bConnected)
                return false;
        return Counter("DataDispatcher/ClientCount") == 2 * kRequesters;
    }));

    // A first exchange with a generous timeout shows the road works before the races start.
    ASSERT_TRUE(hosts[0]->Request(*clients[0], 0, 1000000, 5000));
    hosts[0]->m_OnTimeReplies = 0;
    for (const auto &host : responderHosts)
        host->m_bHold = true;

    std::vector<std::thread> threads;
    std::atomic<unsigned> unanswered{0};
    for (unsigned i = 0; i < kRequesters; ++i)
        threads.emplace_back([&, i] {
            for (unsigned n = 0; n < kPerRequester; ++n)
                if (!hosts[i]->Request(*clients[i], i, n, TimeoutOf(n)))
                    ++unanswered;
        });
    for (std::thread &t : threads)
        t.join();
    // A notice after the last reply would have to come within the longest timeout.
    for (const auto &host : hosts)
        TestSupport::WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(host->m_Mutex);
                return host->m_NoticeAfterReply > 0;
            },
            std::chrono::milliseconds(50));

    unsigned notices = 0, onTime = 0, afterReply = 0, second = 0, early = 0, stray = 0;
    for (const auto &host : hosts)
    {
        std::lock_guard<std::mutex> lock(host->m_Mutex);
        notices += host->m_Notices;
        onTime += host->m_OnTimeReplies;
        afterReply += host->m_NoticeAfterReply;
        second += host->m_SecondNotice;
        early += host->m_EarlyNotice;
        stray += host->m_Stray;
    }
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(notices + onTime, kRequesters * kPerRequester)
        << "requests whose first outcome was neither one notice nor the reply";
    EXPECT_EQ(afterReply, 0u) << "notices after the reply was delivered";
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(early, 0u) << "notices before the request's own deadline";
    EXPECT_EQ(stray, 0u);
    Figure("reply timers: notices / on-time replies of 10,000 near the deadline",
           std::to_string(notices) + " / " + std::to_string(onTime));
    for (const auto &client : clients)
        client->Disconnect();
    for (const auto &client : responders)
        client->Disconnect();
}
