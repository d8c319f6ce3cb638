#include "support/Faults.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace TestSupport
{
CScopedFault::CScopedFault(Tamrin::EFaultPoint point, unsigned nth, unsigned count) : m_Point(point)
{
    Tamrin::ArmFault(m_Point, nth, count);
}

CScopedFault::~CScopedFault()
{
    Tamrin::ArmFault(m_Point, 0);
}

unsigned CScopedFault::Made() const
{
    return Tamrin::FaultsMade(m_Point);
}

namespace
{
// The countdown of CFailNothrowNew, as the platform's seam keeps its own: the flag is all an
// unarmed allocation reads.
std::atomic<bool> g_bArmed{false};
std::mutex g_Mutex;
unsigned g_uPass = 0;
unsigned g_uLeft = 0;
unsigned g_uMade = 0;

void Arm(unsigned nth, unsigned count)
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    const bool arm = nth != 0 && count != 0;
    g_uPass = arm ? nth - 1 : 0;
    g_uLeft = arm ? count : 0;
    g_uMade = 0;
    g_bArmed.store(arm, std::memory_order_relaxed);
}

bool AllocationFails() noexcept
{
    if (!g_bArmed.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lock(g_Mutex);
    if (g_uLeft == 0)
        return false;
    if (g_uPass > 0)
    {
        --g_uPass;
        return false;
    }
    ++g_uMade;
    if (--g_uLeft == 0)
        g_bArmed.store(false, std::memory_order_relaxed);
    return true;
}
} // namespace

CFailNothrowNew::CFailNothrowNew(unsigned nth, unsigned count)
{
    Arm(nth, count);
}

CFailNothrowNew::~CFailNothrowNew()
{
    Arm(0, 0);
}

unsigned CFailNothrowNew::Made() const
{
    std::lock_guard<std::mutex> lock(g_Mutex);
    return g_uMade;
}
} // namespace TestSupport

// The replacement the standard allows for this operator. Unarmed it does what the default one is
// specified to do: call the throwing form and answer null for its exception. That form stays the
// run time's own, so a sanitizer still sees every allocation and its matching delete.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (TestSupport::AllocationFails())
        return nullptr;
    try
    {
        return ::operator new(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
