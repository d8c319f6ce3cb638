#include "DDServer.h"

#include "DDServerInfo.h"
#include "DataDispatcher/MonitoredQueue.h"
#include "DataDispatcher/ServerSupport.h"
#include "DataDispatcher/WorkerBatch.h"
#include "FilterChange.h"
#include "FilterRun.h"
#include "FrameBound.h"
#include "FrameKinds.h"
#include "LivenessGate.h"
#include "linkage/MemoryBroker.h"
#include "linkage/SocketServer.h"
#include "tamrin/MemoryBuffer.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace TXLNK
{
namespace
{
// The lines of the client-list and filter replies are the receive's own.
constexpr detail::CLogPoint kOnReceive("TXLNK::CDDServer::OnReceive");

// Counter names are paths: a client name may hold any bytes, so only a bounded, cleaned form of
// it goes into the base. The client list keeps the exact name.
std::string CounterName(const char *clientName)
{
    std::string name(clientName != nullptr ? clientName : "");
    if (name.size() > 128)
        name.resize(128);
    for (char &c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '/')
            c = '_';
    }
    return name;
}

// A reply larger than a frame may carry is one the client cannot read: the list keeps, in list
// order, the records that fit, and the line says how many were left out. (A connection's output
// bound always holds one whole frame of the largest data length.)
void KeepWithinOneFrame(CPersistableVector<CDDClientInfoServer> &list)
{
    const std::uint64_t bound = detail::MaxFrameData();
    const std::uint64_t whole = list.getSize();
    if (whole <= bound)
        return;
    std::uint64_t size = CPersistableVector<CDDClientInfoServer>().getSize();
    auto keptEnd = list.begin();
    for (; keptEnd != list.end(); ++keptEnd)
    {
        if (size + keptEnd->getSize() > bound)
            break;
        size += keptEnd->getSize();
    }
    const size_t all = list.size();
    list.erase(keptEnd, list.end());
    detail::LogAt(ILogging::eError, kOnReceive,
                  fmt::format("Client list cut to {} of {} clients: the whole list takes {} bytes, "
                              "above the {} bytes one frame may carry.",
                              list.size(), all, whole, bound));
}
} // namespace

CDDServer::CDDServer(IDDServerManager &manager, CFilterData &filter)
    : m_Manager(manager), m_ullFilterEntries(0), m_Monitor(""), m_pSent(nullptr),
      m_pReceived(nullptr)
{
    CReadWriteLock lock(m_Lock, false, true);
    const CDDClientInfo &info = filter.GetClientInfo();
    m_ClientInfo = CDDClientInfoServer(info.GetClientName(), info.GetClientUniqueId());
    m_Filter.SetFilter(filter);
    m_ullFilterEntries = detail::CFilterEntries::Of(m_Filter);
}

// The connection goes first, without Disconnect: the dispatcher disconnects an endpoint before it
// lets go of it.
CDDServer::~CDDServer()
{
    m_pConnection.reset();
}

void CDDServer::RegisterCounters(const char *base)
{
    m_Monitor.setBaseWithUniqeName(std::string(base) + CounterName(m_ClientInfo.GetClientName()));
    m_pSent = m_Monitor.add("Sent", "bytes", true);
    m_pReceived = m_Monitor.add("Received", "bytes", true);
}

namespace
{
constexpr detail::CLogPoint kStartAsSocket("TXLNK::CDDServer::StartAsSocket");
} // namespace

