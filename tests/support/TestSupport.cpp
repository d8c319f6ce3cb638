/*
 * Serves the tests with scoped settings, log capture, polling, free ports, counter values and a
 * look at the process's threads. A captured log record is stored first, and the thread that
 * brought it may then be parked until the test releases it. Storing and parking use separate
 * mutexes, so the test can read the records while a thread is held. The order for a hold is
 * HoldAt, the action that logs, WaitUntilHeld, then Release.
 */
#include "support/TestSupport.h"

#include "tamrin/Monitor.h"
#include "tamrin/Settings.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>
#include <utility>

namespace TestSupport
{
// No earlier value is saved, so scopes for the same name should not be nested.
CScopedSetting::CScopedSetting(std::string name, const std::string &value)
    : m_strName(std::move(name))
{
    Tamrin::SetSetting(m_strName.c_str(), value);
}

CScopedSetting::~CScopedSetting()
{
    Tamrin::ClearSetting(m_strName.c_str());
}

CLogCapture::CLogCapture(int captureLevel)
{
    Tamrin::SetLogCaptureSink(
        [this](const SLogRecord& record) {
            {
                // Stored before any hold and with the lock given back, so once WaitUntilHeld
                // succeeds the record is already in Records().
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Records.push_back(record);
            }
            HoldIfAsked(record.text);
        },
        captureLevel);
}

CLogCapture::~CLogCapture()
{
    // A held thread must leave the sink before the sink can go.
    Release();
    Tamrin::SetLogCaptureSink({});
}

// Arms a single hold; clearing m_bHeld lets a capture be used for another one after a Release. An
// empty part matches any text.
void CLogCapture::HoldAt(const std::string& part)
{
    std::lock_guard<std::mutex> lock(m_HoldMutex);
    m_strHoldAt = part;
    m_bHoldArmed = true;
    m_bHeld = false;
}

bool CLogCapture::WaitUntilHeld(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_HoldMutex);
    // The flag stays set until the next HoldAt, so a thread that was held before this call is not
    // missed.
    return m_HoldChanged.wait_for(lock, timeout, [this] { return m_bHeld; });
}

void CLogCapture::Release()
{
    std::lock_guard<std::mutex> lock(m_HoldMutex);
    m_bHoldArmed = false;
    m_HoldChanged.notify_all();
}

void CLogCapture::HoldIfAsked(const std::string& text)
{
    std::unique_lock<std::mutex> lock(m_HoldMutex);
    // Only the first matching thread is parked; while it is held, others with the same text pass
    // straight through.
    if (!m_bHoldArmed || m_bHeld || text.find(m_strHoldAt) == std::string::npos)
        return;
    m_bHeld = true;
    m_HoldChanged.notify_all();
    // The wait gives up m_HoldMutex while it sleeps; otherwise Release could not take it to end
    // the hold.
    m_HoldChanged.wait(lock, [this] { return !m_bHoldArmed; });
}

std::vector<SLogRecord> CLogCapture::Records() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Records;
}

size_t CLogCapture::Count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t n = 0;
    for (const auto& r : m_Records)
        n += r.text == text ? 1 : 0;
    return n;
}

size_t CLogCapture::CountContaining(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t n = 0;
    for (const auto& r : m_Records)
        n += r.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

void CLogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Records.clear();
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred())
    {
        // The condition gets a last look after the deadline, so one that came true during the
        // final sleep still counts. Even a timeout of 0 tests it at least once.
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Ports come from below the kernel's ephemeral range (32768 and up by default): a port the kernel
// handed out for bind(0) can be taken a moment later as the local port of some other test's
// outgoing connection, before the test that asked for it listens on it.
unsigned short FreeTcpPort()
{
    // The generator is shared by all callers, so the mutex guards its state.
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    std::uniform_int_distribution<int> pick(20000, 32000);
    boost::asio::io_context io;
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const auto port = static_cast<unsigned short>(pick(random));
        boost::asio::ip::tcp::acceptor acceptor(io);
        boost::system::error_code error;
        // Errors go into a code instead of an exception, so a port in use just leads to another
        // draw.
        acceptor.open(boost::asio::ip::tcp::v4(), error);
        if (!error)
            acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
        // The acceptor closes on return, which frees the port for the caller but leaves it
        // unreserved until the caller listens.
        if (!error)
            return port;
    }
    // After 1000 failed draws the kernel picks the port; a failure here throws.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

double Counter(const std::string &name)
{
    // The start value of -1 stands when ReadCounter writes nothing, which tells a missing counter
    // from one at 0.
    double value = -1;
    Tamrin::ReadCounter(name, value);
    return value;
}

std::string Hex(const Bytes& bytes)
{
    std::string out;
    // Room for two digits and the terminating null. Small values keep their leading zero: bytes 0A
    // FF become 0aff.
    char part[4];
    for (unsigned char b : bytes)
    {
        std::snprintf(part, sizeof part, "%02x", b);
        out += part;
    }
    return out;
}

// Linux lists each thread of the process as a directory named by its id. The result is a snapshot,
// and it is empty when the directory cannot be opened.
std::vector<SThreadName> ProcessThreads()
{
    std::vector<SThreadName> threads;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) // a thread that ended meanwhile has none
            threads.push_back({std::stol(entry.path().filename().string()), name});
    }
    return threads;
}

// Linux keeps at most 15 characters of a thread name, so a longer name never matches here.
size_t CountThreadsNamed(const std::string &name)
{
    const auto threads = ProcessThreads();
    return static_cast<size_t>(std::count_if(threads.begin(), threads.end(),
                                             [&](const SThreadName &t) { return t.name == name; }));
}

namespace
{
#if defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Asked in a nested #if, because a preprocessor without __has_feature could not parse the call
// even behind a defined() test on the same line.
constexpr size_t kSanitizerThreads = 1;
#else
constexpr size_t kSanitizerThreads = 0;
#endif
#else
constexpr size_t kSanitizerThreads = 0;
#endif
} // namespace

// Finds threads that nobody named. A new Linux thread inherits its creator's name, so an unnamed
// one usually shows the main thread's. If main is "tests" and the others are "tests", "tests" and
// "io", with "io" accepted, two are returned, or one under ThreadSanitizer.
std::vector<SThreadName> ThreadsNotNamed(const std::function<bool(const std::string &)> &named)
{
    // On Linux the main thread's id equals the process id.
    const long main = static_cast<long>(::getpid());
    std::string mainName;
    std::vector<SThreadName> threads = ProcessThreads();
    for (const SThreadName &thread : threads)
        if (thread.id == main)
            mainName = thread.name;
    std::vector<SThreadName> refused;
    size_t runtime = 0;
    for (const SThreadName &thread : threads)
    {
        if (thread.id == main || named(thread.name))
            continue;
        // Allows for the sanitizer's own background thread, but for no more than that one, so
        // further threads with main's name are still reported.
        if (thread.name == mainName && runtime < kSanitizerThreads)
            ++runtime;
        else
            refused.push_back(thread);
    }
    return refused;
}
} // namespace TestSupport
