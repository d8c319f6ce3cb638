#include "win32/Event.h"

#include "win32/FaultSeam.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// An event is a flag under one process-wide mutex. A wait that finds none of its events set
// registers a waiter (its own condition variable) with each of them and sleeps; SetEvent wakes the
// waiters of its event. One mutex for all events keeps waiting on several of them simple and free
// of lock-order questions; it is held only for a few instructions at a time.

namespace
{
constexpr std::uint32_t kEventMagic = 0x45564e54; // "EVNT"

struct SWaiter
{
    std::condition_variable cv;
};

struct SEvent
{
    std::uint32_t magic = kEventMagic;
    bool manualReset = false;
    // Written under the mutex; read without it only by SetEvent's shortcut.
    std::atomic<bool> signaled{false};
    std::vector<SWaiter *> waiters;
};

std::mutex &EventMutex()
{
    static std::mutex &mutex = *new std::mutex;
    return mutex;
}

SEvent *AsEvent(HANDLE handle)
{
    auto *event = static_cast<SEvent *>(handle);
    if (event == nullptr || event->magic != kEventMagic)
        return nullptr;
    return event;
}

void Unregister(SEvent *event, SWaiter *waiter)
{
    auto &list = event->waiters;
    list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
}

// Under the mutex: whether the wait is satisfied; consumes auto-reset events when it is.
// The events are a pointer and a count, so that a wait for one event allocates nothing (a
// worker asks its stop event with a zero time-out once per batch).
bool TryTake(SEvent *const *events, size_t count, bool waitAll, DWORD &index)
{
    if (waitAll)
    {
        for (size_t i = 0; i < count; ++i)
            if (!events[i]->signaled.load(std::memory_order_relaxed))
                return false;
        for (size_t i = 0; i < count; ++i)
            if (!events[i]->manualReset)
                events[i]->signaled.store(false, std::memory_order_relaxed);
        index = 0;
        return true;
    }
    for (size_t i = 0; i < count; ++i)
    {
        if (events[i]->signaled.load(std::memory_order_relaxed))
        {
            if (!events[i]->manualReset)
                events[i]->signaled.store(false, std::memory_order_relaxed);
            index = static_cast<DWORD>(i);
            return true;
        }
    }
    return false;
}

DWORD Wait(SEvent *const *events, size_t count, bool waitAll, DWORD timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(EventMutex());
    DWORD index = 0;
    if (TryTake(events, count, waitAll, index))
        return WAIT_OBJECT_0 + index;
    if (timeoutMs == 0)
        return WAIT_TIMEOUT;

    SWaiter waiter;
    for (size_t i = 0; i < count; ++i)
        events[i]->waiters.push_back(&waiter);
    DWORD result = WAIT_TIMEOUT;
    for (;;)
    {
        if (timeoutMs == INFINITE)
            waiter.cv.wait(lock);
        else if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout)
        {
            if (TryTake(events, count, waitAll, index))
                result = WAIT_OBJECT_0 + index;
            break;
        }
        if (TryTake(events, count, waitAll, index))
        {
            result = WAIT_OBJECT_0 + index;
            break;
        }
    }
    for (size_t i = 0; i < count; ++i)
        Unregister(events[i], &waiter);
    return result;
}
} // namespace

HANDLE CreateEventA(void *, BOOL manualReset, BOOL initialState, const char *)
{
    auto *event = new (std::nothrow) SEvent;
    if (event == nullptr)
        return nullptr;
    event->manualReset = manualReset != FALSE;
    event->signaled.store(initialState != FALSE, std::memory_order_relaxed);
    return event;
}

BOOL SetEvent(HANDLE handle)
{
    SEvent *event = AsEvent(handle);
    if (event == nullptr)
        return FALSE;
    // Setting a set event changes nothing, so it needs neither the mutex nor a wake-up.
    if (event->signaled.load(std::memory_order_acquire))
        return TRUE;
    std::lock_guard<std::mutex> lock(EventMutex());
    event->signaled.store(true, std::memory_order_release);
    for (SWaiter *waiter : event->waiters)
        waiter->cv.notify_one();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle)
{
    SEvent *event = AsEvent(handle);
    if (event == nullptr)
        return FALSE;
    // Resetting an event that is not set changes nothing (a SetEvent racing with it is simply
    // taken to come after), so it needs no mutex.
    if (!event->signaled.load(std::memory_order_acquire))
        return TRUE;
    std::lock_guard<std::mutex> lock(EventMutex());
    event->signaled.store(false, std::memory_order_release);
    return TRUE;
}

BOOL CloseHandle(HANDLE handle)
{
    SEvent *event = AsEvent(handle);
    if (event == nullptr)
        return FALSE;
    {
        std::lock_guard<std::mutex> lock(EventMutex());
        event->magic = 0;
    }
    delete event;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs)
{
    SEvent *event = AsEvent(handle);
    if (event == nullptr)
        return WAIT_FAILED;
    try
    {
        return Wait(&event, 1, false, timeoutMs);
    }
    catch (...)
    {
        return WAIT_FAILED;
    }
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD timeoutMs)
{
    if (count == 0 || handles == nullptr ||
        Tamrin::detail::FaultDue(Tamrin::EFaultPoint::eWaitForMultipleObjects))
        return WAIT_FAILED;
    try
    {
        std::vector<SEvent *> events;
        events.reserve(count);
        for (DWORD i = 0; i < count; ++i)
        {
            SEvent *event = AsEvent(handles[i]);
            if (event == nullptr)
                return WAIT_FAILED;
            events.push_back(event);
        }
        return Wait(events.data(), events.size(), waitAll != FALSE, timeoutMs);
    }
    catch (...)
    {
        return WAIT_FAILED;
    }
}
