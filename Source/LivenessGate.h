#pragma once

// The liveness gate that every callback of a library thread passes on its way into an object its
// owner may end at any time, and the count of work handed to other threads that such an owner
// waits for.

#include "TarvexExport.h"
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
class CGatePass;

// The door between library threads and one object that its owner may end while they still call
// it: a dispatcher (its endpoints' callbacks and its queued removals), a client (every host
// callback), a bridge and a multi-server sender (their clients' reports). Each such call passes the
// gate with a CGatePass and is dropped when the pass fails; the owner closes the gate before it
// ends what the calls use.
//
// - Any thread may pass and any thread may close. A pass begins and ends on one thread, as the
//   scope of one CGatePass.
// - A pass succeeds while the gate is open. Once Close has begun every pass fails, the nested pass
//   of a thread that is already inside included; the outer call goes on and leaves as usual.
// - Close shuts the gate and returns once no other thread is inside. The closing thread's own
//   passes are not waited for (an owner ended from inside one of its own callbacks would wait for
//   itself): those calls go on after Close returns and must touch nothing that the owner ends.
//   Passes through other gates do not count. Close may be called again; it waits again.
// - Two threads that are each inside and each close wait for each other for ever: an owner is
//   closed by one thread.
// - Memory order: leaving releases and Close acquires, so everything a call did inside happens
//   before Close returns.
// - Destruction: once Close has returned, no thread that was inside touches the gate again. The
//   gate may then be destroyed as soon as no thread can begin a pass and the closing thread's own
//   passes have ended; callers that may still try a pass after the owner is gone (an endpoint, a
//   removal record, a client's forwarding object) share the gate through a std::shared_ptr.
// - Cost of a pass while the gate is open: two compare-and-swaps on the gate and two pointer
//   writes on the thread; no lock, no allocation, no system call.
class TXLNK_API CLivenessGate
{
  public:
    CLivenessGate() = default;
    CLivenessGate(const CLivenessGate &) = delete;
    CLivenessGate &operator=(const CLivenessGate &) = delete;

    void Close();
    // Whether Close has begun; the answer may be stale as soon as it is given.
    bool IsOpen() const;

  private:
    friend class CGatePass;

    bool Enter();
    void Leave();
    // The passes of the calling thread through this gate.
    std::uint64_t OwnPasses() const;

    // Bit 0: closed. Above it, the passes inside, in steps of kOnePass.
    static constexpr std::uint64_t kClosed = 1;
    static constexpr std::uint64_t kOnePass = 2;
    std::atomic<std::uint64_t> m_ullState{0};
    // Once the gate is closed, a pass leaves under m_Mutex, and Close waits under it: Close cannot
    // see the last pass gone while that thread still has the gate in hand.
    std::mutex m_Mutex;
    std::condition_variable m_Left;
};

// One pass through a gate for the scope of one call; test it with operator bool. Make it as a
// local variable only: the passes of a thread form a chain on that thread, innermost last.
class TXLNK_API CGatePass
{
  public:
    explicit CGatePass(CLivenessGate &gate);
    // A null gate lets nothing pass.
    explicit CGatePass(CLivenessGate *gate);
    ~CGatePass();
    CGatePass(const CGatePass &) = delete;
    CGatePass &operator=(const CGatePass &) = delete;

    explicit operator bool() const
    {
        return m_bEntered;
    }

  private:
    friend class CLivenessGate;

    CLivenessGate *m_pGate;
    CGatePass *m_pOuter = nullptr;
    bool m_bEntered;
};

// Work handed to other threads and not yet finished (the removals a dispatcher queued on the
// thread pool), with a manual-reset event that is set exactly while none is pending, so that an
// owner can wait for them with a time limit. Shared by std::shared_ptr with the work items, so
// that one that runs after its owner is gone can still count itself out. Any thread; the mutex
// guards the count and is held while the event is set or reset, so the two always agree. Nothing
// else is called under it.
class TXLNK_API CPendingCount
{
  public:
    CPendingCount();
    ~CPendingCount();
    CPendingCount(const CPendingCount &) = delete;
    CPendingCount &operator=(const CPendingCount &) = delete;

    // One more pending; the event is reset.
    void Add();
    // One fewer; the event is set when none is left.
    void Done();
    // Waits at most timeoutMs for none to be pending; true when none is.
    bool WaitNoneLeft(DWORD timeoutMs) const;

  private:
    std::mutex m_Mutex;
    std::int32_t m_lPending = 0; // guarded by m_Mutex
    HANDLE m_hNoneLeft;
};
} // namespace detail
} // namespace TXLNK
