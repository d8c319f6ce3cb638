#include "linkage/ReceiveBuffer.h"

#include "linkage/LinkageInternal.h"
#include "linkage/LinkageProbe.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace LNK
{
namespace detail
{
namespace
{
std::atomic<std::uint64_t> g_ullHeld{0};
std::atomic<std::uint64_t> g_ullPeak{0};
} // namespace

void NoteReceiveAllocation(size_t before, size_t after) noexcept
{
    if (after > before)
    {
        const std::uint64_t grown = after - before;
        const std::uint64_t now = g_ullHeld.fetch_add(grown, std::memory_order_relaxed) + grown;
        std::uint64_t peak = g_ullPeak.load(std::memory_order_relaxed);
        while (now > peak && !g_ullPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed))
        {
        }
    }
    else if (before > after)
    {
        g_ullHeld.fetch_sub(before - after, std::memory_order_relaxed);
    }
}

CReceiveBuffer::~CReceiveBuffer()
{
    Release();
}

size_t CReceiveBuffer::PrepareRead(size_t want) noexcept
{
    if (m_nBegin == m_nEnd)
        m_nBegin = m_nEnd = 0;
    if (Full())
        return 0;
    if (m_nCapacity - m_nEnd < want)
    {
        Compact();
        if (m_nCapacity - m_nEnd < want && m_nCapacity < m_nBound)
        {
            // On failure the room there is still serves; none at all ends the connection.
            (void)Resize(std::min(m_nBound, std::max(m_nCapacity * 2, m_nEnd + want)));
        }
    }
    // The allocation never passes the bound, so neither can the held bytes with this room.
    return m_nCapacity - m_nEnd;
}

bool CReceiveBuffer::Append(const unsigned char *data, size_t size) noexcept
{
    if (size > m_nBound - std::min(m_nBound, Size()))
        return false;
    if (m_nCapacity - m_nEnd < size)
    {
        Compact();
        if (m_nCapacity - m_nEnd < size &&
            !Resize(std::min(m_nBound, std::max(m_nCapacity * 2, m_nEnd + size))))
            return false;
    }
    std::memcpy(m_pStorage + m_nEnd, data, size);
    m_nEnd += size;
    return true;
}

void CReceiveBuffer::Consume(size_t bytes) noexcept
{
    m_nBegin += std::min(bytes, Size());
    if (m_nBegin == m_nEnd)
        m_nBegin = m_nEnd = 0;
    // A large frame was taken: give its memory back unless most of the next one is already here.
    if (m_nCapacity > KEPT_CAPACITY && Size() <= KEPT_CAPACITY / 2)
    {
        Compact();
        (void)Resize(KEPT_CAPACITY);
    }
}

void CReceiveBuffer::Release() noexcept
{
    NoteReceiveAllocation(m_nCapacity, 0);
    std::free(m_pStorage);
    m_pStorage = nullptr;
    m_nCapacity = m_nBegin = m_nEnd = 0;
}

void CReceiveBuffer::Compact() noexcept
{
    if (m_nBegin == 0)
        return;
    std::memmove(m_pStorage, m_pStorage + m_nBegin, Size());
    m_nEnd -= m_nBegin;
    m_nBegin = 0;
}

bool CReceiveBuffer::Resize(size_t capacity) noexcept
{
    if (capacity > m_nCapacity && LinkFaultHits(ELinkFault::eAllocation))
        return false;
    // realloc moves no more than the allocation, zero-fills nothing, and for large blocks remaps
    // pages instead of copying them (and gives the pages of a shrunk block back to the system).
    void *storage = std::realloc(m_pStorage, capacity);
    if (storage == nullptr)
        return false;
    NoteReceiveAllocation(m_nCapacity, capacity);
    m_pStorage = static_cast<unsigned char *>(storage);
    m_nCapacity = capacity;
    return true;
}
} // namespace detail

std::uint64_t ReceiveBufferBytes()
{
    return detail::g_ullHeld.load(std::memory_order_relaxed);
}

std::uint64_t ReceiveBufferPeakBytes()
{
    return detail::g_ullPeak.load(std::memory_order_relaxed);
}

void ResetReceiveBufferPeak()
{
    detail::g_ullPeak.store(detail::g_ullHeld.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
}
} // namespace LNK
