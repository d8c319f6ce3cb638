// The whole bus with its own client and dispatcher, in one process: fan-out (one publisher, N
// subscribers, each gets every message) and round trip (request on one event, echo on another), on
// the TCP road and the in-process road. Prints one JSON line per run.
//
//   bus_bench [--roads tcp,mem] [--workloads fan1_100,fan10_100,fan1_1000,fan10_1000,rtt_100]
//             [--scale 1.0] [--window-bytes 8388608]
//
// Counts only what every subscriber received: the rate of a run is the slowest subscriber's
// messages over the time from the first publish to its last message. Lost, reordered and
// wrong-length messages are counted and never delivered. The publisher keeps at most
// window-bytes of frames ahead of the slowest subscriber: the client's SendData queues without
// blocking and a connection whose output passes its bound is cut, so an unpaced publisher would
// measure the bound, not the bus.
//
// A counting allocator counts operator new calls per thread; worker_allocs_per_msg is what the
// dispatcher's worker thread allocated per forwarded message.

#include "DDClient.h"
#include "DataDispatcher.h"
#include "ServerAuthentication.h"
#include "Transfer.h"
#include "tamrin/Registry.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Counting allocator: one slot per thread, claimed at the thread's first allocation.

namespace
{
// The owning thread is the only writer of count, while AllocationsOf reads both fields from
// another thread, hence the atomics. A tid of 0 marks a slot that was claimed but has no thread id
// yet, and readers skip it.
struct SAllocSlot
{
    std::atomic<long> tid{0};
    std::atomic<std::uint64_t> count{0};
};
constexpr int kSlots = 1024;
SAllocSlot g_Slots[kSlots];
std::atomic<int> g_SlotsUsed{0};
std::atomic<std::uint64_t> g_Unslotted{0};
// A plain pointer with a constant initialiser needs no run-time construction, so reading it inside
// operator new cannot allocate and recurse.
thread_local SAllocSlot *t_pSlot = nullptr;

// The first call on a thread claims a slot by index and records the kernel thread id, which
// AllocationsOf later turns into a name. Slots are not handed back when a thread ends, so its
// count stays in the process total.
void CountAllocation()
{
    SAllocSlot *slot = t_pSlot;
    if (slot == nullptr)
    {
        const int index = g_SlotsUsed.fetch_add(1, std::memory_order_relaxed);
        // A thread that comes after the last slot keeps a null t_pSlot and lands here again on
        // each allocation. g_SlotsUsed therefore grows past kSlots, and readers must clamp it
        // before using it as a bound.
        if (index >= kSlots)
        {
            g_Unslotted.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        slot = &g_Slots[index];
        slot->tid.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_relaxed);
        t_pSlot = slot;
    }
    // A separate load and store is enough because only this thread writes the slot. It spares each
    // allocation an atomic read-modify-write, which keeps the cost of counting low while rates are
    // measured.
    slot->count.store(slot->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The call is counted before malloc, so a failed request counts too. Size 0 becomes 1 because
// operator new has to return a non-null pointer even for an empty request, while malloc(0) may
// return null.
void *Allocate(std::size_t size)
{
    CountAllocation();
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void *AllocateAligned(std::size_t size, std::align_val_t align)
{
    CountAllocation();
    void *p = nullptr;
    // posix_memalign refuses an alignment below the size of a pointer, so smaller requests are
    // raised to it: on a 64-bit system an alignment of 4 becomes 8. Its memory is released with
    // free, like that of malloc, which lets all the delete forms below be the same.
    if (posix_memalign(&p, std::max(sizeof(void *), static_cast<std::size_t>(align)),
                       size != 0 ? size : 1) != 0)
        throw std::bad_alloc();
    return p;
}
} // namespace

// Default visibility lets shared libraries in the process bind to these operators even in a build
// that hides symbols, so their allocations are counted as well.
#define BUS_BENCH_EXPORT __attribute__((visibility("default")))
BUS_BENCH_EXPORT void *operator new(std::size_t size)
{
    return Allocate(size);
}
BUS_BENCH_EXPORT void *operator new[](std::size_t size)
{
    return Allocate(size);
}
// The nothrow form has to report failure as null, so the bad_alloc thrown by Allocate is caught
// here. Letting it out of a noexcept function would end the process.
BUS_BENCH_EXPORT void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try
    {
        return Allocate(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
BUS_BENCH_EXPORT void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try
    {
        return Allocate(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
BUS_BENCH_EXPORT void *operator new(std::size_t size, std::align_val_t align)
{
    return AllocateAligned(size, align);
}
BUS_BENCH_EXPORT void *operator new[](std::size_t size, std::align_val_t align)
{
    return AllocateAligned(size, align);
}
BUS_BENCH_EXPORT void operator delete(void *p) noexcept
{
    std::free(p);
}
BUS_BENCH_EXPORT void operator delete[](void *p) noexcept
{
    std::free(p);
}
BUS_BENCH_EXPORT void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
BUS_BENCH_EXPORT void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
BUS_BENCH_EXPORT void operator delete(void *p, std::align_val_t) noexcept
{
    std::free(p);
}
BUS_BENCH_EXPORT void operator delete[](void *p, std::align_val_t) noexcept
{
    std::free(p);
}
BUS_BENCH_EXPORT void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
BUS_BENCH_EXPORT void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

namespace
{
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kPasswordKey = "SOFTWARE\\Tarvex\\BusBench";
constexpr const char *kPasswordValue = "DispatcherPassword";
constexpr const char *kPassword = "bench-pass";
// All bits set, a sequence number that no run reaches, so a probe can travel the same road as a
// numbered message and still be told apart.
constexpr std::uint64_t kProbe = ~0ull;
constexpr unsigned kRequestEvent = 0x40001;
constexpr unsigned kReplyEvent = 0x40002;
constexpr auto kStall = 5s;

// Reads the name the kernel holds now, so a thread that was renamed is found under its latest
// name. For a thread that has ended the file does not open and the result is empty, which matches
// no non-empty prefix.
std::string ThreadName(long tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Allocations so far by the threads whose name begins with prefix (all threads for "").
std::uint64_t AllocationsOf(const std::string &prefix)
{
    std::uint64_t total = 0;
    // g_SlotsUsed can exceed the array once more than kSlots threads have allocated, so the bound
    // is clamped.
    const int used = std::min(g_SlotsUsed.load(), kSlots);
    for (int i = 0; i < used; ++i)
    {
        const long tid = g_Slots[i].tid.load();
        if (tid == 0)
            continue;
        // The empty prefix is tested first, so the process total reads no thread names and makes
        // no file or string allocations of its own for them.
        if (prefix.empty() || ThreadName(tid).rfind(prefix, 0) == 0)
            total += g_Slots[i].count.load();
    }
    return total;
}

// The kernel keeps 15 characters of a thread's name; the worker takes its watchdog name last.
const std::string kWorkerName = std::string("DD_ServerOnReceiveHandler").substr(0, 15);

// field must include the colon, as in "VmRSS:". strtod skips the padding after it and stops at the
// unit; the kernel reports kB, so a line with 204800 kB gives 200. The result is 0 when the field
// is not found.
double ResidentMiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
    return 0.0;
}

// Binding to port 0 makes the kernel choose an unused port. The acceptor closes on return, so the
// number is only a suggestion: another process can take it before the dispatcher listens, which is
// why StartBus tries again with a new one.
unsigned short FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// The caller must have checked that at least 8 bytes are there. memcpy avoids any demand on the
// alignment of the payload, and the native byte order is enough because sender and receiver share
// one process.
std::uint64_t SequenceOf(const unsigned char *data)
{
    std::uint64_t seq;
    std::memcpy(&seq, data, sizeof(seq));
    return seq;
}

// A client host that does nothing but count connection state; the roles below add receiving.
class CHost : public TXLNK::IDDClientNotify
{
  public:
    void OnThreadStartStop(bool) override
    {
    }
    void OnConnected(bool) override
    {
        m_bConnected.store(true);
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *text) override
    {
        std::fprintf(stderr, "connect error: %s\n", text);
        m_bError.store(true);
    }
    void OnConnectionLost() override
    {
        m_bError.store(true);
    }
    void OnDisconnected(bool lost) override
    {
        if (lost)
            m_bError.store(true);
    }
    void OnReceive(TXLNK::CTransfer *) override
    {
    }

    // Set in the client's callbacks and polled by Connect on the main thread, so both flags are
    // atomic. They are not reset, so each host serves one connection.
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bError{false};
};

// Counts every message of one publisher's sequence.
class CSubscriber : public CHost
{
  public:
    explicit CSubscriber(size_t size) : m_nSize(size)
    {
    }
    // Length is checked first, then the probe, so neither wrong-length messages nor probes reach
    // the received count. Probes still on the road when the numbered messages start therefore do
    // not distort the result.
    void OnReceive(TXLNK::CTransfer *transfer) override
    {
        const unsigned char *data = transfer->getData();
        if (data == nullptr || static_cast<size_t>(transfer->getDataLength()) != m_nSize)
        {
            m_nBadLength.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const std::uint64_t seq = SequenceOf(data);
        if (seq == kProbe)
        {
            m_bProbed.store(true, std::memory_order_release);
            return;
        }
        // m_nNext is one past the highest number seen, so a late or repeated number counts as
        // reordered, while a forward jump does not. For 0, 1, 3, 2 the 3 moves m_nNext to 4 and
        // the 2 is counted: one reordered, four received, none lost. A number that stays away
        // shows up as lost in Fanout.
        if (seq < m_nNext)
            ++m_nReordered;
        else
            m_nNext = seq + 1;
        m_Last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        // This must stay the last write. Its release pairs with the acquiring loads in Fanout, so
        // a reader that sees the new count also sees the matching m_Last and the plain
        // m_nReordered.
        m_nReceived.fetch_add(1, std::memory_order_release);
    }

    const size_t m_nSize;
    std::atomic<bool> m_bProbed{false};
    std::atomic<std::uint64_t> m_nReceived{0};
    std::atomic<std::uint64_t> m_nBadLength{0};
    std::atomic<Clock::rep> m_Last{0};
    std::uint64_t m_nNext = 0;
    std::uint64_t m_nReordered = 0; // the receive thread's own
};

// Sends every request back on the reply event.
class CEcho : public CHost
{
  public:
    // The client exists only after Connect has returned, while requests could arrive earlier;
    // until RoundTrip stores the pointer they are dropped. The probe is repeated until answered,
    // so such a drop costs nothing.
    void OnReceive(TXLNK::CTransfer *transfer) override
    {
        TXLNK::CDDClient *client = m_pClient.load();
        if (client == nullptr || transfer->getData() == nullptr)
            return;
        TXLNK::CTransfer reply(1, 1, false, kReplyEvent, false);
        reply.setDataLength(transfer->getDataLength());
        std::memcpy(reply.AllocateDataBuffer(), transfer->getData(),
                    static_cast<size_t>(transfer->getDataLength()));
        client->SendData(&reply);
    }
    std::atomic<TXLNK::CDDClient *> m_pClient{nullptr};
};

// Receives the replies: the requester waits for the sequence number it sent last.
class CRequester : public CHost
{
  public:
    void OnReceive(TXLNK::CTransfer *transfer) override
    {
        if (transfer->getData() != nullptr && transfer->getDataLength() >= 8)
            m_nAnswered.store(SequenceOf(transfer->getData()), std::memory_order_release);
    }
    // Starts at a value that is neither the probe nor a sequence number in use. With 0 here,
    // request 0 could look answered before its reply came; with kProbe, the wait for the probe
    // would end at once.
    std::atomic<std::uint64_t> m_nAnswered{kProbe - 1};
};

// pred is called at least once and then about every 100 microseconds until it holds or the limit
// has passed. It may have side effects: the probe loops send one more probe on each call.
template <class Pred> bool WaitFor(Pred pred, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!pred())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// The dispatcher is built from *auth, and members are destroyed in reverse order, so auth is
// declared first to outlive the dispatcher pointer. clients counts all connections made on this
// bus, across workloads.
struct SBus
{
    std::unique_ptr<TXLNK::CServerAuthentication> auth;
    std::shared_ptr<TXLNK::CDataDispatcher> dispatcher;
    unsigned short port = 0;
    int clients = 0;
};

// The password has to be stored before the authentication object is made, since that object is
// given the same key and value. Each of the five attempts takes a new port and a new dispatcher,
// because FreePort cannot reserve the port it returns.
bool StartBus(SBus &bus)
{
    REG::SetCrypt(kPasswordKey, kPasswordValue, kPassword);
    bus.auth = std::make_unique<TXLNK::CServerAuthentication>(kPasswordKey, kPasswordValue);
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        bus.port = FreePort();
        bus.dispatcher = std::make_shared<TXLNK::CDataDispatcher>(
            "bench", "7b0c7f60-1d2e-4f3a-8b4c-5d6e7f809100", *bus.auth, nullptr);
        if (bus.dispatcher->StartListen(bus.port))
            return true;
        bus.dispatcher.reset();
    }
    return false;
}

// Returns a connected client, or null if creation fails, the connection is refused or 10 seconds
// pass. The host must outlive the client. An empty event list gives a client that only publishes.
std::shared_ptr<TXLNK::CDDClient> Connect(SBus &bus, CHost &host, bool tcp,
                                          const std::vector<unsigned> &events)
{
    auto client = TXLNK::CDDClient::Create(host, false, nullptr, false, TXLNK::eCompatibilityNone);
    if (!client)
        return nullptr;
    // The counter runs on through all workloads, so each client gets its own name and GUID: the
    // first is bench1 with a last group of 000000000001. The buffer of 40 holds the 36 characters
    // and the terminator.
    const int n = ++bus.clients;
    char guid[40];
    std::snprintf(guid, sizeof(guid), "7b0c7f60-0000-4000-8000-%012d", n);
    TXLNK::CDDClientInfo info(("bench" + std::to_string(n)).c_str(), guid, kPassword);
    TXLNK::CFilterData filter;
    for (unsigned event : events)
        filter.AddEvent(-1, event, 0);
    if (!client->Connect("127.0.0.1", bus.port, info, filter, tcp))
        return nullptr;
    if (!WaitFor([&] { return host.m_bConnected.load() || host.m_bError.load(); }, 10000ms) ||
        !host.m_bConnected.load())
        return nullptr;
    return client;
}

// One frame is reused for the whole run, and Send rewrites only the first 8 bytes, so building
// payloads adds almost nothing to the publishing time. size must be at least 8, or the sequence
// number would not fit.
struct SPublisher
{
    TXLNK::CTransfer frame;
    unsigned char *data;
    SPublisher(unsigned event, size_t size) : frame(1, 1, false, event, false)
    {
        // The length has to be set before the buffer is requested, since AllocateDataBuffer takes
        // no size of its own.
        frame.setDataLength(static_cast<int>(size));
        data = reinterpret_cast<unsigned char *>(frame.AllocateDataBuffer());
        for (size_t i = 8; i < size; ++i)
            data[i] = static_cast<unsigned char>(i);
    }
    bool Send(TXLNK::CDDClient &client, std::uint64_t seq)
    {
        std::memcpy(data, &seq, sizeof(seq));
        return client.SendData(&frame);
    }
};

// Values are written as they stand, so a string must already have passed through Q and a number
// through N.
std::string Json(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::ostringstream out;
    out << "{";
    for (size_t i = 0; i < fields.size(); ++i)
        out << (i ? ", " : "") << '"' << fields[i].first << "\": " << fields[i].second;
    out << "}";
    return out.str();
}
// Adds quotes but escapes nothing, so the text must hold no quote, backslash or control character.
// The fixed words and error texts passed here meet that.
std::string Q(const std::string &text)
{
    return '"' + text + '"';
}
// Six significant digits, so 2000000 prints as 2e+06, which is still a JSON number. Infinity and
// NaN would not be, so callers guard divisors that can be zero.
std::string N(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.6g", value);
    return text;
}

// Connects the subscribers, then the publisher, proves the road with probes, publishes under the
// window, waits for the rest and prints one line. The first error skips the remaining measuring
// steps, yet the line is still printed with an error field and the clients that did connect are
// disconnected.
void Fanout(SBus &bus, bool tcp, int subs, size_t size, std::uint64_t count, size_t windowBytes)
{
    const std::string road = tcp ? "tcp" : "mem";
    // Clients keep using their host, so each host lives on the heap, where its address stays fixed
    // as the vector grows. Declared before clients, the hosts are also destroyed after them.
    std::vector<std::unique_ptr<CSubscriber>> hosts;
    std::vector<std::shared_ptr<TXLNK::CDDClient>> clients;
    std::string error;
    for (int i = 0; i < subs && error.empty(); ++i)
    {
        hosts.push_back(std::make_unique<CSubscriber>(size));
        auto client = Connect(bus, *hosts.back(), tcp, {kRequestEvent});
        if (!client)
            error = "a subscriber did not connect";
        clients.push_back(client);
    }
    CHost publisherHost;
    std::shared_ptr<TXLNK::CDDClient> publisher;
    if (error.empty())
    {
        publisher = Connect(bus, publisherHost, tcp, {});
        if (!publisher)
            error = "the publisher did not connect";
    }
    SPublisher frames(kRequestEvent, size);
    // The whole road is live once every subscriber has seen a probe.
    if (error.empty() && !WaitFor(
                             [&] {
                                 frames.Send(*publisher, kProbe);
                                 return std::all_of(hosts.begin(), hosts.end(), [](const auto &h) {
                                     return h->m_bProbed.load();
                                 });
                             },
                             10000ms))
        error = "the probes did not reach every subscriber";

    // At least 1, since a window of 0 would block the publisher before its first message.
    const std::uint64_t window =
        std::max<std::uint64_t>(1, windowBytes / (size + TXLNK::DD_HEADER_SIZE));
    auto slowest = [&] {
        std::uint64_t least = ~0ull;
        for (const auto &h : hosts)
            least = std::min(least, h->m_nReceived.load(std::memory_order_acquire));
        return least;
    };
    const std::uint64_t workerBefore = AllocationsOf(kWorkerName);
    const std::uint64_t allBefore = AllocationsOf("");
    std::uint64_t sendFailures = 0;
    const auto start = Clock::now();
    if (error.empty())
    {
        for (std::uint64_t seq = 0; seq < count; ++seq)
        {
            // Testing seq >= window first keeps the unsigned subtraction from wrapping. With a
            // window of 1000, messages 0 to 999 go out freely; message 1000 waits until the
            // slowest subscriber has at least one, so no more than 1000 are outstanding.
            if (seq >= window && seq - window >= slowest())
            {
                auto lastMove = Clock::now();
                std::uint64_t seen = slowest();
                while (seq - window >= seen)
                {
                    std::this_thread::yield();
                    const std::uint64_t now = slowest();
                    if (now != seen)
                    {
                        seen = now;
                        lastMove = Clock::now();
                    }
                    else if (Clock::now() - lastMove > kStall)
                        break;
                }
                // The inner loop ends either because the window opened or because nothing moved
                // for kStall; testing the condition again tells the two apart.
                if (seq - window >= seen)
                {
                    error = "stalled";
                    break;
                }
            }
            if (!frames.Send(*publisher, seq))
                ++sendFailures;
        }
    }
    const auto published = Clock::now();
    // Everything sent has arrived, or nothing moved for the stall time.
    {
        std::uint64_t seen = slowest();
        auto lastMove = Clock::now();
        while (error.empty() && seen < count && Clock::now() - lastMove < kStall)
        {
            std::this_thread::sleep_for(200us);
            const std::uint64_t now = slowest();
            if (now != seen)
            {
                seen = now;
                lastMove = Clock::now();
            }
        }
    }
    // Read after the drain, so forwarding of messages still queued when publishing ended is
    // included, and before the report below makes allocations of its own.
    const std::uint64_t workerAllocs = AllocationsOf(kWorkerName) - workerBefore;
    const std::uint64_t allAllocs = AllocationsOf("") - allBefore;

    double minRate = 0.0, total = 0.0;
    std::uint64_t lost = 0, reordered = 0, badLength = 0;
    for (size_t i = 0; i < hosts.size(); ++i)
    {
        const CSubscriber &h = *hosts[i];
        const std::uint64_t got = h.m_nReceived.load();
        const Clock::time_point last{Clock::duration(h.m_Last.load())};
        // A subscriber that received nothing still has m_Last at 0, the clock's epoch, which lies
        // before start. The seconds come out negative and the rate becomes 0.
        const double seconds = std::chrono::duration<double>(last - start).count();
        const double rate = seconds > 0 ? static_cast<double>(got) / seconds : 0.0;
        minRate = i == 0 ? rate : std::min(minRate, rate);
        total += rate;
        // Repeated messages can push got above count; the min keeps the unsigned subtraction from
        // wrapping to a huge loss.
        lost += count - std::min(count, got);
        reordered += h.m_nReordered;
        badLength += h.m_nBadLength.load();
    }
    const double pubSeconds = std::chrono::duration<double>(published - start).count();
    std::vector<std::pair<std::string, std::string>> fields = {
        {"bench", Q("bus_bench")},
        {"workload", Q("fanout")},
        {"road", Q(road)},
        {"subs", N(subs)},
        {"size", N(static_cast<double>(size))},
        {"count", N(static_cast<double>(count))},
        {"per_sub_rate_min", N(minRate)},
        {"total_rate", N(total)},
        {"pub_rate", N(pubSeconds > 0 ? static_cast<double>(count) / pubSeconds : 0.0)},
        {"lost", N(static_cast<double>(lost))},
        {"reordered", N(static_cast<double>(reordered))},
        {"bad_length", N(static_cast<double>(badLength))},
        {"send_failures", N(static_cast<double>(sendFailures))},
        {"worker_allocs_per_msg",
         N(static_cast<double>(workerAllocs) / static_cast<double>(count))},
        {"process_allocs_per_msg", N(static_cast<double>(allAllocs) / static_cast<double>(count))},
        {"rss_mib", N(ResidentMiB("VmRSS:"))},
        {"peak_rss_mib", N(ResidentMiB("VmHWM:"))},
        {"window_msgs", N(static_cast<double>(window))}};
    if (!error.empty())
        fields.emplace_back("error", Q(error));
    std::printf("%s\n", Json(fields).c_str());
    std::fflush(stdout);
    if (publisher)
        publisher->Disconnect();
    for (auto &client : clients)
        if (client)
            client->Disconnect();
}

// Keeps one request on the road at a time, so each sample is the time of a single exchange with no
// queueing behind others. The echo listens only to the request event and the requester only to the
// reply event, so neither receives its own messages back.
void RoundTrip(SBus &bus, bool tcp, size_t size, std::uint64_t count, std::uint64_t warmup)
{
    const std::string road = tcp ? "tcp" : "mem";
    CEcho echoHost;
    CRequester requesterHost;
    std::string error;
    auto echo = Connect(bus, echoHost, tcp, {kRequestEvent});
    auto requester = echo ? Connect(bus, requesterHost, tcp, {kReplyEvent}) : nullptr;
    if (!echo || !requester)
        error = "a client did not connect";
    echoHost.m_pClient.store(echo.get());
    SPublisher frames(kRequestEvent, size);
    if (error.empty() && !WaitFor(
                             [&] {
                                 frames.Send(*requester, kProbe);
                                 return requesterHost.m_nAnswered.load() == kProbe;
                             },
                             10000ms))
        error = "the probe was not answered";
    std::vector<double> micros;
    // Reserved in advance so that no reallocation falls among the timed exchanges.
    micros.reserve(count);
    // The first warmup exchanges run in the same way but are not recorded: with 2000 and a count
    // of 20000, 22000 requests are sent and 20000 times are kept.
    for (std::uint64_t seq = 0; error.empty() && seq < warmup + count; ++seq)
    {
        const auto sent = Clock::now();
        frames.Send(*requester, seq);
        // Spun rather than slept: the reply arrives on the messaging layer's thread, and a
        // hand-off to this thread would add a wake-up that is no part of the bus.
        while (requesterHost.m_nAnswered.load(std::memory_order_acquire) != seq)
        {
            if (Clock::now() - sent > kStall)
            {
                error = "a reply did not come";
                break;
            }
        }
        if (seq >= warmup)
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::sort(micros.begin(), micros.end());
    // Needs the sorted times. It takes the element at p times the number of samples, rounded down:
    // with 20000 samples, p99 is element 19800. The min keeps the index inside the array, and no
    // samples give 0.
    auto pct = [&](double p) {
        return micros.empty()
                   ? 0.0
                   : micros[std::min(micros.size() - 1, static_cast<size_t>(p * micros.size()))];
    };
    std::vector<std::pair<std::string, std::string>> fields = {
        {"bench", Q("bus_bench")},
        {"workload", Q("rtt")},
        {"road", Q(road)},
        {"size", N(static_cast<double>(size))},
        {"count", N(static_cast<double>(micros.size()))},
        {"p50_us", N(pct(0.50))},
        {"p99_us", N(pct(0.99))},
        {"p999_us", N(pct(0.999))},
        {"lost", N(static_cast<double>(count - std::min<std::uint64_t>(count, micros.size())))}};
    if (!error.empty())
        fields.emplace_back("error", Q(error));
    std::printf("%s\n", Json(fields).c_str());
    std::fflush(stdout);
    // Cleared before the clients disconnect, so that a request arriving from now on is dropped
    // instead of being answered through a client that is going away.
    echoHost.m_pClient.store(nullptr);
    if (requester)
        requester->Disconnect();
    if (echo)
        echo->Disconnect();
}

// Empty parts are skipped, so a doubled or trailing comma does no harm.
std::vector<std::string> Split(const std::string &text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

// Returns 2 for an unknown option and 1 if the dispatcher cannot listen. A workload that fails
// still leads to 0, so a script has to look for the error field in the printed lines.
int Run(int argc, char **argv)
{
    std::string roads = "tcp,mem";
    std::string workloads = "fan1_100,fan10_100,fan1_1000,fan10_1000,rtt_100";
    double scale = 1.0;
    size_t windowBytes = 8 * 1024 * 1024;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--roads")
            roads = argv[i + 1];
        else if (option == "--workloads")
            workloads = argv[i + 1];
        else if (option == "--scale")
            scale = std::strtod(argv[i + 1], nullptr);
        else if (option == "--window-bytes")
            windowBytes = std::strtoull(argv[i + 1], nullptr, 10);
        else
        {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    SBus bus;
    if (!StartBus(bus))
    {
        std::fprintf(stderr, "the dispatcher could not listen\n");
        return 1;
    }
    // At least 1, because Fanout divides by the count. A scale of 0.1 turns 2e6 messages into
    // 200000; the round-trip warmup is not scaled.
    auto scaled = [scale](double n) {
        return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(n * scale));
    };
    for (const std::string &road : Split(roads))
    {
        const bool tcp = road == "tcp";
        for (const std::string &w : Split(workloads))
        {
            // The harness's message counts per run.
            if (w == "fan1_100")
                Fanout(bus, tcp, 1, 100, scaled(2e6), windowBytes);
            else if (w == "fan10_100")
                Fanout(bus, tcp, 10, 100, scaled(5e5), windowBytes);
            else if (w == "fan1_1000")
                Fanout(bus, tcp, 1, 1000, scaled(1e6), windowBytes);
            else if (w == "fan10_1000")
                Fanout(bus, tcp, 10, 1000, scaled(2e5), windowBytes);
            else if (w == "rtt_100")
                RoundTrip(bus, tcp, 100, scaled(2e4), 2000);
            else if (w == "rtt_1000")
                RoundTrip(bus, tcp, 1000, scaled(2e4), 2000);
            else
                std::fprintf(stderr, "unknown workload %s\n", w.c_str());
        }
    }
    // Each workload has disconnected its own clients by now, so the dispatcher is shut down with
    // none of them left connected, before bus goes out of scope.
    bus.dispatcher->Shutdown();
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    try
    {
        return Run(argc, argv);
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "bus_bench failed: %s\n", e.what());
        return 1;
    }
}
