/*
 * Carries bytes between the two ends of an in-process connection. A send appends to the other
 * side's inbox under the spin lock and, if no delivery is pending there, posts one to that side's
 * serial queue. The delivery moves the inbox into the side's receive buffer, offers it to the end
 * and keeps what the end did not consume in front of later bytes. Inboxes and flags are shared
 * under the lock, while receive buffers are used on their side's queue without it. Closing drops
 * the inboxes and posts an end notice to each attached side's queue.
 */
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

// The client brings its own queue and the server side gets a new one, so the two ends can be
// called at the same time, but neither overlaps itself. Both bounds are read once and hold for the
// pipe's life.
SMemoryPipe::SMemoryPipe(long id, std::shared_ptr<CSerial> clientSerial)
    : m_lId(id), m_Sides{SSide(std::move(clientSerial)), SSide(std::make_shared<CSerial>())},
      m_nMaxPending(PendingOutputBound()), m_nMaxReceive(ReceiveBound())
{
}

SMemoryPipe::~SMemoryPipe()
{
    // Takes whatever these sides still have counted out of the process-wide total, for instance
    // when no end notice released a buffer.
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
        // Bytes sent before the end was attached have waited in the inbox, because ScheduleLocked
        // refuses an unattached side; this is what starts them moving.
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

// Returns how many buffers, counted from the front, were taken. A null pointer with a size stops
// the run there, and an empty buffer counts as taken without queuing anything.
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
        const SSendBuffer &buffer = buffers[taken];
        const unsigned char *data = buffer.m_pData;
        const size_t size = buffer.m_nSize;
        if (data == nullptr && size > 0)
            break;
        // Filling the bound exactly is allowed: with a bound of 1000 and 900 bytes waiting, 100
        // more fit and 101 end the connection.
        if (target.m_nInboxBytes + size > m_nMaxPending)
        {
            const size_t pending = target.m_nInboxBytes + size;
            // Close takes the same spin lock, so it must be released first. Passing the receiving
            // side to Close makes the sender the one told that the connection was lost.
            lock.unlock();
            LogOutputBoundPassed(kPipe, size, pending, m_nMaxPending, Name());
            Close(to);
            return taken;
        }
        if (size == 0)
            continue;
        // Counts copied and referenced bytes alike, so it can exceed m_Inbox.size(), which covers
        // the copied ones only.
        target.m_nInboxBytes += size;
        std::vector<SPiece> &pieces = target.m_InboxPieces;
        if (buffer.m_pOwner)
        {
            // From now on the inbox lists its pieces: the copied bytes before this one are the
            // first.
            if (pieces.empty() && !target.m_Inbox.empty())
                pieces.push_back(SPiece{nullptr, target.m_Inbox.size()});
            // The pointer shares the buffer owner's reference count but points at the data, so the
            // bytes live until they are delivered or dropped. They must not change meanwhile,
            // since no copy is made.
            pieces.push_back(SPiece{std::shared_ptr<const void>(buffer.m_pOwner, data), size});
            continue;
        }
        // The inbox may become the receiver's buffer as it is: it grows by doubling, but never
        // past its bound.
        if (target.m_Inbox.capacity() - target.m_Inbox.size() < size)
            target.m_Inbox.reserve(std::min(m_nMaxPending, std::max(target.m_Inbox.capacity() * 2,
                                                                    target.m_Inbox.size() + size)));
        // The bound cannot make the reserve above too small: the copied bytes are part of
        // m_nInboxBytes, whose new total was checked against m_nMaxPending.
        target.m_Inbox.insert(target.m_Inbox.end(), data, data + size);
        if (!pieces.empty())
        {
            // Neighbouring copied runs share one piece: 3 copied bytes, a referenced buffer, then
            // 2 and 1 copied bytes give three pieces, the last of size 3.
            if (!pieces.back().m_pBytes)
                pieces.back().m_nSize += size;
            else
                pieces.push_back(SPiece{nullptr, size});
        }
    }
    // The scheduled flag is set under the lock, so of several senders just one posts the delivery.
    const bool post = taken != 0 && ScheduleLocked(to);
    lock.unlock();
    if (post)
        PostDelivery(to);
    return taken;
}

