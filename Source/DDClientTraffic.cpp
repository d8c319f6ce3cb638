#include "DDClient.h"
#include "FilterChange.h"
#include "LivenessGate.h"
#include "Log.h"
#include "Transfer.h"
#include "tamrin/IOCompletionPort.h"
#include "tamrin/MemoryBuffer.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace TXLNK
{
// The holder of the port that all clients' reply timers run on (threads "TxReplyTimer"). Every
// timer also holds the port, so a port that the unload action has stopped stays in memory until its
// last timer is gone: no timer is ever left on a destroyed io_context.
class CReplyTimerPort
{
  public:
    explicit CReplyTimerPort(unsigned threads)
        : m_pPort(std::make_shared<Tamrin::CIOCompletionPort>(threads, "TxReplyTimer"))
    {
    }
    ~CReplyTimerPort()
    {
        m_pPort->Shutdown();
    }
    CReplyTimerPort(const CReplyTimerPort &) = delete;
    CReplyTimerPort &operator=(const CReplyTimerPort &) = delete;

    const std::shared_ptr<Tamrin::CIOCompletionPort> &GetPort() const
    {
        return m_pPort;
    }
    boost::asio::io_context &GetIoService()
    {
        return m_pPort->GetIoService();
    }
    void Shutdown()
    {
        m_pPort->Shutdown();
    }

  private:
    std::shared_ptr<Tamrin::CIOCompletionPort> m_pPort;
};

// One reply timer. generation counts the waits started and the replies seen: a completion whose
// generation is no longer the entry's belongs to a wait that a reply or a re-arm superseded.
// The timer is declared after the port so that it goes first.
//
// delivery orders what the host hears of one key: a notice is decided and handed over under it,
// and so is a reply. Without it a notice already past its check could reach the host after the
// reply that a receive thread delivered meanwhile, or after the next request was sent. It is
// recursive because a host may send from inside the callback, and an in-process road may answer
// on the same stack. The entry is shared, so it outlives a client released inside the callback.
struct CDDClient::SReplyTimer
{
    std::recursive_mutex delivery;
    std::shared_ptr<Tamrin::CIOCompletionPort> pPort;
    std::shared_ptr<boost::asio::deadline_timer> pTimer;
    std::uint64_t ulGeneration = 0;
};

CSingleton<CReplyTimerPort> CDDClient::s_IOCompletionPort;

namespace
{
// At process exit the library's static objects go before its unload hook runs; the hook must then
// leave the holder alone (its own destruction already stopped the port). Constant-initialised, so
// valid at any time; cleared when the holder's neighbours below are destroyed.
std::atomic<bool> s_bPortHolderAlive{true};
struct SPortHolderLife
{
    ~SPortHolderLife()
    {
        s_bPortHolderAlive.store(false);
    }
} s_PortHolderLife;
} // namespace

namespace
{
constexpr size_t kKeptSendBuffer = 1024 * 1024;

// Serialises the making and the unload of the shared port against the timers that fetch it.
std::mutex s_PortMutex;

std::shared_ptr<Tamrin::CIOCompletionPort> AcquireTimerPort(CSingleton<CReplyTimerPort> &holder)
{
    std::lock_guard<std::mutex> lock(s_PortMutex);
    return holder.GetSingleton()->GetPort();
}

bool IsSiteKeyed(unsigned int event)
{
    return std::find(std::begin(DD_SITE_KEYED_REPLY_EVENTS), std::end(DD_SITE_KEYED_REPLY_EVENTS),
                     event) != std::end(DD_SITE_KEYED_REPLY_EVENTS);
}

// Writes a frame into a fresh buffer of its size; false when that cannot be allocated.
bool Serialise(const CTransfer &transfer, CMemoryBuffer &buffer)
{
    const size_t size = transfer.getSize();
    if (size > std::numeric_limits<std::uint32_t>::max() || buffer.Allocate(size) == 0)
        return false;
    transfer.SaveStream(buffer.GetBuffer(), size);
    return true;
}
} // namespace

CDDClient::ReplyKey CDDClient::KeyOf(unsigned int event, long site)
{
    return ReplyKey(event, IsSiteKeyed(event) ? static_cast<std::int32_t>(site) : -1);
}

std::weak_ptr<CDDClient> CDDClient::WeakSelf()
{
    return std::dynamic_pointer_cast<CDDClient>(shared_from_this());
}

void CDDClient::ShutdownIOCompletionPort()
{
    if (!s_bPortHolderAlive.load())
        return;
    std::shared_ptr<Tamrin::CIOCompletionPort> port;
    {
        std::lock_guard<std::mutex> lock(s_PortMutex);
        if (!s_IOCompletionPort.HasSingleton())
            return;
        port = s_IOCompletionPort.GetSingleton()->GetPort();
    }
    // Joining the port's threads happens outside the mutex: a handler still running may arm a
    // timer of its own.
    port->Shutdown();
    // On one of the port's own threads Shutdown only stops it; the holder then keeps it until
    // process exit rather than have the thread wait for itself.
    if (port->RunsInThisThread())
        return;
    std::lock_guard<std::mutex> lock(s_PortMutex);
    s_IOCompletionPort.Destroy();
}

namespace
{
constexpr detail::CLogPoint kSendData("TXLNK::CDDClient::SendData");
} // namespace

bool CDDClient::SendData(const CTransfer *transfer)
{
    try
    {
        const std::shared_ptr<LNK::IClientConnection> connection = m_pConnection;
        if (!connection || transfer == nullptr)
            return false;
        if (!connection->IsReadyToSend() && !transfer->GetSendDisconnected())
            return false;
        if (transfer->HasReplyEvent())
            ArmReplyTimer(*transfer);

        // The connection copies the bytes before Send returns, so a thread's frames can all be
        // written into one buffer that it keeps: a send allocates nothing once the buffer has
        // grown. Frames larger than kKeptSendBuffer get a buffer of their own, so that a rare large
        // frame does not pin its size on the thread.
        const size_t size = transfer->getSize();
        if (size > std::numeric_limits<std::uint32_t>::max())
            return false;
        thread_local std::vector<unsigned char> t_SendBuffer;
        std::vector<unsigned char> own;
        std::vector<unsigned char> &buffer = size <= kKeptSendBuffer ? t_SendBuffer : own;
        try
        {
            if (buffer.size() < size)
                buffer.resize(size);
        }
        catch (const std::bad_alloc &)
        {
            return false;
        }
        // SaveStream writes every byte of a frame; a frame it refuses (a negative data length)
        // goes as zeros, never as the bytes of an earlier frame.
        if (transfer->getDataLength() < 0)
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size), 0);
        else
            transfer->SaveStream(buffer.data(), size);
        if (m_pSent != nullptr)
            m_pSent->increment(static_cast<std::int64_t>(size));
        return connection->Send(buffer.data(), size);
    }
    catch (const std::exception &e)
    {
        detail::LogUnexpected(kSendData, e.what());
        return false;
    }
}

