#pragma once

// The per-process registry of dispatchers (so clients of the same process can take the in-process
// road) and text cleaning. Any thread may call.

#include "tamrin/Export.h"
#include "win32/Guid.h"

#include <cstddef>
#include <cstdint>

class TAMRIN_API CUtil
{
  public:
    struct DataDispatcherInfo
    {
        GUID guid;
        std::uint32_t processId;
        std::uint32_t port;
    };
    // Records that process `processId` has a dispatcher with that GUID on that port. A process has
    // one record per port: a later one replaces it. Returns the record's number, which no other
    // record of the process carries (0 when nothing could be recorded).
    static std::uint64_t addDataDispatcherInfo(const DataDispatcherInfo &info);
    // Forgets the record of `processId` on `port` while it is still the one numbered `record`, so a
    // dispatcher that registered on the port since keeps its record. The destructor of the
    // dispatcher that made the record calls this.
    static void removeDataDispatcherInfo(std::uint32_t processId, std::uint32_t port,
                                         std::uint64_t record);
    // True when a dispatcher of process `processId` was recorded on `port`.
    static bool hasDataDispatcher(std::uint32_t processId, std::uint32_t port);
    // Replaces control characters by blanks and trims blanks at the end, in place. size bounds the
    // bytes looked at ((size_t)-1: up to the NUL).
    static void CleanUnprintableString(char *text, size_t size);
};
