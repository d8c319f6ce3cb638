// A command-line client of a running dispatcher: subscribes, then either publishes a number of
// frames or prints every message it receives until SIGINT or SIGTERM.
//
//   client_host [--host H] [--port P] [--name N] [--password W] [--rough]
//               [--subscribe SITE:EVENT[:RATE]]...
//               [--publish SITE:EVENT --count N --size BYTES]
//
// --rough makes every subscription a rough mask: EVENT is then a class bit (0x1000 passes the
// events 0x1000 to 0x1FFF) and takes no rate. Numbers are decimal or 0x-prefixed hexadecimal.
// The client's unique id is derived from its name, so two clients of one name are one client to
// the dispatcher.
//
// Exits 0 when every frame reached the dispatcher (publishing) or after a signal (receiving), 1
// when the dispatcher refused the client or the connection failed or ended, 2 on bad arguments.

#include "DDClient.h"
#include "Transfer.h"
#include "linkage/LinkageSettings.h"
#include "tamrin/Settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;

constexpr const char *kUsage =
    "usage: client_host [--host H] [--port P] [--name N] [--password W] [--rough]\n"
    "                   [--subscribe SITE:EVENT[:RATE]]...\n"
    "                   [--publish SITE:EVENT --count N --size BYTES]\n";
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr size_t kHeaderSize = 30;
constexpr std::uint64_t kDefaultMaxFrameData = 64ull * 1024 * 1024;
constexpr auto kConnectWait = 15s;
constexpr auto kBarrierWait = 30s;

std::atomic<bool> g_bStop{false};

extern "C" void OnSignal(int)
{
    g_bStop.store(true);
}

struct SSubscription
{
    long site = -1;
    unsigned event = 0;
    unsigned rate = 0;
};

struct SOptions
{
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string name = "client_host";
    std::string password;
    bool rough = false;
    std::vector<SSubscription> subscriptions;
    std::optional<SSubscription> publish;
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> size;
};

// Whole-text number parsing: trailing garbage, signs where none belong and overflow are refused.
bool ParseUnsigned(const std::string &text, std::uint64_t max, std::uint64_t &value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed > max)
        return false;
    value = parsed;
    return true;
}

bool ParseSite(const std::string &text, long &site)
{
    if (text == "-1")
    {
        site = -1;
        return true;
    }
    std::uint64_t value = 0;
    if (!ParseUnsigned(text, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                       value))
        return false;
    site = static_cast<long>(value);
    return true;
}

// SITE:EVENT or, when a rate is allowed, SITE:EVENT:RATE. EVENT is never 0.
bool ParseSiteEvent(const std::string &text, bool rateAllowed, SSubscription &out)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;)
    {
        const size_t colon = text.find(':', begin);
        parts.push_back(text.substr(begin, colon - begin));
        if (colon == std::string::npos)
            break;
        begin = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > (rateAllowed ? 3u : 2u))
        return false;
    std::uint64_t event = 0;
    if (!ParseSite(parts[0], out.site) ||
        !ParseUnsigned(parts[1], std::numeric_limits<std::uint32_t>::max(), event) || event == 0)
        return false;
    out.event = static_cast<unsigned>(event);
    out.rate = 0;
    if (parts.size() == 3)
    {
        std::uint64_t rate = 0;
        if (!ParseUnsigned(parts[2], std::numeric_limits<std::uint32_t>::max(), rate))
            return false;
        out.rate = static_cast<unsigned>(rate);
    }
    return true;
}

