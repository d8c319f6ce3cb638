#include "LivenessGate.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using TXLNK::detail::CGatePass;
using TXLNK::detail::CLivenessGate;
using TXLNK::detail::CPendingCount;

namespace
{
// Runs work on a thread of its own and waits for it with a deadline, so that a gate that waits for
// ever fails the case instead of hanging the binary. A thread that never returns is left behind.
bool FinishesInTime(std::function<void()> work,
                    std::chrono::seconds limit = std::chrono::seconds(5))
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

// One thread's steps through a gate, all on that thread.
enum EStep
{
    eEnter,      // a pass begins; its result is checked
    eLeave,      // the innermost open pass ends
    eClose,      // must return: nothing on another thread is inside
    eExpectOpen, // IsOpen() is checked against the expected value
};
struct SStep
{
    EStep step;
    bool expected = true;
};
struct SSequenceCase
{
    const char *name;
    std::vector<SStep> steps;
};
const SSequenceCase kSequences[] = {
    {"a pass on an open gate succeeds, and another after it",
     {{eEnter, true}, {eLeave}, {eEnter, true}, {eLeave}, {eExpectOpen, true}}},
    {"a pass after close is refused", {{eClose}, {eExpectOpen, false}, {eEnter, false}}},
    {"close from inside a callback does not wait for itself",
     {{eEnter, true}, {eClose}, {eExpectOpen, false}, {eLeave}}},
    {"a nested pass inside a callback that closed is refused",
     {{eEnter, true}, {eClose}, {eEnter, false}, {eLeave}, {eEnter, false}}},
    {"nested passes on one thread succeed and leave in turn",
     {{eEnter, true}, {eEnter, true}, {eLeave}, {eLeave}, {eClose}, {eEnter, false}}},
    {"close from inside nested passes waits for none of them",
     {{eEnter, true}, {eEnter, true}, {eClose}, {eLeave}, {eLeave}}},
    {"close twice", {{eClose}, {eClose}, {eEnter, false}}},
};
} // namespace

TEST(LivenessGate, SequencesOnOneThread)
{
    for (const SSequenceCase &row : kSequences)
    {
        SCOPED_TRACE(row.name);
        auto gate = std::make_shared<CLivenessGate>();
        // Shared with the thread, which a gate that waits for ever leaves behind.
        auto failures = std::make_shared<std::vector<std::string>>();
        const bool finished = FinishesInTime([&row, gate, failures] {
            std::vector<std::unique_ptr<CGatePass>> passes;
            for (size_t i = 0; i < row.steps.size(); ++i)
            {
                const SStep &step = row.steps[i];
                const std::string at = "step " + std::to_string(i);
                switch (step.step)
                {
                case eEnter:
                    passes.push_back(std::make_unique<CGatePass>(*gate));
                    if (static_cast<bool>(*passes.back()) != step.expected)
                        failures->push_back(at + ": the pass " +
                                            (step.expected ? "was refused" : "succeeded"));
                    break;
                case eLeave:
                    passes.pop_back();
                    break;
                case eClose:
                    gate->Close();
                    break;
                case eExpectOpen:
                    if (gate->IsOpen() != step.expected)
                        failures->push_back(at + ": IsOpen() is wrong");
                    break;
                }
            }
        });
        ASSERT_TRUE(finished) << "Close waited for the closing thread's own passes";
        for (const std::string &failure : *failures)
            ADD_FAILURE() << failure;
    }
}