void CDDClient::ArmReplyTimer(const CTransfer &transfer)
{
    const ReplyKey key = KeyOf(transfer.getReplyEvent(), transfer.getSiteID());
    const std::weak_ptr<CDDClient> self = WeakSelf();
    const auto timeout =
        boost::posix_time::milliseconds(static_cast<std::int64_t>(transfer.getReplyTimeout()));

    CReadWriteLock lock(m_Lock, false, true);
    std::shared_ptr<SReplyTimer> &entry = m_mapReplyTimers[key];
    if (!entry)
        entry = std::make_shared<SReplyTimer>();
    if (!entry->pTimer || entry->pPort->IsShutdown())
    {
        // First use of the key, or the port it ran on was shut down: a timer on the current port.
        entry->pTimer.reset();
        entry->pPort = AcquireTimerPort(s_IOCompletionPort);
        entry->pTimer = std::make_shared<boost::asio::deadline_timer>(entry->pPort->GetIoService());
    }
    else
        entry->pTimer->cancel();

    const std::uint64_t generation = ++entry->ulGeneration;
    entry->pTimer->expires_from_now(timeout);
    const std::shared_ptr<boost::asio::deadline_timer> timer = entry->pTimer;
    const unsigned int replyEvent = key.first;
    const long site = key.second;
    timer->async_wait(
        [self, replyEvent, site, timer, generation](const boost::system::error_code &error) {
            HandleReply(self, replyEvent, site, timer, generation, error);
        });
}

