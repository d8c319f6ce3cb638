#pragma once

// Locks. CCriticalSectionSyncGuard is re-entrant: its holder may take it again. CReadWriteLock is the
// scoped holder: CReadWriteLock lock(guard, false, true) holds the guard until the lock is destroyed.

#include <mutex>

#include "tamrin/Export.h"

class TAMRIN_API ISyncGuard
{
  public:
    virtual ~ISyncGuard() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

class TAMRIN_API CCriticalSectionSyncGuard : public ISyncGuard
{
  public:
    CCriticalSectionSyncGuard() = default;
    CCriticalSectionSyncGuard(const CCriticalSectionSyncGuard&) = delete;
    CCriticalSectionSyncGuard& operator=(const CCriticalSectionSyncGuard&) = delete;
    void Lock() override { m_Mutex.lock(); }
    void Unlock() override { m_Mutex.unlock(); }

  private:
    std::recursive_mutex m_Mutex;
};

class TAMRIN_API CReadWriteLock
{
  public:
    // readOnly is accepted for the callers' sake; the guard is exclusive either way. lockNow false
    // leaves the guard untaken.
    CReadWriteLock(ISyncGuard& guard, bool readOnly, bool lockNow) : m_Guard(guard), m_bLocked(lockNow)
    {
        (void)readOnly;
        if (m_bLocked)
            m_Guard.Lock();
    }
    ~CReadWriteLock()
    {
        if (m_bLocked)
            m_Guard.Unlock();
    }
    CReadWriteLock(const CReadWriteLock&) = delete;
    CReadWriteLock& operator=(const CReadWriteLock&) = delete;

  private:
    ISyncGuard& m_Guard;
    bool m_bLocked;
};