// The largest payload one frame may carry: what a receiver takes, and no more than half of what
// a connection holds for a slow peer, so a frame and the barrier behind it always fit.
std::uint64_t MaxPayload()
{
    const std::uint64_t frameBound = std::min<std::uint64_t>(
        Tamrin::GetSettingU64("MAX_FRAME_DATA", kDefaultMaxFrameData),
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    const std::uint64_t pendingBound =
        Tamrin::GetSettingU64(LNK::SETTING_MAX_PENDING_OUTPUT, LNK::DEFAULT_MAX_PENDING_OUTPUT);
    return std::min(frameBound,
                    pendingBound / 2 > kHeaderSize ? pendingBound / 2 - kHeaderSize : 0);
}

bool ParseArguments(int argc, char **argv, SOptions &options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--rough")
        {
            options.rough = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        std::uint64_t number = 0;
        if (option == "--host" && !value.empty())
            options.host = value;
        else if (option == "--port" && ParseUnsigned(value, 65535, number) && number > 0)
            options.port = static_cast<unsigned short>(number);
        else if (option == "--name" && !value.empty())
            options.name = value;
        else if (option == "--password")
            options.password = value;
        else if (option == "--subscribe")
        {
            SSubscription subscription;
            if (!ParseSiteEvent(value, true, subscription))
                return false;
            options.subscriptions.push_back(subscription);
        }
        else if (option == "--publish" && !options.publish)
        {
            SSubscription publish;
            if (!ParseSiteEvent(value, false, publish))
                return false;
            options.publish = publish;
        }
        else if (option == "--count" && !options.count &&
                 ParseUnsigned(value, std::numeric_limits<std::uint64_t>::max(), number))
            options.count = number;
        else if (option == "--size" && !options.size && ParseUnsigned(value, MaxPayload(), number))
            options.size = number;
        else
            return false;
    }
    if (options.port == 0)
        return false;
    // A publisher names its count and size; a receiver has neither.
    if (options.publish.has_value() != options.count.has_value() ||
        options.publish.has_value() != options.size.has_value())
        return false;
    if (options.rough)
    {
        for (const auto &s : options.subscriptions)
        {
            // A rough mask is one class bit, without rate.
            if (s.rate != 0 || (s.event & (s.event - 1)) != 0)
                return false;
        }
    }
    return true;
}

// What the client reports, for the main thread to wait on.
class CHost : public TXLNK::IDDClientNotify
{
  public:
    explicit CHost(bool print) : m_bPrint(print)
    {
    }

    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(TXLNK::CTransfer *transfer) override
    {
        if (transfer->getEvent() == TXLNK::DD_EVENT_CLIENT_LIST_REPLY)
        {
            Set([this] { ++m_ullBarriers; });
            return;
        }
        if (!m_bPrint)
            return;
        std::lock_guard<std::mutex> lock(m_PrintMutex);
        std::printf("event 0x%X site %ld station %lu length %d\n", transfer->getEvent(),
                    transfer->getSiteID(), transfer->getStationID(), transfer->getDataLength());
        std::fflush(stdout);
    }
    void OnConnected(bool) override
    {
        Set([this] { m_bConnected = true; });
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *text) override
    {
        const std::string reason = text != nullptr ? text : "connection error";
        Set([this, &reason] {
            if (m_strFailure.empty())
                m_strFailure = reason;
        });
    }
    void OnConnectionLost() override
    {
        Set([this] {
            if (m_strFailure.empty())
                m_strFailure = "connection lost";
        });
    }
    void OnDisconnected(bool lost) override
    {
        if (lost)
            OnConnectionLost();
    }

    // True once connected; false with the reason on a refusal, an error or no answer in time.
    bool WaitConnected(std::string &failure)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait_for(lock, kConnectWait,
                           [this] { return m_bConnected || !m_strFailure.empty(); });
        failure = !m_strFailure.empty() ? m_strFailure
                  : m_bConnected        ? std::string()
                                        : std::string("no answer from the dispatcher");
        return failure.empty();
    }
    // True once `count` client-list replies came; false with the reason otherwise.
    bool WaitBarriers(std::uint64_t count, std::string &failure)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait_for(lock, kBarrierWait, [this, count] {
            return m_ullBarriers >= count || !m_strFailure.empty();
        });
        failure = !m_strFailure.empty()    ? m_strFailure
                  : m_ullBarriers >= count ? std::string()
                                           : std::string("the dispatcher stopped answering");
        return failure.empty();
    }
    // The reason the connection ended, or empty when it still stands after `wait`.
    std::string WaitFailure(std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait_for(lock, wait, [this] { return !m_strFailure.empty(); });
        return m_strFailure;
    }
    // The reason the connection ended, or empty while it stands.
    std::string Failure()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_strFailure;
    }

  private:
    template <class Change> void Set(Change change)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            change();
        }
        m_Changed.notify_all();
    }

    const bool m_bPrint;
    std::mutex m_PrintMutex;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bConnected = false;
    std::uint64_t m_ullBarriers = 0;
    std::string m_strFailure;
};

