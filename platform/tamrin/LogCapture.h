#pragma once

// Test hook of the logger: while a sink is installed it receives every record before the output
// backend does (also records below the threshold, when the level is enabled for capture).
// Not included by the library's own code; tests use the RAII helper in tests/support.

#include <cstdint>
#include <functional>
#include <string>

#include "tamrin/Export.h"

struct SLogRecord
{
    std::uint64_t id = 0;
    bool hasLead = false;
    int lead = 0;
    std::string function;
    int level = 0;
    std::string text;
    bool tested = false;
};

namespace Tamrin
{
// Installs (or, with an empty function, removes) the capture sink. While installed, IsEnabled
// answers true for every level >= captureLevel, so level-0 points are formatted and captured.
TAMRIN_API void SetLogCaptureSink(std::function<void(const SLogRecord&)> sink, int captureLevel = 0);
// Overrides the threshold read from TARVEX_LOG_LEVEL.
TAMRIN_API void SetLogThreshold(int level);
} // namespace Tamrin
