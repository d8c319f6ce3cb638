/*
 * Sends each log record to two independent receivers: the capture sink, if one is installed, and
 * an spdlog backend writing to a file or stderr. Both Log forms end in Write, which offers the
 * record to the sink first and then applies the threshold for the backend. The two levels are
 * atomics, so IsEnabled takes no lock; the sink itself is guarded by a shared mutex. Environment
 * variables are read once, when the logger is made at its first use.
 */
#include "tamrin/Logging.h"

#include "tamrin/LogCapture.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace
{
// Capture level while no sink is installed: ordinary levels stay below it, so Write skips the
// capture mutex altogether.
constexpr int kNoCapture = INT_MAX;

int ThresholdFromEnvironment()
{
    // Read directly, not through the settings: they log, and the logger must not depend on itself.
    const char *text = std::getenv("TARVEX_LOG_LEVEL");
    if (text == nullptr || *text == '\0')
        return ILogging::eInfo;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number from 0 to 100: "3" is taken, while "3x", "-1" and "101" fall
    // back to eInfo. A number too large for long comes back from strtol as LONG_MAX and fails the
    // range test as well.
    if (end == text || *end != '\0' || value < 0 || value > 100)
        return ILogging::eInfo;
    return static_cast<int>(value);
}

spdlog::level::level_enum SpdLevel(int level)
{
    switch (level)
    {
    case 0:
        return spdlog::level::trace;
    case 1:
        return spdlog::level::debug;
    case 2:
        return spdlog::level::info;
    case 3:
        return spdlog::level::warn;
    case 4:
        return spdlog::level::err;
    default:
        // Levels outside 0 to 4 are clamped: -1 becomes trace, 7 becomes critical.
        return level < 0 ? spdlog::level::trace : spdlog::level::critical;
    }
}

// Log texts often end with a line feed of their own; the backend adds one per record.
std::string WithoutLineEnd(const std::string &text)
{
    // Strips all trailing line ends, so "done\r\n\n" gives "done"; a text of nothing but line ends
    // gives an empty one.
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    return text.substr(0, end);
}

class CLogger final : public ILogging
{
  public:
    CLogger() : m_iThreshold(ThresholdFromEnvironment())
    {
        const char *file = std::getenv("TARVEX_LOG_FILE");
        try
        {
            if (file != nullptr && *file != '\0')
                m_pBackend = std::make_shared<spdlog::logger>(
                    "tarvex", std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, false));
        }
        catch (const std::exception &e)
        {
            std::fprintf(stderr, "TarvexCom: cannot open the log file %s (%s); logging to stderr\n",
                         file, e.what());
        }
        try
        {
            // Still null when no file was named or opening it threw; stderr serves both cases.
            if (!m_pBackend)
                m_pBackend = std::make_shared<spdlog::logger>(
                    "tarvex", std::make_shared<spdlog::sinks::stderr_sink_mt>());
            m_pBackend->set_pattern("%Y-%m-%d %H:%M:%S.%f [%l] [%t] %v");
            // Our own threshold decides; the backend writes what it is given, and at once, so the
            // lines before a crash are not lost.
            m_pBackend->set_level(spdlog::level::trace);
            m_pBackend->flush_on(spdlog::level::trace);
        }
        catch (...)
        {
            // With no backend the logger still works: Write feeds the capture sink and then
            // returns.
            m_pBackend.reset();
        }
    }

    void Log(std::uint64_t id, const char *function, int level, const std::string &text,
             bool tested) override
    {
        Write(false, 0, id, function, level, text, tested);
    }

    void Log(int lead, std::uint64_t id, const char *function, int level, const std::string &text,
             bool tested) override
    {
        Write(true, lead, id, function, level, text, tested);
    }

    bool IsEnabled(std::uint64_t, int level) override
    {
        // Yes if either receiver wants the level. Write tests the two separately, so a line
        // formatted only for the sink does not reach the output.
        return level >= m_iThreshold.load(std::memory_order_relaxed) ||
               level >= m_iCaptureLevel.load(std::memory_order_relaxed);
    }

    bool IsEnabled(int, std::uint64_t id, int level) override
    {
        return IsEnabled(id, level);
    }

    void SetCapture(std::function<void(const SLogRecord &)> sink, int captureLevel)
    {
        // Exclusive: once this returns, no thread is still inside the previous sink, so its owner
        // may go away.
        std::unique_lock<std::shared_mutex> lock(m_CaptureMutex);
        if (sink)
        {
            m_Capture = std::move(sink);
            m_iCaptureLevel.store(captureLevel, std::memory_order_relaxed);
        }
        else
        {
            m_Capture = nullptr;
            m_iCaptureLevel.store(kNoCapture, std::memory_order_relaxed);
        }
    }

    void SetThreshold(int level)
    {
        m_iThreshold.store(level, std::memory_order_relaxed);
    }

  private:
    void Write(bool hasLead, int lead, std::uint64_t id, const char *function, int level,
               const std::string &text, bool tested) noexcept
    {
        try
        {
            const char *name = function != nullptr ? function : "";
            // A cheap test without the lock, so that lines nobody captures don't contend for the
            // mutex. It is repeated under the lock, because the sink may have been removed or its
            // level changed in between.
            if (level >= m_iCaptureLevel.load(std::memory_order_relaxed))
            {
                std::shared_lock<std::shared_mutex> lock(m_CaptureMutex);
                if (m_Capture && level >= m_iCaptureLevel.load(std::memory_order_relaxed))
                {
                    SLogRecord record;
                    record.id = id;
                    record.hasLead = hasLead;
                    record.lead = lead;
                    record.function = name;
                    record.level = level;
                    record.text = text;
                    record.tested = tested;
                    // Runs under the shared lock, possibly on several threads at once. A sink must
                    // therefore do its own locking and must not call SetLogCaptureSink, which
                    // needs the same mutex exclusively. If it throws, the record does not reach
                    // the backend.
                    m_Capture(record);
                }
            }
            if (level < m_iThreshold.load(std::memory_order_relaxed) || !m_pBackend)
                return;
            // The text is passed as an argument, not as the format string, so braces in it are
            // printed as they are.
            if (hasLead)
                m_pBackend->log(SpdLevel(level), "{} [{}]: {}", name, lead, WithoutLineEnd(text));
            else
                m_pBackend->log(SpdLevel(level), "{}: {}", name, WithoutLineEnd(text));
        }
        catch (...)
        {
            // A log line is never worth an exception in the caller.
        }
    }

    std::atomic<int> m_iThreshold;
    std::atomic<int> m_iCaptureLevel{kNoCapture};
    std::shared_mutex m_CaptureMutex;
    std::function<void(const SLogRecord &)> m_Capture;
    std::shared_ptr<spdlog::logger> m_pBackend;
};

CLogger &Logger()
{
    // Never destroyed: threads still running at exit may log.
    static CLogger &logger = *new CLogger;
    return logger;
}
} // namespace

ILogging &ILogging::getInstance()
{
    return Logger();
}

TarvexLogGuard::TarvexLogGuard(std::uint64_t id, const char *function, int level,
                               const std::string &text, bool tested)
{
    ILogging::getInstance().Log(id, function, level, text, tested);
}

TarvexLogGuard::~TarvexLogGuard() = default;

namespace Tamrin
{
void SetLogCaptureSink(std::function<void(const SLogRecord &)> sink, int captureLevel)
{
    // Goes through Logger() because SetCapture belongs to CLogger and is not part of the ILogging
    // interface.
    Logger().SetCapture(std::move(sink), captureLevel);
}

void SetLogThreshold(int level)
{
    Logger().SetThreshold(level);
}
} // namespace Tamrin
