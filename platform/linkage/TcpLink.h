#pragma once

// The TCP link under the messaging layer's socket connections; not installed, not exported.

#include "linkage/Connection.h"
#include "linkage/LinkageNotify.h"
#include "linkage/ReceiveBuffer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace LNK
{
namespace detail
{
// Memory for the one write handler that a link has queued at a time: the hand-over to the io
// thread then costs no heap allocation. A second request while the slot is taken, or one too
// large for it, falls back to the heap. Any thread; the flag is the only shared state.
class CHandlerSlot
{
  public:
    CHandlerSlot() = default;
    CHandlerSlot(const CHandlerSlot &) = delete;
    CHandlerSlot &operator=(const CHandlerSlot &) = delete;

    void *Allocate(size_t size)
    {
        if (size <= sizeof(m_Storage) && !m_bInUse.exchange(true, std::memory_order_acquire))
            return &m_Storage;
        return ::operator new(size);
    }
    void Deallocate(void *pointer)
    {
        if (pointer == static_cast<void *>(&m_Storage))
            m_bInUse.store(false, std::memory_order_release);
        else
            ::operator delete(pointer);
    }

  private:
    alignas(std::max_align_t) unsigned char m_Storage[256];
    std::atomic<bool> m_bInUse{false};
};

// The allocator that Asio finds on a handler whose memory comes from a CHandlerSlot.
template <class T> class CSlotAllocator
{
  public:
    using value_type = T;
    explicit CSlotAllocator(CHandlerSlot &slot) noexcept : m_pSlot(&slot)
    {
    }
    template <class U>
    CSlotAllocator(const CSlotAllocator<U> &other) noexcept : m_pSlot(other.m_pSlot)
    {
    }
    T *allocate(size_t count)
    {
        return static_cast<T *>(m_pSlot->Allocate(sizeof(T) * count));
    }
    void deallocate(T *pointer, size_t) noexcept
    {
        m_pSlot->Deallocate(pointer);
    }
    template <class U> bool operator==(const CSlotAllocator<U> &other) const noexcept
    {
        return m_pSlot == other.m_pSlot;
    }
    template <class U> bool operator!=(const CSlotAllocator<U> &other) const noexcept
    {
        return m_pSlot != other.m_pSlot;
    }

  private:
    template <class U> friend class CSlotAllocator;
    CHandlerSlot *m_pSlot;
};

// One TCP socket with its read loop, receive buffer, pending output and write deadline, under a
// server connection (CIOCPSocketServer) or a client connection (CIOCPSocketClient).
//
// Ownership: held by std::shared_ptr, by its connection and by every operation it has pending
// (each handler holds the link), so the connection may let go at any time. The owner is told of
// what the link receives and of its end through the weak pointer given to Start, locked (keeping
// the owner alive) for each callback; an owner that is gone ends the link.
//
// Threads: Send, SendBuffers, Close, HoldRead and the state queries come from any thread. The read
// loop runs on the threads of the socket's io_context, one step at a time: LinkReceive for every
// read, LinkEnded once at the end (also for a link that was closed from outside, or held). Writes
// start on the sending thread when the socket takes the bytes at once, and go on asynchronously on
// the io threads when it does not. A run given a CSendBurst only appends; the burst's flush writes
// every link it listed from the burst's thread (see CSendBurst).
//
// Locks: m_Mutex guards the socket's operations, the output buffers, the flags and the deadline
// timer. It is never held while the owner is called, so an owner may send or close from inside
// its callbacks. The receive buffer belongs to the read loop and takes no lock.
//
// Lifetime: a link may outlive the completion port its socket was made on (the host or a queued
// removal may hold its connection longer), yet its socket and timer must be destroyed before their
// io_context: the link holds that io_context (CIOCompletionPort::Share) and lets go of it last.
class CTcpLink : public std::enable_shared_from_this<CTcpLink>
{
  public:
    // What the link calls on its owner, on the read loop, never with the link's lock held.
    class IOwner
    {
      public:
        virtual ~IOwner() = default;
        // Bytes received and not consumed yet, at data for size bytes; consumed: how many of them
        // the owner took (the rest is offered again ahead of the next bytes).
        virtual void LinkReceive(CTcpLink &link, unsigned char *data, size_t size,
                                 size_t &consumed) = 0;
        // The link has ended; once. lost: the reason given by the first Close (true for a peer
        // that went away, an error or a bound passed).
        virtual void LinkEnded(CTcpLink &link, bool lost) = 0;
    };

    CTcpLink(TcpSocketPtr socket, std::string name);
    ~CTcpLink();
    CTcpLink(const CTcpLink &) = delete;
    CTcpLink &operator=(const CTcpLink &) = delete;

    // Starts the read loop (posted); initial bytes are offered first.
    void Start(std::weak_ptr<IOwner> owner, const unsigned char *initial, size_t size);
    // Appends to the pending output. firstMarker: the write is the connect data, whose completion
    // turns FirstWritten() true. false: the link has ended, or the bytes would pass the output
    // bound (which ends the link, with a level-4 log line).
    bool Send(const unsigned char *data, size_t size, bool firstMarker = false);
    // The buffers in order under one holding of the lock, as Send takes each: how many were
    // taken (all of them unless the output bound was reached, which ends the link, or the link
    // had ended). firstMarker marks the end of the whole run.
    size_t SendBuffers(const SSendBuffer *buffers, size_t count, CSendBurst *burst,
                       bool firstMarker = false);
    // Ends the link; the read loop then reports LinkEnded once. lost: the reason, kept from the
    // first call.
    void Close(bool lost);
    bool IsOpen() const
    {
        return !m_bClosed.load();
    }
    bool FirstWritten() const
    {
        return m_bFirstWritten.load();
    }
    // hold true: the read loop stops after the delivery under way; false: it goes on. The end of
    // a held link is still reported.
    void HoldRead(bool hold);
    // For an empty connect data: ready at once; or once the peer has answered it.
    void MarkFirstWritten()
    {
        m_bFirstWritten.store(true);
    }

  private:
    void ReadSome();
    // True when the read loop is to stop here, held; it then counts as parked.
    bool ParkIfHeld();
    void OnRead(const boost::system::error_code &completed, size_t bytes);
    void Deliver();
    void ReportEnd();
    // The line of a link ended because its receive buffer could not grow past what it holds.
    void LogNoReceiveMemory();
    // Ends this link's share of a burst being flushed: writes what the burst's runs appended.
    void EndBurst();
    friend class LNK::CSendBurst;
    void StartWriteLocked();
    // Writes m_Writing from m_nWriteOffset on asynchronously, under the write deadline.
    void ContinueWriteLocked();
    void OnWrite(const boost::system::error_code &completed, size_t bytes);
    void ArmDeadlineLocked();
    void OnDeadline(const boost::system::error_code &error);
    void CloseLocked(bool lost);

    // Declared first, so destroyed after the socket and the timer made on it.
    std::shared_ptr<boost::asio::io_context> m_pContext;
    TcpSocketPtr m_pSocket;
    std::string m_strName;
    std::weak_ptr<IOwner> m_Owner;
    const size_t m_nMaxPending;
    const std::chrono::milliseconds m_WriteDeadline;

    // Guards the socket's operations and every member below it except m_Rx.
    std::mutex m_Mutex;
    // Written under m_Mutex; read without it by IsOpen and the read loop.
    std::atomic<bool> m_bClosed{false};
    bool m_bLost = false;
    bool m_bEndReported = false;
    bool m_bHoldRead = false;
    // The read loop stopped while held: no read is pending, and the release (or the close)
    // starts it again.
    bool m_bReadParked = false;
    std::vector<unsigned char> m_Writing;
    size_t m_nWriteOffset = 0;
    std::vector<unsigned char> m_Pending;
    bool m_bWriteInFlight = false;
    // Listed in the burst of some thread, whose end writes the pending output.
    bool m_bInBurst = false;
    // Asio frees a handler's memory before it runs the handler, so the slot is free again by the
    // time the next write of this link can be requested.
    CHandlerSlot m_WriteSlot;
    std::uint64_t m_ullQueued = 0;  // bytes ever appended
    std::uint64_t m_ullWritten = 0; // bytes ever written
    std::uint64_t m_ullFirstEnd = 0;
    // Only ever turns true: set under m_Mutex, or by MarkFirstWritten without it; read without it.
    std::atomic<bool> m_bFirstWritten{false};
    std::chrono::steady_clock::time_point m_LastProgress;
    boost::asio::steady_timer m_Deadline;
    bool m_bDeadlineArmed = false;

    // Only the read loop touches it (and Start, before the loop runs).
    CReceiveBuffer m_Rx;
};
} // namespace detail
} // namespace LNK
