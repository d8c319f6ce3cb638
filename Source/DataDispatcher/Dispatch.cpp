// The road of a data frame through the dispatcher: queued by the receiving endpoint's thread,
// forwarded by the worker thread to every other endpoint.

#include "DataDispatcher.h"
#include "DataDispatcher/MonitoredQueue.h"
#include "DataDispatcher/ServerSupport.h"
#include "tamrin/MemoryBuffer.h"
#include "tamrin/Watchdog.h"
#include "win32/Event.h"
#include "win32/Thread.h"

namespace TXLNK
{
namespace
{
constexpr const char *kWorkerThread = "TXLNK::CDataDispatcher::WorkerThread";
constexpr const char *kProcessMessage = "TXLNK::CDataDispatcher::ProcessMessage";
// While the two-handle wait keeps failing, the worker polls at this period.
constexpr DWORD kPollMs = 10;
} // namespace

void CDataDispatcher::OnReceive(const std::shared_ptr<IDDServer> &sender, CTransfer *frame)
{
    if (frame == nullptr || !m_bListening)
        return;
    AddToQueue(sender, frame);
    SetEvent(m_hDataAvailable);
}

void CDataDispatcher::AddToQueue(const std::shared_ptr<IDDServer> &sender, CTransfer *frame)
{
    const auto size = static_cast<std::uint32_t>(frame->getSize());
    auto buffer = std::make_shared<CMemoryBuffer>();
    if (buffer->Allocate(size) == 0)
        return;
    frame->SaveStream(buffer->GetBuffer(), buffer->GetSize());
    auto element = std::make_shared<SQueueElement>();
    element->m_lSenderId = sender ? static_cast<std::int32_t>(sender->GetID()) : 0;
    element->m_ulEvent = frame->getEvent();
    element->m_lSiteId = static_cast<std::int32_t>(frame->getSiteID());
    element->m_pFrame = buffer;
    // A full queue drops the message; the queue counts the drop.
    m_Queue->Push(element);
}

unsigned long CDataDispatcher::WorkerThread(void *parameter)
{
    try
    {
        CheckerUtilHandler checker;
        checker.AddThreadInfo(0);
        CActiveObject::SetThreadName(GetCurrentThreadId(), "CDataDispatcher::WorkerThread");
        if (parameter == nullptr)
        {
            detail::LogAt(ILogging::eError, kWorkerThread, "Start thread failed");
            return 0;
        }
        auto *self = static_cast<CDataDispatcher *>(parameter);
        CWatchdogClient watchdog;
        watchdog.SetWatchdogThreadInfo("DD_ServerOnReceiveHandler", 1);
        const HANDLE handles[2] = {self->GetStopHandle(), self->m_hDataAvailable};
        bool polling = false;
        for (;;)
        {
            if (!polling)
            {
                const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
                if (result == WAIT_OBJECT_0)
                    break;
                if (result == WAIT_OBJECT_0 + 1)
                {
                    self->ProcessMessage();
                    continue;
                }
                // The wait failed and would fail again at once: poll instead, so messages still
                // flow and a stop request still ends the thread, without spinning.
                detail::LogAt(ILogging::eError, kWorkerThread, "Wait failed; polling from now on");
                polling = true;
            }
            if (WaitForSingleObject(handles[0], kPollMs) == WAIT_OBJECT_0)
                break;
            self->ProcessMessage();
        }
        watchdog.NotifyWatchdogThisThreadClosing();
    }
    catch (const std::exception &e)
    {
        detail::LogAt(ILogging::eError, kWorkerThread, std::string("Worker failed: ") + e.what());
    }
    catch (...)
    {
        detail::LogAt(ILogging::eError, kWorkerThread, "Worker failed");
    }
    return 0;
}

void CDataDispatcher::ProcessMessage()
{
    const std::uint64_t count = m_Queue->GetSize();
    std::vector<SServerEntry> snapshot;
    {
        CReadWriteLock lock(m_Lock, false, true);
        snapshot = m_vecServers;
    }
    std::shared_ptr<SQueueElement> element;
    for (std::uint64_t i = 0; i < count; ++i)
    {
        if (!m_Queue->Pop(element))
            break;
        if (IsThreadStoppedOrStopping())
            break;
        CMemoryBuffer *buffer = element->m_pFrame.get();
        const size_t size = buffer != nullptr ? buffer->GetSize() : 0;
        {
            ILogging &log = ILogging::getInstance();
            constexpr std::uint64_t id = LogId(kProcessMessage);
            if (log.IsEnabled(id, ILogging::eTrace))
            {
                TarvexLogGuard guard(
                    id, kProcessMessage, ILogging::eTrace,
                    fmt::format("Start dispatch to {} client(s), ulSize={}", snapshot.size(), size),
                    true);
            }
        }
        if (buffer == nullptr)
            continue;
        std::int64_t sent = 0;
        for (const SServerEntry &entry : snapshot)
        {
            if (!entry.m_pServer || entry.m_pServer->GetID() == element->m_lSenderId)
                continue;
            if (entry.m_pServer->SendData(buffer->GetBuffer(), size, element->m_lSiteId,
                                          element->m_ulEvent))
                ++sent;
        }
        m_pSent->increment(sent * static_cast<std::int64_t>(size));
    }
}
} // namespace TXLNK
