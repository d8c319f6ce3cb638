#pragma once

// The receive buffer of a connection (TCP link or in-process pipe side); not installed for hosts'
// use, not exported.

#include <cstddef>

namespace LNK
{
namespace detail
{
// Every change of a receive buffer's allocation, from `before` to `after` bytes: the sum is what
// LNK::ReceiveBufferBytes reports. Called only when an allocation changes, never per read.
void NoteReceiveAllocation(size_t before, size_t after) noexcept;

// The bytes a connection received and its consumer has not taken yet, at Data() for Size() bytes,
// in memory that is never zero-filled. The allocation grows as bytes come (doubling, so a large
// frame costs few moves), never past the bound; once the consumer has taken a frame larger than
// KEPT_CAPACITY and little is left, it shrinks back to KEPT_CAPACITY. Used by one thread at a
// time (the connection's read loop); takes no lock and never throws.
class CReceiveBuffer
{
  public:
    // What a buffer keeps for the next frame after a larger one: frames up to this size are
    // received without reallocating.
    static constexpr size_t KEPT_CAPACITY = 1024 * 1024;

    explicit CReceiveBuffer(size_t bound) noexcept : m_nBound(bound)
    {
    }
    ~CReceiveBuffer();
    CReceiveBuffer(const CReceiveBuffer &) = delete;
    CReceiveBuffer &operator=(const CReceiveBuffer &) = delete;

    unsigned char *Data() noexcept
    {
        return m_pStorage + m_nBegin;
    }
    size_t Size() const noexcept
    {
        return m_nEnd - m_nBegin;
    }
    size_t Bound() const noexcept
    {
        return m_nBound;
    }
    // The bound is reached: no byte more may be received before some are consumed.
    bool Full() const noexcept
    {
        return Size() >= m_nBound;
    }
    // Room for the next read at End(), of up to `want` bytes where the bound allows: made by
    // moving the held bytes to the front, or by growing the allocation, when fewer are free
    // behind them. 0 when the buffer is full or no memory could be had.
    size_t PrepareRead(size_t want) noexcept;
    unsigned char *End() noexcept
    {
        return m_pStorage + m_nEnd;
    }
    // `bytes` were read into the room at End().
    void Commit(size_t bytes) noexcept
    {
        m_nEnd += bytes;
    }
    // Copies bytes behind the held ones; false (nothing copied) when they would pass the bound or
    // no memory could be had.
    bool Append(const unsigned char *data, size_t size) noexcept;
    // The consumer took `bytes` from the front.
    void Consume(size_t bytes) noexcept;
    // Lets go of the allocation and of what it holds.
    void Release() noexcept;

  private:
    // Moves the held bytes to the front of the allocation.
    void Compact() noexcept;
    // Makes the allocation exactly `capacity` bytes (>= Size(), after Compact); false when no
    // memory could be had, the allocation then stays as it was.
    bool Resize(size_t capacity) noexcept;

    const size_t m_nBound;
    unsigned char *m_pStorage = nullptr;
    size_t m_nCapacity = 0;
    size_t m_nBegin = 0;
    size_t m_nEnd = 0;
};
} // namespace detail
} // namespace LNK
