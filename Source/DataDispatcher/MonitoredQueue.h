#pragma once

#include "Log.h"
#include "tamrin/Logging.h"
#include "tamrin/MemoryBuffer.h"
#include "tamrin/Monitor.h"
#include "tamrin/Settings.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace TXLNK
{
// One message waiting in the dispatcher's queue. Made on the heap, filled at once and held by a
// shared pointer from then on; the frame buffer is shared, not copied, by every endpoint the
// message goes to.
struct SQueueElement
{
    std::int32_t m_lSenderId = 0; // GetID() of the endpoint that received the message
    std::uint32_t m_ulEvent = 0;
    std::int32_t m_lSiteId = 0;
    std::shared_ptr<CMemoryBuffer> m_pFrame; // the whole frame, serialised once
};

// How many bytes an element holds, for the queue's byte bound. Elements of other types count 0
// unless a specialisation says otherwise.
template <class T> struct SQueueElementBytes
{
    static std::uint64_t Get(const T &)
    {
        return 0;
    }
};

template <> struct SQueueElementBytes<SQueueElement>
{
    static std::uint64_t Get(const SQueueElement &element)
    {
        return element.m_pFrame ? element.m_pFrame->GetSize() : 0;
    }
};

// First-in first-out queue of shared elements that publishes its traffic as counters under
// "Queue/<name>" (made unique): "In" (pushed), "Out" (popped), "Dropped" (refused pushes) and, with
// size monitoring, "Size" (waiting now).
//
// Push refuses (false, counted as dropped) when `maxSize` elements wait, or when the element's
// bytes would take the waiting total above the byte bound (setting MAX_QUEUE_BYTES, 256 MiB by
// default), so producers that outrun the consumer cannot exhaust memory. The first refusal after a
// successful push is logged at level 4; the ones that follow it are only counted.
//
// Any number of threads may Push and Pop. m_Mutex (not re-entrant) guards the elements and every
// counter update and is never held while caller code runs.
template <class T> class CMonitoredQueue : public CMonitorElementContainer
{
  public:
    static constexpr std::uint64_t kDefaultMaxBytes = 256ull * 1024 * 1024;

    // maxBytes 0 takes the setting.
    CMonitoredQueue(const std::string &name, std::uint64_t maxSize, bool monitorSize,
                    std::uint64_t maxBytes = 0)
        : CMonitorElementContainer(""), m_strQueueName(name), m_nMaxSize(maxSize),
          m_bMonitorSize(monitorSize),
          m_nMaxBytes(maxBytes != 0 ? maxBytes
                                    : Tamrin::GetSettingU64("MAX_QUEUE_BYTES", kDefaultMaxBytes))
    {
        RegisterMonitor();
    }

    ~CMonitoredQueue() override
    {
        Clear();
        if (m_bMonitorSize)
        {
            boost::lock_guard<boost::mutex> lock(m_Mutex);
            m_pSize->set(static_cast<double>(m_Elements.size()));
        }
    }

    CMonitoredQueue(const CMonitoredQueue &) = delete;
    CMonitoredQueue &operator=(const CMonitoredQueue &) = delete;

    // False when the queue is full (elements or bytes) or cannot grow; nothing but "Dropped" is
    // counted then.
    // wasEmpty (optional) tells whether the element went into an empty queue.
    bool Push(const std::shared_ptr<T> &element, bool *wasEmpty = nullptr)
    {
        const std::uint64_t bytes = element ? SQueueElementBytes<T>::Get(*element) : 0;
        bool logRefusal = false;
        {
            boost::lock_guard<boost::mutex> lock(m_Mutex);
            if (wasEmpty != nullptr)
            {
                *wasEmpty = m_Elements.empty();
            }
            if (!Fits(bytes) || !Append(element, bytes))
            {
                m_pDropped->increment(1);
                logRefusal = !m_bRefusing;
                m_bRefusing = true;
            }
            else
            {
                m_bRefusing = false;
                m_pIn->increment(1);
                if (m_bMonitorSize)
                {
                    m_pSize->set(static_cast<double>(m_Elements.size()));
                }
                return true;
            }
        }
        if (logRefusal)
        {
            LogRefusal();
        }
        return false;
    }

    // Push for each of elements in turn, under one lock: each one that does not fit is refused and
    // counted as Push counts it. True when any went in; wasEmpty (optional) then tells whether the
    // queue was empty before the first of them.
    bool PushAll(const std::vector<std::shared_ptr<T>> &elements, bool *wasEmpty = nullptr)
    {
        bool any = false;
        bool logRefusal = false;
        {
            boost::lock_guard<boost::mutex> lock(m_Mutex);
            for (const std::shared_ptr<T> &element : elements)
            {
                const std::uint64_t bytes = element ? SQueueElementBytes<T>::Get(*element) : 0;
                const bool empty = m_Elements.empty();
                if (!Fits(bytes) || !Append(element, bytes))
                {
                    m_pDropped->increment(1);
                    logRefusal = logRefusal || !m_bRefusing;
                    m_bRefusing = true;
                    continue;
                }
                if (!any && wasEmpty != nullptr)
                    *wasEmpty = empty;
                any = true;
                m_bRefusing = false;
                m_pIn->increment(1);
            }
            if (any && m_bMonitorSize)
                m_pSize->set(static_cast<double>(m_Elements.size()));
        }
        if (logRefusal)
            LogRefusal();
        return any;
    }

    // False on an empty queue; out is then unchanged.
    bool Pop(std::shared_ptr<T> &out)
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_Elements.empty())
        {
            return false;
        }
        out = std::move(m_Elements.front());
        m_Elements.pop_front();
        m_nBytes -= m_ElementBytes.front();
        m_ElementBytes.pop_front();
        if (m_Elements.empty())
        {
            m_bHasElements.store(false, std::memory_order_relaxed);
        }
        m_pOut->increment(1);
        if (m_bMonitorSize)
        {
            m_pSize->set(static_cast<double>(m_Elements.size()));
        }
        return true;
    }

    // Hands every waiting element to out (which must be empty; nothing moves otherwise) under one
    // lock, by exchanging the two: the queue goes on with out's memory, so a caller that keeps out
    // between calls makes the hand-over allocation-free.
    void PopAll(std::deque<std::shared_ptr<T>> &out)
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_Elements.empty() || !out.empty())
        {
            return;
        }
        out.swap(m_Elements);
        m_ElementBytes.clear();
        m_nBytes = 0;
        m_bHasElements.store(false, std::memory_order_relaxed);
        m_pOut->increment(static_cast<std::int64_t>(out.size()));
        if (m_bMonitorSize)
        {
            m_pSize->set(0.0);
        }
    }

    // Whether elements are waiting, read without the lock: a hint for a caller that polls (it
    // may be stale by the time it is acted on), never a replacement for Pop or PopAll.
    bool HasElements() const
    {
        return m_bHasElements.load(std::memory_order_acquire);
    }

    // Bytes of the waiting elements.
    std::uint64_t GetBytes()
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        return m_nBytes;
    }

    std::uint64_t GetSize()
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        return m_Elements.size();
    }

    void Clear()
    {
        // The elements are released after the lock: their destructors are not ours to run under it.
        std::deque<std::shared_ptr<T>> dropped;
        {
            boost::lock_guard<boost::mutex> lock(m_Mutex);
            dropped.swap(m_Elements);
            m_ElementBytes.clear();
            m_nBytes = 0;
            m_bHasElements.store(false, std::memory_order_relaxed);
            if (m_bMonitorSize)
            {
                m_pSize->set(0.0);
            }
        }
    }

  private:
    void RegisterMonitor()
    {
        setBaseWithUniqeName("Queue/" + m_strQueueName);
        m_pIn = add("In", "", true);
        m_pOut = add("Out", "", true);
        if (m_bMonitorSize)
        {
            m_pSize = add("Size", "", true);
        }
        m_pDropped = add("Dropped", "", true);
    }

    // Under m_Mutex.
    bool Fits(std::uint64_t bytes) const
    {
        return m_Elements.size() < m_nMaxSize && bytes <= m_nMaxBytes &&
               m_nBytes <= m_nMaxBytes - bytes;
    }

    // Under m_Mutex. Both deques grow or neither does.
    bool Append(const std::shared_ptr<T> &element, std::uint64_t bytes)
    {
        try
        {
            m_Elements.push_back(element);
        }
        catch (const std::bad_alloc &)
        {
            return false;
        }
        try
        {
            m_ElementBytes.push_back(bytes);
        }
        catch (const std::bad_alloc &)
        {
            m_Elements.pop_back();
            return false;
        }
        m_nBytes += bytes;
        m_bHasElements.store(true, std::memory_order_release);
        return true;
    }

    void LogRefusal()
    {
        constexpr detail::CLogPoint kPush("TXLNK::CMonitoredQueue::Push");
        detail::LogAt(ILogging::eError, kPush,
                      "Queue " + getBase() + " is full: messages are dropped until it drains");
    }

    std::string m_strQueueName;
    boost::mutex m_Mutex;
    std::deque<std::shared_ptr<T>> m_Elements;
    CMonitorElement *m_pIn = nullptr;
    CMonitorElement *m_pOut = nullptr;
    CMonitorElement *m_pSize = nullptr;
    std::uint64_t m_nMaxSize;
    bool m_bMonitorSize;
    // Byte sizes of the waiting elements, in the same order, and their total.
    std::deque<std::uint64_t> m_ElementBytes;
    std::uint64_t m_nBytes = 0;
    // Written under m_Mutex whenever m_Elements turns empty or non-empty.
    std::atomic<bool> m_bHasElements{false};
    std::uint64_t m_nMaxBytes;
    CMonitorElement *m_pDropped = nullptr;
    bool m_bRefusing = false;
};
} // namespace TXLNK
