#include "linkage/DeliveryThreads.h"

#include "linkage/LinkageInternal.h"
#include "tamrin/ActiveObject.h"
#include "tamrin/ProcessService.h"
#include "tamrin/SpinWait.h"
#include "win32/Thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace LNK
{
namespace detail
{
namespace
{
const char *const kPipe = MEMORY_CONNECTION_LOG;

constexpr unsigned kDeliveryThreads = 4;
// At most this many idle threads spin at a time (Tamrin::SpinBeforeSleep); the others sleep at
// once. Two keep a round trip (one hop runs while the next is already being posted) on awake
// threads. The price: while hand-overs come less than Tamrin::SPIN_BEFORE_SLEEP apart, two cores
// stay busy.
constexpr unsigned kSpinningThreads = 2;

// The line of queues that have jobs, and the threads that take them. m_Line guards the ring and
// its counts; m_SleepMutex (taken before m_Line where both are held) guards the threads and goes
// with m_Wake.
class CDeliveryThreads
{
  public:
    // serial has jobs and is not on the line yet.
    void Ready(std::shared_ptr<CSerial> serial)
    {
        {
            std::lock_guard<CSpinLock> lock(m_Line);
            if (m_bStopped)
                return;
            PushLocked(std::move(serial));
        }
        std::call_once(m_Started, [this] { Start(); });
        // A spinning thread sees the count; with none, a sleeping one is woken.
        WakeOneUnlessSpinning();
    }

    void Stop()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> sleep(m_SleepMutex);
            std::lock_guard<CSpinLock> lock(m_Line);
            m_bStopped = true;
            m_nQueued.store(1); // ends every spin and keeps everyone from sleeping
            threads.swap(m_Threads);
        }
        m_Wake.notify_all();
        for (auto &thread : threads)
        {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else if (thread.joinable())
                thread.join();
        }
    }

  private:
    void Start()
    {
        std::lock_guard<std::mutex> sleep(m_SleepMutex);
        for (unsigned i = 0; i < kDeliveryThreads && !m_bStopped; ++i)
        {
            try
            {
                m_Threads.emplace_back([this] { Run(); });
            }
            catch (const std::exception &e)
            {
                LogText(kPipe, ILogging::eError,
                        std::string("A delivery thread could not start: ") + e.what());
                break;
            }
        }
    }

    void WakeOneUnlessSpinning()
    {
        // Sequentially consistent with the sleeper's count and look at the line: either it sees
        // what was pushed, or this sees it counted and wakes it under the mutex it waits with.
        // Taking the mutex orders this after a sleeper's last look; the notification itself goes
        // outside it, so the woken thread does not wait for the mutex at once.
        if (m_nSpinning.load() == 0 && m_nSleeping.load() > 0)
        {
            {
                std::lock_guard<std::mutex> sleep(m_SleepMutex);
            }
            m_Wake.notify_one();
        }
    }

    void PushLocked(std::shared_ptr<CSerial> serial)
    {
        if (m_nCount == m_Ring.size())
        {
            std::vector<std::shared_ptr<CSerial>> grown(std::max<size_t>(16, m_Ring.size() * 2));
            for (size_t i = 0; i < m_nCount; ++i)
                grown[i] = std::move(m_Ring[(m_nHead + i) % m_Ring.size()]);
            m_Ring.swap(grown);
            m_nHead = 0;
        }
        m_Ring[(m_nHead + m_nCount) % m_Ring.size()] = std::move(serial);
        ++m_nCount;
        m_nQueued.store(m_nCount);
        m_ullPushes.fetch_add(1, std::memory_order_relaxed);
    }

    // nullptr when the line is empty; stopped tells why.
    std::shared_ptr<CSerial> TryPop(bool &stopped, bool &more)
    {
        std::lock_guard<CSpinLock> lock(m_Line);
        stopped = m_bStopped;
        if (stopped || m_nCount == 0)
            return nullptr;
        std::shared_ptr<CSerial> serial = std::move(m_Ring[m_nHead]);
        m_nHead = (m_nHead + 1) % m_Ring.size();
        --m_nCount;
        m_nQueued.store(m_nCount);
        more = m_nCount > 0;
        return serial;
    }

    // Waits for a queue: spinning for a while when few others spin, then asleep. nullptr: stopped.
    std::shared_ptr<CSerial> Take()
    {
        bool spun = false;
        for (;;)
        {
            bool stopped = false;
            bool more = false;
            if (std::shared_ptr<CSerial> serial = TryPop(stopped, more))
            {
                // More waiting and nobody awake to take it: another thread must.
                if (more)
                    WakeOneUnlessSpinning();
                return serial;
            }
            if (stopped)
                return nullptr;
            if (!spun && m_nSpinning.fetch_add(1) < kSpinningThreads)
            {
                // The time counts from the last hand-over to any thread: while a stream or a round
                // trip goes on, a spinner that another one beat to each queue stays awake for the
                // next.
                std::uint64_t seen = m_ullPushes.load(std::memory_order_relaxed);
                const bool ready = Tamrin::SpinBeforeSleep(
                    [this] { return m_nQueued.load(std::memory_order_acquire) != 0; },
                    [this, &seen] {
                        const std::uint64_t pushes = m_ullPushes.load(std::memory_order_relaxed);
                        const bool moved = pushes != seen;
                        seen = pushes;
                        return moved;
                    });
                m_nSpinning.fetch_sub(1);
                // Only a spin that ran out sends the thread to sleep. One that saw a queue which
                // another spinner took first spins again: two spinners race for each hop of a
                // round trip, and a loser that slept had the next hop's poster wake it (a futex
                // wake on the poster's path, and a thread that comes late).
                spun = !ready && m_nQueued.load() == 0;
                continue;
            }
            if (!spun)
                m_nSpinning.fetch_sub(1);
            std::unique_lock<std::mutex> sleep(m_SleepMutex);
            m_nSleeping.fetch_add(1);
            if (m_nQueued.load() == 0)
                m_Wake.wait(sleep);
            m_nSleeping.fetch_sub(1);
            spun = false;
        }
    }

    void Run()
    {
        CActiveObject::SetThreadName(GetCurrentThreadId(), "TxMemDelivery");
        for (;;)
        {
            try
            {
                std::shared_ptr<CSerial> serial = Take();
                if (!serial)
                    return;
                serial->RunTurn();
            }
            catch (...)
            {
                LogText(kPipe, ILogging::eError, "Unexpected exception on a delivery thread.");
            }
        }
    }

    CSpinLock m_Line; // the ring and its counts
    std::atomic<bool> m_bStopped{false};
    std::vector<std::shared_ptr<CSerial>> m_Ring;
    size_t m_nHead = 0;
    size_t m_nCount = 0;
    // m_nCount for the spinners and sleepers, read without the lock.
    std::atomic<size_t> m_nQueued{0};
    std::atomic<std::uint64_t> m_ullPushes{0}; // queues ever put on the line
    std::atomic<unsigned> m_nSpinning{0};
    std::atomic<unsigned> m_nSleeping{0};
    std::once_flag m_Started;
    std::mutex m_SleepMutex; // with m_Wake; also guards m_Threads
    std::condition_variable m_Wake;
    std::vector<std::thread> m_Threads;
};

// Made at first use, never deleted (a queue may be handed over while the library unloads); its
// threads stop at unload (StopDeliveryThreads).
Tamrin::CProcessService<CDeliveryThreads> g_DeliveryThreads;
} // namespace

