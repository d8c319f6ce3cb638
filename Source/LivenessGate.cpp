#include "LivenessGate.h"

#include "win32/Event.h"

namespace TXLNK
{
namespace detail
{
namespace
{
// The innermost pass of this thread; each pass links to the one around it.
thread_local CGatePass *t_pInnermost = nullptr;
} // namespace

bool CLivenessGate::Enter()
{
    std::uint64_t state = m_ullState.load(std::memory_order_relaxed);
    do
    {
        if ((state & kClosed) != 0)
            return false;
    } while (!m_ullState.compare_exchange_weak(state, state + kOnePass, std::memory_order_acquire,
                                               std::memory_order_relaxed));
    return true;
}

void CLivenessGate::Leave()
{
    std::uint64_t state = m_ullState.load(std::memory_order_relaxed);
    while ((state & kClosed) == 0)
    {
        if (m_ullState.compare_exchange_weak(state, state - kOnePass, std::memory_order_release,
                                             std::memory_order_relaxed))
            return;
    }
    // Close may be waiting for this pass. Counted out under the mutex and notified before it is
    // let go: Close tests the count under the mutex, so it cannot return, and its owner cannot
    // destroy the gate, while this thread still uses it.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ullState.fetch_sub(kOnePass, std::memory_order_release);
    m_Left.notify_all();
}

std::uint64_t CLivenessGate::OwnPasses() const
{
    std::uint64_t own = 0;
    for (const CGatePass *pass = t_pInnermost; pass != nullptr; pass = pass->m_pOuter)
        if (pass->m_pGate == this)
            ++own;
    return own;
}

void CLivenessGate::Close()
{
    const std::uint64_t own = OwnPasses() * kOnePass;
    // Every pass that left before this point released its count on the same atomic, so the
    // acquire here (and the mutex for the later ones) makes their calls happen before the return.
    m_ullState.fetch_or(kClosed, std::memory_order_acq_rel);
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Left.wait(lock, [this, own] {
        return (m_ullState.load(std::memory_order_acquire) & ~kClosed) <= own;
    });
}

bool CLivenessGate::IsOpen() const
{
    return (m_ullState.load(std::memory_order_acquire) & kClosed) == 0;
}

CGatePass::CGatePass(CLivenessGate &gate) : CGatePass(&gate)
{
}

CGatePass::CGatePass(CLivenessGate *gate)
    : m_pGate(gate), m_bEntered(gate != nullptr && gate->Enter())
{
    if (!m_bEntered)
        return;
    m_pOuter = t_pInnermost;
    t_pInnermost = this;
}

CGatePass::~CGatePass()
{
    if (!m_bEntered)
        return;
    // Passes are locals, so this is the innermost one; the walk only keeps the chain whole should
    // one ever end out of order.
    if (t_pInnermost == this)
        t_pInnermost = m_pOuter;
    else
        for (CGatePass *pass = t_pInnermost; pass != nullptr; pass = pass->m_pOuter)
            if (pass->m_pOuter == this)
            {
                pass->m_pOuter = m_pOuter;
                break;
            }
    m_pGate->Leave();
}

CPendingCount::CPendingCount() : m_hNoneLeft(CreateEventA(nullptr, TRUE, TRUE, nullptr))
{
}

CPendingCount::~CPendingCount()
{
    if (m_hNoneLeft != nullptr)
        CloseHandle(m_hNoneLeft);
}

// The count and the event change together under the mutex: apart, an item that finishes between
// the reset for a new one and its count would set the event with that one still pending.
void CPendingCount::Add()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_lPending;
    ResetEvent(m_hNoneLeft);
}

void CPendingCount::Done()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (--m_lPending <= 0)
        SetEvent(m_hNoneLeft);
}

bool CPendingCount::WaitNoneLeft(DWORD timeoutMs) const
{
    return WaitForSingleObject(m_hNoneLeft, timeoutMs) == WAIT_OBJECT_0;
}
} // namespace detail
} // namespace TXLNK
