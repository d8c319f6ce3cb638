/*
 * Keeps one list entry per admitted call, holding the caller's thread id, under one mutex; Close()
 * clears the flag under that mutex and then sleeps until the list holds no id but its own.
 */
#include "CallGate.h"

#include <algorithm>

namespace TXLNK
{
namespace detail
{
bool CCallGate::Enter()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_bOpen)
        return false;
    m_vecInside.push_back(std::this_thread::get_id());
    return true;
}

void CCallGate::Leave()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = std::find(m_vecInside.begin(), m_vecInside.end(), std::this_thread::get_id());
        // A thread that entered twice has two entries, and each Leave() removes one of them.
        if (it != m_vecInside.end())
            m_vecInside.erase(it);
    }
    m_Left.notify_all();
}

bool CCallGate::OthersInside(std::thread::id self) const
{
    return std::any_of(m_vecInside.begin(), m_vecInside.end(),
                       [self](const std::thread::id &id) { return id != self; });
}

void CCallGate::Close()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_bOpen = false;
    m_Left.wait(lock, [this, self] { return !OthersInside(self); });
}
} // namespace detail
} // namespace TXLNK
