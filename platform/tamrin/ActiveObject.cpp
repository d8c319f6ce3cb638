/*
 * Runs one function on one std::thread and ends it cooperatively through two manual-reset events.
 * StartThread launches the thread and returns once the thread has published its id; the thread
 * then runs the function and signals m_hFinished. StopThread raises m_bStopping, signals m_hStop
 * and joins, so it returns only after the function has noticed the request and ended. m_JoinMutex
 * guards m_Thread, which makes starting, stopping and destroying take turns.
 */
#include "tamrin/ActiveObject.h"

#include "tamrin/Logging.h"
#include "win32/Event.h"
#include "win32/Thread.h"

#include <exception>
#include <future>
#include <pthread.h>
#include <sched.h>
#include <system_error>

namespace Tamrin
{
CHandle::~CHandle()
{
    if (m_hHandle != nullptr)
        CloseHandle(m_hHandle);
}
} // namespace Tamrin

CActiveObject::CActiveObject(const char *name, ThreadFunction function, void *parameter,
                             unsigned long stopTimeoutMs)
    : CActiveObject(name, name, function, parameter, stopTimeoutMs)
{
}

// The thread name falls back to m_strName, which works because m_strName is declared, and so
// initialised, before m_strThreadName. Both events are manual-reset and start unsignalled, so once
// set they stay set for later waits.
CActiveObject::CActiveObject(const char *name, const char *threadName, ThreadFunction function,
                             void *parameter, unsigned long stopTimeoutMs)
    : m_hStop(CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_strName(name != nullptr ? name : ""),
      m_strThreadName(threadName != nullptr ? threadName : m_strName), m_pFunction(function),
      m_pParameter(parameter), m_ulStopTimeoutMs(stopTimeoutMs),
      m_hFinished(CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
}

CActiveObject::~CActiveObject()
{
    StopThread();
    std::lock_guard<std::mutex> lock(m_JoinMutex);
    // Only when the object is destroyed by its own thread: that thread cannot be joined, and it is
    // leaving anyway.
    if (m_Thread.joinable())
        m_Thread.detach();
}

int CActiveObject::StartThread(const char *, int, const char *, int, DWORD *threadId,
                               std::uint64_t affinity)
{
    // The exchange comes last in the chain, so a missing function or handle returns 0 without
    // marking the object as started. A second call finds m_bStarted already true and returns 0.
    if (m_pFunction == nullptr || m_hStop == nullptr || m_hFinished == nullptr ||
        m_bStarted.exchange(true))
        return 0;
    try
    {
        std::promise<DWORD> started;
        std::future<DWORD> startedId = started.get_future();
        // Held until the start is complete, so a concurrent StopThread cannot look at m_Thread
        // while it is being assigned.
        std::lock_guard<std::mutex> lock(m_JoinMutex);
        m_Thread = std::thread([this, &started] {
            SetThreadName(GetCurrentThreadId(), m_strThreadName.c_str());
            started.set_value(GetCurrentThreadId());
            // An exception that left a std::thread's function would terminate the process, so both
            // handlers turn it into a log line.
            try
            {
                m_pFunction(m_pParameter);
            }
            catch (const std::exception &e)
            {
                ILogging::getInstance().Log(
                    LogId("CActiveObject::Run"), "CActiveObject::Run", ILogging::eError,
                    "Thread " + m_strName + " ended with an exception: " + e.what(), false);
            }
            catch (...)
            {
                ILogging::getInstance().Log(
                    LogId("CActiveObject::Run"), "CActiveObject::Run", ILogging::eError,
                    "Thread " + m_strName + " ended with an unknown exception", false);
            }
            // Reached after a normal return and after a caught exception alike, so a timed wait in
            // StopThread ends in both cases.
            SetEvent(m_hFinished);
        });
        // Blocks until the new thread has named itself and published its id.
        const DWORD id = startedId.get();
        if (threadId != nullptr)
            *threadId = id;
        if (affinity != 0)
        {
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            // Bit n selects CPU n: an affinity of 5 (binary 101) allows CPUs 0 and 2.
            for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu)
                if ((affinity >> cpu) & 1u)
                    CPU_SET(cpu, &cpus);
            // A mask the system refuses leaves the thread where the scheduler puts it.
            (void)pthread_setaffinity_np(m_Thread.native_handle(), sizeof cpus, &cpus);
        }
        // The priority is left to the scheduler: unprivileged processes cannot raise it on Linux.
        return 1;
    }
    catch (const std::exception &e)
    {
        // Cleared so that a later call may try again after a failed start.
        m_bStarted = false;
        ILogging::getInstance().Log(LogId("CActiveObject::StartThread"),
                                    "CActiveObject::StartThread", ILogging::eError,
                                    "Thread " + m_strName + " could not start: " + e.what(), false);
        return 0;
    }
}

void CActiveObject::StopThread()
{
    // Set before the event, so a thread woken by the stop handle already sees the flag.
    m_bStopping = true;
    if (m_hStop != nullptr)
        SetEvent(m_hStop);
    std::lock_guard<std::mutex> lock(m_JoinMutex);
    // After a join the thread is no longer joinable, which makes a repeated call harmless.
    if (!m_Thread.joinable() || m_Thread.get_id() == std::this_thread::get_id())
        return;
    // A timeout of 0 or INFINITE skips the timed wait and goes straight to the join. With 5000, a
    // thread still running after five seconds costs one log line, and the join below then waits
    // without limit.
    if (m_ulStopTimeoutMs != 0 && m_ulStopTimeoutMs < INFINITE &&
        WaitForSingleObject(m_hFinished, static_cast<DWORD>(m_ulStopTimeoutMs)) != WAIT_OBJECT_0)
    {
        // The thread still reads this object, so it cannot be abandoned: say so and keep waiting.
        ILogging::getInstance().Log(LogId("CActiveObject::StopThread"), "CActiveObject::StopThread",
                                    ILogging::eError,
                                    "Thread " + m_strName + " did not stop within " +
                                        std::to_string(m_ulStopTimeoutMs) + " ms",
                                    false);
    }
    m_Thread.join();
}

bool CActiveObject::IsThreadStoppedOrStopping() const
{
    if (m_bStopping)
        return true;
    // The owner may signal the stop handle directly.
    return m_hStop != nullptr && WaitForSingleObject(m_hStop, 0) == WAIT_OBJECT_0;
}

void CActiveObject::SetThreadName(DWORD threadId, const char *name)
{
    if (name == nullptr || threadId != GetCurrentThreadId())
        return;
    // The kernel keeps 15 characters and the NUL.
    char shortName[16] = {};
    // The array starts zeroed and index 15 is never written, so the NUL is always there:
    // "TxIoPortWorker01" becomes "TxIoPortWorker0".
    for (size_t i = 0; i < 15 && name[i] != '\0'; ++i)
        shortName[i] = name[i];
    (void)pthread_setname_np(pthread_self(), shortName);
}
