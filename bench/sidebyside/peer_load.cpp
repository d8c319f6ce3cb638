// The load generator of the side-by-side comparison: the same client code drives the bus's
// dispatcher (examples/dispatcher_host), NATS, Redis, mosquitto and a ZeroMQ proxy, each running
// in its own process, and the raw-TCP references, which it runs itself. Prints one JSON line per
// run; bench/side_by_side.py starts the servers, runs this and makes the tables.
//
//   peer_load fanout --target T --subscribers N --size BYTES --count MESSAGES [server options]
//   peer_load rtt    --target T --size BYTES --count ROUNDS --warmup ROUNDS [server options]
//   peer_load stream --subscribers N --size BYTES --count FRAMES
//   server options: --port P (ZeroMQ: the proxy's XSUB port) --port2 P (ZeroMQ: its XPUB port)
//                   --password TEXT (the bus) --time-limit SECONDS (default 180)
//
// Targets: bus, nats, redis, mosquitto, zeromq (servers), tcp-batch, tcp-permsg (no server: the
// publisher writes frames to every subscriber's socket itself, gathered into 64 KiB writes or one
// send() per message), and the stream workload, tcp-stream (a prebuilt 64 KiB block of frames
// written over and over, the kernel's own ceiling).
//
// Fan-out: one publisher sends as fast as it can, every subscriber gets every message. The rate of
// a subscriber is the messages it received over the time from the first publish to its last
// message; the run reports the slowest subscriber. The first 8 bytes of a payload are its
// sequence number, from which each subscriber counts what it missed, what came out of order and
// what had the wrong size: those are lost, never delivered. Before the clock starts the publisher
// sends probes (sequence number all ones) until every subscriber has one, so every subscription is
// live. Round trip: a request on one topic, echoed on a second one by another client; the next
// request goes once the reply is back.

#include "Loopback.h"
#include "Wire.h"
#ifdef TARVEX_SIDE_BY_SIDE_ZMQ
#include "ZmqEnds.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace SideBySide;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kProbe = ~std::uint64_t{0};

std::uint64_t NowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

struct SOptions
{
    std::string workload, target, password;
    int subscribers = 1, size = 100, warmup = 2000, port = 0, port2 = 0, timeLimit = 180;
    std::uint64_t count = 0;
};

// One JSON object on one line.
class CResult
{
  public:
    CResult &Set(const std::string &key, const std::string &text)
    {
        std::string quoted = "\"";
        for (char c : text)
        {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += (c == '\n' || c == '\r') ? ' ' : c;
        }
        return Raw(key, quoted + "\"");
    }
    CResult &Set(const std::string &key, double value)
    {
        if (!std::isfinite(value))
            return Raw(key, "null");
        char text[64];
        std::snprintf(text, sizeof text, "%.6g", value);
        return Raw(key, text);
    }
    CResult &Set(const std::string &key, std::uint64_t value)
    {
        return Raw(key, std::to_string(value));
    }
    void Print() const
    {
        std::printf("{%s}\n", m_strBody.c_str());
        std::fflush(stdout);
    }

  private:
    CResult &Raw(const std::string &key, const std::string &value)
    {
        if (!m_strBody.empty())
            m_strBody += ", ";
        m_strBody += "\"" + key + "\": " + value;
        return *this;
    }
    std::string m_strBody;
};

// The first failure any client end reported.
class CFailures
{
  public:
    void Add(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_strFirst.empty())
            m_strFirst = what;
    }
    std::string First()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_strFirst;
    }

  private:
    std::mutex m_Mutex;
    std::string m_strFirst;
};

// ------------------------------------------------------------------------------------------------
// Targets: where subscriptions and publishers come from.
class CTarget
{
  public:
    virtual ~CTarget() = default;
    virtual std::unique_ptr<ISubscription> Subscribe(const std::string &topic, ISink &sink) = 0;
    // Made after every subscription of its topic.
    virtual std::unique_ptr<IPublisher> Publish(const std::string &topic) = 0;
};

