#pragma once

// Log points the endpoint and the dispatcher share.

#include "tamrin/Logging.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace TXLNK
{
namespace detail
{
// A level-0 line: formatted only when the logger says level 0 is enabled for this function.
template <class... Args>
void LogTrace(const char *function, fmt::format_string<Args...> text, Args &&...args)
{
    ILogging &log = ILogging::getInstance();
    const std::uint64_t id = LogId(function);
    if (!log.IsEnabled(id, ILogging::eTrace))
        return;
    log.Log(id, function, ILogging::eTrace, fmt::format(text, std::forward<Args>(args)...), true);
}

// While one lives on a thread, the data frames that a dispatcher's OnReceive takes on that thread
// wait in it and join that dispatcher's queue together when the outermost one ends: the frames of
// one read of a connection reach the worker as one batch, under one queue lock and at most one
// wake-up. The dispatcher must live until then (the endpoint holds its gate around it).
class CReceiveGathering
{
  public:
    CReceiveGathering() noexcept;
    ~CReceiveGathering();
    CReceiveGathering(const CReceiveGathering &) = delete;
    CReceiveGathering &operator=(const CReceiveGathering &) = delete;
};

inline void LogAt(int level, const char *function, const std::string &text)
{
    ILogging::getInstance().Log(LogId(function), function, level, text, false);
}
} // namespace detail
} // namespace TXLNK