std::shared_ptr<CDDClient::SReplyTimer> CDDClient::CancelReplyTimer(const CTransfer &frame)
{
    const ReplyKey key = KeyOf(frame.getEvent(), frame.getSiteID());
    std::shared_ptr<SReplyTimer> entry;
    {
        CReadWriteLock lock(m_Lock, false, true);
        const auto found = m_mapReplyTimers.find(key);
        if (found == m_mapReplyTimers.end() || !found->second->pTimer)
            return nullptr;
        entry = found->second;
    }
    // The delivery lock first (a notice being handed over finishes before this reply), then the
    // map's lock, as HandleReply takes them.
    entry->delivery.lock();
    CReadWriteLock lock(m_Lock, false, true);
    // A wait that already expired cannot be cancelled any more; the new generation makes its
    // completion a no-op.
    ++entry->ulGeneration;
    if (entry->pTimer)
        entry->pTimer->cancel();
    return entry;
}

void CDDClient::CancelAllReplyTimers()
{
    CReadWriteLock lock(m_Lock, false, true);
    for (auto &entry : m_mapReplyTimers)
    {
        ++entry.second->ulGeneration;
        if (entry.second->pTimer)
            entry.second->pTimer->cancel();
    }
}

namespace
{
constexpr detail::CLogPoint kHandleReply("TXLNK::CDDClient::HandleReply");
} // namespace

void CDDClient::HandleReply(std::weak_ptr<CDDClient> client, unsigned int replyEvent, long site,
                            std::shared_ptr<boost::asio::deadline_timer> timer,
                            std::uint64_t generation, const boost::system::error_code &error)
{
    try
    {
        const std::shared_ptr<CDDClient> self = client.lock();
        if (!self || error)
            return;
        std::shared_ptr<SReplyTimer> entry;
        {
            CReadWriteLock lock(self->m_Lock, false, true);
            const auto found = self->m_mapReplyTimers.find(KeyOf(replyEvent, site));
            if (found == self->m_mapReplyTimers.end())
                return;
            entry = found->second;
        }
        const std::lock_guard<std::recursive_mutex> delivery(entry->delivery);
        {
            CReadWriteLock lock(self->m_Lock, false, true);
            if (entry->pTimer != timer || entry->ulGeneration != generation)
                return;
            // This wait is spent: a reply from now on changes nothing.
            ++entry->ulGeneration;
        }
        CTransfer notice;
        notice.setEvent(replyEvent);
        notice.setReplyEvent(replyEvent);
        notice.setSiteID(site);
        const detail::CGatePass call(*self->m_pHostGate);
        if (call)
            self->m_Notify.OnReceive(&notice);
    }
    catch (const std::exception &e)
    {
        detail::LogUnexpected(kHandleReply, e.what());
    }
    catch (...)
    {
        detail::LogUnexpected(kHandleReply, "unknown");
    }
}

namespace
{
constexpr detail::CLogPoint kOnReceive("TXLNK::CDDClient::OnReceive");
} // namespace

