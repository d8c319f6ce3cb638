/*
 * Returns process and thread ids and runs queued work items on detached pool threads.
 * QueueUserWorkItem hands an item to the shared pool, where Queue appends it, starts a thread if
 * too few are idle and wakes one. Run takes items from the front in order, but they may overlap
 * and finish in any order.
 */
#include "win32/Thread.h"

#include "tamrin/ActiveObject.h"
#include "tamrin/Logging.h"
#include "win32/FaultSeam.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{
// The process-wide pool behind QueueUserWorkItem. It starts a thread whenever work arrives and no
// thread is idle (up to a limit), because work items may block waiting for one another, as they can
// with the system pool. Its threads run until the process ends.
class CWorkPool
{
  public:
    bool Queue(LPTHREAD_START_ROUTINE function, LPVOID context)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Items.push_back({function, context});
        // A notified thread counts as idle until it gets the mutex back, so the idle count is
        // compared with the waiting items and not with zero: 1 idle thread and 2 items start
        // another thread.
        if (m_nIdle < m_Items.size() && m_nThreads < kMaxThreads)
        {
            try
            {
                std::thread(&CWorkPool::Run, this).detach();
                ++m_nThreads;
            }
            catch (const std::exception &)
            {
                // If other threads exist, the item stays queued for one of them. With none it
                // might never run, so it is taken back; the mutex has been held since push_back,
                // so the last item is still this one.
                if (m_nThreads == 0)
                {
                    m_Items.pop_back();
                    return false;
                }
            }
        }
        m_Wake.notify_one();
        return true;
    }

  private:
    static constexpr size_t kMaxThreads = 32;

    struct SItem
    {
        LPTHREAD_START_ROUTINE function;
        LPVOID context;
    };

    void Run()
    {
        CActiveObject::SetThreadName(GetCurrentThreadId(), "TxWorkItem");
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;)
        {
            ++m_nIdle;
            // The condition is tested before sleeping, so an item whose notification came while
            // this thread was busy or still starting is not missed.
            m_Wake.wait(lock, [this] { return !m_Items.empty(); });
            --m_nIdle;
            const SItem item = m_Items.front();
            m_Items.pop_front();
            // Released during the call so that items can run side by side and can queue further
            // work themselves; the mutex is not recursive, so Queue would otherwise block on it.
            lock.unlock();
            try
            {
                // The returned DWORD is dropped. An exception leaving Run would terminate the
                // process, so the handlers log it and the thread goes on.
                item.function(item.context);
            }
            catch (const std::exception &e)
            {
                ILogging::getInstance().Log(
                    LogId("QueueUserWorkItem"), "QueueUserWorkItem", ILogging::eError,
                    std::string("A work item ended with an exception: ") + e.what(), false);
            }
            catch (...)
            {
                ILogging::getInstance().Log(LogId("QueueUserWorkItem"), "QueueUserWorkItem",
                                            ILogging::eError,
                                            "A work item ended with an unknown exception", false);
            }
            lock.lock();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::deque<SItem> m_Items;
    size_t m_nThreads = 0;
    size_t m_nIdle = 0;
};
} // namespace

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

DWORD GetCurrentThreadId()
{
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, LPVOID context, ULONG)
{
    if (function == nullptr || Tamrin::detail::FaultDue(Tamrin::EFaultPoint::eQueueUserWorkItem))
        return FALSE;
    // Never destroyed: its detached threads may still run while the process exits.
    static CWorkPool &pool = *new CWorkPool;
    // Appending the item may run out of memory; the caller then gets FALSE instead of an
    // exception.
    try
    {
        return pool.Queue(function, context) ? TRUE : FALSE;
    }
    catch (...)
    {
        return FALSE;
    }
}
