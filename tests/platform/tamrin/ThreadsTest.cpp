/*
 * Runs the thread layer on real threads: a worker that waits for its owner's stop handle, handlers
 * posted to a port's io_context, pool items that wait for one another, watchdog records and thread
 * names. A test body starts the work, polls with WaitFor until the other side has reported through
 * an atomic, and then checks what was left behind. Several tests destroy the object under test
 * halfway, from outside or on one of its own threads, because the order of teardown is what they
 * check.
 */
#include "support/TestSupport.h"
#include "tamrin/ActiveObject.h"
#include "tamrin/IOCompletionPort.h"
#include "tamrin/Watchdog.h"
#include "win32/Event.h"
#include "win32/Thread.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using TestSupport::WaitFor;

namespace
{
// Shared by a test body and its worker thread. It is declared ahead of the CActiveObject, so it is
// still there when that object's destructor ends the thread.
struct SWorker
{
    CActiveObject *owner = nullptr;
    std::atomic<bool> running{false};
    // Stays false when the wait ends in any other way or the owner does not report stopping, so a
    // true value proves both.
    std::atomic<bool> sawStop{false};
    std::atomic<DWORD> threadId{0};
};

// Blocks without a time limit, so the thread ends only once the stop handle is signalled or the
// wait fails.
unsigned long WaitForStop(void *parameter)
{
    auto *worker = static_cast<SWorker *>(parameter);
    // The id is stored before running is set: a body that has seen running as true can read the id
    // at once.
    worker->threadId = GetCurrentThreadId();
    worker->running = true;
    const DWORD result = WaitForSingleObject(worker->owner->GetStopHandle(), INFINITE);
    worker->sawStop = result == WAIT_OBJECT_0 && worker->owner->IsThreadStoppedOrStopping();
    return 0;
}
} // namespace

TEST(ActiveObject, StartsOnceAndItsDestructorStopsAndJoins)
{
    SWorker worker;
    {
        CActiveObject active("TestWorker", WaitForStop, &worker, 1000);
        // The thread reads owner without a null check, so it must be set before StartThread.
        worker.owner = &active;
        EXPECT_FALSE(active.IsThreadStoppedOrStopping());
        DWORD id = 0;
        ASSERT_NE(active.StartThread(__FILE__, __LINE__, "test", 0, &id, 0), 0);
        // A second start is refused with 0 while the first thread is there.
        EXPECT_EQ(active.StartThread(__FILE__, __LINE__, "test", 0, nullptr, 0), 0);
        // Without this wait the comparison below could still read the initial thread id of 0.
        ASSERT_TRUE(WaitFor([&] { return worker.running.load(); }));
        EXPECT_EQ(id, worker.threadId.load());
        EXPECT_NE(id, GetCurrentThreadId());
    }
    // The destructor returned, so the thread has ended, and it ended because of the stop handle.
    EXPECT_TRUE(worker.sawStop);
}

TEST(ActiveObject, StopHandleSignalledByTheOwnerCountsAsStopping)
{
    SWorker worker;
    CActiveObject active("TestWorker2", WaitForStop, &worker, 1000);
    worker.owner = &active;
    ASSERT_NE(active.StartThread(__FILE__, __LINE__, "test", 0, nullptr, 0), 0);
    // Nothing waits for the thread to be running, so the signal may come before the thread reaches
    // its wait and must still be there when it does.
    SetEvent(active.GetStopHandle());
    EXPECT_TRUE(active.IsThreadStoppedOrStopping());
    active.StopThread();
    // The repeated stop must do no harm. The flag is read right after it without polling, so the
    // thread has to have ended by the time StopThread returns.
    active.StopThread();
    EXPECT_TRUE(worker.sawStop);
}