void CDDClient::OnReceive(unsigned char *data, size_t size, size_t &consumed)
{
    size_t offset = 0;
    try
    {
        // One transfer for all the frames of this read: a frame of the size of the one before it
        // is read into the same payload buffer, with no allocation. What the host may have set on
        // the one before that is not on the wire starts afresh.
        CTransfer frame;
        while (offset < size)
        {
            IncrementIOCount();
            frame.setReplyEvent(0);
            frame.setReplyTimeout(0);
            size_t used = 0;
            bool incomplete = false;
            const bool read = frame.LoadStream(data + offset, size - offset, used, incomplete);
            offset += used;
            if (!read)
            {
                // A bad frame or garbage that was dropped: the bytes behind it may hold whole
                // frames already, which must not wait for the peer's next bytes.
                if (used > 0 && !incomplete)
                    continue;
                break;
            }
            if (IsFilterCommand(frame))
                continue;
            const std::shared_ptr<SReplyTimer> awaited = CancelReplyTimer(frame);
            const std::unique_lock<std::recursive_mutex> delivery =
                awaited ? std::unique_lock<std::recursive_mutex>(awaited->delivery, std::adopt_lock)
                        : std::unique_lock<std::recursive_mutex>();
            const detail::CGatePass call(*m_pHostGate);
            if (call)
                m_Notify.OnReceive(&frame);
        }
    }
    catch (const std::exception &e)
    {
        detail::LogUnexpected(kOnReceive, e.what());
    }
    catch (...)
    {
        detail::LogUnexpected(kOnReceive, "unknown");
    }
    if (m_pReceived != nullptr)
        m_pReceived->increment(static_cast<std::int64_t>(offset));
    consumed = offset;
}

void CDDClient::ApplyCompatibilityMode(CFilter &filter)
{
    if (m_eCompatibilityMode == eCompatibilityFilterV2)
        filter.SetVersion(2);
}

void CDDClient::ApplyCompatibilityMode(CFilterData &filter)
{
    if (m_eCompatibilityMode == eCompatibilityFilterV2)
        filter.SetVersion(2);
}

bool CDDClient::GetDDFilter(CFilter &filter)
{
    std::string host;
    unsigned short port = 0;
    CMemoryBuffer data;
    if (!GetConnectionData(host, port, data))
        return false;
    CTransfer stored;
    if (!stored.loadData(data.GetBuffer(), data.GetSize()))
        return false;
    return stored.LoadData(&filter);
}

// The new frame is built completely before it replaces the stored one, so a reconnection reads
// either the old or the new filter, and a failed allocation keeps the old one.
bool CDDClient::SetDDFilter(CFilter &filter)
{
    CTransfer transfer(1, -1, false, DD_EVENT_SET_FILTER, true);
    ApplyCompatibilityMode(filter);
    transfer.SaveData(&filter);
    CMemoryBuffer buffer;
    if (!Serialise(transfer, buffer))
        return false;
    const bool replaced = ReplaceConnectData(buffer.GetBuffer(), buffer.GetSize());
    // Counted after the store, so a connection that copied the old bytes sees a change.
    ++m_ullFilterChanges;
    return replaced;
}

namespace
{
constexpr detail::CLogPoint kResendChangedFilter("TXLNK::CDDClient::ResendChangedFilter");
} // namespace

void CDDClient::ResendChangedFilter()
{
    if (m_ullFilterChanges.load() == m_ullFilterChangesSent.load() &&
        !m_bFilterChangedUnestablished.load())
        return;
    // Under the filter lock, so that no live change is sent between reading the filter and
    // sending it: the server ends with what is stored.
    std::lock_guard<std::mutex> lock(m_FilterLock);
    m_ullFilterChangesSent = m_ullFilterChanges.load();
    m_bFilterChangedUnestablished = false;
    std::string host;
    unsigned short port = 0;
    CMemoryBuffer data;
    if (!GetConnectionData(host, port, data))
        return;
    CTransfer stored;
    if (!stored.loadData(data.GetBuffer(), data.GetSize()))
        return;
    // The stored frame is the connect frame itself: a whole-filter command with the identity.
    if (!SendData(&stored))
    {
        // Not sent: the next acceptance sends it again.
        m_bFilterChangedUnestablished = true;
        detail::LogTrace(kResendChangedFilter, "Could not send filter!\n");
    }
}

