#include "tamrin/Watchdog.h"

#include "win32/Thread.h"

#include <map>
#include <mutex>

namespace
{
// Keyed by the recording object, so two records of one thread stay apart.
struct SThreadTable
{
    std::mutex mutex;
    std::map<const void *, Tamrin::SThreadRecord> records;
};

SThreadTable &Table()
{
    static SThreadTable &table = *new SThreadTable;
    return table;
}

void Record(const void *owner, Tamrin::SThreadRecord record)
{
    try
    {
        SThreadTable &table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        table.records[owner] = std::move(record);
    }
    catch (...)
    {
    }
}

void Forget(const void *owner)
{
    SThreadTable &table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.records.erase(owner);
}
} // namespace

CWatchdogClient::CWatchdogClient() : m_dwThreadId(GetCurrentThreadId())
{
}

CWatchdogClient::~CWatchdogClient()
{
    if (m_bRegistered)
        Forget(this);
}

void CWatchdogClient::SetWatchdogThreadInfo(const char *name, int)
{
    // Only recorded: the thread keeps the name its maker gave it, which is short enough for the
    // system to show whole; the watchdog name may be longer.
    m_dwThreadId = GetCurrentThreadId();
    Record(this, {m_dwThreadId, name != nullptr ? name : "", true});
    m_bRegistered = true;
}

void CWatchdogClient::NotifyWatchdogThisThreadClosing()
{
    if (m_bRegistered)
        Forget(this);
    m_bRegistered = false;
}

CheckerUtilHandler::CheckerUtilHandler() : m_dwThreadId(GetCurrentThreadId())
{
}

CheckerUtilHandler::~CheckerUtilHandler()
{
    if (m_bAdded)
        Forget(this);
}

bool CheckerUtilHandler::AddThreadInfo(int)
{
    m_dwThreadId = GetCurrentThreadId();
    Record(this, {m_dwThreadId, "", false});
    m_bAdded = true;
    return true;
}

namespace Tamrin
{
std::vector<SThreadRecord> RecordedThreads()
{
    std::vector<SThreadRecord> records;
    SThreadTable &table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const auto &entry : table.records)
        records.push_back(entry.second);
    return records;
}
} // namespace Tamrin
