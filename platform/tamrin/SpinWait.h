#pragma once

// Spinning before sleeping: a thread that has run out of work looks for more for a moment before
// it goes to sleep. The in-process broker's delivery threads and the dispatcher's worker do so;
// nothing else in the libraries spins but the short wait of a spin lock (see
// linkage/DeliveryThreads.h). Header only; any thread.

#include <chrono>

namespace Tamrin
{
// How long a thread that has run out of work looks for more before it sleeps. In a steady stream
// or a round trip the next piece of work usually comes within it (the next frame for the
// dispatcher's worker, the next hop of an in-process connection), and taking it awake saves the
// sleep and the wake-up: a futex wait and wake, two system calls and a scheduler hand-over on
// each side, several times per round trip. The price: a core stays busy for this long after the
// last piece of work; then the thread sleeps and costs nothing.
constexpr std::chrono::microseconds SPIN_BEFORE_SLEEP{50};

// Tells the core that this is a spin loop (PAUSE on x86), so the loop leaves its sibling
// hyperthread room and ends without a pipeline flush once the awaited write comes.
inline void CpuRelax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Asks ready() until it is true (then true), or until SPIN_BEFORE_SLEEP has passed since the
// start, or since moved() last said true (then false). moved() is asked once a turn: true when
// work was handed over elsewhere meanwhile, which keeps a spinner that others beat to each piece
// awake for the next.
template <class Ready, class Moved> bool SpinBeforeSleep(Ready &&ready, Moved &&moved)
{
    auto deadline = std::chrono::steady_clock::now() + SPIN_BEFORE_SLEEP;
    while (!ready())
    {
        CpuRelax();
        const auto now = std::chrono::steady_clock::now();
        if (moved())
            deadline = now + SPIN_BEFORE_SLEEP;
        else if (now >= deadline)
            return false;
    }
    return true;
}

template <class Ready> bool SpinBeforeSleep(Ready &&ready)
{
    return SpinBeforeSleep(ready, [] { return false; });
}
} // namespace Tamrin
