#pragma once

// A lazily made process-wide object: GetSingleton() makes it with new on first use (under the
// guard) and returns it; Destroy() deletes it and leaves the holder empty, so a later GetSingleton()
// makes a new one. Destroyed at process exit.

#include "tamrin/Sync.h"

template <class T> class CSingleton
{
  public:
    CSingleton() = default;
    ~CSingleton() { Destroy(); }
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    T* GetSingleton()
    {
        CReadWriteLock lock(m_Guard, false, true);
        if (m_pObject == nullptr)
            m_pObject = new T(0);
        return m_pObject;
    }
    void Destroy()
    {
        CReadWriteLock lock(m_Guard, false, true);
        delete m_pObject;
        m_pObject = nullptr;
    }
    // Read without the guard: whether an object was made.
    bool HasSingleton() const { return m_pObject != nullptr; }

  private:
    CCriticalSectionSyncGuard m_Guard;
    T* m_pObject = nullptr;
};