bool CDDServer::StartAsSocket(long id, const std::shared_ptr<Socket> &socket, unsigned char *data,
                              size_t size)
{
    detail::LogTrace(kStartAsSocket, "Starting as socket.");
    if (m_pConnection)
        return false;
    RegisterCounters("DataDispatcher/Server/");
    std::shared_ptr<LNK::CIOCPSocketServer> connection =
        LNK::CIOCPSocketServer::Create(id, std::weak_ptr<INotify>(shared_from_this()));
    m_pConnection = connection;
    // The acceptance goes out with the start of the connection: once the read loop runs, bytes that
    // came with the first frame may already be answered (a ping), and the client must see the
    // acceptance first.
    DDServerInfo version;
    version.fillForCurrentProcess();
    CTransfer accepted(1, -1, false, DD_EVENT_ACCEPTED, true);
    accepted.SaveData(&version);
    const auto acceptedSize = static_cast<std::uint32_t>(accepted.getSize());
    CMemoryBuffer greeting;
    if (greeting.Allocate(acceptedSize) != 0)
        accepted.SaveStream(greeting.GetBuffer(), greeting.GetSize());
    if (connection && connection->Initialize(socket, data, size, greeting.GetBuffer(),
                                             greeting.GetBuffer() != nullptr ? acceptedSize : 0))
        return true;
    detail::LogTrace(kStartAsSocket, "Not initialized.");
    return false;
}

void CDDServer::StartAsMemory(long id)
{
    if (m_pConnection)
        return;
    RegisterCounters("DataDispatcher/InMemory/Server/");
    m_pConnection =
        LNK::MemoryServerSideConnection::Create(id, std::weak_ptr<INotify>(shared_from_this()));
    DDServerInfo version;
    version.fillForCurrentProcess();
    CTransfer accepted(1, -1, false, DD_EVENT_ACCEPTED, true);
    accepted.SaveData(&version);
    SendReply(&accepted);
}

bool CDDServer::SendData(unsigned char *data, size_t size, long site, unsigned event)
{
    // The connection is set when the endpoint starts, before the dispatcher lists it, and goes
    // only with the endpoint, which the caller holds: it is used without a reference of its own.
    LNK::IServerConnection *connection = m_pConnection.get();
    if (m_pSent != nullptr)
        m_pSent->increment(static_cast<std::int64_t>(size));
    if (connection == nullptr || data == nullptr || size == 0)
        return false;
    {
        // After the checks above, so the filter's rate counters advance only for a real message
        // to a connected client.
        CReadWriteLock lock(m_Lock, false, true);
        if (!m_Filter.IsEventValid(site, event))
            return false;
    }
    return connection->Send(data, size);
}

std::int64_t CDDServer::SendRun(const detail::SForwardFrame *frames, size_t count, long selfId,
                                LNK::CSendBurst &burst, std::vector<LNK::SSendBuffer> &run)
{
    LNK::IServerConnection *connection = m_pConnection.get();
    // The run is written in place, field by field: a pushed SSendBuffer went through a copy on the
    // stack whose 16-byte load waited for its two 8-byte stores, the most of this loop's time.
    if (run.size() < count)
        run.resize(count);
    LNK::SSendBuffer *passing = run.data();
    size_t passed = 0;
    std::int64_t passedBytes = 0;
    // A connection that keeps references gets the frames' buffers with their owners: the worker's
    // pool takes an element back only once no connection holds its buffer. The run's entries hold
    // no owner outside this call.
    const bool lend = connection != nullptr && connection->KeepsOwnedPieces();
    std::int64_t offered = 0;
    {
        // The filter sees the frames one by one in queue order, as from single sends, so its rate
        // counters advance exactly as they would.
        CReadWriteLock lock(m_Lock, false, true);
        detail::CFilterRun filter(m_Filter);
        for (size_t at = 0; at < count; ++at)
        {
            const detail::SForwardFrame &frame = frames[at];
            if (selfId == frame.m_lSenderId)
                continue;
            const size_t size = frame.m_nSize;
            offered += static_cast<std::int64_t>(size);
            if (connection == nullptr || frame.m_pData == nullptr || size == 0)
                continue;
            if (!filter.IsEventValid(frame.m_lSiteId, frame.m_ulEvent))
                continue;
            passing[passed].m_pData = frame.m_pData;
            passing[passed].m_nSize = size;
            if (lend)
                passing[passed].m_pOwner = *frame.m_pOwner;
            ++passed;
            passedBytes += static_cast<std::int64_t>(size);
        }
    }
    if (m_pSent != nullptr && offered != 0)
        m_pSent->increment(offered);
    if (passed == 0)
        return 0;
    // The run's own references go before the elements are handed back, also when the send fails.
    struct SDropOwners
    {
        LNK::SSendBuffer *pieces;
        size_t count;
        ~SDropOwners()
        {
            for (size_t i = 0; i < count; ++i)
                pieces[i].m_pOwner.reset();
        }
    } dropOwners{passing, lend ? passed : 0};
    const size_t taken = connection->SendBuffers(passing, passed, &burst);
    if (taken >= passed)
        return passedBytes;
    std::int64_t bytes = 0;
    for (size_t i = 0; i < taken; ++i)
        bytes += static_cast<std::int64_t>(passing[i].m_nSize);
    return bytes;
}

