#include "linkage/MemoryPipe.h"

#include "linkage/LinkageInternal.h"
#include "linkage/ReceiveBuffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace LNK
{
namespace detail
{
namespace
{
const char *const kPipe = MEMORY_CONNECTION_LOG;
} // namespace

SMemoryPipe::SMemoryPipe(long id, std::shared_ptr<CSerial> clientSerial)
    : m_lId(id), m_Sides{SSide(std::move(clientSerial)), SSide(std::make_shared<CSerial>())},
      m_nMaxPending(PendingOutputBound()), m_nMaxReceive(ReceiveBound())
{
}

SMemoryPipe::~SMemoryPipe()
{
    for (SSide &side : m_Sides)
        NoteReceiveAllocation(side.m_nRxNoted, 0);
}

void SMemoryPipe::Attach(int side, std::weak_ptr<IPipeEnd> end)
{
    bool post = false;
    {
        std::lock_guard<CSpinLock> lock(m_SpinLock);
        m_Sides[side].m_End = std::move(end);
        m_Sides[side].m_bAttached = true;
        post = ScheduleLocked(side);
    }
    if (post)
        PostDelivery(side);
}

std::string SMemoryPipe::Name() const
{
    return fmt::format("in-process connection {}", m_lId);
}

bool SMemoryPipe::IsAttached(int side)
{
    std::lock_guard<CSpinLock> lock(m_SpinLock);
    return m_Sides[side].m_bAttached;
}

size_t SMemoryPipe::SendBuffers(int from, const SSendBuffer *buffers, size_t count)
{
    const int to = 1 - from;
    std::unique_lock<CSpinLock> lock(m_SpinLock);
    if (m_bClosed)
        return 0;
    SSide &target = m_Sides[to];
    size_t taken = 0;
    for (; taken < count; ++taken)
    {
        const unsigned char *data = buffers[taken].m_pData;
        const size_t size = buffers[taken].m_nSize;
        if (data == nullptr && size > 0)
            break;
        if (target.m_Inbox.size() + size > m_nMaxPending)
        {
            const size_t pending = target.m_Inbox.size() + size;
            lock.unlock();
            LogOutputBoundPassed(kPipe, size, pending, m_nMaxPending, Name());
            Close(to);
            return taken;
        }
        // The inbox may become the receiver's buffer as it is: it grows by doubling, but never
        // past its bound.
        if (target.m_Inbox.capacity() - target.m_Inbox.size() < size)
            target.m_Inbox.reserve(std::min(m_nMaxPending, std::max(target.m_Inbox.capacity() * 2,
                                                                    target.m_Inbox.size() + size)));
        target.m_Inbox.insert(target.m_Inbox.end(), data, data + size);
    }
    const bool post = taken != 0 && ScheduleLocked(to);
    lock.unlock();
    if (post)
        PostDelivery(to);
    return taken;
}

void SMemoryPipe::Close(int by)
{
    std::lock_guard<CSpinLock> lock(m_SpinLock);
    if (m_bClosed)
        return;
    m_bClosed = true;
    for (int side = 0; side < 2; ++side)
    {
        SSide &s = m_Sides[side];
        std::vector<unsigned char>().swap(s.m_Inbox);
        if (!s.m_bAttached)
            continue;
        const bool lost = side != by;
        s.m_pSerial->Post([self = shared_from_this(), side, lost] {
            try
            {
                // On the side's queue, like every use of its receive buffer.
                self->ReleaseReceiveBuffer(self->m_Sides[side]);
                if (auto end = self->m_Sides[side].m_End.lock())
                    end->PipeEnded(*self, lost);
            }
            catch (...)
            {
                LogText(kPipe, ILogging::eError, "Unexpected exception in a disconnect callback.");
            }
        });
    }
}

void SMemoryPipe::Hold(int side, bool hold)
{
    bool post = false;
    {
        std::lock_guard<CSpinLock> lock(m_SpinLock);
        m_Sides[side].m_bHeld = hold;
        post = !hold && ScheduleLocked(side);
    }
    if (post)
        PostDelivery(side);
}

bool SMemoryPipe::ScheduleLocked(int side)
{
    SSide &s = m_Sides[side];
    if (m_bClosed || !s.m_bAttached || s.m_bScheduled || s.m_bHeld || s.m_Inbox.empty())
        return false;
    s.m_bScheduled = true;
    return true;
}

void SMemoryPipe::PostDelivery(int side)
{
    m_Sides[side].m_pSerial->PostDelivery(shared_from_this(), side);
}

void SMemoryPipe::Deliver(int side)
{
    try
    {
        SSide &s = m_Sides[side];
        for (;;)
        {
            {
                std::lock_guard<CSpinLock> lock(m_SpinLock);
                if (m_bClosed || s.m_bHeld || s.m_Inbox.empty())
                {
                    s.m_bScheduled = false;
                    return;
                }
                if (s.m_nRxBegin == s.m_Rx.size())
                {
                    // Nothing left over: take the inbox as it is, hand back the old buffer.
                    s.m_Rx.swap(s.m_Inbox);
                    s.m_Inbox.clear();
                    s.m_nRxBegin = 0;
                }
                else
                {
                    TakeFromInboxLocked(s);
                }
            }
            NoteReceiveBuffer(s);
            auto end = s.m_End.lock();
            if (!end)
            {
                Close(side);
                return;
            }
            const size_t available = s.m_Rx.size() - s.m_nRxBegin;
            // Whether a large frame leads the offer: once it is taken, its memory goes back.
            // A run of small frames keeps the buffer it came in, which the sender's next run
            // reuses as its inbox.
            bool largeFrame = false;
            if (s.m_Rx.capacity() > CReceiveBuffer::KEPT_CAPACITY)
            {
                bool prefixPossible = false;
                largeFrame = FrameSizeAtFront(s.m_Rx.data() + s.m_nRxBegin, available,
                                              prefixPossible) > CReceiveBuffer::KEPT_CAPACITY / 2;
            }
            size_t consumed = 0;
            end->PipeReceive(*this, s.m_Rx.data() + s.m_nRxBegin, available, consumed);
            s.m_nRxBegin += std::min(consumed, available);
            const size_t left = s.m_Rx.size() - s.m_nRxBegin;
            if (left >= m_nMaxReceive)
            {
                LogReceiveBoundPassed(kPipe, left, m_nMaxReceive, Name());
                Close(1 - side);
                return;
            }
            if (left == 0)
            {
                s.m_Rx.clear();
                s.m_nRxBegin = 0;
            }
            if (largeFrame && left <= CReceiveBuffer::KEPT_CAPACITY / 2)
            {
                // Unless most of the next large frame is already here.
                std::vector<unsigned char> kept;
                kept.reserve(CReceiveBuffer::KEPT_CAPACITY);
                kept.assign(s.m_Rx.begin() + static_cast<std::ptrdiff_t>(s.m_nRxBegin),
                            s.m_Rx.end());
                s.m_Rx.swap(kept);
                s.m_nRxBegin = 0;
                NoteReceiveBuffer(s);
            }
        }
    }
    catch (...)
    {
        LogText(kPipe, ILogging::eError, "Unexpected exception in a receive callback.");
        std::lock_guard<CSpinLock> lock(m_SpinLock);
        m_Sides[side].m_bScheduled = false;
    }
}

void SMemoryPipe::TakeFromInboxLocked(SSide &s)
{
    if (s.m_nRxBegin > 0)
    {
        s.m_Rx.erase(s.m_Rx.begin(), s.m_Rx.begin() + static_cast<std::ptrdiff_t>(s.m_nRxBegin));
        s.m_nRxBegin = 0;
    }
    const size_t take = std::min(s.m_Inbox.size(), m_nMaxReceive - s.m_Rx.size());
    const size_t needed = s.m_Rx.size() + take;
    if (s.m_Rx.capacity() < needed)
        s.m_Rx.reserve(std::min(m_nMaxReceive, std::max(s.m_Rx.capacity() * 2, needed)));
    const auto cut = s.m_Inbox.begin() + static_cast<std::ptrdiff_t>(take);
    s.m_Rx.insert(s.m_Rx.end(), s.m_Inbox.begin(), cut);
    s.m_Inbox.erase(s.m_Inbox.begin(), cut);
    // The inbox that brought a large frame's tail is not kept for the sender's next run.
    if (s.m_Inbox.empty() && s.m_Inbox.capacity() > CReceiveBuffer::KEPT_CAPACITY)
        std::vector<unsigned char>().swap(s.m_Inbox);
}

void SMemoryPipe::NoteReceiveBuffer(SSide &s) noexcept
{
    if (s.m_Rx.capacity() == s.m_nRxNoted)
        return;
    NoteReceiveAllocation(s.m_nRxNoted, s.m_Rx.capacity());
    s.m_nRxNoted = s.m_Rx.capacity();
}

void SMemoryPipe::ReleaseReceiveBuffer(SSide &s) noexcept
{
    std::vector<unsigned char>().swap(s.m_Rx);
    s.m_nRxBegin = 0;
    NoteReceiveBuffer(s);
}
} // namespace detail
} // namespace LNK
