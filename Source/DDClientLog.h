#pragma once

#include "tamrin/Logging.h"

#include <fmt/format.h>

#include <string>

namespace TXLNK::detail
{
// One log line of the client. Level-0 texts are built only after the logger said the level is on,
// hence the text comes from a callable.
template <class MakeText> void ClientLog(const char *function, int level, MakeText &&makeText)
{
    ILogging &log = ILogging::getInstance();
    const std::uint64_t id = LogId(function);
    if (level == ILogging::eTrace)
    {
        if (!log.IsEnabled(id, level))
            return;
        log.Log(id, function, level, makeText(), true);
        return;
    }
    log.Log(id, function, level, makeText(), false);
}

inline void ClientLog(const char *function, int level, const char *text)
{
    ClientLog(function, level, [text] { return std::string(text); });
}
// Last resort of every callback and handler the client owns: nothing may escape to the layer.
inline void LogUnexpected(const char *function, const char *what)
{
    ClientLog(function, ILogging::eError,
              [what] { return fmt::format("Unexpected exception: {}", what); });
}
} // namespace TXLNK::detail
