#pragma once

// The in-process broker's delivery executor: threads of its own and the serial queues that run
// jobs on them. Not installed, not exported.
//
// A socket connection's bytes arrive on an io thread that the kernel woke; an in-process send has
// no such thread, and a post to the shared io_context costs a futex wake-up and a scheduler
// hand-over per hop (several per round trip). The delivery threads spin briefly on an atomic count
// before they sleep, so a hop within a stream or a round trip is taken by a thread that is already
// awake. Work arrives as serial queues (one per pipe side, one per client for its attempts): a
// queue runs on one thread at a time, in the order of its jobs, like a strand, and one turn takes
// the jobs queued so far, so a busy side cannot keep a thread from the others.
//
// Threads: 4 delivery threads ("TxMemDelivery"), started by the first queue that has work, made
// process-wide and never deleted (a queue may be handed over while the library unloads); they stop
// when the library unloads (tamrin/ProcessService.h). Jobs run on them without any lock of the
// executor held.

#include "tamrin/SpinWait.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace LNK
{
namespace detail
{
// For the few instructions that a hand-over holds a lock: a waiting thread spins instead of
// sleeping in the kernel (a futex wait and wake for every collision of sender and deliverer), and
// yields when the holder was descheduled. Never hold it while calling out.
class CSpinLock
{
  public:
    void lock() noexcept
    {
        for (unsigned spins = 0; m_bLocked.exchange(true, std::memory_order_acquire);)
        {
            while (m_bLocked.load(std::memory_order_relaxed))
            {
                if (++spins < 128)
                    Tamrin::CpuRelax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() noexcept
    {
        m_bLocked.store(false, std::memory_order_release);
    }

  private:
    std::atomic<bool> m_bLocked{false};
};

// The function name that the in-process road's log lines carry, the executor's and the pipe's.
constexpr const char *MEMORY_CONNECTION_LOG = "LNK::MemoryConnection";

// Stops and joins the delivery threads, if they were made; queues that get work later wait for
// ever. At the library's unload only.
void StopDeliveryThreads() noexcept;

// What a serial queue delivers to without a call object of its own (so a hand-over allocates
// nothing): one side of an in-process pipe.
class IDeliveryTarget
{
  public:
    virtual ~IDeliveryTarget() = default;
    // On a delivery thread, in the order of the queue's jobs.
    virtual void Deliver(int side) = 0;
};

// Jobs that run one at a time, in order, on the delivery threads; never on the caller's stack.
// Owned by std::shared_ptr (its pipe sides or its client); a queue with jobs is also held by the
// executor until its turn has run. Post and PostDelivery come from any thread; m_SpinLock guards
// the job list and the on-line flag, and is not held while a job runs.
class CSerial : public std::enable_shared_from_this<CSerial>
{
  public:
    void Post(std::function<void()> call);
    void PostDelivery(std::shared_ptr<IDeliveryTarget> target, int side);

    // On a delivery thread: the jobs queued so far; the queue goes back to the line when more came
    // meanwhile.
    void RunTurn();

  private:
    // One job: a delivery (handed over without an allocation) or any other call.
    struct SJob
    {
        std::shared_ptr<IDeliveryTarget> m_pTarget;
        int m_nSide = 0;
        std::function<void()> m_Call;
    };

    void Add(SJob job);

    CSpinLock m_SpinLock;
    bool m_bOnLine = false; // waiting on the line or running
    std::vector<SJob> m_Jobs;
    std::vector<SJob> m_Running; // the running turn's own
};
} // namespace detail
} // namespace LNK
