// The test hook of linkage/LinkFaults.h.

#include "linkage/LinkFaults.h"

#include "linkage/LinkageInternal.h"

#include <atomic>

namespace LNK
{
namespace detail
{
namespace
{
// Must match the number of ELinkFault values: a kind indexes the array unchecked.
constexpr unsigned kKinds = 4;
// Per kind: operations left until the fault hits, 0 when none is armed.
std::atomic<unsigned> g_nFaultCountdown[kKinds];

std::atomic<unsigned> &Countdown(ELinkFault kind)
{
    return g_nFaultCountdown[static_cast<unsigned>(kind)];
}
} // namespace

// Counts the kinds with a nonzero countdown, not the operations left.
std::atomic<unsigned> g_nArmedLinkFaults{0};

bool LinkFaultHitsArmed(ELinkFault kind) noexcept
{
    std::atomic<unsigned> &left = Countdown(kind);
    unsigned now = left.load();
    // A failed exchange reloads now, so concurrent operations each take their own count; zero is
    // never decremented.
    while (now != 0 && !left.compare_exchange_weak(now, now - 1))
    {
    }
    // now is the count before the decrement: armed with 3, calls see 3, 2, 1 and the third hits.
    if (now != 1)
        return false;
    g_nArmedLinkFaults.fetch_sub(1);
    return true;
}
} // namespace detail

void FailLinkOperation(ELinkFault kind, unsigned nth)
{
    const unsigned before = detail::Countdown(kind).exchange(nth);
    // Replacing 2 with 5 leaves the armed total unchanged.
    if (before == 0 && nth != 0)
        detail::g_nArmedLinkFaults.fetch_add(1);
    else if (before != 0 && nth == 0)
        detail::g_nArmedLinkFaults.fetch_sub(1);
}

void ClearLinkFaults()
{
    for (unsigned kind = 0; kind < detail::kKinds; ++kind)
        FailLinkOperation(static_cast<ELinkFault>(kind), 0);
}
} // namespace LNK