// A stable unique id from the client's name (FNV-1a, 128 bits as two 64-bit halves), written as
// the dispatcher reads it.
std::string UniqueIdOf(const std::string &name)
{
    std::uint64_t high = 0xcbf29ce484222325ull, low = 0x84222325cbf29ce4ull;
    for (const unsigned char c : name)
    {
        high = (high ^ c) * 0x100000001b3ull;
        low = (low ^ c ^ (high >> 32)) * 0x100000001b3ull;
    }
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

int Fail(const std::string &reason)
{
    std::fprintf(stderr, "client_host: %s\n", reason.c_str());
    return kExitFailed;
}

// Sends the frames in windows; after each window a client-list request goes out and its reply is
// awaited. The reply comes behind every frame sent before it, so the connection never holds more
// than a window for the dispatcher, and the last reply shows that every frame reached it (frames
// still pending when the client disconnects would be dropped).
int Publish(TXLNK::CDDClient &client, CHost &host, const SOptions &options)
{
    const SSubscription &target = *options.publish;
    const std::uint64_t frameBytes = kHeaderSize + *options.size;
    const std::uint64_t window = std::max<std::uint64_t>(
        Tamrin::GetSettingU64(LNK::SETTING_MAX_PENDING_OUTPUT, LNK::DEFAULT_MAX_PENDING_OUTPUT) / 4,
        frameBytes);
    TXLNK::CTransfer frame(1, target.site, false, target.event, false);
    frame.setDataLength(static_cast<int>(*options.size));
    frame.AllocateDataBuffer();
    const TXLNK::CTransfer barrier(1, -1, false, TXLNK::DD_EVENT_CLIENT_LIST_REQUEST, false);

    std::uint64_t barriers = 0;
    std::uint64_t inWindow = 0;
    std::string failure;
    for (std::uint64_t sent = 0; sent < *options.count; ++sent)
    {
        if (g_bStop.load())
            return Fail("stopped after " + std::to_string(sent) + " frames");
        if (!client.SendData(&frame))
        {
            const std::string reason = host.Failure();
            return Fail("frame " + std::to_string(sent + 1) + " was not taken" +
                        (reason.empty() ? std::string() : ": " + reason));
        }
        inWindow += frameBytes;
        if (inWindow + frameBytes > window)
        {
            if (!client.SendData(&barrier) || !host.WaitBarriers(++barriers, failure))
                return Fail(failure.empty() ? "the connection did not take a request" : failure);
            inWindow = 0;
        }
    }
    if (!client.SendData(&barrier) || !host.WaitBarriers(++barriers, failure))
        return Fail(failure.empty() ? "the connection did not take a request" : failure);
    std::printf("published %llu frames of %llu bytes, event 0x%X site %ld\n",
                static_cast<unsigned long long>(*options.count),
                static_cast<unsigned long long>(*options.size), target.event, target.site);
    return 0;
}

int Receive(CHost &host)
{
    while (!g_bStop.load())
    {
        // The signal handler may only set a flag, so the wait looks at it between short waits.
        const std::string failure = host.WaitFailure(100ms);
        if (!failure.empty())
            return Fail(failure);
    }
    return 0;
}

int Run(int argc, char **argv)
{
    SOptions options;
    if (!ParseArguments(argc, argv, options))
    {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    CHost host(!options.publish.has_value());
    // No automatic reconnection: a refusal or a failed connection ends the program.
    auto client = TXLNK::CDDClient::Create(host, false, nullptr, false, TXLNK::eCompatibilityNone);
    if (!client)
        return Fail("the client could not be made");
    TXLNK::CDDClientInfo info(options.name.c_str(), UniqueIdOf(options.name).c_str(),
                              options.password.c_str());
    TXLNK::CFilterData filter;
    for (const auto &s : options.subscriptions)
    {
        const bool added = options.rough ? filter.AddRoughMask(s.site, s.event)
                                         : filter.AddEvent(s.site, s.event, s.rate);
        if (!added)
            return Fail("the subscription could not be added");
    }
    if (!client->Connect(options.host.c_str(), options.port, info, filter, true))
        return Fail("the connection could not be started");
    std::string failure;
    if (!host.WaitConnected(failure))
    {
        client->Disconnect();
        return Fail(failure);
    }
    const int result = options.publish ? Publish(*client, host, options) : Receive(host);
    client->Disconnect();
    return result;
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
        return Fail(e.what());
    }
}
