// The road of a data frame through the dispatcher: queued by the receiving endpoint's thread,
// forwarded by the worker thread to every other endpoint.

#include "DataDispatcher.h"
#include "DataDispatcher/MonitoredQueue.h"
#include "DataDispatcher/ServerSupport.h"
#include "linkage/Connection.h"
#include "tamrin/MemoryBuffer.h"
#include "tamrin/Watchdog.h"
#include "win32/Event.h"
#include "win32/Thread.h"

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

namespace TXLNK
{
namespace
{
constexpr const char *kWorkerThread = "TXLNK::CDataDispatcher::WorkerThread";
constexpr const char *kProcessMessage = "TXLNK::CDataDispatcher::ProcessMessage";
// While the two-handle wait keeps failing, the worker polls at this period.
constexpr DWORD kPollMs = 10;
// After a batch the worker looks at the queue for this long before it sleeps: in a steady stream
// or a round trip the next frame usually comes within it, and taking it awake saves the sleep and
// the wake-up (two system calls and a scheduler hand-over on each side) per batch.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// True when frames are waiting within kSpinBeforeSleep. The clock read between two looks keeps the
// loop from hammering the queue's cache line.
constexpr int kSpunBatches = 64;

template <class Queue> bool AwaitMore(const Queue &queue)
{
    const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    do
    {
        if (queue.HasElements())
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
} // namespace

void CDataDispatcher::OnReceive(const std::shared_ptr<IDDServer> &sender, CTransfer *frame)
{
    if (frame == nullptr || !m_bListening)
        return;
    // The worker takes the whole queue each time it wakes, so a frame that joins waiting ones is
    // taken with them: the event is set by the frame that made the queue non-empty, after its
    // push, and every later frame either finds that one still waiting or is itself the first.
    if (AddToQueue(sender, frame))
        SetEvent(m_hDataAvailable);
}

bool CDataDispatcher::AddToQueue(const std::shared_ptr<IDDServer> &sender, CTransfer *frame)
{
    const auto size = static_cast<std::uint32_t>(frame->getSize());
    auto buffer = std::make_shared<CMemoryBuffer>();
    if (buffer->Allocate(size) == 0)
        return false;
    frame->SaveStream(buffer->GetBuffer(), buffer->GetSize());
    auto element = std::make_shared<SQueueElement>();
    element->m_lSenderId = sender ? static_cast<std::int32_t>(sender->GetID()) : 0;
    element->m_ulEvent = frame->getEvent();
    element->m_lSiteId = static_cast<std::int32_t>(frame->getSiteID());
    element->m_pFrame = buffer;
    // A full queue drops the message; the queue counts the drop. A full queue is not empty, so
    // its worker has been woken already.
    bool wasEmpty = false;
    return m_Queue->Push(element, &wasEmpty) && wasEmpty;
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
                    // Frames that come while the worker is awake are taken without a wait. The
                    // event is cleared before the queue is taken: a frame pushed after that
                    // finds the queue either still holding frames (taken now) or empty (and sets
                    // the event again), so none is left waiting unseen.
                    // After kSpunBatches of them the worker goes back to the wait, which looks at a
                    // stop request first.
                    for (int spun = 0; spun < kSpunBatches && AwaitMore(*self->m_Queue); ++spun)
                    {
                        ResetEvent(self->m_hDataAvailable);
                        self->ProcessMessage();
                    }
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

namespace
{
// The worker's scratch, kept between batches so that a batch allocates nothing: the queue's
// elements, and the endpoints with their ids as they stood when the batch began.
struct SBatch
{
    std::deque<std::shared_ptr<SQueueElement>> m_Elements;
    std::vector<std::shared_ptr<IDDServer>> m_Servers;
    std::vector<long> m_Ids;
};
thread_local SBatch t_Batch;
// A stop request is looked at once per this many frames of a batch.
constexpr size_t kStopCheckEvery = 64;
} // namespace

void CDataDispatcher::ProcessMessage()
{
    SBatch &batch = t_Batch;
    // Left over only when a batch ended in an exception: those frames are given up.
    batch.m_Elements.clear();
    // Everything queued so far, under one lock. An endpoint listed while the batch is forwarded
    // gets the frames queued after it was listed, as before when the list was copied once per
    // call.
    m_Queue->PopAll(batch.m_Elements);
    if (batch.m_Elements.empty())
        return;
    {
        CReadWriteLock lock(m_Lock, false, true);
        batch.m_Servers.clear();
        for (const SServerEntry &entry : m_vecServers)
            if (entry.m_pServer)
                batch.m_Servers.push_back(entry.m_pServer);
    }
    batch.m_Ids.clear();
    for (const std::shared_ptr<IDDServer> &server : batch.m_Servers)
        batch.m_Ids.push_back(server->GetID());
    {
        // More than one frame: the sends to each endpoint leave together, one write per endpoint.
        std::optional<LNK::CSendBurst> burst;
        if (batch.m_Elements.size() > 1)
            burst.emplace();
        size_t index = 0;
        for (const std::shared_ptr<SQueueElement> &element : batch.m_Elements)
        {
            if (index++ % kStopCheckEvery == 0 && IsThreadStoppedOrStopping())
                break;
            CMemoryBuffer *buffer = element->m_pFrame.get();
            const size_t size = buffer != nullptr ? buffer->GetSize() : 0;
            {
                ILogging &log = ILogging::getInstance();
                constexpr std::uint64_t id = LogId(kProcessMessage);
                if (log.IsEnabled(id, ILogging::eTrace))
                {
                    TarvexLogGuard guard(id, kProcessMessage, ILogging::eTrace,
                                         fmt::format("Start dispatch to {} client(s), ulSize={}",
                                                     batch.m_Servers.size(), size),
                                         true);
                }
            }
            if (buffer == nullptr)
                continue;
            std::int64_t sent = 0;
            for (size_t i = 0; i < batch.m_Servers.size(); ++i)
            {
                if (batch.m_Ids[i] == element->m_lSenderId)
                    continue;
                if (batch.m_Servers[i]->SendData(buffer->GetBuffer(), size, element->m_lSiteId,
                                                 element->m_ulEvent))
                    ++sent;
            }
            m_pSent->increment(sent * static_cast<std::int64_t>(size));
        }
    }
    // The frames and the endpoints go now, outside any lock: a removed endpoint is not kept alive
    // until the next batch.
    batch.m_Elements.clear();
    batch.m_Servers.clear();
}
} // namespace TXLNK
