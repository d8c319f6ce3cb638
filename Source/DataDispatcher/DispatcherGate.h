#pragma once

#include "win32/Types.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace TXLNK
{
namespace detail
{
// Liveness of one dispatcher, shared by the dispatcher, its endpoints and its queued removals.
//
// Endpoints call their dispatcher on the messaging layer's threads and removals run on the thread
// pool; either may still be on its way when the dispatcher is destroyed. Every such call enters the
// gate first and is skipped when the gate is closed; the dispatcher's destructor closes the gate
// and then waits until no other thread is inside, so no call ever reaches a destroyed dispatcher.
//
// The pending-removal count and its event live here rather than in the dispatcher, so that a work
// item that runs after the dispatcher is gone can still count itself out and free its record.
//
// Any thread may enter; Enter and Leave never block on anything but the gate's own mutex.
class CDispatcherGate
{
  public:
    CDispatcherGate();
    ~CDispatcherGate();
    CDispatcherGate(const CDispatcherGate &) = delete;
    CDispatcherGate &operator=(const CDispatcherGate &) = delete;

    // False when the gate is closed: the caller must not touch the dispatcher.
    bool Enter();
    void Leave();

    // Refuses every later Enter, then waits until no other thread is inside. A thread that is
    // itself inside (the host dropped the dispatcher from one of its callbacks) does not wait for
    // itself.
    void Close();
    bool IsOpen() const;

    // Manual-reset, signalled while no removal is pending.
    HANDLE m_hRemovalsDone;
    // Removals queued on the thread pool and not yet finished; changed by atomic steps only.
    std::atomic<std::int32_t> m_lPendingRemovals{0};

    // Resets the event, then counts one more removal.
    void RemovalQueued();
    // Counts one removal out and sets the event when none is left.
    void RemovalFinished();

  private:
    int OwnDepth() const;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Idle;
    bool m_bOpen = true;
    int m_iInside = 0;
};

// Holds the gate for one call; test with operator bool.
class CGateEntry
{
  public:
    explicit CGateEntry(const std::shared_ptr<CDispatcherGate> &gate)
        : m_pGate(gate), m_bEntered(gate != nullptr && gate->Enter())
    {
    }
    ~CGateEntry()
    {
        if (m_bEntered)
            m_pGate->Leave();
    }
    CGateEntry(const CGateEntry &) = delete;
    CGateEntry &operator=(const CGateEntry &) = delete;
    explicit operator bool() const
    {
        return m_bEntered;
    }

  private:
    std::shared_ptr<CDispatcherGate> m_pGate;
    bool m_bEntered;
};
} // namespace detail
} // namespace TXLNK