namespace
{
// A thread that holds passes through a gate until it is told to let go, and says when it has.
class CInsideThread
{
  public:
    CInsideThread(CLivenessGate &gate, int depth) : m_Gate(gate)
    {
        m_Thread = std::thread([this, depth] {
            std::vector<std::unique_ptr<CGatePass>> passes;
            for (int i = 0; i < depth; ++i)
                passes.push_back(std::make_unique<CGatePass>(m_Gate));
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_bAllEntered = true;
            for (const auto &pass : passes)
                m_bAllEntered = m_bAllEntered && static_cast<bool>(*pass);
            m_bInside = true;
            m_Changed.notify_all();
            for (;;)
            {
                m_Changed.wait(lock, [this] { return m_bRelease || m_bTryNested; });
                if (m_bTryNested)
                {
                    CGatePass nested(m_Gate);
                    m_bNestedEntered = static_cast<bool>(nested);
                    m_bTryNested = false;
                    m_bNestedTried = true;
                    m_Changed.notify_all();
                    continue;
                }
                break;
            }
            // Recorded before the passes end: a Close that returns before this is seen returned
            // while this thread was inside.
            m_bLeft = true;
            lock.unlock();
            while (!passes.empty())
                passes.pop_back();
        });
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [this] { return m_bInside; });
    }
    ~CInsideThread()
    {
        Release();
        m_Thread.join();
    }
    CInsideThread(const CInsideThread &) = delete;
    CInsideThread &operator=(const CInsideThread &) = delete;

    bool AllEntered()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_bAllEntered;
    }
    // A further pass on this thread while it is inside; its result.
    bool TryNested()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bTryNested = true;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_bNestedTried; });
        m_bNestedTried = false;
        return m_bNestedEntered;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bRelease = true;
        m_Changed.notify_all();
    }
    bool Left() const
    {
        return m_bLeft.load();
    }

  private:
    CLivenessGate &m_Gate;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bInside = false;
    bool m_bAllEntered = false;
    bool m_bRelease = false;
    bool m_bTryNested = false;
    bool m_bNestedTried = false;
    bool m_bNestedEntered = false;
    std::atomic<bool> m_bLeft{false};
    std::thread m_Thread;
};

struct SCloseCase
{
    const char *name;
    int others;            // threads inside when Close begins
    int otherDepth;        // passes each of them holds
    int closerDepth;       // passes the closing thread holds itself (a callback that closes)
    bool closerInOther;    // the closing thread is inside another gate, not this one
    bool nestedAfterClose; // one of the others tries a further pass once Close has begun
};
const SCloseCase kCloseCases[] = {
    {"close waits for a call on another thread", 1, 1, 0, false, false},
    {"close waits for every other thread", 3, 1, 0, false, false},
    {"close waits for every nested pass of another thread", 1, 2, 0, false, false},
    {"close from inside a callback waits for the other threads only", 2, 1, 1, false, false},
    {"a pass through another gate does not count as the closer's own", 1, 1, 0, true, false},
    {"a nested pass on a thread inside is refused once close began", 1, 1, 0, false, true},
};
} // namespace

TEST(LivenessGate, CloseWaitsForOtherThreadsInside)
{
    for (const SCloseCase &row : kCloseCases)
    {
        SCOPED_TRACE(row.name);
        CLivenessGate gate;
        CLivenessGate other;
        std::vector<std::unique_ptr<CInsideThread>> inside;
        for (int i = 0; i < row.others; ++i)
        {
            inside.push_back(std::make_unique<CInsideThread>(gate, row.otherDepth));
            EXPECT_TRUE(inside.back()->AllEntered());
        }
        std::atomic<bool> closed{false};
        std::atomic<int> stillInsideAtReturn{-1};
        std::atomic<bool> ownPassesHeld{false};
        std::thread closer([&] {
            std::vector<std::unique_ptr<CGatePass>> own;
            for (int i = 0; i < row.closerDepth; ++i)
                own.push_back(std::make_unique<CGatePass>(gate));
            std::unique_ptr<CGatePass> elsewhere;
            if (row.closerInOther)
                elsewhere = std::make_unique<CGatePass>(other);
            gate.Close();
            int still = 0;
            for (const auto &thread : inside)
                still += thread->Left() ? 0 : 1;
            stillInsideAtReturn = still;
            ownPassesHeld = own.size() == static_cast<size_t>(row.closerDepth);
            closed = true;
        });
        ASSERT_TRUE(TestSupport::WaitFor([&] { return !gate.IsOpen(); }));
        EXPECT_FALSE(CGatePass(gate)) << "a pass after close began succeeded";
        if (row.nestedAfterClose)
        {
            EXPECT_FALSE(inside.front()->TryNested());
        }
        for (auto &thread : inside)
        {
            EXPECT_FALSE(closed.load()) << "Close returned while another thread was inside";
            thread->Release();
        }
        EXPECT_TRUE(TestSupport::WaitFor([&] { return closed.load(); })) << "Close never returned";
        closer.join();
        EXPECT_EQ(stillInsideAtReturn.load(), 0);
        EXPECT_TRUE(ownPassesHeld.load());
        inside.clear();
    }
}

