#pragma once

// Thread bookkeeping: the watchdog client and the thread checker record the calling thread in a
// process-wide table that tests can read; nothing watches it, and neither names the thread.

#include <string>
#include <vector>

#include "tamrin/Export.h"
#include "win32/Types.h"

class TAMRIN_API CWatchdogClient
{
  public:
    CWatchdogClient();
    ~CWatchdogClient();
    void SetWatchdogThreadInfo(const char* name, int flags);
    void NotifyWatchdogThisThreadClosing();

  private:
    DWORD m_dwThreadId;
    bool m_bRegistered = false;
};

class TAMRIN_API CheckerUtilHandler
{
  public:
    CheckerUtilHandler();
    ~CheckerUtilHandler();
    bool AddThreadInfo(int flags);

  private:
    DWORD m_dwThreadId;
    bool m_bAdded = false;
};

namespace Tamrin
{
struct SThreadRecord
{
    DWORD threadId;
    std::string name; // the watchdog name, or "" for a checker entry
    bool watchdog;
};
// Threads currently recorded by live watchdog clients and checkers.
TAMRIN_API std::vector<SThreadRecord> RecordedThreads();
} // namespace Tamrin