// A server in its own process, spoken to by a socket codec.
class CServerTarget : public CTarget
{
  public:
    CServerTarget(std::string protocol, int port, std::string password)
        : m_strProtocol(std::move(protocol)), m_iPort(port), m_strPassword(std::move(password))
    {
    }
    std::unique_ptr<ISubscription> Subscribe(const std::string &topic, ISink &sink) override
    {
        auto codec = MakeCodec(m_strProtocol, m_strPassword);
        const int socket = Connect(codec->Hello(eRole::eSubscriber, topic));
        return std::make_unique<CSocketEnd>(socket, std::move(codec), &sink);
    }
    std::unique_ptr<IPublisher> Publish(const std::string &topic) override
    {
        auto codec = MakeCodec(m_strProtocol, m_strPassword);
        const int socket = Connect(codec->Hello(eRole::ePublisher, topic));
        auto end = std::make_unique<CSocketEnd>(socket, std::move(codec), nullptr);
        return std::make_unique<CSocketPublisher>(std::move(end),
                                                  MakeCodec(m_strProtocol, m_strPassword), topic);
    }

  private:
    int Connect(const std::string &hello)
    {
        const int socket = ConnectLoopback(m_iPort, 5000);
        if (socket < 0)
            Fail("connect to 127.0.0.1:" + std::to_string(m_iPort));
        if (!WriteAll(socket, hello.data(), hello.size()))
            Fail("the server closed the connection at once");
        return socket;
    }

    std::string m_strProtocol;
    int m_iPort;
    std::string m_strPassword;
};

// No server: each subscription is a socket pair made here, and the publisher of a topic writes the
// frames to the accepted sockets of its subscriptions itself.
class CRawTarget : public CTarget
{
  public:
    explicit CRawTarget(bool perMessage) : m_bPerMessage(perMessage)
    {
        m_iListener = ListenLoopback(m_iPort);
    }
    ~CRawTarget() override
    {
        for (auto &topic : m_Accepted)
            for (int socket : topic.second)
                ::close(socket);
        ::close(m_iListener);
    }
    std::unique_ptr<ISubscription> Subscribe(const std::string &topic, ISink &sink) override
    {
        const int client = ConnectLoopback(m_iPort, 5000);
        if (client < 0)
            Fail("connect to the raw listener");
        m_Accepted[topic].push_back(AcceptOne(m_iListener));
        return std::make_unique<CSocketEnd>(client, MakeCodec("frames", ""), &sink);
    }
    std::unique_ptr<IPublisher> Publish(const std::string &topic) override
    {
        return std::make_unique<CSocketPublisher>(m_Accepted[topic], MakeCodec("frames", ""), topic,
                                                  m_bPerMessage);
    }

  private:
    bool m_bPerMessage;
    int m_iListener = -1, m_iPort = 0;
    std::map<std::string, std::vector<int>> m_Accepted;
};

#ifdef TARVEX_SIDE_BY_SIDE_ZMQ
class CZmqTarget : public CTarget
{
  public:
    CZmqTarget(int xsubPort, int xpubPort) : m_iXsub(xsubPort), m_iXpub(xpubPort)
    {
    }
    std::unique_ptr<ISubscription> Subscribe(const std::string &topic, ISink &sink) override
    {
        return MakeZmqSubscription(m_iXpub, topic, sink);
    }
    std::unique_ptr<IPublisher> Publish(const std::string &topic) override
    {
        return MakeZmqPublisher(m_iXsub, topic);
    }

  private:
    int m_iXsub, m_iXpub;
};
#endif

std::unique_ptr<CTarget> MakeTarget(const SOptions &options)
{
    const std::map<std::string, std::string> protocols = {
        {"bus", "bus"}, {"nats", "nats"}, {"redis", "redis"}, {"mosquitto", "mqtt"}};
    const auto protocol = protocols.find(options.target);
    if (protocol != protocols.end())
    {
        if (options.port <= 0)
            throw std::runtime_error(options.target + " needs --port");
        return std::make_unique<CServerTarget>(protocol->second, options.port, options.password);
    }
    if (options.target == "tcp-batch" || options.target == "tcp-permsg")
        return std::make_unique<CRawTarget>(options.target == "tcp-permsg");
    if (options.target == "zeromq")
    {
#ifdef TARVEX_SIDE_BY_SIDE_ZMQ
        if (options.port <= 0 || options.port2 <= 0)
            throw std::runtime_error("zeromq needs --port XSUB --port2 XPUB");
        return std::make_unique<CZmqTarget>(options.port, options.port2);
#else
        throw std::runtime_error("built without libzmq: no zeromq target");
#endif
    }
    throw std::runtime_error("unknown target " + options.target);
}

