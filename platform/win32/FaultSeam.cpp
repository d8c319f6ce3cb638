/*
 * Keeps a countdown for each fault point, which ArmFault sets and TakeFault uses up call by call.
 * The counters are guarded by g_Mutex; the mask g_uArmedFaults changes under the same mutex but is
 * read without it, as it only tells callers whether the slow path is worth entering.
 */
#include "win32/FaultSeam.h"

#include <mutex>

namespace Tamrin
{
namespace
{
constexpr unsigned kPoints = 2;

// What is left of one armed point; under g_Mutex.
struct SPoint
{
    unsigned m_uPass = 0; // calls still to succeed before the first failure
    unsigned m_uLeft = 0; // failures still to make
    unsigned m_uMade = 0;
};

std::mutex g_Mutex;
SPoint g_Points[kPoints];

unsigned IndexOf(EFaultPoint point)
{
    return static_cast<unsigned>(point);
}
} // namespace

namespace detail
{
std::atomic<unsigned> g_uArmedFaults{0};

bool TakeFault(EFaultPoint point) noexcept
{
    const unsigned index = IndexOf(point);
    if (index >= kPoints)
        return false;
    std::lock_guard<std::mutex> lock(g_Mutex);
    SPoint &armed = g_Points[index];
    // The caller saw the mask bit without holding the mutex, so the point may have run out or been
    // disarmed since; the counters decide.
    if (armed.m_uLeft == 0)
        return false;
    if (armed.m_uPass > 0)
    {
        --armed.m_uPass;
        return false;
    }
    ++armed.m_uMade;
    if (--armed.m_uLeft == 0)
        g_uArmedFaults.fetch_and(~(1u << index), std::memory_order_relaxed);
    return true;
}
} // namespace detail

void ArmFault(EFaultPoint point, unsigned nth, unsigned count)
{
    const unsigned index = IndexOf(point);
    if (index >= kPoints)
        return;
    std::lock_guard<std::mutex> lock(g_Mutex);
    SPoint &armed = g_Points[index];
    const bool arm = nth != 0 && count != 0;
    // With nth 3 and count 2 this stores 2 and 2: calls 1 and 2 pass, calls 3 and 4 fail, and the
    // fourth clears the bit.
    armed.m_uPass = arm ? nth - 1 : 0;
    armed.m_uLeft = arm ? count : 0;
    armed.m_uMade = 0;
    if (arm)
        detail::g_uArmedFaults.fetch_or(1u << index, std::memory_order_relaxed);
    else
        detail::g_uArmedFaults.fetch_and(~(1u << index), std::memory_order_relaxed);
}

unsigned FaultsMade(EFaultPoint point)
{
    const unsigned index = IndexOf(point);
    if (index >= kPoints)
        return 0;
    std::lock_guard<std::mutex> lock(g_Mutex);
    return g_Points[index].m_uMade;
}
} // namespace Tamrin
