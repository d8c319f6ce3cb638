#pragma once

// How the bus writes a log line. A log point names the function it logs for once, beside that
// function:
//
//     constexpr detail::CLogPoint kRemoveServer("TXLNK::CDataDispatcher::RemoveServer");
//
// and every line of the function goes through it. The point's id, the FNV-1a hash of the name,
// is worked out when compiling. A point may carry the leading integer of the logger's second form
// (a tag that the log readers of older peers look for); its lines are then written in that form.
// Any thread may log.

#include "tamrin/Logging.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

namespace TXLNK
{
namespace detail
{
class CLogPoint
{
  public:
    constexpr explicit CLogPoint(const char *function)
        : m_szFunction(function), m_ullId(LogId(function)), m_iLead(0), m_bHasLead(false)
    {
    }
    constexpr CLogPoint(const char *function, int lead)
        : m_szFunction(function), m_ullId(LogId(function)), m_iLead(lead), m_bHasLead(true)
    {
    }

    constexpr const char *Function() const
    {
        return m_szFunction;
    }
    bool IsEnabled(int level) const
    {
        ILogging &log = ILogging::getInstance();
        return m_bHasLead ? log.IsEnabled(m_iLead, m_ullId, level) : log.IsEnabled(m_ullId, level);
    }
    // tested: the caller has asked IsEnabled for this level already.
    void Write(int level, const std::string &text, bool tested) const
    {
        ILogging &log = ILogging::getInstance();
        if (m_bHasLead)
            log.Log(m_iLead, m_ullId, m_szFunction, level, text, tested);
        else
            log.Log(m_ullId, m_szFunction, level, text, tested);
    }

  private:
    const char *m_szFunction;
    std::uint64_t m_ullId;
    int m_iLead;
    bool m_bHasLead;
};

// A line of level 2 or 4; the logger applies its threshold.
inline void LogAt(int level, const CLogPoint &point, const std::string &text)
{
    point.Write(level, text, false);
}

// A level-0 line: formatted only once the logger said level 0 is on for the point.
template <class... Args>
void LogTrace(const CLogPoint &point, fmt::format_string<Args...> text, Args &&...args)
{
    if (!point.IsEnabled(ILogging::eTrace))
        return;
    point.Write(ILogging::eTrace, fmt::format(text, std::forward<Args>(args)...), true);
}

// The last resort of a callback or handler of the client: nothing may escape to the layer.
inline void LogUnexpected(const CLogPoint &point, const char *what)
{
    LogAt(ILogging::eError, point, fmt::format("Unexpected exception: {}", what));
}
} // namespace detail
} // namespace TXLNK