TEST(IOCompletionPort, RunsHandlersOnItsOwnThreads)
{
    Tamrin::CIOCompletionPort port(0);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    std::atomic<int> onPortThread{0};
    for (int i = 0; i < 200; ++i)
        boost::asio::post(port.GetIoService(), [&] {
            {
                // Handlers may run at the same time on several threads, and std::set has no
                // locking of its own.
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            // Counted before done is raised: once done reads 200, each handler has added its share
            // and no longer touches the locals it captured.
            onPortThread += port.RunsInThisThread() ? 1 : 0;
            ++done;
        });
    ASSERT_TRUE(WaitFor([&] { return done == 200; }));
    EXPECT_EQ(onPortThread, 200);
    EXPECT_FALSE(port.RunsInThisThread());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_LE(threads.size(), 4u);
}

TEST(IOCompletionPort, ShutsDownTwiceAndDropsLaterWork)
{
    Tamrin::CIOCompletionPort port(2);
    EXPECT_FALSE(port.IsShutdown());
    port.Shutdown();
    port.Shutdown();
    EXPECT_TRUE(port.IsShutdown());
    std::atomic<bool> ran{false};
    // Posting to the stopped io_context is allowed, but the handler must not run. The Shutdown
    // that follows would expose a port that runs leftover work on its way out.
    boost::asio::post(port.GetIoService(), [&] { ran = true; });
    port.Shutdown();
    EXPECT_FALSE(ran);
}

TEST(IOCompletionPort, ShutdownFromItsOwnHandlerDoesNotDeadlock)
{
    auto port = std::make_unique<Tamrin::CIOCompletionPort>(2);
    std::atomic<bool> returned{false};
    // The handler occupies one of the port's own threads, which cannot join itself. The flag is
    // set only if Shutdown comes back to it.
    boost::asio::post(port->GetIoService(), [&] {
        port->Shutdown();
        returned = true;
    });
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    EXPECT_TRUE(port->IsShutdown());
    port->Shutdown(); // joins from outside
    port.reset();
}

TEST(IOCompletionPort, DestroyedOnItsOwnThreadLetsTheThreadEnd)
{
    // A raw pointer, because the handler takes over ownership and deletes the port.
    auto *port = new Tamrin::CIOCompletionPort(2);
    // Manual reset, so a SetEvent that comes before the handler's wait is not lost.
    HANDLE posted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> destroyed{false};
    // The handler waits until post() has returned: post still touches the io_context after
    // queueing.
    boost::asio::post(port->GetIoService(), [port, posted, &destroyed] {
        WaitForSingleObject(posted, 5000);
        delete port;
        destroyed = true;
    });
    SetEvent(posted);
    EXPECT_TRUE(WaitFor([&] { return destroyed.load(); }));
    // Closed only after the handler has reported or the wait for it has run out, since the handler
    // waits on this handle.
    CloseHandle(posted);
}

namespace
{
// What a connection keeps: the port's io_context, shared and declared first, and an I/O object made
// on it.
struct SPortHolder
{
    explicit SPortHolder(boost::asio::io_context &io)
        : m_pContext(Tamrin::CIOCompletionPort::Share(io)), m_Timer(io)
    {
    }
    // Members are destroyed in reverse order, so the timer goes before this share. In the other
    // order the last holder could free the io_context while its timer still refers to it.
    std::shared_ptr<boost::asio::io_context> m_pContext;
    boost::asio::steady_timer m_Timer;
};
} // namespace

TEST(IOCompletionPort, SharedContextLivesUntilItsLastHolderGoes)
{
    boost::asio::io_context plain;
    // An io_context that belongs to no port has no owner to share, so the answer is null.
    EXPECT_EQ(Tamrin::CIOCompletionPort::Share(plain), nullptr);

    struct SRow
    {
        const char *name;
        bool onOwnThread;
    };
    for (const SRow &row :
         {SRow{"destroyed from outside", false}, SRow{"destroyed on its own thread", true}})
    {
        SCOPED_TRACE(row.name);
        auto *port = new Tamrin::CIOCompletionPort(2);
        EXPECT_EQ(Tamrin::CIOCompletionPort::Share(port->GetIoService()).get(),
                  &port->GetIoService());
        // Kept past the port, as a host may keep a connection.
        auto kept = std::make_shared<SPortHolder>(port->GetIoService());
        // Weak pointers watch the lifetimes without prolonging them.
        std::weak_ptr<boost::asio::io_context> context = kept->m_pContext;
        // Kept only by its own pending wait, as a connection by its pending read: unless the port
        // drops it, it keeps the io_context that queues it alive for ever.
        auto pending = std::make_shared<SPortHolder>(port->GetIoService());
        std::weak_ptr<SPortHolder> pendingGone = pending;
        // An hour is far beyond the test's length: the wait cannot complete by itself, so its
        // holder can only go when the port drops the handler.
        pending->m_Timer.expires_after(std::chrono::hours(1));
        pending->m_Timer.async_wait([pending](const boost::system::error_code &) {});
        pending.reset();

        if (row.onOwnThread)
        {
            HANDLE posted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            std::atomic<bool> destroyed{false};
            boost::asio::post(port->GetIoService(), [port, posted, &destroyed] {
                WaitForSingleObject(posted, 5000);
                delete port;
                destroyed = true;
            });
            SetEvent(posted);
            EXPECT_TRUE(WaitFor([&] { return destroyed.load(); }));
            CloseHandle(posted);
        }
        else
        {
            delete port;
        }
        // Polled rather than checked once, because teardown on the port's own thread may still be
        // going on when the flag is set.
        EXPECT_TRUE(WaitFor([&] { return pendingGone.expired(); }))
            << "the pending handler and its holder outlived the port";
        EXPECT_FALSE(context.expired());
        // The timer is destroyed after the port; its io_context must still be there.
        kept.reset();
        EXPECT_TRUE(WaitFor([&] { return context.expired(); }));
    }
}

TEST(IOCompletionPort, HandlerExceptionDoesNotEndThePort)
{
    TestSupport::CLogCapture capture(4);
    // One thread only: the second handler can run only if that thread survived the exception of
    // the first.
    Tamrin::CIOCompletionPort port(1);
    std::atomic<bool> later{false};
    boost::asio::post(port.GetIoService(), [] { throw std::runtime_error("handler failed"); });
    boost::asio::post(port.GetIoService(), [&] { later = true; });
    ASSERT_TRUE(WaitFor([&] { return later.load(); }));
    EXPECT_EQ(capture.CountContaining("handler failed"), 1u);
}

namespace
{
struct SChain
{
    // Manual reset, so one SetEvent releases all the waiting items.
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> done{0};
    ~SChain()
    {
        CloseHandle(second);
    }
};

DWORD WaitsForSecond(LPVOID context)
{
    auto *chain = static_cast<SChain *>(context);
    // An item that times out leaves the count short, which fails the test.
    if (WaitForSingleObject(chain->second, 5000) == WAIT_OBJECT_0)
        ++chain->done;
    return 0;
}

DWORD SetsSecond(LPVOID context)
{
    auto *chain = static_cast<SChain *>(context);
    SetEvent(chain->second);
    ++chain->done;
    return 0;
}
} // namespace

TEST(QueueUserWorkItem, RunsItemsEvenWhenEarlierOnesWaitForLaterOnes)
{
    SChain chain;
    // Blocking items first: the pool must find a thread for the item that releases them.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(QueueUserWorkItem(WaitsForSecond, &chain, WT_EXECUTEDEFAULT));
    ASSERT_TRUE(QueueUserWorkItem(SetsSecond, &chain, WT_EXECUTEDEFAULT));
    // Six waiting items and the one that releases them make 7. Raising the count is each item's
    // last use of the chain, which lives on this stack.
    EXPECT_TRUE(WaitFor([&] { return chain.done == 7; }));
    EXPECT_FALSE(QueueUserWorkItem(nullptr, nullptr, WT_EXECUTEDEFAULT));
}

TEST(Watchdog, RecordsThreadsWhileClientsAndCheckersLive)
{
    // Matches records of the calling thread only, so those of other threads cannot disturb the
    // result.
    auto has = [](bool watchdog, const std::string &name) {
        for (const auto &record : Tamrin::RecordedThreads())
            if (record.watchdog == watchdog && record.name == name &&
                record.threadId == GetCurrentThreadId())
                return true;
        return false;
    };
    {
        CWatchdogClient client;
        client.SetWatchdogThreadInfo("WatchTest", 0);
        CheckerUtilHandler checker;
        EXPECT_TRUE(checker.AddThreadInfo(0));
        EXPECT_TRUE(has(true, "WatchTest"));
        EXPECT_TRUE(has(false, ""));
        // Removes the client's record at once, while the checker's stays until its destructor at
        // the end of the block.
        client.NotifyWatchdogThisThreadClosing();
        EXPECT_FALSE(has(true, "WatchTest"));
    }
    EXPECT_FALSE(has(false, ""));
}

TEST(ThreadName, NamesTheCallingThreadCutTo15Characters)
{
    std::string name;
    std::thread thread([&] {
        CActiveObject::SetThreadName(GetCurrentThreadId(), "AVeryLongThreadNameIndeed");
        // Reads the name back from the kernel, which on Linux keeps 15 characters and a
        // terminator. A thread of its own is renamed, so the test runner's thread keeps its name.
        std::ifstream comm("/proc/self/task/" + std::to_string(GetCurrentThreadId()) + "/comm");
        std::getline(comm, name);
    });
    thread.join();
    EXPECT_EQ(name, "AVeryLongThread");
}
