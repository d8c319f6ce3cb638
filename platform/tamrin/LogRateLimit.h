#pragma once

// The rate limit of one kind of log line: one line of the kind a second, however often it is
// logged, so that a flood of the same event (connections refused by the thousand) cannot flood
// the log as well.
//
// The first line of the kind is written as it is. Lines that follow within the interval after a
// written one are counted, not written; the first one after the interval writes, instead of its
// own text, how many lines were held back since the last written one, itself included. A line
// that comes when nothing is held back and the interval has passed is written as it is again.
// Lines still held back when the limit is destroyed (or Flush is called) are reported the same
// way. So the log tells the exact number of each kind; what counts events for the host or for the
// counters must count them itself, before asking the limit.
//
// Any thread may log through one limit. Its mutex guards the count and is never held while a
// line is made or written; the text of a line held back is never made.

#include "tamrin/Export.h"
#include "tamrin/Logging.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace Tamrin
{
class TAMRIN_API CLogRateLimit
{
  public:
    using Clock = std::chrono::steady_clock;

    // function and level: where and how the lines are logged; kind names the lines in the
    // report of those held back (the constant part of their text).
    CLogRateLimit(const char *function, int level, std::string kind,
                  Clock::duration interval = std::chrono::seconds(1));
    // Reports the lines still held back.
    ~CLogRateLimit();
    CLogRateLimit(const CLogRateLimit &) = delete;
    CLogRateLimit &operator=(const CLogRateLimit &) = delete;

    // One line of the kind, its text made by makeText() only when it is written.
    template <class F> void Log(F &&makeText)
    {
        Log(Clock::now(), std::forward<F>(makeText));
    }
    // The same at a given time (the clock of the caller; times never go back).
    template <class F> void Log(Clock::time_point now, F &&makeText)
    {
        std::uint64_t held = 0;
        Clock::duration span{};
        switch (Take(now, held, span))
        {
        case eWrite:
            Write(makeText());
            break;
        case eReport:
            Report(held, span);
            break;
        case eHold:
            break;
        }
    }
    // Reports the lines held back until now, if any.
    void Flush(Clock::time_point now);

  private:
    enum EAction
    {
        eWrite,
        eHold,
        eReport,
    };
    EAction Take(Clock::time_point now, std::uint64_t &held, Clock::duration &span);
    void Write(const std::string &text) const;
    void Report(std::uint64_t held, Clock::duration span) const;

    const char *const m_pFunction;
    const int m_iLevel;
    const std::string m_strKind;
    const Clock::duration m_Interval;
    std::mutex m_Mutex; // guards what follows
    bool m_bWritten = false;
    Clock::time_point m_Last; // when the last line was written, its own or a report
    std::uint64_t m_ullHeld = 0;
};
} // namespace Tamrin
