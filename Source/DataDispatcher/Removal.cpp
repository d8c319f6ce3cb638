// Endpoints leaving the list, and the client list.

#include "DataDispatcher.h"
#include "DataDispatcher/ServerSupport.h"
#include "LivenessGate.h"
#include "win32/Event.h"
#include "win32/Thread.h"

#include <exception>
#include <new>

namespace TXLNK
{
namespace
{
constexpr detail::CLogPoint kOnDisconnected("TXLNK::CDataDispatcher::OnDisconnected");

// The removal record handed to the thread pool. The gate tells the work item whether the
// dispatcher is still there; the pending count is the one it must count itself out of.
struct AsyncData
{
    CDataDispatcher *m_pDispatcher = nullptr;
    std::shared_ptr<IDDServer> m_pServer;
    std::shared_ptr<detail::CLivenessGate> m_pGate;
    std::shared_ptr<detail::CPendingCount> m_pRemovals;
};
} // namespace

void CDataDispatcher::OnDisconnected(const std::shared_ptr<IDDServer> &server)
{
    AsyncData *record = new (std::nothrow) AsyncData;
    if (record == nullptr)
    {
        detail::LogAt(ILogging::eError, kOnDisconnected, "Out of memory for AsyncData");
        return;
    }
    m_pRemovals->Add();
    record->m_pDispatcher = this;
    record->m_pServer = server;
    record->m_pGate = m_pGate;
    record->m_pRemovals = m_pRemovals;
    detail::LogTrace(kOnDisconnected, "call QueueUserWorkItem() for Id={}",
                     server ? server->GetID() : 0);
    LPTHREAD_START_ROUTINE work = [](LPVOID context) -> DWORD {
        return static_cast<DWORD>(CDataDispatcher::AsyncRemoveServer(context));
    };
    if (!QueueUserWorkItem(work, record, WT_EXECUTEDEFAULT))
    {
        // The removal still has to happen, and the pending count has to come back: do here what
        // the work item would have done. RemoveServer takes only the re-entrant list lock.
        detail::LogAt(ILogging::eError, kOnDisconnected,
                      "QueueUserWorkItem failed; removing on this thread");
        AsyncRemoveServer(record);
    }
}

namespace
{
constexpr detail::CLogPoint kAsyncRemoveServer("TXLNK::CDataDispatcher::AsyncRemoveServer");
} // namespace

unsigned long CDataDispatcher::AsyncRemoveServer(void *context)
{
    std::unique_ptr<AsyncData> record(static_cast<AsyncData *>(context));
    if (!record)
        return 0;
    try
    {
        detail::CGatePass pass(record->m_pGate.get());
        if (pass && record->m_pDispatcher != nullptr)
            record->m_pDispatcher->RemoveServer(record->m_pServer);
    }
    catch (const std::exception &e)
    {
        detail::LogAt(ILogging::eError, kAsyncRemoveServer,
                      std::string("Removal failed: ") + e.what());
    }
    catch (...)
    {
        detail::LogAt(ILogging::eError, kAsyncRemoveServer, "Removal failed");
    }
    // The endpoint reference goes before the count, so a dispatcher that waits for the count finds
    // every removed endpoint let go.
    std::shared_ptr<detail::CPendingCount> removals = std::move(record->m_pRemovals);
    record.reset();
    if (removals)
        removals->Done();
    return 0;
}

namespace
{
constexpr detail::CLogPoint kRemoveServer("TXLNK::CDataDispatcher::RemoveServer");
} // namespace

void CDataDispatcher::RemoveServer(const std::shared_ptr<IDDServer> &server)
{
    std::shared_ptr<IDDServer> removed;
    {
        CReadWriteLock lock(m_Lock, false, true);
        for (auto it = m_vecServers.begin(); it != m_vecServers.end(); ++it)
        {
            if (it->m_pServer.get() != server.get())
                continue;
            removed = it->m_pServer;
            detail::LogTrace(kRemoveServer, "Id={}", removed->GetID());
            m_vecServers.erase(it);
            if (m_pNotify != nullptr)
                m_pNotify->OnClientRemoved(removed->GetID());
            break;
        }
        m_pClientCount->set(static_cast<double>(m_vecServers.size()));
    }
    // Outside the list lock: a connection's end must never wait on a thread that waits for the
    // lock.
    if (removed)
        removed->Disconnect();
}

namespace
{
constexpr detail::CLogPoint kClearAllServers("TXLNK::CDataDispatcher::ClearAllServers");
} // namespace

void CDataDispatcher::ClearAllServers()
{
    std::vector<SServerEntry> servers;
    {
        CReadWriteLock lock(m_Lock, false, true);
        detail::LogTrace(kClearAllServers, "size={}", m_vecServers.size());
        // The list is emptied before any endpoint is disconnected, so whatever a disconnection
        // sets off on this thread finds a consistent, empty list.
        servers.swap(m_vecServers);
        m_pClientCount->set(0.0);
    }
    for (SServerEntry &entry : servers)
    {
        if (entry.m_pServer)
            entry.m_pServer->Disconnect();
        entry.m_pServer.reset();
    }
}

void CDataDispatcher::LoadClientInfo(CPersistableVector<CDDClientInfoServer> &list)
{
    std::vector<std::shared_ptr<IDDServer>> servers;
    {
        CReadWriteLock lock(m_Lock, false, true);
        servers.reserve(m_vecServers.size());
        for (const SServerEntry &entry : m_vecServers)
            servers.push_back(entry.m_pServer);
    }
    // An endpoint's identity never changes after it is made, so it is read outside the lock; the
    // list is still one state of the endpoint list.
    for (const std::shared_ptr<IDDServer> &server : servers)
    {
        if (server)
            list.push_back(server->GetClientInfo());
    }
}
} // namespace TXLNK
