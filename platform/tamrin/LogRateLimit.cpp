/*
 * Thins out a flood of like lines to one per interval. Take decides under the mutex and hands the
 * count and span out as copies, which Report uses once the lock is gone. Flush and the destructor
 * report a remainder without waiting for the interval.
 */
#include "tamrin/LogRateLimit.h"

#include <fmt/format.h>

namespace Tamrin
{
CLogRateLimit::CLogRateLimit(const char *function, int level, std::string kind,
                             Clock::duration interval)
    : m_pFunction(function), m_iLevel(level), m_strKind(std::move(kind)), m_Interval(interval)
{
}

CLogRateLimit::~CLogRateLimit()
{
    try
    {
        Flush(Clock::now());
    }
    catch (...)
    {
    }
}

void CLogRateLimit::Flush(Clock::time_point now)
{
    std::uint64_t held = 0;
    Clock::duration span{};
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_ullHeld == 0)
            return;
        held = m_ullHeld;
        span = now - m_Last;
        m_ullHeld = 0;
        // A report counts as a written line, so the interval starts again here.
        m_Last = now;
    }
    Report(held, span);
}

CLogRateLimit::EAction CLogRateLimit::Take(Clock::time_point now, std::uint64_t &held,
                                           Clock::duration &span)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const bool passed = !m_bWritten || now - m_Last >= m_Interval;
    if (!passed)
    {
        ++m_ullHeld;
        return eHold;
    }
    m_bWritten = true;
    // On the first line m_Last is still the clock's epoch, but span is read only for eReport.
    span = now - m_Last;
    m_Last = now;
    if (m_ullHeld == 0)
        return eWrite;
    // With 4 lines held, the one that ends the interval makes the report say 5.
    held = m_ullHeld + 1;
    m_ullHeld = 0;
    return eReport;
}

void CLogRateLimit::Write(const std::string &text) const
{
    ILogging::getInstance().Log(LogId(m_pFunction), m_pFunction, m_iLevel, text, false);
}

void CLogRateLimit::Report(std::uint64_t held, Clock::duration span) const
{
    const double seconds = std::chrono::duration<double>(span).count();
    Write(fmt::format("{} more lines like \"{}\" were held back in the last {:.1f} s", held,
                      m_strKind, seconds));
}
} // namespace Tamrin
