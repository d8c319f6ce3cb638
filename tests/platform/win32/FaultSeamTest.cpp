/*
 * Checks that calls can be made to fail on demand. A scoped fault names a call, which occurrence
 * fails first and how many fail in a row; it counts the failures it made and is disarmed when its
 * scope ends. The tests cover waits, where a failure must leave the event set, and work items,
 * where a refused item must not run.
 */
#include "win32/FaultSeam.h"

#include "support/Faults.h"
#include "support/TestSupport.h"
#include "win32/Event.h"
#include "win32/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

using Tamrin::EFaultPoint;

namespace
{
// Six calls in a row while the seam is armed: F fails, . succeeds.
struct SCountCase
{
    const char *name;
    // Counted from 1 for the next call; 0 arms nothing.
    unsigned nth;
    unsigned count;
    const char *outcomes;
};
// For ".FF..." nth is 2 and count is 2: call 1 succeeds, calls 2 and 3 fail, and calls 4 to 6
// succeed again.
const SCountCase kCountCases[] = {
    {"the next call", 1, 1, "F....."},
    {"the third call", 3, 1, "..F..."},
    {"two calls from the second", 2, 2, ".FF..."},
    {"nth 0 arms nothing", 0, 1, "......"},
    {"count 0 arms nothing", 1, 0, "......"},
    {"armed past the calls made", 7, 1, "......"},
};

DWORD Add(LPVOID context)
{
    // The counter is atomic because items may run on several threads at once.
    ++*static_cast<std::atomic<int> *>(context);
    return 0;
}
} // namespace

// A failed wait consumes no event: the worker that meets one must still find its frames.
TEST(FaultSeam, FailsTheNthWaitAndTheCountAfterItWithoutConsumingAnEvent)
{
    // Auto reset, so whether a wait consumed the event can be seen afterwards.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (const SCountCase &row : kCountCases)
    {
        SCOPED_TRACE(row.name);
        std::string outcomes;
        {
            TestSupport::CScopedFault fault(EFaultPoint::eWaitForMultipleObjects, row.nth,
                                            row.count);
            for (int call = 0; call < 6; ++call)
            {
                // Set before each call, so a wait that is not made to fail succeeds and a timeout
                // would be an error.
                SetEvent(event);
                const DWORD result = WaitForMultipleObjects(1, &event, FALSE, 0);
                EXPECT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_FAILED) << result;
                outcomes += result == WAIT_FAILED ? 'F' : '.';
                if (result == WAIT_FAILED)
                {
                    // Finds the event still set after the failure and takes it, so the next round
                    // starts clean.
                    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0)
                        << "the event was consumed";
                }
            }
            EXPECT_EQ(outcomes, row.outcomes);
            EXPECT_EQ(fault.Made(),
                      static_cast<unsigned>(std::count(outcomes.begin(), outcomes.end(), 'F')));
        }
        SetEvent(event);
        EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 0), WAIT_OBJECT_0)
            << "still armed after the scope";
    }
    CloseHandle(event);
}

TEST(FaultSeam, ARefusedWorkItemIsNeitherQueuedNorRun)
{
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    {
        // Only the second of the three submissions is refused. The separate counters show which
        // items ran.
        TestSupport::CScopedFault fault(EFaultPoint::eQueueUserWorkItem, 2);
        EXPECT_TRUE(QueueUserWorkItem(Add, &accepted, WT_EXECUTEDEFAULT));
        EXPECT_FALSE(QueueUserWorkItem(Add, &refused, WT_EXECUTEDEFAULT));
        EXPECT_TRUE(QueueUserWorkItem(Add, &accepted, WT_EXECUTEDEFAULT));
        EXPECT_EQ(fault.Made(), 1u);
    }
    // Polls outside the scope, since accepted items may still be running when the fault is gone.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return accepted == 2; }))
        << "the queued items did not run";
    EXPECT_EQ(refused, 0);
}
