#pragma once

// The in-process pipe between a memory client connection and its server-side connection; not
// installed, not exported.

#include "linkage/Connection.h"
#include "linkage/DeliveryThreads.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace LNK
{
namespace detail
{
struct SMemoryPipe;

// One end of an in-process pipe, implemented by the two connection classes. Called on the end's
// serial queue (a delivery thread), one call at a time, with no lock of the pipe held.
class IPipeEnd
{
  public:
    virtual ~IPipeEnd() = default;
    virtual void PipeReceive(SMemoryPipe &pipe, unsigned char *data, size_t size,
                             size_t &consumed) = 0;
    virtual void PipeEnded(SMemoryPipe &pipe, bool lost) = 0;
};

// The two directions between an in-process client and its server-side connection.
//
// Ownership: held by std::shared_ptr, by both connections, by the broker registry while the
// server accepts it, and by every delivery queued for it. Each side's end is held weakly: a side
// whose end is gone ends the pipe at its next delivery.
//
// Threads: Send, SendBuffers, Close and the queries come from any thread. Each side's received
// bytes are delivered on that side's serial queue (the client's own queue, or one the pipe makes
// for the server side), one delivery at a time, in order: PipeReceive for what came, PipeEnded
// once when the pipe ends.
//
// Locks: m_SpinLock guards the inboxes, the sides' flags (the hold among them) and m_bClosed's
// writes; it is held for the copy into an inbox and the hand-over only, never while an end is
// called, and not while a delivery is posted to the side's queue. The receive
// buffers (m_Rx and what goes with it) belong to their side's serial queue.
//
// Memory: a side's inbox is what the other side sent and the queue has not taken yet (bounded as
// pending output, and never allocated past that bound). A send with an owner (SSendBuffer) is kept
// as a reference to the owner's bytes, not copied, so a frame forwarded to many pipes is held once
// for all of them; the reference goes as soon as the receiving end has taken the frame. Copied
// bytes go one after the other into the inbox's byte buffer, and the inbox lists its pieces in
// send order only once a referenced one is among them. When nothing is left unconsumed the queue
// takes the inbox whole, by swapping it with its empty receive buffer: no copy. Only unconsumed
// bytes make it copy, and then only as much of the inbox as the receive bound leaves room for,
// into a buffer it never grows past that bound. Once a large frame was taken the buffer shrinks
// back to CReceiveBuffer::KEPT_CAPACITY; a large run of small frames keeps it, for the inbox to
// reuse.
struct SMemoryPipe final : IDeliveryTarget, std::enable_shared_from_this<SMemoryPipe>
{
    static constexpr int kClient = 0;
    static constexpr int kServer = 1;

    // id: the broker id, for log lines. clientSerial: the client's queue, which delivers the
    // client side.
    SMemoryPipe(long id, std::shared_ptr<CSerial> clientSerial);
    ~SMemoryPipe();

    // The side's end is in place: deliveries to it start.
    void Attach(int side, std::weak_ptr<IPipeEnd> end);
    bool IsAttached(int side);

    // Asked once per frame by the receiving side's stop test: read without the lock.
    bool IsOpen()
    {
        return !m_bClosed.load(std::memory_order_acquire);
    }

    // Bytes from one side to the other.
    bool Send(int from, const unsigned char *data, size_t size)
    {
        if (data == nullptr && size > 0)
            return false;
        const SSendBuffer buffer{data, size};
        return SendBuffers(from, &buffer, 1) == 1;
    }

    // The buffers in order under one holding of the lock: how many were taken (all of them
    // unless the bound was reached, which ends the pipe, or the pipe had ended).
    size_t SendBuffers(int from, const SSendBuffer *buffers, size_t count);

    // Ends both directions; each attached side hears of it on its queue. by: the side that ended
    // it.
    void Close(int by);

    // hold true: the side is offered nothing more once the bytes it already took are offered, so
    // the other side's sends pile up in its inbox (up to the output bound) instead of past it, in
    // whatever the receiving end queues them into; false: deliveries go on.
    void Hold(int side, bool hold);

    // On the side's queue: takes its inbox and offers it to its end.
    void Deliver(int side) override;

  private:
    // A piece of a side's inbox, or of what its queue took. m_pBytes set: m_nSize referenced bytes
    // from m_pBytes.get() on, shared with the sender and never written. Empty:
    // m_nSize copied bytes, the next ones of the byte buffer that goes with the list.
    struct SPiece
    {
        std::shared_ptr<const void> m_pBytes;
        size_t m_nSize;
    };

    struct SSide
    {
        explicit SSide(std::shared_ptr<CSerial> serial) : m_pSerial(std::move(serial))
        {
        }
        std::shared_ptr<CSerial> m_pSerial;
        std::weak_ptr<IPipeEnd> m_End;
        bool m_bAttached = false;
        bool m_bScheduled = false;
        bool m_bHeld = false;
        std::vector<unsigned char> m_Inbox;
        // Empty while every waiting byte is in m_Inbox; else the inbox in send order.
        std::vector<SPiece> m_InboxPieces;
        // m_Inbox's bytes and the referenced ones: what the output bound counts.
        size_t m_nInboxBytes = 0;
        std::vector<unsigned char> m_Rx; // the side's queue only
        size_t m_nRxBegin = 0;           // the side's queue only
        // The pieces taken with m_Rx, when the inbox listed them, and the next one to offer; the
        // copied ones are m_Rx's bytes from m_nRxBegin on. The side's queue only.
        std::vector<SPiece> m_RxPieces;
        size_t m_nRxPiece = 0;
        // Where small pieces are gathered into one offer. The side's queue only.
        std::vector<unsigned char> m_Gather;
        // m_Rx's and m_Gather's allocation as last noted for LNK::ReceiveBufferBytes. The side's
        // queue only.
        size_t m_nRxNoted = 0;
    };

    // The pipe as log lines name it.
    std::string Name() const;
    // True when the side's delivery is due: it is marked scheduled, and the caller posts it with
    // PostDelivery once the lock is released. The post reaches the executor (and may wake a
    // thread), and the thread that takes it takes this lock at once: posting under it had that
    // thread spin, and yield, on a lock held for a wake-up.
    bool ScheduleLocked(int side);
    // Without the lock: only after ScheduleLocked said true, once.
    void PostDelivery(int side);
    // Unconsumed bytes are in front: as much of the inbox as the receive bound leaves room for
    // joins them, in a buffer grown by doubling up to the bound.
    void TakeFromInboxLocked(SSide &s);
    // The side's queue only. Offers what the queue took from a listed inbox, in send order:
    // false when the pipe ended meanwhile (Deliver returns then).
    bool OfferPieces(int side, SSide &s, IPipeEnd &end);
    // The side's queue only: an offer was taken in part. Its rest becomes m_Rx's unconsumed bytes,
    // and the pieces not offered yet go back to the front of the inbox, so the next offer joins
    // them as unconsumed bytes are joined.
    void KeepRest(SSide &s, const unsigned char *rest, size_t size);
    // The side's queue only.
    static void NoteReceiveBuffer(SSide &s) noexcept;
    static void ReleaseReceiveBuffer(SSide &s) noexcept;

    const long m_lId;
    CSpinLock m_SpinLock;
    std::atomic<bool> m_bClosed{false}; // written under m_SpinLock
    SSide m_Sides[2];
    const size_t m_nMaxPending;
    const size_t m_nMaxReceive;
};
} // namespace detail
} // namespace LNK
