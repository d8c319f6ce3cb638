// The message bus in one process: a dispatcher on a free loopback port, a publisher and a
// subscriber over TCP, a subscriber through the in-process road, filtered delivery, a request
// answered in time and one that times out, a live filter change and a refused password.
// Prints each step; exits 0 when every step behaved, 1 naming the first step that did not.

#include "DDClient.h"
#include "DataDispatcher.h"
#include "ServerAuthentication.h"
#include "Transfer.h"
#include "tamrin/Monitor.h"
#include "tamrin/Registry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// This key and value name the place where Run stores the password and from which the
// authentication object is told to read it. Both uses must name the same pair, or the desks'
// password would be checked against something else.
constexpr const char *kPasswordKey = "SOFTWARE\\Tarvex\\BusDemo";
constexpr const char *kPasswordValue = "DispatcherPassword";

constexpr unsigned kWeather = 0x1001;     // what the weather desk wants, site 5 only
constexpr unsigned kTraffic = 0x2001;     // what the traffic desk wants, every site
constexpr unsigned kBulletin = 0x3000;    // every desk wants it: marks the end of a round
constexpr unsigned kQuestion = 0x7000;    // the traffic desk answers it for site 7
constexpr unsigned kAnswer = 0x40113;     // awaited per site
constexpr unsigned kUnanswered = 0x40114; // nobody answers it
constexpr unsigned kCheckIn = 0x7777;     // the weather desk tells the publisher it is ready

// A copy of the fields the demo checks, taken from the transfer inside OnReceive, so later checks
// never touch the transfer itself.
struct SSeen
{
    unsigned event;
    long site;
    bool timedOut;
};

// A host that records what its client reports and lets the demo wait for it.
class CDesk : public TXLNK::IDDClientNotify
{
  public:
    explicit CDesk(std::string name) : m_strName(std::move(name))
    {
    }

    void OnThreadStartStop(bool) override
    {
    }
    // Records the frame first, wakes the waiters second and runs the answer last. The answer is
    // copied under the lock, since SetAnswer may replace it from another thread, but called
    // without it: the mutex is not recursive, so an answer that led back into this desk would
    // deadlock.
    void OnReceive(TXLNK::CTransfer *transfer) override
    {
        // A timeout notice carries the awaited reply event as its event, so only this flag tells
        // it from a real answer.
        const SSeen seen{transfer->getEvent(), transfer->getSiteID(),
                         transfer->IsElapsedReplyEvent() != 0};
        std::printf("  %-9s %s event 0x%X site %ld\n", m_strName.c_str(),
                    seen.timedOut ? "timeout notice for" : "received", seen.event, seen.site);
        std::function<void(const SSeen &)> answer;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Seen.push_back(seen);
            answer = m_Answer;
        }
        m_Changed.notify_all();
        if (answer)
            answer(seen);
    }
    void OnConnected(bool) override
    {
        Set([this] { m_bConnected = true; });
    }
    void OnConnectError(TXLNK::ConnectErrorType type, const char *text) override
    {
        std::printf("  %-9s refused (reason %d): %s\n", m_strName.c_str(), static_cast<int>(type),
                    text);
        Set([this, type] { m_iError = static_cast<int>(type); });
    }
    void OnConnectionLost() override
    {
    }
    void OnDisconnected(bool) override
    {
    }

    void SetAnswer(std::function<void(const SSeen &)> answer)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Answer = std::move(answer);
    }
    bool WaitConnected()
    {
        return Wait([this] { return m_bConnected; });
    }
    // Waits for exactly this reason. A refusal of another type does not end the wait early; it
    // runs out and returns false.
    bool WaitError(int type)
    {
        return Wait([this, type] { return m_iError == type; });
    }
    // Either a frame or a timeout notice ends the wait, so a caller that cares which one came must
    // check with Seen afterwards.
    bool WaitSeen(unsigned event)
    {
        return Wait([this, event] { return Count(event, false) + Count(event, true) > 0; });
    }
    // Frames (timedOut false) or notices (true) of an event; call with the lock not held.
    size_t Seen(unsigned event, bool timedOut)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return Count(event, timedOut);
    }

  private:
    // Changing the state under the mutex keeps a waiter from missing it between testing its
    // predicate and going to sleep.
    template <class Change> void Set(Change change)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            change();
        }
        m_Changed.notify_all();
    }
    // Takes no lock itself: the caller must hold m_Mutex, as Seen does and as the condition
    // variable does while it tests a predicate.
    size_t Count(unsigned event, bool timedOut) const
    {
        size_t n = 0;
        // m_Seen is never cleared, so counts run over the whole demo and not per step.
        for (const auto &s : m_Seen)
            n += s.event == event && s.timedOut == timedOut ? 1 : 0;
        return n;
    }
    template <class Pred> bool Wait(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Returns at once if the predicate already holds, so something that arrived before the
        // wait still counts. After 5 seconds it returns the predicate's last result, which turns a
        // missing event into a failed step and not a hang.
        return m_Changed.wait_for(lock, 5s, pred);
    }

    std::string m_strName;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<SSeen> m_Seen;
    std::function<void(const SSeen &)> m_Answer;
    bool m_bConnected = false;
    // Stays -1 until OnConnectError stores a reason.
    int m_iError = -1;
};

