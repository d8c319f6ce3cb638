/*
 * Pins down how events and waits behave: auto-reset events are consumed by the wait they satisfy,
 * manual ones stay set, and waits on several handles report an index or take all events together.
 * The fixture creates the events and closes them after each test. Most cases use a zero timeout to
 * read an event's state without blocking, and one uses threads that really wait.
 */
#include "win32/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// Events made for one case and closed after it.
class Events : public ::testing::Test
{
  protected:
    // Makes an event that TearDown closes, so a test must not close it itself.
    HANDLE Make(bool manualReset, bool initialState = false)
    {
        HANDLE event =
            CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
        m_Made.push_back(event);
        return event;
    }
    void TearDown() override
    {
        for (HANDLE event : m_Made)
            EXPECT_TRUE(CloseHandle(event));
    }
    std::vector<HANDLE> m_Made;
};
} // namespace

TEST_F(Events, AutoResetEventReleasesOneWait)
{
    HANDLE event = Make(false);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(SetEvent(event)); // setting a set event changes nothing
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(Events, ManualResetEventStaysSetUntilReset)
{
    HANDLE event = Make(true, true);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // Returns at once because the first wait left the event set; had it been consumed, this call
    // would hang.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(Events, WaitTimesOutWhenNothingIsSet)
{
    HANDLE event = Make(false);
    HANDLE handles[] = {Make(true), event};
    EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 20), WAIT_TIMEOUT);
}

TEST_F(Events, WaitForAnyGivesTheLowestSetIndex)
{
    HANDLE a = Make(false);
    HANDLE b = Make(false);
    HANDLE c = Make(true);
    HANDLE handles[] = {a, b, c};
    // Set in the opposite order to their indexes, so the result shows that the position in the
    // array decides and not the time of setting.
    SetEvent(c);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    // b was auto-reset by that wait; c is manual and stays set.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
}

TEST_F(Events, WaitForAllNeedsEveryEventAndConsumesAutoResetOnes)
{
    HANDLE a = Make(false);
    HANDLE b = Make(true);
    HANDLE handles[] = {a, b};
    SetEvent(a);
    // Only a is set, so the wait for both runs out.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_TIMEOUT);
    // A failed wait-for-all takes nothing.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    SetEvent(a);
    SetEvent(b);
    // Both are set now. The wait takes the auto-reset a and leaves the manual b set, as the next
    // two checks show.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
}

TEST_F(Events, SetFromAnotherThreadWakesABlockedMultiWait)
{
    HANDLE handles[] = {Make(false), Make(false)};
    // Starts as a failure, so a waiter that stores nothing cannot pass.
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, handles, FALSE, INFINITE); });
    // May come before the waiter has begun to wait; an auto-reset event stays set until a wait
    // takes it, so the outcome is the same.
    SetEvent(handles[1]);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);

    // The first wait consumed the second event, so both start unset here. Setting one of them
    // alone must not end this wait.
    std::thread allWaiter([&] { result = WaitForMultipleObjects(2, handles, TRUE, 5000); });
    SetEvent(handles[0]);
    SetEvent(handles[1]);
    allWaiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

TEST(EventHandles, NullOrForeignHandlesFail)
{
    int notAnEvent = 0;
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_FALSE(ResetEvent(nullptr));
    EXPECT_FALSE(CloseHandle(&notAnEvent));
    HANDLE handles[] = {nullptr};
    EXPECT_EQ(WaitForMultipleObjects(1, handles, FALSE, 0), WAIT_FAILED);
    // A wait for no handles at all is an error, not a success or a timeout.
    EXPECT_EQ(WaitForMultipleObjects(0, handles, FALSE, 0), WAIT_FAILED);
}