void SMemoryPipe::Close(int by)
{
    // The references to other owners' bytes go after the lock: the last one frees them.
    std::vector<SPiece> dropped[2];
    std::lock_guard<CSpinLock> lock(m_SpinLock);
    if (m_bClosed)
        return;
    // The first close decides who is told what; later calls return above. From here sends take
    // nothing and no new delivery is scheduled.
    m_bClosed = true;
    for (int side = 0; side < 2; ++side)
    {
        SSide &s = m_Sides[side];
        std::vector<unsigned char>().swap(s.m_Inbox);
        dropped[side].swap(s.m_InboxPieces);
        s.m_nInboxBytes = 0;
        if (!s.m_bAttached)
            continue;
        // The side that closed gets false and the other true: a close by the client reports a loss
        // to the server only.
        const bool lost = side != by;
        // The captured pointer keeps the pipe alive until the notice has run. Going through the
        // side's queue, the notice cannot overlap a receive callback of that side.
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
        // A running delivery sees the hold when it next looks at the inbox; pieces it has already
        // taken are still offered. Sends keep filling the inbox meanwhile, up to the pending
        // bound.
        m_Sides[side].m_bHeld = hold;
        post = !hold && ScheduleLocked(side);
    }
    if (post)
        PostDelivery(side);
}

// Call with the spin lock held. True means the flag is now set and the caller must post the
// delivery; the flag keeps a side to one delivery at a time.
bool SMemoryPipe::ScheduleLocked(int side)
{
    SSide &s = m_Sides[side];
    if (m_bClosed || !s.m_bAttached || s.m_bScheduled || s.m_bHeld || s.m_nInboxBytes == 0)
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
                if (m_bClosed || s.m_bHeld || s.m_nInboxBytes == 0)
                {
                    // The inbox check and this reset share one lock hold, so a concurrent send
                    // either is seen by this loop or finds the flag clear and posts a new
                    // delivery.
                    s.m_bScheduled = false;
                    return;
                }
                if (s.m_nRxBegin == s.m_Rx.size())
                {
                    // Nothing left over: take the inbox as it is, hand back the old buffers.
                    s.m_Rx.swap(s.m_Inbox);
                    s.m_Inbox.clear();
                    s.m_nRxBegin = 0;
                    s.m_RxPieces.swap(s.m_InboxPieces);
                    s.m_nRxPiece = 0;
                    s.m_nInboxBytes = 0;
                }
                else
                {
                    // The end needs its unconsumed bytes and the new ones in one run, so the inbox
                    // is appended rather than swapped in.
                    TakeFromInboxLocked(s);
                }
            }
            NoteReceiveBuffer(s);
            auto end = s.m_End.lock();
            if (!end)
            {
                // The end no longer exists; closing on its behalf tells the other side that the
                // connection was lost.
                Close(side);
                return;
            }
            if (!s.m_RxPieces.empty())
            {
                if (!OfferPieces(side, s, *end))
                    return;
                continue;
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
            // A callback that reports more than it was offered, say 12 of 10, counts as having
            // taken 10.
            s.m_nRxBegin += std::min(consumed, available);
            const size_t left = s.m_Rx.size() - s.m_nRxBegin;
            // Reaching the bound is already too much: TakeFromInboxLocked would have no room left,
            // and the loop would offer the same bytes again and again. Staying below it also keeps
            // that method's subtraction from wrapping.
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
                // The remainder is at most half of this capacity, so it fits without growing, and
                // the large buffer is freed with kept at the end of the block.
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
        // Left set, the flag would make ScheduleLocked refuse every later delivery to this side.
        m_Sides[side].m_bScheduled = false;
    }
}

