#pragma once

// The queue elements the worker has forwarded, handed back to the threads that receive frames.
// Made on one thread and released on another, every element and its frame buffer used to cost a
// malloc on the receiving thread and a free on the worker, which took the receiving thread's arena
// lock against it. An element taken from here keeps its buffer when the next frame has the same
// size, which a stream of one kind of message almost always has: no allocation at all then.

#include "DataDispatcher/MonitoredQueue.h"

#include <cstddef>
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
    // empty afterwards. The ones not kept are released after the lock.
    void GiveBack(std::vector<std::shared_ptr<SQueueElement>> &spent)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (std::shared_ptr<SQueueElement> &element : spent)
            {
                if (m_Spare.size() >= kMaxElements)
                    break;
                if (!IsUnshared(element))
                    continue;
                const std::size_t bytes = BytesOf(*element);
                if (bytes > kMaxFrameBytes || m_nBytes + bytes > kMaxBytes)
                    continue;
                m_nBytes += bytes;
                m_Spare.push_back(std::move(element));
            }
        }
        spent.clear();
    }

  private:
    // Only an element and a buffer that no one else holds can be filled anew. The caller holds the
    // one reference, so no other thread can take one meanwhile.
    static bool IsUnshared(const std::shared_ptr<SQueueElement> &element)
    {
        return element && element.use_count() == 1 &&
               (!element->m_pFrame || element->m_pFrame.use_count() == 1);
    }
    static std::size_t BytesOf(const SQueueElement &element)
    {
        return element.m_pFrame ? element.m_pFrame->GetSize() : 0;
    }

    std::mutex m_Mutex;
    std::vector<std::shared_ptr<SQueueElement>> m_Spare;
    std::size_t m_nBytes = 0;
};
} // namespace detail
} // namespace TXLNK