// ------------------------------------------------------------------------------------------------
// Set by every subscriber that saw its first probe.
class CReadiness
{
  public:
    void Arrived()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_iReady;
        }
        m_Changed.notify_all();
    }
    // Waits up to `wait` for `count` arrivals.
    bool WaitFor(int count, std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, wait, [&] { return m_iReady >= count; });
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_iReady = 0;
};

// One fan-out subscriber: counts in-order messages, what is missing, out of order or of the wrong
// size, and the time of the read that brought its latest message. Its counters are the receive
// thread's; count and the time are published to the main thread after each read.
class CCountingSink : public ISink
{
  public:
    CCountingSink(std::uint64_t total, std::size_t size, CReadiness &readiness, CFailures &failures)
        : m_ullTotal(total), m_nSize(size), m_Readiness(readiness), m_Failures(failures)
    {
    }
    void OnPayload(const std::uint8_t *payload, std::size_t size) override
    {
        if (size < 8)
        {
            ++m_ullWrongSize;
            return;
        }
        std::uint64_t sequence = 0;
        std::memcpy(&sequence, payload, 8);
        if (sequence == kProbe)
        {
            if (!m_bProbed)
            {
                m_bProbed = true;
                m_Readiness.Arrived();
            }
            return;
        }
        if (size != m_nSize)
            ++m_ullWrongSize;
        if (sequence < m_ullNext || sequence >= m_ullTotal)
        {
            ++m_ullOutOfOrder;
            return;
        }
        m_ullMissing += sequence - m_ullNext;
        m_ullNext = sequence + 1;
        ++m_ullCounted;
    }
    void OnReadEnd() override
    {
        if (m_ullCounted == m_ullPublished)
            return;
        m_ullPublished = m_ullCounted;
        m_ullLastNs.store(NowNs(), std::memory_order_relaxed);
        m_ullCount.store(m_ullCounted, std::memory_order_release);
    }
    void OnFailure(const std::string &what) override
    {
        m_Failures.Add(what);
    }

    std::uint64_t Count() const
    {
        return m_ullCount.load(std::memory_order_acquire);
    }
    std::uint64_t LastNs() const
    {
        return m_ullLastNs.load(std::memory_order_relaxed);
    }
    // Read after the subscription is gone.
    std::uint64_t Missing() const
    {
        return m_ullMissing;
    }
    std::uint64_t OutOfOrder() const
    {
        return m_ullOutOfOrder;
    }
    std::uint64_t WrongSize() const
    {
        return m_ullWrongSize;
    }

  private:
    const std::uint64_t m_ullTotal;
    const std::size_t m_nSize;
    CReadiness &m_Readiness;
    CFailures &m_Failures;
    bool m_bProbed = false;
    std::uint64_t m_ullNext = 0, m_ullCounted = 0, m_ullPublished = 0;
    std::uint64_t m_ullMissing = 0, m_ullOutOfOrder = 0, m_ullWrongSize = 0;
    std::atomic<std::uint64_t> m_ullCount{0};
    std::atomic<std::uint64_t> m_ullLastNs{0};
};

std::vector<std::uint8_t> Payload(int size)
{
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(std::max(size, 8)));
    for (std::size_t i = 8; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>('a' + i % 26);
    return payload;
}

void SetSequence(std::vector<std::uint8_t> &payload, std::uint64_t sequence)
{
    std::memcpy(payload.data(), &sequence, 8);
}

void Describe(CResult &result, const SOptions &options)
{
    result.Set("workload", options.workload)
        .Set("target", options.target)
        .Set("subscribers", static_cast<std::uint64_t>(options.subscribers))
        .Set("size", static_cast<std::uint64_t>(options.size));
}

