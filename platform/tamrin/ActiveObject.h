#pragma once

// A thread-owning base. The constructor prepares one thread that will run function(parameter);
// StartThread starts it. The thread carries threadName (cut to 15 characters), or the object's name
// when none is given; the object's name is what its log lines say. The stop handle is a
// manual-reset event that the owner signals when the thread is to end; IsThreadStoppedOrStopping()
// is true from then on. The destructor signals the stop handle and joins the thread (a derived
// class should stop its thread in its own destructor, before the members the thread reads are
// gone).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tamrin/Export.h"
#include "win32/Types.h"

namespace Tamrin
{
// An owned Windows handle that converts to HANDLE; closed by its destructor.
class TAMRIN_API CHandle
{
  public:
    explicit CHandle(HANDLE handle = nullptr) : m_hHandle(handle) {}
    ~CHandle();
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    operator HANDLE() const { return m_hHandle; }

  private:
    HANDLE m_hHandle;
};
} // namespace Tamrin

class TAMRIN_API CActiveObject
{
  public:
    using ThreadFunction = unsigned long (*)(void*);

    CActiveObject(const char* name, ThreadFunction function, void* parameter, unsigned long stopTimeoutMs);
    CActiveObject(const char* name, const char* threadName, ThreadFunction function, void* parameter,
                  unsigned long stopTimeoutMs);
    virtual ~CActiveObject();
    CActiveObject(const CActiveObject&) = delete;
    CActiveObject& operator=(const CActiveObject&) = delete;

    // Starts the thread once; 0 when it did not start (already started, or the system refused).
    int StartThread(const char* file, int line, const char* function, int priority, DWORD* threadId,
                    std::uint64_t affinity);
    // Signals the stop handle and joins the thread (not from the thread itself). Idempotent.
    void StopThread();
    bool IsThreadStoppedOrStopping() const;
    const Tamrin::CHandle& GetStopHandle() const { return m_hStop; }
    const std::string& GetName() const { return m_strName; }

    // Names a thread of this process; only the calling thread can be named here, so the id must be
    // the caller's own (names are cut to 15 characters).
    static void SetThreadName(DWORD threadId, const char* name);

  protected:
    Tamrin::CHandle m_hStop;

  private:
    std::string m_strName;
    std::string m_strThreadName;
    ThreadFunction m_pFunction;
    void* m_pParameter;
    unsigned long m_ulStopTimeoutMs;
    std::thread m_Thread;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bStarted{false};
    // Signalled when the thread function has returned; lets StopThread report a slow thread.
    Tamrin::CHandle m_hFinished;
    // Serialises the joins of concurrent StopThread calls.
    std::mutex m_JoinMutex;
};
