#pragma once

// The per-process registry of dispatchers (so clients of the same process can take the in-process
// road) and text cleaning. Any thread may call.

#include <cstddef>
#include <cstdint>

#include "tamrin/Export.h"
#include "win32/Guid.h"

class TAMRIN_API CUtil
{
  public:
    struct DataDispatcherInfo
    {
        GUID guid;
        std::uint32_t processId;
        std::uint32_t port;
    };
    static void addDataDispatcherInfo(const DataDispatcherInfo& info);
    // Forgets the dispatcher of `processId` on `port` (its destructor calls this).
    static void removeDataDispatcherInfo(std::uint32_t processId, std::uint32_t port);
    // True when a dispatcher of process `processId` was recorded on `port`.
    static bool hasDataDispatcher(std::uint32_t processId, std::uint32_t port);
    // Replaces control characters by blanks and trims blanks at the end, in place. size bounds the
    // bytes looked at ((size_t)-1: up to the NUL).
    static void CleanUnprintableString(char* text, size_t size);
};