// Many threads pass while one closes: once Close has returned nobody is inside, and nobody gets in
// again.
TEST(LivenessGateRace, NoCallIsInsideOnceCloseReturned)
{
    for (int round = 0; round < 50; ++round)
    {
        CLivenessGate gate;
        std::atomic<int> inside{0};
        std::atomic<bool> closeReturned{false};
        std::atomic<int> enteredAfterClose{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&] {
                while (!stop.load())
                {
                    CGatePass pass(gate);
                    if (!pass)
                        continue;
                    if (closeReturned.load())
                        ++enteredAfterClose;
                    ++inside;
                    --inside;
                }
            });
        std::this_thread::yield();
        gate.Close();
        closeReturned = true;
        const int insideAtReturn = inside.load();
        stop = true;
        for (std::thread &caller : callers)
            caller.join();
        ASSERT_EQ(insideAtReturn, 0) << "round " << round;
        ASSERT_EQ(enteredAfterClose.load(), 0) << "round " << round;
    }
}

namespace
{
enum ECountStep
{
    eAdd,
    eDone,
};
struct SCountCase
{
    const char *name;
    std::vector<ECountStep> steps;
    bool noneLeft;
};
const SCountCase kCountCases[] = {
    {"nothing was ever pending", {}, true},
    {"one pending", {eAdd}, false},
    {"one pending and finished", {eAdd, eDone}, true},
    {"two pending, one finished", {eAdd, eAdd, eDone}, false},
    {"two pending, both finished", {eAdd, eAdd, eDone, eDone}, true},
    {"pending again after all had finished", {eAdd, eDone, eAdd}, false},
};
} // namespace

TEST(PendingCount, SignalsOnlyWhenNoneIsLeft)
{
    for (const SCountCase &row : kCountCases)
    {
        SCOPED_TRACE(row.name);
        CPendingCount count;
        for (ECountStep step : row.steps)
            step == eAdd ? count.Add() : count.Done();
        EXPECT_EQ(count.WaitNoneLeft(0), row.noneLeft);
    }
}

TEST(PendingCount, AWaiterWakesWhenTheLastFinishesOnAnotherThread)
{
    CPendingCount count;
    count.Add();
    count.Add();
    std::promise<bool> woke;
    std::thread waiter([&] { woke.set_value(count.WaitNoneLeft(5000)); });
    std::thread worker([&] {
        count.Done();
        count.Done();
    });
    worker.join();
    EXPECT_TRUE(woke.get_future().get());
    waiter.join();
}

// One work item is queued while another finishes, round after round: with one left pending, the
// event must never be found set. (Set and reset apart from the count, the finishing item could
// set the event between the reset and the count of the new one.)
TEST(PendingCountRace, IsNeverSignalledWhileOneIsPending)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<int> round{0};
    std::atomic<int> acted{0};
    std::atomic<bool> stop{false};
    std::unique_ptr<CPendingCount> count;
    auto actor = [&](bool add) {
        for (int seen = 1; !stop.load(); ++seen)
        {
            while (round.load() < seen)
                if (stop.load())
                    return;
            add ? count->Add() : count->Done();
            ++acted;
        }
    };
    count = std::make_unique<CPendingCount>();
    count->Add();
    std::thread adder(actor, true);
    std::thread finisher(actor, false);
    int rounds = 0;
    int signalled = 0;
    while (rounds < 200000 && std::chrono::steady_clock::now() < deadline)
    {
        ++rounds;
        round = rounds;
        while (acted.load() < 2 * rounds)
        {
        }
        // One added, one finished: one is pending.
        if (count->WaitNoneLeft(0))
            ++signalled;
    }
    stop = true;
    adder.join();
    finisher.join();
    EXPECT_EQ(signalled, 0) << "signalled with one pending in " << signalled << " of " << rounds
                            << " rounds";
}
