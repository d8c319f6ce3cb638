/*
 * Counts entries into a gate under its mutex, while a per-thread list records which of them the
 * calling thread holds. Enter and Leave update both, so each successful Enter needs one Leave on
 * the same thread. Close uses the list to wait only for other threads.
 */
#include "DataDispatcher/DispatcherGate.h"

#include "win32/Event.h"

#include <algorithm>
#include <vector>

namespace TXLNK
{
namespace detail
{
namespace
{
// The gates the calling thread is inside, once per nested entry.
thread_local std::vector<const CDispatcherGate *> t_Entered;
} // namespace

CDispatcherGate::CDispatcherGate() : m_hRemovalsDone(CreateEventA(nullptr, TRUE, TRUE, nullptr))
{
}

CDispatcherGate::~CDispatcherGate()
{
    if (m_hRemovalsDone != nullptr)
        CloseHandle(m_hRemovalsDone);
}

bool CDispatcherGate::Enter()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_bOpen)
        return false;
    ++m_iInside;
    t_Entered.push_back(this);
    return true;
}

void CDispatcherGate::Leave()
{
    {
        auto it = std::find(t_Entered.rbegin(), t_Entered.rend(), this);
        // Drops the newest entry only; std::next(it).base() is the forward iterator to the element
        // the reverse one points at.
        if (it != t_Entered.rend())
            t_Entered.erase(std::next(it).base());
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    --m_iInside;
    m_Idle.notify_all();
}

int CDispatcherGate::OwnDepth() const
{
    return static_cast<int>(std::count(t_Entered.begin(), t_Entered.end(), this));
}

void CDispatcherGate::Close()
{
    const int own = OwnDepth();
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_bOpen = false;
    // With three entries, two of them this thread's, own is 2 and the wait ends when the count
    // falls to 2.
    m_Idle.wait(lock, [&] { return m_iInside <= own; });
}

bool CDispatcherGate::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bOpen;
}

void CDispatcherGate::RemovalQueued()
{
    ResetEvent(m_hRemovalsDone);
    ++m_lPendingRemovals;
}

void CDispatcherGate::RemovalFinished()
{
    if (--m_lPendingRemovals <= 0)
        SetEvent(m_hRemovalsDone);
}
} // namespace detail
} // namespace TXLNK
