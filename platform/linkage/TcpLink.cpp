#include "linkage/TcpLink.h"

#include "linkage/Connection.h"
#include "linkage/LinkageInternal.h"
#include "linkage/LinkageSettings.h"
#include "tamrin/IOCompletionPort.h"
#include "tamrin/Settings.h"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <fmt/format.h>

#include <utility>

namespace LNK
{
namespace detail
{
namespace
{
const char *const kSend = "LNK::CTcpLink::Send";
const char *const kRead = "LNK::CTcpLink::OnRead";
const char *const kWrite = "LNK::CTcpLink::OnWrite";
const char *const kDeadline = "LNK::CTcpLink::OnDeadline";

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kKeepCapacity = 4 * 1024 * 1024;
} // namespace
} // namespace detail

CSendBurst::CSendBurst() noexcept = default;

CSendBurst::~CSendBurst()
{
    Flush();
}

void CSendBurst::Flush() noexcept
{
    try
    {
        // Only a link's own lock is held while it writes; the references go after the loop, so
        // a link whose last user let go meanwhile is not destroyed under its own lock.
        for (const std::shared_ptr<detail::CTcpLink> &link : m_Links)
            link->EndBurst();
    }
    catch (...)
    {
        detail::LogText(detail::kWrite, ILogging::eError, "Unexpected exception.");
    }
    m_Links.clear();
}

namespace detail
{

// A completion handler whose memory comes from one of the link's slots.
template <class F> class CSlotHandler
{
  public:
    using allocator_type = CSlotAllocator<char>;
    CSlotHandler(CHandlerSlot &slot, F function)
        : m_Allocator(slot), m_Function(std::move(function))
    {
    }
    allocator_type get_allocator() const noexcept
    {
        return m_Allocator;
    }
    template <class... Args> void operator()(Args &&...args)
    {
        m_Function(std::forward<Args>(args)...);
    }

  private:
    allocator_type m_Allocator;
    F m_Function;
};

template <class F> CSlotHandler<F> InSlot(CHandlerSlot &slot, F function)
{
    return CSlotHandler<F>(slot, std::move(function));
}

CTcpLink::CTcpLink(TcpSocketPtr socket, std::string name)
    : m_pContext(Tamrin::CIOCompletionPort::Share(
          boost::asio::query(socket->get_executor(), boost::asio::execution::context))),
      m_pSocket(std::move(socket)), m_strName(std::move(name)),
      m_nMaxPending(detail::PendingOutputBound()),
      m_WriteDeadline(Tamrin::GetSettingU64(SETTING_WRITE_DEADLINE_MS, DEFAULT_WRITE_DEADLINE_MS)),
      m_Deadline(m_pSocket->get_executor()), m_Rx(ReceiveBound())
{
    // Writes from a sending thread must never block it: what the socket does not take at once is
    // left to an asynchronous write.
    boost::system::error_code ignored;
    m_pSocket->non_blocking(true, ignored);
}

CTcpLink::~CTcpLink()
{
    boost::system::error_code ignored;
    m_pSocket->close(ignored);
}

void CTcpLink::Start(std::weak_ptr<IOwner> owner, const unsigned char *initial, size_t size)
{
    m_Owner = std::move(owner);
    if (initial != nullptr && size > 0 && !m_Rx.Append(initial, size))
    {
        // The read loop then only reports the end.
        Close(true);
        if (size > m_Rx.Bound())
            LogReceiveBoundPassed(kRead, size, m_Rx.Bound(), m_strName);
        else
            LogNoReceiveMemory();
    }
    boost::asio::post(m_pSocket->get_executor(), [self = shared_from_this()] {
        try
        {
            if (self->m_Rx.Size() > 0)
                self->Deliver();
            if (!self->ParkIfHeld())
                self->ReadSome();
        }
        catch (...)
        {
            LogText(kRead, ILogging::eError, "Unexpected exception.");
        }
    });
}

bool CTcpLink::Send(const unsigned char *data, size_t size, bool firstMarker)
{
    if (data == nullptr && size > 0)
        return false;
    const SSendBuffer buffer{data, size};
    return SendBuffers(&buffer, 1, nullptr, firstMarker) == 1;
}

size_t CTcpLink::SendBuffers(const SSendBuffer *buffers, size_t count, CSendBurst *burst,
                             bool firstMarker)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_bClosed.load())
        return 0;
    size_t taken = 0;
    size_t held = (m_Writing.size() - m_nWriteOffset) + m_Pending.size();
    for (; taken < count; ++taken)
    {
        const unsigned char *data = buffers[taken].m_pData;
        const size_t size = buffers[taken].m_nSize;
        if (data == nullptr && size > 0)
            break;
        if (held + size > m_nMaxPending)
        {
            // The pieces taken so far stay pending; they are dropped with the link.
            CloseLocked(true);
            lock.unlock();
            LogOutputBoundPassed(kSend, size, held + size, m_nMaxPending, m_strName);
            return taken;
        }
        m_Pending.insert(m_Pending.end(), data, data + size);
        held += size;
        m_ullQueued += size;
    }
    if (taken == 0)
        return 0;
    if (firstMarker)
        m_ullFirstEnd = m_ullQueued;
    // A write in flight picks up what was appended when it completes. A lone send starts its write
    // at once; a run given a burst (the dispatcher's worker forwarding a batch) only appends, and
    // the burst's flush writes each link's whole share from the burst's thread. A link listed in
    // a burst already waits for that burst's flush.
    if (m_bWriteInFlight || m_bInBurst)
        return taken;
    if (burst == nullptr)
    {
        StartWriteLocked();
        return taken;
    }
    try
    {
        if (LinkFaultHits(ELinkFault::eAllocation))
            throw std::bad_alloc();
        burst->m_Links.push_back(shared_from_this());
        m_bInBurst = true;
    }
    catch (...)
    {
        // Not listed: the bytes leave the ordinary way, at once.
        StartWriteLocked();
    }
    return taken;
}

