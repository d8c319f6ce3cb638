#pragma once

// The queue elements the worker has forwarded, handed back to the threads that receive frames.
// Made on one thread and released on another, every element and its frame buffer used to cost a
// malloc on the receiving thread and a free on the worker, which took the receiving thread's arena
// lock against it. An element taken from here keeps its buffer when the next frame has the same
// size, which a stream of one kind of message almost always has: no allocation at all then.

#include "DataDispatcher/MonitoredQueue.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace TXLNK
{
namespace detail
{
class CElementPool
{
  public:
    // Bounds of what waits here, so that a burst the worker has just taken does not stay in memory
    // once the traffic is lower: frame bytes, and elements (each also costs its two blocks).
    static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxElements = 16 * 1024;
    // A frame buffer larger than this is not kept.
    static constexpr std::size_t kMaxFrameBytes = 64 * 1024;

    // A spare element with its buffer, or null when none waits. Any thread.
    std::shared_ptr<SQueueElement> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Spare.empty())
            return nullptr;
        std::shared_ptr<SQueueElement> element = std::move(m_Spare.back());
        m_Spare.pop_back();
        m_nBytes -= BytesOf(*element);
        return element;
    }

    // Keeps the elements of spent that nothing else holds, as far as the bounds allow; spent is
    // empty afterwards. An element whose frame buffer an in-process connection still references
    // (it forwards the bytes without a copy) waits, lent, until the connection has let it go: it
    // is looked at again at each call, oldest first. The ones not kept are released after the
    // lock. The worker's thread only: it alone adds references to a frame buffer, so a buffer seen
    // unreferenced here stays so.
    void GiveBack(std::vector<std::shared_ptr<SQueueElement>> &spent)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            const std::size_t given = spent.size();
            for (std::size_t i = 0; i < given; ++i)
            {
                std::shared_ptr<SQueueElement> &element = spent[i];
                if (!element || element.use_count() != 1)
                    continue;
                if (IsLent(*element))
                    m_Lent.push_back(std::move(element));
                else
                    KeepLocked(element);
            }
            // Connections take frames in the order sent: the oldest lent ones come back first.
            // Those behind them that no connection holds wait for them, not longer than the
            // oldest still lent.
            while (!m_Lent.empty() && !IsLent(*m_Lent.front()))
            {
                KeepLocked(m_Lent.front());
                if (m_Lent.front())
                    spent.push_back(std::move(m_Lent.front()));
                m_Lent.pop_front();
            }
        }
        spent.clear();
    }

  private:
    // Under m_Mutex. Takes element (which nothing else holds) into the spares when the bounds
    // allow; it is left as it is otherwise.
    void KeepLocked(std::shared_ptr<SQueueElement> &element)
    {
        if (m_Spare.size() >= kMaxElements)
            return;
        const std::size_t bytes = BytesOf(*element);
        if (bytes > kMaxFrameBytes || m_nBytes + bytes > kMaxBytes)
            return;
        m_nBytes += bytes;
        m_Spare.push_back(std::move(element));
    }
    // Whether a connection still references the element's frame buffer. A buffer seen
    // unreferenced is filled anew on another thread: the connection's reads of it must come before
    // that. Its count was last lowered by the connection's thread, and reading the count alone
    // orders nothing, so a reference is taken and dropped: both change the count with acquire and
    // release order, which orders the connection's reads before what this thread does next.
    static bool IsLent(const SQueueElement &element)
    {
        if (!element.m_pFrame)
            return false;
        if (element.m_pFrame.use_count() != 1)
            return true;
        std::shared_ptr<CMemoryBuffer> probe = element.m_pFrame;
        probe.reset();
        return false;
    }
    static std::size_t BytesOf(const SQueueElement &element)
    {
        return element.m_pFrame ? element.m_pFrame->GetSize() : 0;
    }

    std::mutex m_Mutex;
    std::vector<std::shared_ptr<SQueueElement>> m_Spare;
    // Elements whose frame buffers connections still reference, in the order given back.
    std::deque<std::shared_ptr<SQueueElement>> m_Lent;
    std::size_t m_nBytes = 0;
};
} // namespace detail
} // namespace TXLNK
