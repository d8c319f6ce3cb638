#pragma once

// Test hook of the Windows stand-ins: makes chosen calls fail the way the system's call can, so
// that tests reach the branches that handle such a failure ("fail on the Nth call"). Not included
// by the library's own code; tests use the RAII helper in tests/support.
//
// While no point is armed, a stand-in pays one relaxed atomic load per call and nothing more.

#include "tamrin/Export.h"

#include <atomic>

namespace Tamrin
{
// The calls that a test can make fail, and how each fails.
enum class EFaultPoint : unsigned
{
    // QueueUserWorkItem returns FALSE; the item is neither queued nor run.
    eQueueUserWorkItem,
    // WaitForMultipleObjects returns WAIT_FAILED at once; no event is consumed.
    eWaitForMultipleObjects,
};

// From now on the nth call at point (1: the next one, on any thread) fails, and so do the count - 1
// calls after it; the calls after those succeed again. nth 0 (or count 0) disarms the point.
TAMRIN_API void ArmFault(EFaultPoint point, unsigned nth, unsigned count = 1);
// The calls at point that failed through the seam since it was last armed.
TAMRIN_API unsigned FaultsMade(EFaultPoint point);

namespace detail
{
// For the stand-ins only (not exported): one bit per armed point, and the slow path that counts a
// call at an armed point.
extern std::atomic<unsigned> g_uArmedFaults;
bool TakeFault(EFaultPoint point) noexcept;

// True when this call at point is to fail.
inline bool FaultDue(EFaultPoint point) noexcept
{
    const unsigned bit = 1u << static_cast<unsigned>(point);
    return (g_uArmedFaults.load(std::memory_order_relaxed) & bit) != 0 && TakeFault(point);
}
} // namespace detail
} // namespace Tamrin