bool CDDServer::Disconnect()
{
    std::shared_ptr<LNK::IServerConnection> connection = m_pConnection;
    return connection ? connection->Disconnect() : false;
}

long CDDServer::GetID() const
{
    std::shared_ptr<LNK::IServerConnection> connection = m_pConnection;
    return connection ? connection->GetID() : 0;
}

const CDDClientInfoServer &CDDServer::GetClientInfo() const
{
    return m_ClientInfo;
}

void CDDServer::OnThreadStartStop(bool started)
{
    detail::CGatePass pass(m_pGate.get());
    if (m_pGate && !pass)
        return;
    m_Manager.OnThreadStartStop(started);
}

void CDDServer::OnReceive(long id, unsigned char *data, size_t size, size_t &consumed,
                          const LNK::ReceiveStopTest &stop)
{
    (void)id;
    size_t pos = 0;
    try
    {
        // Keeps this endpoint alive for the whole call, even when its removal ends meanwhile.
        std::shared_ptr<IDDServer> self = std::dynamic_pointer_cast<IDDServer>(shared_from_this());
        // One entry into the dispatcher for all the frames of this read; they join its queue
        // together when the gathering ends, still inside the entry.
        detail::CGatePass pass(m_pGate.get());
        const bool toManager = !m_pGate || pass;
        detail::CReceiveGathering gathering;
        // One transfer for all the frames: frames of one size reuse its payload buffer.
        CTransfer frame;
        while (pos < size)
        {
            if (stop && stop())
                break;
            size_t used = 0;
            bool incomplete = false;
            const bool ok = frame.LoadStream(data + pos, size - pos, used, incomplete);
            if (used > size - pos)
                used = size - pos;
            pos += used;
            if (!ok)
            {
                // A bad frame or skipped garbage: what follows may already be a whole frame, and
                // the peer may be waiting for its answer. Stop only when nothing moved or the frame
                // at the front has not fully arrived.
                if (used == 0 || incomplete)
                    break;
                continue;
            }
            if (IsFilterCommand(frame) || !toManager)
                continue;
            // The library's dispatcher adds the frame to gathering; a manager of the host's own
            // takes it as it likes.
            m_Manager.OnReceive(self, &frame);
        }
    }
    catch (const std::exception &e)
    {
        detail::LogAt(ILogging::eError, kOnReceive, std::string("Receive failed: ") + e.what());
    }
    catch (...)
    {
        detail::LogAt(ILogging::eError, kOnReceive, "Receive failed");
    }
    if (m_pReceived != nullptr)
        m_pReceived->increment(static_cast<std::int64_t>(pos));
    consumed = pos;
}

namespace
{
constexpr detail::CLogPoint kOnDisconnect("TXLNK::CDDServer::OnDisconnect");
} // namespace