void StopDeliveryThreads() noexcept
{
    if (CDeliveryThreads *threads = g_DeliveryThreads.IfMade())
        threads->Stop();
}

void CSerial::Post(std::function<void()> call)
{
    Add(SJob{nullptr, 0, std::move(call)});
}

void CSerial::PostDelivery(std::shared_ptr<IDeliveryTarget> target, int side)
{
    Add(SJob{std::move(target), side, nullptr});
}

void CSerial::Add(SJob job)
{
    bool ready = false;
    {
        std::lock_guard<CSpinLock> lock(m_SpinLock);
        m_Jobs.push_back(std::move(job));
        ready = !m_bOnLine;
        m_bOnLine = true;
    }
    if (ready)
        g_DeliveryThreads.Get().Ready(shared_from_this());
}

void CSerial::RunTurn()
{
    {
        std::lock_guard<CSpinLock> lock(m_SpinLock);
        m_Running.swap(m_Jobs);
    }
    for (SJob &job : m_Running)
    {
        try
        {
            if (job.m_pTarget)
                job.m_pTarget->Deliver(job.m_nSide);
            else if (job.m_Call)
                job.m_Call();
        }
        catch (...)
        {
            LogText(kPipe, ILogging::eError, "Unexpected exception in a delivery job.");
        }
    }
    m_Running.clear();
    bool again = false;
    {
        std::lock_guard<CSpinLock> lock(m_SpinLock);
        again = !m_Jobs.empty();
        m_bOnLine = again;
    }
    if (again)
        g_DeliveryThreads.Get().Ready(shared_from_this());
}
} // namespace detail
} // namespace LNK