unsigned short FreePort()
{
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes on return, so another process
    // can take the port before the dispatcher listens on it; Run therefore retries with a new one.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// With both defaults left at 0 the frame asks for no reply. Otherwise replyEvent is the event that
// counts as the answer and timeoutMs is how long to wait for it.
bool Send(TXLNK::CDDClient &client, unsigned event, long site, unsigned replyEvent = 0,
          unsigned timeoutMs = 0)
{
    TXLNK::CTransfer frame(1, site, false, event, false);
    frame.setReplyEvent(replyEvent);
    frame.setReplyTimeout(timeoutMs);
    return client.SendData(&frame);
}

// Each pair in events is a site and an event, with site -1 for every site. The wait for
// OnConnected starts only if the client accepted the call, so true means the connection really
// stands.
bool Connect(TXLNK::CDDClient &client, CDesk &desk, unsigned short port, const char *name,
             const char *guid, const char *password,
             const std::vector<std::pair<long, unsigned>> &events, bool forceTcp)
{
    TXLNK::CDDClientInfo info(name, guid, password);
    TXLNK::CFilterData filter;
    for (const auto &e : events)
        filter.AddEvent(e.first, e.second, 0);
    return client.Connect("127.0.0.1", port, info, filter, forceTcp) && desk.WaitConnected();
}

int Fail(const char *step)
{
    std::printf("FAILED: %s\n", step);
    return 1;
}

int Run()
{
    // The password has to be stored before any desk connects, because the authentication object is
    // given only its location.
    REG::SetCrypt(kPasswordKey, kPasswordValue, "demo-pass");
    TXLNK::CServerAuthentication authentication(kPasswordKey, kPasswordValue);

    std::puts("1. A dispatcher listens on a free loopback port.");
    std::shared_ptr<TXLNK::CDataDispatcher> dispatcher;
    unsigned short port = 0;
    for (int attempt = 0; attempt < 5 && !dispatcher; ++attempt)
    {
        port = FreePort();
        dispatcher = std::make_shared<TXLNK::CDataDispatcher>(
            "demo", "3f2a8b10-7c4d-4e5f-9a6b-1c2d3e4f5a6b", authentication, nullptr);
        // Dropping the dispatcher that could not listen keeps the loop going; after five failures
        // the pointer is still null and the step fails.
        if (!dispatcher->StartListen(port))
            dispatcher.reset();
    }
    if (!dispatcher)
        return Fail("the dispatcher could not listen");
    std::printf("  listening on 127.0.0.1:%u\n", port);

    std::puts("2. Three desks connect: publisher and weather over TCP, traffic in-process.");
    // Declared before the clients that report to them: locals are destroyed in reverse order, so
    // the desks are still there when the client pointers go.
    CDesk publisherDesk("publisher"), weatherDesk("weather"), trafficDesk("traffic"),
        intruderDesk("intruder");
    // The second argument turns automatic reconnection on.
    auto publisher =
        TXLNK::CDDClient::Create(publisherDesk, true, nullptr, false, TXLNK::eCompatibilityNone);
    auto weather =
        TXLNK::CDDClient::Create(weatherDesk, true, nullptr, false, TXLNK::eCompatibilityNone);
    auto traffic =
        TXLNK::CDDClient::Create(trafficDesk, true, nullptr, false, TXLNK::eCompatibilityNone);
    if (!publisher || !weather || !traffic)
        return Fail("the clients could not be made");
    if (!Connect(*publisher, publisherDesk, port, "publisher",
                 "3f2a8b10-0000-4000-8000-000000000001", "demo-pass",
                 {{-1, kCheckIn}, {-1, kAnswer}, {-1, kUnanswered}}, true))
        return Fail("the publisher did not connect");
    if (!Connect(*weather, weatherDesk, port, "weather", "3f2a8b10-0000-4000-8000-000000000002",
                 "demo-pass", {{5, kWeather}, {-1, kBulletin}}, true))
        return Fail("the weather desk did not connect");
    // The only desk that does not force TCP, which lets it take the in-process road; it passes an
    // empty password.
    if (!Connect(*traffic, trafficDesk, port, "traffic", "3f2a8b10-0000-4000-8000-000000000003", "",
                 {{-1, kTraffic}, {-1, kBulletin}, {-1, kQuestion}}, false))
        return Fail("the traffic desk did not connect");
    std::printf("  weather:  %s\n  traffic:  %s\n", weather->GetMonitor().getBase().c_str(),
                traffic->GetMonitor().getBase().c_str());

    std::puts(
        "3. The publisher sends weather for sites 5 and 6, traffic for site 9, then a bulletin.");
    // The weather desk's filter names site 5 only, so of these two weather frames it must count
    // exactly one.
    Send(*publisher, kWeather, 5);
    Send(*publisher, kWeather, 6);
    Send(*publisher, kTraffic, 9);
    // Sent last on the same connection: once a desk has seen the bulletin, the earlier frames
    // meant for it have arrived too, and a count of 0 means filtered out, not late.
    Send(*publisher, kBulletin, 1);
    if (!weatherDesk.WaitSeen(kBulletin) || !trafficDesk.WaitSeen(kBulletin))
        return Fail("the bulletin did not reach both desks");
    if (weatherDesk.Seen(kWeather, false) != 1 || weatherDesk.Seen(kTraffic, false) != 0)
        return Fail("the weather desk got what its filter does not want");
    if (trafficDesk.Seen(kTraffic, false) != 1 || trafficDesk.Seen(kWeather, false) != 0)
        return Fail("the traffic desk got what its filter does not want");
    std::puts("  each desk got only what its filter wants");

    std::puts("4. A question for site 7 that the traffic desk answers within 1000 ms.");
    // A plain pointer, so the answer stored in the desk does not own the client.
    TXLNK::CDDClient *answering = traffic.get();
    trafficDesk.SetAnswer([answering](const SSeen &seen) {
        // The desk receives questions for every site, but answers site 7 only. The question for
        // site 3 in step 5 also gets here and is left to time out.
        if (seen.event == kQuestion && seen.site == 7)
            Send(*answering, kAnswer, 7);
    });
    Send(*publisher, kQuestion, 7, kAnswer, 1000);
    // The wait would also end on a timeout notice, so the count of real frames decides.
    if (!publisherDesk.WaitSeen(kAnswer) || publisherDesk.Seen(kAnswer, false) != 1)
        return Fail("the answer did not come");

    std::puts("5. A question nobody answers, with a reply timeout of 200 ms.");
    Send(*publisher, kQuestion, 3, kUnanswered, 200);
    if (!publisherDesk.WaitSeen(kUnanswered) || publisherDesk.Seen(kUnanswered, true) != 1)
        return Fail("the timeout notice did not come");
    if (publisherDesk.Seen(kAnswer, true) != 0)
        return Fail("an answered question also timed out");

    std::puts("6. The weather desk adds traffic to its filter while connected.");
    TXLNK::CFilterData more;
    more.AddEvent(-1, kTraffic, 0);
    if (!weather->AddFilter(more))
        return Fail("the filter change was refused");
    // Frames from two connections have no order between them. The check-in follows the filter
    // change on the weather desk's own connection, so its arrival at the publisher shows that the
    // change went ahead of it; only then is traffic sent.
    Send(*weather, kCheckIn, -1);
    if (!publisherDesk.WaitSeen(kCheckIn))
        return Fail("the weather desk's check-in did not arrive");
    Send(*publisher, kTraffic, 4);
    if (!weatherDesk.WaitSeen(kTraffic) || !trafficDesk.WaitSeen(kTraffic))
        return Fail("traffic did not reach both desks after the filter change");

    std::puts("7. A client with a wrong password is refused.");
    auto intruder =
        TXLNK::CDDClient::Create(intruderDesk, true, nullptr, false, TXLNK::eCompatibilityNone);
    TXLNK::CDDClientInfo intruderInfo("intruder", "3f2a8b10-0000-4000-8000-000000000004", "guess");
    TXLNK::CFilterData intruderFilter;
    // The verdict is taken from OnConnectError, which reports the reason for the refusal, and not
    // from this call's result.
    intruder->Connect("127.0.0.1", port, intruderInfo, intruderFilter, true);
    if (!intruderDesk.WaitError(TXLNK::ePasswordWrong))
        return Fail("the wrong password was not refused");

    std::puts("8. Counters.");
    // rfind with position 0 can match only at the start of the name, so this is a prefix test.
    for (const auto &counter : Tamrin::SnapshotCounters())
        if (counter.name.rfind("DataDispatcher/", 0) == 0 || counter.name.rfind("Queue/", 0) == 0)
            std::printf("  %-70s %10.0f %s\n", counter.name.c_str(), counter.value,
                        counter.unit.c_str());

    // The clients leave before the dispatcher shuts down, so none is still connected when it
    // stops.
    intruder->Disconnect();
    publisher->Disconnect();
    weather->Disconnect();
    traffic->Disconnect();
    dispatcher->Shutdown();
    std::puts("Every step behaved.");
    return 0;
}
} // namespace

int main()
{
    // An exception ends the demo with the same exit code as a failed step.
    try
    {
        return Run();
    }
    catch (const std::exception &e)
    {
        std::printf("FAILED: %s\n", e.what());
        return 1;
    }
}
