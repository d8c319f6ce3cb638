#pragma once

// The process-wide logger. Every log point passes a 64-bit id, the FNV-1a hash of its function name
// (LogId), the function name, a level (0 trace, 2 info, 4 error), the text and whether the
// IsEnabled test was already made. Level-0 texts are formatted only after IsEnabled said yes.
// The threshold comes from TARVEX_LOG_LEVEL (default 2); output goes to stderr, or to the file that
// TARVEX_LOG_FILE names. Any thread may log.

#include <cstdint>
#include <string>

#include "tamrin/Export.h"

// FNV-1a, 64 bits: "" -> 0xcbf29ce484222325, "a" -> 0xaf63dc4c8601ec8c.
constexpr std::uint64_t LogId(const char* text)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (; *text != '\0'; ++text)
    {
        hash ^= static_cast<unsigned char>(*text);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

class TAMRIN_API ILogging
{
  public:
    enum LogLevels
    {
        eTrace = 0,
        eInfo = 2,
        eError = 4,
    };

    static ILogging& getInstance();

    virtual ~ILogging() = default;
    virtual void Log(std::uint64_t id, const char* function, int level, const std::string& text,
                     bool tested) = 0;
    // The form with a leading integer (a sub-system tag the caller passes through).
    virtual void Log(int lead, std::uint64_t id, const char* function, int level, const std::string& text,
                     bool tested) = 0;
    virtual bool IsEnabled(std::uint64_t id, int level) = 0;
    virtual bool IsEnabled(int lead, std::uint64_t id, int level) = 0;
};

// A scoped log line: logs the text when made (with the given tested flag) and nothing more.
class TAMRIN_API TarvexLogGuard
{
  public:
    TarvexLogGuard(std::uint64_t id, const char* function, int level, const std::string& text, bool tested);
    ~TarvexLogGuard();
    TarvexLogGuard(const TarvexLogGuard&) = delete;
    TarvexLogGuard& operator=(const TarvexLogGuard&) = delete;
};
