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

inline void LogAt(int level, const char *function, const std::string &text)
{
    ILogging::getInstance().Log(LogId(function), function, level, text, false);
}
} // namespace detail
} // namespace TXLNK