// Runs on the side's queue without the lock. True sends Deliver back to the inbox; false means the
// pipe is closed and Deliver must stop.
bool SMemoryPipe::OfferPieces(int side, SSide &s, IPipeEnd &end)
{
    // A large referenced frame is offered where it lies, with no copy. Small ones are gathered,
    // with the copied pieces between them, into one offer of up to kGatherBytes: an offer costs
    // the end a call and a cut of its own, which a frame of a hundred bytes would not pay for.
    // Either way the backlog stays one copy for every pipe, and a piece's reference goes as soon
    // as it is offered.
    constexpr size_t kGatherBytes = 64 * 1024;
    while (s.m_nRxPiece < s.m_RxPieces.size())
    {
        // Checked before each offer, because either side may close during a callback while many
        // pieces are still listed.
        if (!IsOpen())
            return false; // the end's notice releases what is left
        const SPiece &first = s.m_RxPieces[s.m_nRxPiece];
        unsigned char *data = nullptr;
        size_t available = 0;
        std::shared_ptr<const void> lone;
        // The limit is 32768 bytes: a referenced piece of 40000 is offered alone, one of 32768 is
        // gathered.
        if (first.m_pBytes && first.m_nSize > kGatherBytes / 2)
        {
            // Moved out of the list, so the reference lasts through the callback and KeepRest and
            // ends with this round. The bytes may be shared with other pipes, so an end that wrote
            // to them would change them there too.
            lone = std::move(s.m_RxPieces[s.m_nRxPiece].m_pBytes);
            data = const_cast<unsigned char *>(static_cast<const unsigned char *>(lone.get()));
            available = first.m_nSize;
            ++s.m_nRxPiece;
        }
        else
        {
            s.m_Gather.clear();
            while (s.m_nRxPiece < s.m_RxPieces.size())
            {
                SPiece &piece = s.m_RxPieces[s.m_nRxPiece];
                // The first piece goes in whatever its size, so each round makes progress. Pieces
                // of 30000, 30000 and 10000 give an offer of 60000, as the third would pass 65536.
                if (!s.m_Gather.empty() && (s.m_Gather.size() + piece.m_nSize > kGatherBytes ||
                                            (piece.m_pBytes && piece.m_nSize > kGatherBytes / 2)))
                    break;
                // Copied pieces carry no pointer: their bytes lie one after another in m_Rx, and
                // m_nRxBegin moves past each as it is gathered.
                const unsigned char *from =
                    piece.m_pBytes ? static_cast<const unsigned char *>(piece.m_pBytes.get())
                                   : s.m_Rx.data() + s.m_nRxBegin;
                s.m_Gather.insert(s.m_Gather.end(), from, from + piece.m_nSize);
                if (piece.m_pBytes)
                    piece.m_pBytes.reset();
                else
                    s.m_nRxBegin += piece.m_nSize;
                ++s.m_nRxPiece;
            }
            NoteReceiveBuffer(s);
            data = s.m_Gather.data();
            available = s.m_Gather.size();
        }
        size_t consumed = 0;
        end.PipeReceive(*this, data, available, consumed);
        consumed = std::min(consumed, available);
        if (consumed == available)
            continue;
        const size_t left = available - consumed;
        if (left >= m_nMaxReceive)
        {
            LogReceiveBoundPassed(kPipe, left, m_nMaxReceive, Name());
            Close(1 - side);
            return false;
        }
        // The remainder must be joined with the bytes after it before it is offered again, which
        // Deliver does on its next round.
        KeepRest(s, data + consumed, left);
        return true;
    }
    // All offered: the lists are reused, unless a large backlog had grown them.
    constexpr size_t kKeptPieces = 4096;
    if (s.m_RxPieces.capacity() > kKeptPieces)
        std::vector<SPiece>().swap(s.m_RxPieces);
    else
        s.m_RxPieces.clear();
    s.m_nRxPiece = 0;
    if (s.m_Rx.capacity() > CReceiveBuffer::KEPT_CAPACITY)
        std::vector<unsigned char>().swap(s.m_Rx);
    else
        s.m_Rx.clear();
    s.m_nRxBegin = 0;
    if (s.m_Gather.capacity() > 2 * kGatherBytes)
        std::vector<unsigned char>().swap(s.m_Gather);
    NoteReceiveBuffer(s);
    return true;
}

// Makes the unconsumed remainder the whole receive buffer and returns the pieces not yet offered
// to the front of the inbox. If 70 of 100 gathered bytes were consumed, m_Rx ends up with 30, and
// TakeFromInboxLocked appends the following pieces to them.
void SMemoryPipe::KeepRest(SSide &s, const unsigned char *rest, size_t size)
{
    // Copied first, while the memory rest points into is still intact.
    std::vector<unsigned char> kept(rest, rest + size);
    // The copied bytes of the pieces not offered yet are m_Rx's from m_nRxBegin on.
    std::vector<SPiece> back(
        std::make_move_iterator(s.m_RxPieces.begin() + static_cast<std::ptrdiff_t>(s.m_nRxPiece)),
        std::make_move_iterator(s.m_RxPieces.end()));
    size_t backBytes = 0;
    for (const SPiece &piece : back)
        backBytes += piece.m_nSize;
    // Must be saved before m_Rx is replaced below.
    std::vector<unsigned char> backCopied(
        s.m_Rx.begin() + static_cast<std::ptrdiff_t>(s.m_nRxBegin), s.m_Rx.end());
    s.m_RxPieces.clear();
    s.m_nRxPiece = 0;
    s.m_Rx.swap(kept);
    s.m_nRxBegin = 0;
    NoteReceiveBuffer(s);
    if (back.empty())
        return;
    std::lock_guard<CSpinLock> lock(m_SpinLock);
    if (m_bClosed)
        return;
    if (s.m_InboxPieces.empty() && !s.m_Inbox.empty())
        s.m_InboxPieces.push_back(SPiece{nullptr, s.m_Inbox.size()});
    // Sends may have queued more since the inbox was taken, so the returned pieces go ahead of it
    // to keep the order.
    back.insert(back.end(), std::make_move_iterator(s.m_InboxPieces.begin()),
                std::make_move_iterator(s.m_InboxPieces.end()));
    s.m_InboxPieces.swap(back);
    // The copied bytes must follow the same order as the pieces without a pointer, which are
    // matched to them by position alone.
    backCopied.insert(backCopied.end(), s.m_Inbox.begin(), s.m_Inbox.end());
    s.m_Inbox.swap(backCopied);
    // No bound is checked here: these bytes were admitted once already, but they count against the
    // next send.
    s.m_nInboxBytes += backBytes;
}

