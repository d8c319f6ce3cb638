#pragma once

// Helpers the endpoint and the dispatcher share: log points and the reading of control payloads.

#include "Transfer.h"
#include "tamrin/Logging.h"
#include "tamrin/PersistData.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace TXLNK
{
namespace detail
{
// Largest payload a control frame may inflate to. Filters are small; without this bound a peer
// that is not yet authenticated could make the server inflate a compressed first frame to the
// data-payload bound of 64 MiB on every connection.
constexpr std::uint64_t DD_MAX_CONTROL_PAYLOAD = 1024 * 1024;

// Loads the payload of a control frame into record, inflating at most DD_MAX_CONTROL_PAYLOAD bytes
// when the frame is compressed. False when the frame has no payload or the payload does not load.
bool LoadControlPayload(const CTransfer &frame, IPersistData &record);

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