void CTcpLink::EndBurst()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bInBurst = false;
    if (m_bClosed.load() || m_bWriteInFlight || m_Pending.empty())
        return;
    // Written from this thread while the socket takes the bytes without waiting: no hand-over to
    // an io thread, no completion to run there. The rest, if any, leaves asynchronously.
    boost::system::error_code error;
    size_t written = 0;
    if (LinkFaultHits(ELinkFault::eWrite))
        error = boost::asio::error::connection_reset;
    else
        written =
            m_pSocket->write_some(boost::asio::buffer(m_Pending.data(), m_Pending.size()), error);
    if (error && error != boost::asio::error::would_block && error != boost::asio::error::try_again)
    {
        CloseLocked(true);
        return;
    }
    if (written > 0)
    {
        m_ullWritten += written;
        if (m_ullFirstEnd != 0 && m_ullWritten >= m_ullFirstEnd)
            m_bFirstWritten.store(true);
    }
    if (written == m_Pending.size())
    {
        if (m_Pending.capacity() > kKeepCapacity)
            std::vector<unsigned char>().swap(m_Pending);
        else
            m_Pending.clear();
        return;
    }
    m_Writing.swap(m_Pending);
    m_Pending.clear();
    m_nWriteOffset = written;
    ContinueWriteLocked();
}

void CTcpLink::StartWriteLocked()
{
    if (m_Pending.empty())
        return;
    m_Writing.swap(m_Pending);
    m_Pending.clear();
    m_nWriteOffset = 0;
    ContinueWriteLocked();
}

void CTcpLink::ContinueWriteLocked()
{
    m_bWriteInFlight = true;
    m_LastProgress = std::chrono::steady_clock::now();
    ArmDeadlineLocked();
    m_pSocket->async_write_some(
        boost::asio::buffer(m_Writing.data() + m_nWriteOffset, m_Writing.size() - m_nWriteOffset),
        InSlot(m_WriteSlot,
               [self = shared_from_this()](const boost::system::error_code &error, size_t bytes) {
                   self->OnWrite(error, bytes);
               }));
}

void CTcpLink::OnWrite(const boost::system::error_code &completed, size_t bytes)
{
    try
    {
        const boost::system::error_code error = !completed && LinkFaultHits(ELinkFault::eWrite)
                                                    ? boost::asio::error::connection_reset
                                                    : completed;
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (error || m_bClosed.load())
        {
            m_bWriteInFlight = false;
            CloseLocked(true);
            return;
        }
        m_nWriteOffset += bytes;
        m_ullWritten += bytes;
        m_LastProgress = std::chrono::steady_clock::now();
        if (m_ullFirstEnd != 0 && m_ullWritten >= m_ullFirstEnd)
            m_bFirstWritten.store(true);
        if (m_nWriteOffset < m_Writing.size())
        {
            m_pSocket->async_write_some(
                boost::asio::buffer(m_Writing.data() + m_nWriteOffset,
                                    m_Writing.size() - m_nWriteOffset),
                InSlot(m_WriteSlot,
                       [self = shared_from_this()](const boost::system::error_code &e, size_t n) {
                           self->OnWrite(e, n);
                       }));
            return;
        }
        m_bWriteInFlight = false;
        if (m_Writing.capacity() > kKeepCapacity)
            std::vector<unsigned char>().swap(m_Writing);
        else
            m_Writing.clear();
        m_nWriteOffset = 0;
        StartWriteLocked();
    }
    catch (...)
    {
        LogText(kWrite, ILogging::eError, "Unexpected exception.");
    }
}

void CTcpLink::ArmDeadlineLocked()
{
    if (m_bDeadlineArmed || m_WriteDeadline.count() == 0)
        return;
    m_bDeadlineArmed = true;
    m_Deadline.expires_at(m_LastProgress + m_WriteDeadline);
    m_Deadline.async_wait([self = shared_from_this()](const boost::system::error_code &error) {
        self->OnDeadline(error);
    });
}