bool CDDClient::SendFilterFrame(unsigned int event, CFilterData &filter)
{
    CTransfer transfer(1, -1, false, event, true);
    ApplyCompatibilityMode(filter);
    transfer.SaveData(&filter);
    // A change sent while the connection is not ready is kept for the next link, behind a connect
    // frame that holds it already and every change after it; the changes past the connection's
    // bound are not kept, and the kept ones replayed would undo them. The whole filter follows at
    // the acceptance. A client may still count as established while its link is gone.
    const std::shared_ptr<LNK::IClientConnection> connection = m_pConnection;
    if (!IsConnectionEstablished() || !connection || !connection->IsReadyToSend())
        m_bFilterChangedUnestablished = true;
    return SendData(&transfer);
}

namespace
{
// The server refuses a filter change that would pass its bound on a filter's entries: the client
// keeps to the same bound, so its stored filter never becomes one that the server refuses.
bool IsWithinEntryBound(const detail::CLogPoint &point, std::uint64_t entries)
{
    const std::uint64_t bound = detail::MaxFilterEntries();
    if (entries <= bound)
        return true;
    detail::LogAt(
        ILogging::eError, point,
        fmt::format("Filter would hold {} entries, above the bound of {}. Filter unchanged.",
                    entries, bound));
    return false;
}

constexpr detail::CLogPoint kAddFilter("TXLNK::CDDClient::AddFilter");
} // namespace

bool CDDClient::AddFilter(CFilterData &filter)
{
    try
    {
        std::lock_guard<std::mutex> lock(m_FilterLock);
        CFilter stored;
        if (!GetDDFilter(stored))
            return false;
        if (!IsWithinEntryBound(kAddFilter, detail::CFilterEntries::Of(stored) +
                                                detail::CFilterEntries::AddedBy(stored, filter)))
            return false;
        stored.AddFilter(filter);
        SetDDFilter(stored);
        if (!SendFilterFrame(DD_EVENT_ADD_FILTER, filter))
            detail::LogTrace(kAddFilter, "Could not send filter!\n");
        return true;
    }
    catch (const std::exception &e)
    {
        detail::LogUnexpected(kAddFilter, e.what());
        return false;
    }
}

namespace
{
constexpr detail::CLogPoint kRemoveFilter("TXLNK::CDDClient::RemoveFilter");
} // namespace

bool CDDClient::RemoveFilter(CFilterData &filter)
{
    try
    {
        std::lock_guard<std::mutex> lock(m_FilterLock);
        CFilter stored;
        if (!GetDDFilter(stored))
            return false;
        stored.RemoveFilter(filter);
        SetDDFilter(stored);
        SendFilterFrame(DD_EVENT_REMOVE_FILTER, filter);
        return true;
    }
    catch (const std::exception &e)
    {
        detail::LogUnexpected(kRemoveFilter, e.what());
        return false;
    }
}

namespace
{
constexpr detail::CLogPoint kSetFilter("TXLNK::CDDClient::SetFilter");
} // namespace

bool CDDClient::SetFilter(CFilterData &filter, bool send)
{
    try
    {
        std::lock_guard<std::mutex> lock(m_FilterLock);
        CFilter stored;
        if (!GetDDFilter(stored))
            return false;
        if (!IsWithinEntryBound(kSetFilter, detail::CFilterEntries::MadeFrom(filter)))
            return false;
        stored.SetFilter(filter);
        SetDDFilter(stored);
        // Add and remove frames sent while the connection was down wait to follow the next
        // connect frame; a replacing frame behind them keeps them from bringing back what the
        // host has just replaced, so it goes too while the connection is not ready.
        const bool connectionDown = m_pConnection && !m_pConnection->IsReadyToSend();
        if (send || connectionDown)
            SendFilterFrame(DD_EVENT_SET_FILTER, filter);
        return true;
    }
    catch (const std::exception &e)
    {
        detail::LogUnexpected(kSetFilter, e.what());
        return false;
    }
}
} // namespace TXLNK
