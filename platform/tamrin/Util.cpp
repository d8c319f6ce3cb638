#include "tamrin/Util.h"

#include <map>
#include <mutex>
#include <utility>

namespace
{
// One record per (process id, port): a dispatcher that listens on a port replaces the record there.
// Each record carries a number of its own, so a dispatcher that goes removes its own record only.
struct SRecord
{
    GUID guid;
    std::uint64_t number;
};

struct SDispatchers
{
    std::mutex mutex;
    std::uint64_t lastNumber = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, SRecord> entries;
};

SDispatchers &Dispatchers()
{
    static SDispatchers &dispatchers = *new SDispatchers;
    return dispatchers;
}
} // namespace

std::uint64_t CUtil::addDataDispatcherInfo(const DataDispatcherInfo &info)
{
    try
    {
        SDispatchers &dispatchers = Dispatchers();
        std::lock_guard<std::mutex> lock(dispatchers.mutex);
        const std::uint64_t number = ++dispatchers.lastNumber;
        dispatchers.entries[{info.processId, info.port}] = SRecord{info.guid, number};
        return number;
    }
    catch (...)
    {
        return 0;
    }
}

void CUtil::removeDataDispatcherInfo(std::uint32_t processId, std::uint32_t port,
                                     std::uint64_t record)
{
    SDispatchers &dispatchers = Dispatchers();
    std::lock_guard<std::mutex> lock(dispatchers.mutex);
    const auto found = dispatchers.entries.find({processId, port});
    if (found != dispatchers.entries.end() && found->second.number == record)
        dispatchers.entries.erase(found);
}

bool CUtil::hasDataDispatcher(std::uint32_t processId, std::uint32_t port)
{
    SDispatchers &dispatchers = Dispatchers();
    std::lock_guard<std::mutex> lock(dispatchers.mutex);
    return dispatchers.entries.count({processId, port}) != 0;
}

void CUtil::CleanUnprintableString(char *text, size_t size)
{
    if (text == nullptr)
        return;
    size_t length = 0;
    for (; length < size && text[length] != '\0'; ++length)
    {
        const auto c = static_cast<unsigned char>(text[length]);
        if (c < 0x20 || c == 0x7f)
            text[length] = ' ';
    }
    // The end moves only inside the bytes looked at, so a text without NUL in its bounds gains one
    // only where a blank stood.
    while (length > 0 && text[length - 1] == ' ')
        text[--length] = '\0';
}