void CTcpLink::OnDeadline(const boost::system::error_code &error)
{
    try
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bDeadlineArmed = false;
        if (error || m_bClosed.load() || !m_bWriteInFlight)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_LastProgress < m_WriteDeadline)
        {
            ArmDeadlineLocked();
            return;
        }
        CloseLocked(true);
        lock.unlock();
        LogText(kDeadline, ILogging::eError,
                fmt::format("Write made no progress for {} ms. Disconnecting {}.",
                            m_WriteDeadline.count(), m_strName));
    }
    catch (...)
    {
        LogText(kDeadline, ILogging::eError, "Unexpected exception.");
    }
}

bool CTcpLink::ParkIfHeld()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_bHoldRead || m_bClosed.load())
        return false;
    m_bReadParked = true;
    return true;
}

void CTcpLink::HoldRead(bool hold)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bHoldRead = hold;
    if (hold || !m_bReadParked || m_bClosed.load())
        return;
    m_bReadParked = false;
    try
    {
        if (LinkFaultHits(ELinkFault::ePost))
            throw std::bad_alloc();
        boost::asio::post(m_pSocket->get_executor(), [self = shared_from_this()] {
            try
            {
                self->ReadSome();
            }
            catch (...)
            {
                LogText(kRead, ILogging::eError, "Unexpected exception.");
            }
        });
    }
    catch (...)
    {
        // The read loop cannot be restarted: the link ends rather than hang unread. It is still
        // parked (no read is pending to see the close), so the close reports the end.
        m_bReadParked = true;
        CloseLocked(true);
    }
}

void CTcpLink::Close(bool lost)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseLocked(lost);
}

void CTcpLink::CloseLocked(bool lost)
{
    if (m_bClosed.load())
        return;
    m_bLost = lost;
    m_bClosed.store(true);
    boost::system::error_code ignored;
    m_Deadline.cancel(ignored);
    m_pSocket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    m_pSocket->close(ignored);
    std::vector<unsigned char>().swap(m_Pending);
    if (!m_bReadParked)
        return;
    // No read is pending to see the close: the end is reported from here.
    m_bReadParked = false;
    try
    {
        if (LinkFaultHits(ELinkFault::ePost))
            throw std::bad_alloc();
        boost::asio::post(m_pSocket->get_executor(), [self = shared_from_this()] {
            try
            {
                self->ReportEnd();
            }
            catch (...)
            {
                LogText(kRead, ILogging::eError, "Unexpected exception.");
            }
        });
    }
    catch (...)
    {
        LogText(kRead, ILogging::eError, "The end of a held connection could not be reported.");
    }
}

void CTcpLink::ReadSome()
{
    if (m_bClosed.load())
    {
        ReportEnd();
        return;
    }
    const size_t room = m_Rx.PrepareRead(kReadChunk);
    if (room == 0)
    {
        Close(true);
        if (m_Rx.Full())
            LogReceiveBoundPassed(kRead, m_Rx.Size(), m_Rx.Bound(), m_strName);
        else
            LogNoReceiveMemory();
        ReportEnd();
        return;
    }
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (m_bClosed.load())
    {
        lock.unlock();
        ReportEnd();
        return;
    }
    m_pSocket->async_read_some(
        boost::asio::buffer(m_Rx.End(), room),
        [self = shared_from_this()](const boost::system::error_code &error, size_t bytes) {
            self->OnRead(error, bytes);
        });
}

void CTcpLink::OnRead(const boost::system::error_code &completed, size_t bytes)
{
    try
    {
        const boost::system::error_code error = !completed && LinkFaultHits(ELinkFault::eRead)
                                                    ? boost::asio::error::connection_reset
                                                    : completed;
        if (error)
        {
            Close(true);
            ReportEnd();
            return;
        }
        m_Rx.Commit(bytes);
        Deliver();
        if (!ParkIfHeld())
            ReadSome();
    }
    catch (...)
    {
        LogText(kRead, ILogging::eError, "Unexpected exception.");
    }
}

void CTcpLink::Deliver()
{
    if (m_bClosed.load())
        return;
    auto owner = m_Owner.lock();
    if (!owner)
    {
        Close(false);
        return;
    }
    size_t consumed = 0;
    owner->LinkReceive(*this, m_Rx.Data(), m_Rx.Size(), consumed);
    m_Rx.Consume(consumed);
}

void CTcpLink::LogNoReceiveMemory()
{
    LogText(kRead, ILogging::eError,
            fmt::format("No memory to receive more than {} bytes. Disconnecting {}.", m_Rx.Size(),
                        m_strName));
}

void CTcpLink::ReportEnd()
{
    bool lost = true;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_bEndReported)
            return;
        m_bEndReported = true;
        lost = m_bLost;
    }
    // Nothing is received any more: the memory goes now, not when the last user lets go of the
    // link (the host or a queued removal may hold it a while).
    m_Rx.Release();
    auto owner = m_Owner.lock();
    if (owner)
        owner->LinkEnded(*this, lost);
}
} // namespace detail
} // namespace LNK