int RunFanout(const SOptions &options)
{
    const std::uint64_t total = options.count > 0 ? options.count : 1000000;
    CResult result;
    Describe(result, options);
    result.Set("count", total);
    auto target = MakeTarget(options);
    CReadiness readiness;
    CFailures failures;
    std::vector<std::unique_ptr<CCountingSink>> sinks;
    std::vector<std::unique_ptr<ISubscription>> subscriptions;
    for (int i = 0; i < options.subscribers; ++i)
    {
        sinks.push_back(std::make_unique<CCountingSink>(
            total, static_cast<std::size_t>(options.size), readiness, failures));
        subscriptions.push_back(target->Subscribe("bench", *sinks.back()));
    }
    auto publisher = target->Publish("bench");
    std::vector<std::uint8_t> payload = Payload(options.size);

    SetSequence(payload, kProbe);
    const auto readyBy = Clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (!ready && Clock::now() < readyBy && failures.First().empty())
    {
        publisher->Send(payload.data(), payload.size());
        publisher->Flush();
        ready = readiness.WaitFor(options.subscribers, std::chrono::milliseconds(5));
    }
    if (!ready)
    {
        result.Set("error", "subscriptions not live after 10 s " + failures.First());
        result.Print();
        return 1;
    }

    const std::uint64_t start = NowNs();
    for (std::uint64_t i = 0; i < total; ++i)
    {
        SetSequence(payload, i);
        publisher->Send(payload.data(), payload.size());
    }
    publisher->Flush();
    const std::uint64_t published = NowNs();

    // Until every subscriber has everything, or nothing arrives for 5 s, or most of the time limit
    // is used up.
    const std::uint64_t hardEnd =
        start + static_cast<std::uint64_t>(options.timeLimit) * 800000000u;
    std::uint64_t lastSum = 0, lastChange = NowNs();
    for (;;)
    {
        std::uint64_t sum = 0;
        bool complete = true;
        for (const auto &sink : sinks)
        {
            const std::uint64_t count = sink->Count();
            sum += count;
            complete = complete && count == total;
        }
        const std::uint64_t now = NowNs();
        if (complete)
            break;
        if (sum != lastSum)
        {
            lastSum = sum;
            lastChange = now;
        }
        if (now - lastChange > 5000000000u || now > hardEnd)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    publisher.reset();
    subscriptions.clear(); // joins the receive threads

    std::vector<double> rates;
    std::uint64_t delivered = 0, last = start, missing = 0, outOfOrder = 0, wrongSize = 0;
    for (const auto &sink : sinks)
    {
        const std::uint64_t count = sink->Count(), end = sink->LastNs();
        delivered += count;
        last = std::max(last, end);
        missing += sink->Missing();
        outOfOrder += sink->OutOfOrder();
        wrongSize += sink->WrongSize();
        rates.push_back(end > start ? static_cast<double>(count) / ((end - start) / 1e9) : 0.0);
    }
    const std::uint64_t expected = total * static_cast<std::uint64_t>(options.subscribers);
    const double elapsed = (last - start) / 1e9;
    result.Set("publish_s", (published - start) / 1e9)
        .Set("elapsed_s", elapsed)
        .Set("per_sub_rate_min", *std::min_element(rates.begin(), rates.end()))
        .Set("total_rate", elapsed > 0 ? delivered / elapsed : 0.0)
        .Set("delivered", delivered)
        .Set("expected", expected)
        .Set("lost", expected - delivered)
        .Set("missing", missing)
        .Set("out_of_order", outOfOrder)
        .Set("wrong_size", wrongSize);
    if (!failures.First().empty())
        result.Set("failure", failures.First());
    result.Print();
    return 0;
}

// ------------------------------------------------------------------------------------------------
// Round trip: the echo client publishes every request it gets on the reply topic, from its
// receive thread; the requester's sink notes the latest sequence number that came back.
class CEchoSink : public ISink
{
  public:
    explicit CEchoSink(CFailures &failures) : m_Failures(failures)
    {
    }
    void SetPublisher(IPublisher *publisher)
    {
        m_pPublisher.store(publisher, std::memory_order_release);
    }
    void OnPayload(const std::uint8_t *payload, std::size_t size) override
    {
        if (IPublisher *publisher = m_pPublisher.load(std::memory_order_acquire))
        {
            publisher->Send(payload, size);
            publisher->Flush();
        }
    }
    void OnFailure(const std::string &what) override
    {
        m_Failures.Add(what);
    }

  private:
    CFailures &m_Failures;
    std::atomic<IPublisher *> m_pPublisher{nullptr};
};

class CReplySink : public ISink
{
  public:
    explicit CReplySink(CFailures &failures) : m_Failures(failures)
    {
    }
    void OnPayload(const std::uint8_t *payload, std::size_t size) override
    {
        if (size < 8)
            return;
        std::uint64_t sequence = 0;
        std::memcpy(&sequence, payload, 8);
        m_ullLatest.store(sequence, std::memory_order_release);
    }
    void OnFailure(const std::string &what) override
    {
        m_Failures.Add(what);
    }
    std::uint64_t Latest() const
    {
        return m_ullLatest.load(std::memory_order_acquire);
    }

  private:
    CFailures &m_Failures;
    std::atomic<std::uint64_t> m_ullLatest{0};
};

int RunRoundTrip(const SOptions &options)
{
    const std::uint64_t rounds = options.count > 0 ? options.count : 20000;
    CResult result;
    Describe(result, options);
    result.Set("count", rounds).Set("warmup", static_cast<std::uint64_t>(options.warmup));
    auto target = MakeTarget(options);
    CFailures failures;
    CEchoSink echo(failures);
    CReplySink replies(failures);
    auto echoSubscription = target->Subscribe("req", echo);
    auto replySubscription = target->Subscribe("rep", replies);
    auto requests = target->Publish("req");
    auto echoes = target->Publish("rep");
    echo.SetPublisher(echoes.get());
    std::vector<std::uint8_t> payload = Payload(options.size);

    SetSequence(payload, kProbe);
    const auto readyBy = Clock::now() + std::chrono::seconds(10);
    while (replies.Latest() != kProbe && Clock::now() < readyBy)
    {
        requests->Send(payload.data(), payload.size());
        requests->Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // probe pacing
    }
    if (replies.Latest() != kProbe)
    {
        result.Set("error", "no echo after 10 s " + failures.First());
        result.Print();
        return 1;
    }
    // Let the probes still on their way come back before the first measured round.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<double> micros;
    micros.reserve(rounds);
    std::uint64_t timeouts = 0;
    const std::uint64_t hardEnd =
        NowNs() + static_cast<std::uint64_t>(options.timeLimit) * 800000000u;
    const std::uint64_t all = static_cast<std::uint64_t>(options.warmup) + rounds;
    for (std::uint64_t i = 1; i <= all && NowNs() < hardEnd; ++i)
    {
        SetSequence(payload, i);
        const std::uint64_t sent = NowNs();
        requests->Send(payload.data(), payload.size());
        requests->Flush();
        const std::uint64_t giveUp = sent + 1000000000u;
        bool back = false;
        for (unsigned spin = 0;; ++spin)
        {
            if (replies.Latest() == i)
            {
                back = true;
                break;
            }
            __builtin_ia32_pause();
            if ((spin & 1023) == 0 && NowNs() > giveUp)
                break;
        }
        const std::uint64_t received = NowNs();
        if (!back)
            ++timeouts;
        else if (i > static_cast<std::uint64_t>(options.warmup))
            micros.push_back((received - sent) / 1000.0);
    }
    echo.SetPublisher(nullptr);
    echoSubscription.reset();
    replySubscription.reset();
    std::sort(micros.begin(), micros.end());
    auto at = [&](double quantile) {
        return micros.empty()
                   ? NAN
                   : micros[std::min(micros.size() - 1,
                                     static_cast<std::size_t>(quantile * micros.size()))];
    };
    result.Set("measured", static_cast<std::uint64_t>(micros.size()))
        .Set("timeouts", timeouts)
        .Set("p50_us", at(0.50))
        .Set("p99_us", at(0.99))
        .Set("p999_us", at(0.999))
        .Set("max_us", micros.empty() ? NAN : micros.back());
    if (!failures.First().empty())
        result.Set("failure", failures.First());
    result.Print();
    return 0;
}

// ------------------------------------------------------------------------------------------------
// The kernel's own ceiling: a block of back-to-back frames (about 64 KiB) written to N loopback
// sockets in turn from one thread; each reader only counts bytes.
int RunStream(const SOptions &options)
{
    const std::size_t frame = FRAME_HEADER_SIZE + static_cast<std::size_t>(options.size);
    const std::size_t perBlock = std::max<std::size_t>(1, 65536 / frame);
    std::vector<std::uint8_t> block(perBlock * frame);
    const std::vector<std::uint8_t> payload = Payload(options.size);
    for (std::size_t i = 0; i < perBlock; ++i)
    {
        std::uint8_t *at = block.data() + i * frame;
        WriteFrameHeader(at, 1, 0x40001u, payload.data(), options.size);
        std::memcpy(at + FRAME_HEADER_SIZE, payload.data(), payload.size());
    }
    const std::uint64_t frames = options.count > 0 ? options.count : 20000000;
    const std::uint64_t blocks = (frames + perBlock - 1) / perBlock;
    const std::uint64_t bytes = blocks * block.size();

    int port = 0;
    const int listener = ListenLoopback(port);
    std::vector<int> writers, readers;
    for (int i = 0; i < options.subscribers; ++i)
    {
        readers.push_back(ConnectLoopback(port, 5000));
        writers.push_back(AcceptOne(listener));
    }
    ::close(listener);
    std::vector<std::atomic<std::uint64_t>> doneNs(readers.size());
    std::vector<std::thread> threads;
    const std::uint64_t start = NowNs();
    for (std::size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back([&, i] {
            std::vector<std::uint8_t> buffer(128 * 1024);
            std::uint64_t got = 0;
            while (got < bytes)
            {
                const ssize_t n = ::recv(readers[i], buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    break;
                got += static_cast<std::uint64_t>(n);
            }
            doneNs[i].store(NowNs());
        });
    for (std::uint64_t b = 0; b < blocks; ++b)
        for (int socket : writers)
            if (!WriteAll(socket, block.data(), block.size()))
                Fail("stream write");
    for (auto &thread : threads)
        thread.join();
    std::uint64_t end = start;
    for (const auto &done : doneNs)
        end = std::max(end, done.load());
    for (int socket : writers)
        ::close(socket);
    for (int socket : readers)
        ::close(socket);
    const double seconds = (end - start) / 1e9;
    const std::uint64_t sent = blocks * perBlock;
    SOptions described = options;
    described.target = "tcp-stream";
    CResult result;
    Describe(result, described);
    result.Set("count", sent)
        .Set("elapsed_s", seconds)
        .Set("per_sub_rate_min", sent / seconds)
        .Set("total_rate", sent * options.subscribers / seconds)
        .Set("lost", std::uint64_t{0});
    result.Print();
    return 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: peer_load fanout|rtt|stream --target T [--subscribers N] [--size BYTES]\n"
                 "       [--count N] [--warmup N] [--port P] [--port2 P] [--password TEXT]\n"
                 "       [--time-limit SECONDS]\n");
    return 2;
}

bool ParseOptions(int argc, char **argv, SOptions &options)
{
    if (argc < 2)
        return false;
    options.workload = argv[1];
    for (int i = 2; i < argc; i += 2)
    {
        if (i + 1 >= argc)
            return false;
        const std::string key = argv[i], value = argv[i + 1];
        try
        {
            if (key == "--target")
                options.target = value;
            else if (key == "--password")
                options.password = value;
            else if (key == "--subscribers")
                options.subscribers = std::stoi(value);
            else if (key == "--size")
                options.size = std::stoi(value);
            else if (key == "--count")
                options.count = std::stoull(value);
            else if (key == "--warmup")
                options.warmup = std::stoi(value);
            else if (key == "--port")
                options.port = std::stoi(value);
            else if (key == "--port2")
                options.port2 = std::stoi(value);
            else if (key == "--time-limit")
                options.timeLimit = std::stoi(value);
            else
                return false;
        }
        catch (const std::exception &)
        {
            return false;
        }
    }
    return options.subscribers >= 1 && options.size >= 8 && options.timeLimit > 0;
}
} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    SOptions options;
    if (!ParseOptions(argc, argv, options))
        return Usage();
    // A run that hangs ends itself.
    ::alarm(static_cast<unsigned>(options.timeLimit));
    try
    {
        if (options.workload == "fanout")
            return RunFanout(options);
        if (options.workload == "rtt")
            return RunRoundTrip(options);
        if (options.workload == "stream")
            return RunStream(options);
        return Usage();
    }
    catch (const std::exception &e)
    {
        CResult result;
        Describe(result, options);
        result.Set("error", e.what()).Print();
        return 1;
    }
}