// Call with the spin lock held, on the side's queue, with fewer unconsumed bytes than
// m_nMaxReceive.
void SMemoryPipe::TakeFromInboxLocked(SSide &s)
{
    if (s.m_nRxBegin > 0)
    {
        s.m_Rx.erase(s.m_Rx.begin(), s.m_Rx.begin() + static_cast<std::ptrdiff_t>(s.m_nRxBegin));
        s.m_nRxBegin = 0;
    }
    // With a bound of 1000, 300 bytes unconsumed and 900 in the inbox, 700 are taken and 200 wait
    // for the next round.
    const size_t take = std::min(s.m_nInboxBytes, m_nMaxReceive - s.m_Rx.size());
    const size_t needed = s.m_Rx.size() + take;
    if (s.m_Rx.capacity() < needed)
        s.m_Rx.reserve(std::min(m_nMaxReceive, std::max(s.m_Rx.capacity() * 2, needed)));
    s.m_nInboxBytes -= take;
    if (s.m_InboxPieces.empty())
    {
        const auto cut = s.m_Inbox.begin() + static_cast<std::ptrdiff_t>(take);
        s.m_Rx.insert(s.m_Rx.end(), s.m_Inbox.begin(), cut);
        s.m_Inbox.erase(s.m_Inbox.begin(), cut);
    }
    else
    {
        // The listed pieces in order, the referenced ones copied too: the bytes join the
        // unconsumed ones in one buffer.
        size_t left = take;
        size_t copied = 0;
        size_t whole = 0;
        // Taking 6 bytes from pieces of 3 copied, 5 referenced and 4 copied uses the first whole
        // and 3 bytes of the second. The break skips the increment, so whole is 1 and the second
        // piece stays listed with 2 bytes.
        for (; left > 0; ++whole)
        {
            SPiece &piece = s.m_InboxPieces[whole];
            const size_t n = std::min(piece.m_nSize, left);
            const unsigned char *from =
                piece.m_pBytes ? static_cast<const unsigned char *>(piece.m_pBytes.get())
                               : s.m_Inbox.data() + copied;
            s.m_Rx.insert(s.m_Rx.end(), from, from + n);
            left -= n;
            if (!piece.m_pBytes)
                copied += n;
            if (n < piece.m_nSize)
            {
                piece.m_nSize -= n;
                // Same owner, pointer moved past the bytes just taken. A copied piece needs no
                // such step, since erasing the used front of m_Inbox below lines it up again.
                if (piece.m_pBytes)
                    piece.m_pBytes = std::shared_ptr<const void>(piece.m_pBytes, from + n);
                break;
            }
        }
        s.m_InboxPieces.erase(s.m_InboxPieces.begin(),
                              s.m_InboxPieces.begin() + static_cast<std::ptrdiff_t>(whole));
        s.m_Inbox.erase(s.m_Inbox.begin(), s.m_Inbox.begin() + static_cast<std::ptrdiff_t>(copied));
    }
    // The inbox that brought a large frame's tail is not kept for the sender's next run.
    if (s.m_nInboxBytes == 0 && s.m_Inbox.capacity() > CReceiveBuffer::KEPT_CAPACITY)
        std::vector<unsigned char>().swap(s.m_Inbox);
}

void SMemoryPipe::NoteReceiveBuffer(SSide &s) noexcept
{
    // Capacity is counted, not size, since an emptied buffer still holds its memory.
    const size_t capacity = s.m_Rx.capacity() + s.m_Gather.capacity();
    if (capacity == s.m_nRxNoted)
        return;
    NoteReceiveAllocation(s.m_nRxNoted, capacity);
    s.m_nRxNoted = capacity;
}

void SMemoryPipe::ReleaseReceiveBuffer(SSide &s) noexcept
{
    // Swapping with an empty vector gives the memory back, where clear would keep the capacity.
    std::vector<unsigned char>().swap(s.m_Rx);
    s.m_nRxBegin = 0;
    std::vector<SPiece>().swap(s.m_RxPieces);
    s.m_nRxPiece = 0;
    std::vector<unsigned char>().swap(s.m_Gather);
    NoteReceiveBuffer(s);
}
} // namespace detail
} // namespace LNK