void CDDServer::OnDisconnect(long id)
{
    (void)id;
    try
    {
        std::shared_ptr<IDDServer> self = std::dynamic_pointer_cast<IDDServer>(shared_from_this());
        detail::CGatePass pass(m_pGate.get());
        if (m_pGate && !pass)
            return;
        m_Manager.OnDisconnected(self);
    }
    catch (...)
    {
        detail::LogAt(ILogging::eError, kOnDisconnect, "Disconnect notice failed");
    }
}

void CDDServer::ApplyFilterFrame(const CTransfer &frame)
{
    CFilterData filter;
    if (!frame.LoadData(&filter))
    {
        detail::LogTrace(kOnReceive, "Filter frame 0x{:x} not loaded; filter unchanged.",
                         frame.getEvent());
        return;
    }
    const unsigned event = frame.getEvent();
    using detail::CFilterChange;
    const CFilterChange::EKind kind = event == DD_EVENT_SET_FILTER   ? CFilterChange::eSet
                                      : event == DD_EVENT_ADD_FILTER ? CFilterChange::eAdd
                                                                     : CFilterChange::eRemove;
    CFilterChange change(m_Filter, m_ullFilterEntries, kind, filter);
    const std::uint64_t entries = change.EntriesAfter();
    // A removal only ever shrinks the filter, so it is taken even above the bound.
    const std::uint64_t bound = detail::MaxFilterEntries();
    if (kind != CFilterChange::eRemove && entries > bound)
    {
        detail::LogAt(ILogging::eError, kOnReceive,
                      fmt::format("Filter frame 0x{:x} refused: the filter would hold {} entries, "
                                  "above the bound of {}. Filter unchanged.",
                                  event, entries, bound));
        return;
    }
    // The worker tests every message against the filter under m_Lock: the new filter is built
    // without it, and the worker goes on with the old one meanwhile.
    change.Prepare(change.PrefersBeside());
    detail::LogTrace(kOnReceive, "Filter frame 0x{:x} prepared: {} entries.", event, entries);
    {
        CReadWriteLock lock(m_Lock, false, true);
        change.Commit();
    }
    m_ullFilterEntries = entries;
    // The replaced entries go with the change, after the lock.
}

bool CDDServer::IsFilterCommand(const CTransfer &frame)
{
    const unsigned event = frame.getEvent();
    if (!detail::IsControlEvent(event))
        return false;
    switch (event)
    {
    case DD_EVENT_PING_REQUEST: {
        CTransfer reply(1, -1, false, DD_EVENT_PING_REPLY, false);
        SendReply(&reply);
        return true;
    }
    case DD_EVENT_CLIENT_LIST_REQUEST: {
        if (!m_pConnection)
            return false;
        CPersistableVector<CDDClientInfoServer> list;
        {
            detail::CGatePass pass(m_pGate.get());
            if (!m_pGate || pass)
                m_Manager.LoadClientInfo(list);
        }
        KeepWithinOneFrame(list);
        CTransfer reply(1, -1, false, DD_EVENT_CLIENT_LIST_REPLY, false);
        reply.SaveData(&list);
        SendReply(&reply);
        return true;
    }
    case DD_EVENT_SET_FILTER:
    case DD_EVENT_ADD_FILTER:
    case DD_EVENT_REMOVE_FILTER:
        ApplyFilterFrame(frame);
        return true;
    default:
        // Replies and refusals that only a server sends: a client has no business sending them.
        return true;
    }
}

bool CDDServer::SendReply(CTransfer *frame)
{
    std::shared_ptr<LNK::IServerConnection> connection = m_pConnection;
    if (!connection || frame == nullptr)
        return false;
    const auto size = static_cast<std::uint32_t>(frame->getSize());
    CMemoryBuffer buffer;
    if (buffer.Allocate(size) == 0)
        return false;
    frame->SaveStream(buffer.GetBuffer(), buffer.GetSize());
    return connection->Send(buffer.GetBuffer(), size);
}
} // namespace TXLNK
