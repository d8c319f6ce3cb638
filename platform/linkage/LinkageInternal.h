#pragma once

// Pieces the messaging layer's units share; not installed, not exported.

#include "linkage/Connection.h"
#include "linkage/LinkageNotify.h"
#include "linkage/LinkageSettings.h"
#include "linkage/ReceiveBuffer.h"
#include "tamrin/Logging.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
// Level-0 texts are built only when the level is enabled: pass a callable producing the text.
void LogText(const char *function, int level, const std::string &text);
template <class F> void LogTrace(const char *function, F &&makeText)
{
    ILogging &log = ILogging::getInstance();
    if (log.IsEnabled(LogId(function), ILogging::eTrace))
        log.Log(LogId(function), function, ILogging::eTrace, makeText(), true);
}

// The io_context that client connections, the broker and graceful closes run on: process-wide,
// made at first use, its threads stopped when the library unloads.
boost::asio::io_context &SharedIoContext();

// TCP_NODELAY and keep-alive (idle 10 s, interval 5 s, 3 probes).
void SetSocketOptions(TcpSocket &socket);

// Wire facts of the first frame: 30-byte header, sync word AE 9C, header checksum at 2 (XOR of
// bytes 4..29), signed data length at 26.
constexpr size_t FRAME_HEADER_SIZE = 30;
// The size of the frame at the front of data: 0 when the bytes there do not (yet) form a valid
// header. headerValid tells apart "not a header" from "too few bytes yet".
size_t FrameSizeAtFront(const unsigned char *data, size_t size, bool &prefixPossible);
// The receive bound of a connection made now (LINK_MAX_RECEIVE_BUFFER): never less than a whole
// frame of the largest data length that MAX_FRAME_DATA lets through.
size_t ReceiveBound();
// The output bound of a connection made now (LINK_MAX_PENDING_OUTPUT): never less than one whole
// frame of that largest data length, so such a frame can be sent whenever nothing else is pending.
size_t PendingOutputBound();
// What a client connection keeps of the frames sent while it is not ready: at most
// MAX_DISCONNECTED_BYTES in MAX_DISCONNECTED_FRAMES frames. Guarded by the connection's lock.
struct SNotReadyBudget
{
    // Counts one more frame of size bytes; false (nothing counted) when it would pass a bound.
    bool Take(size_t size)
    {
        if (bytes + size > MAX_DISCONNECTED_BYTES || frames + 1 > MAX_DISCONNECTED_FRAMES)
            return false;
        bytes += size;
        ++frames;
        return true;
    }
    void Reset()
    {
        bytes = frames = 0;
    }
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
};

// The first whole valid header behind noise, searched from position scan on (1 at least): its
// position in at and its frame's size. 0 when none begins at a position with a whole header's
// bytes behind it; scan is then the first position not yet ruled out, where the search goes on
// once more bytes have come, so that bytes already searched are not searched again.
size_t FrameSizeBehindNoise(const unsigned char *data, size_t size, size_t &scan, size_t &at);

// Broker registry hook: the listener notes the port its user listens on.
void NoteListenPort(const std::weak_ptr<void> &owner, unsigned short port);

// One TCP socket with its read loop, receive buffer, pending output and write deadline. Shared by
// server and client connections; the owner receives its callbacks through a weak pointer that is
// locked (keeping the owner alive) for each of them. Every pending operation holds the link.
//
// A link may outlive the completion port its socket was made on (the host or a queued removal may
// hold its connection longer), yet its socket and timer must be destroyed before their io_context:
// the link holds that io_context (CIOCompletionPort::Share) and lets go of it last.
// Memory for the one handler of a kind that a link has queued at a time (its flush, its write):
// the hand-over to the io thread then costs no heap allocation. A second request while the slot is
// taken, or one too large for it, falls back to the heap.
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

class CTcpLink : public std::enable_shared_from_this<CTcpLink>
{
  public:
    class IOwner
    {
      public:
        virtual ~IOwner() = default;
        virtual void LinkReceive(CTcpLink &link, unsigned char *data, size_t size,
                                 size_t &consumed) = 0;
        virtual void LinkEnded(CTcpLink &link, bool lost) = 0;
    };

    CTcpLink(TcpSocketPtr socket, std::string name);
    ~CTcpLink();
    CTcpLink(const CTcpLink &) = delete;
    CTcpLink &operator=(const CTcpLink &) = delete;

    // Starts the read loop (posted); initial bytes are offered first.
    void Start(std::weak_ptr<IOwner> owner, const unsigned char *initial, size_t size);
    // Appends to the pending output. firstMarker: the write is the connect data, whose completion
    // turns FirstWritten() true.
    bool Send(const unsigned char *data, size_t size, bool firstMarker = false);
    // The buffers in order under one holding of the lock, as Send takes each: how many were
    // taken (all of them unless the output bound was reached, which ends the link, or the link
    // had ended). firstMarker marks the end of the whole run.
    size_t SendBuffers(const SSendBuffer *buffers, size_t count, bool firstMarker = false);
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
    bool IsClosing() const
    {
        return m_bClosed.load();
    }
    // hold true: the read loop stops after the delivery under way; false: it goes on. The end of
    // a held link is still reported.
    void HoldRead(bool hold);
    // For an empty connect data: ready at once.
    void MarkFirstWritten()
    {
        m_bFirstWritten.store(true);
    }

  private:
    void ReadSome();
    // True when the read loop is to stop here, held; it then counts as parked.
    bool ParkIfHeld();
    void OnRead(const boost::system::error_code &error, size_t bytes);
    void Deliver();
    void ReportEnd();
    // Ends this link's share of the calling thread's burst: writes what the burst appended.
    void EndBurst();
    friend void WriteBurstLinks() noexcept;
    void StartWriteLocked();
    // Writes m_Writing from m_nWriteOffset on asynchronously, under the write deadline.
    void ContinueWriteLocked();
    void OnWrite(const boost::system::error_code &error, size_t bytes);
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

    // Guards the socket's operations, the output buffers and the deadline timer.
    std::mutex m_Mutex;
    std::atomic<bool> m_bClosed{false};
    bool m_bLost = false;
    bool m_bEndReported = false;
    bool m_bReading = false;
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
    std::atomic<bool> m_bFirstWritten{false};
    std::chrono::steady_clock::time_point m_LastProgress;
    boost::asio::steady_timer m_Deadline;
    bool m_bDeadlineArmed = false;

    // Only the read loop touches it (and Start, before the loop runs).
    CReceiveBuffer m_Rx;
};
} // namespace detail
} // namespace LNK
