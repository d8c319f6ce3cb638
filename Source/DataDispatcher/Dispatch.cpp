// The road of a data frame through the dispatcher: queued by the receiving endpoint's thread,
// forwarded by the worker thread to every other endpoint.

#include "DataDispatcher.h"
#include "DataDispatcher/ElementPool.h"
#include "DataDispatcher/MonitoredQueue.h"
#include "DataDispatcher/ServerSupport.h"
#include "DataDispatcher/WorkerBatch.h"
#include "linkage/Connection.h"
#include "tamrin/MemoryBuffer.h"
#include "tamrin/SpinWait.h"
#include "tamrin/Watchdog.h"
#include "win32/Event.h"
#include "win32/Thread.h"

#include <deque>
#include <iterator>
#include <typeinfo>
#include <vector>

namespace TXLNK
{
namespace
{
// While the two-handle wait keeps failing, the worker polls at this period.
constexpr DWORD kPollMs = 10;
// Batches taken awake in a row before the worker goes back to its wait, which looks at a stop
// request first.
constexpr int kSpunBatches = 64;

// Queue bytes above which the connection that queued frames is no longer read, and below which
// the held connections are read again.
constexpr std::uint64_t kHoldAboveBytes = 4ull * 1024 * 1024;
constexpr std::uint64_t kReleaseBelowBytes = 2ull * 1024 * 1024;

// After a batch the worker looks at the queue a moment before it sleeps (Tamrin::SpinBeforeSleep):
// true when frames came meanwhile.
template <class Queue> bool AwaitMore(const Queue &queue)
{
    return Tamrin::SpinBeforeSleep([&queue] { return queue.HasElements(); });
}
} // namespace

namespace detail
{
// What the outermost CReceiveGathering of a thread holds: the elements made so far and the
// dispatcher they are for.
struct SGathered
{
    unsigned m_uDepth = 0;
    CDataDispatcher *m_pTarget = nullptr;
    std::shared_ptr<IDDServer> m_pSender;
    std::vector<std::shared_ptr<SQueueElement>> m_Elements;

    void Hand()
    {
        if (m_pTarget != nullptr && !m_Elements.empty())
            m_pTarget->QueueGathered(m_Elements, m_pSender);
        Reset();
    }
    void Reset()
    {
        m_Elements.clear();
        m_pTarget = nullptr;
        m_pSender.reset();
    }
};
namespace
{
thread_local SGathered t_Gathered;
// The frames gathered are those of the dispatcher's receive, which logs for them.
constexpr CLogPoint kGathering("TXLNK::CDataDispatcher::OnReceive");
} // namespace

CReceiveGathering::CReceiveGathering() noexcept
{
    ++t_Gathered.m_uDepth;
}

CReceiveGathering::~CReceiveGathering()
{
    if (--t_Gathered.m_uDepth != 0)
        return;
    try
    {
        t_Gathered.Hand();
    }
    catch (...)
    {
        t_Gathered.Reset();
        LogAt(ILogging::eError, kGathering, "Queueing the received frames failed");
    }
}

bool CReceiveGathering::IsOpen() noexcept
{
    return t_Gathered.m_uDepth != 0;
}

void CReceiveGathering::Add(CDataDispatcher &target, const std::shared_ptr<IDDServer> &sender,
                            std::shared_ptr<SQueueElement> element)
{
    SGathered &gathered = t_Gathered;
    if (gathered.m_pTarget != &target || gathered.m_pSender != sender)
    {
        gathered.Hand();
        gathered.m_pSender = sender;
    }
    gathered.m_pTarget = &target;
    gathered.m_Elements.push_back(std::move(element));
}
} // namespace detail

void CDataDispatcher::OnReceive(const std::shared_ptr<IDDServer> &sender, CTransfer *frame)
{
    if (frame == nullptr || !m_bListening)
        return;
    // Inside an endpoint's read the frame waits with the others of that read, and they join the
    // queue together when the read's gathering ends.
    if (detail::CReceiveGathering::IsOpen())
    {
        std::shared_ptr<SQueueElement> element = MakeElement(sender, frame);
        if (element)
            detail::CReceiveGathering::Add(*this, sender, std::move(element));
        return;
    }
    // The worker takes the whole queue each time it wakes, so a frame that joins waiting ones is
    // taken with them: the event is set by the frame that made the queue non-empty, after its
    // push, and every later frame either finds that one still waiting or is itself the first.
    if (AddToQueue(sender, frame))
        SetEvent(m_hDataAvailable);
}

std::shared_ptr<SQueueElement> CDataDispatcher::MakeElement(
    const std::shared_ptr<IDDServer> &sender, CTransfer *frame)
{
    const auto size = static_cast<std::uint32_t>(frame->getSize());
    // An element the worker has handed back keeps its buffer for a frame of the same size: every
    // byte of it is written below, so it is neither zeroed nor allocated again.
    std::shared_ptr<SQueueElement> element = m_pElementPool->Take();
    if (!element)
        element = std::make_shared<SQueueElement>();
    if (!element->m_pFrame)
        element->m_pFrame = std::make_shared<CMemoryBuffer>();
    CMemoryBuffer &buffer = *element->m_pFrame;
    if (buffer.GetSize() != size && buffer.Allocate(size) == 0)
        return nullptr;
    frame->SaveStream(buffer.GetBuffer(), buffer.GetSize());
    element->m_lSenderId = sender ? static_cast<std::int32_t>(sender->GetID()) : 0;
    element->m_ulEvent = frame->getEvent();
    element->m_lSiteId = static_cast<std::int32_t>(frame->getSiteID());
    return element;
}

bool CDataDispatcher::AddToQueue(const std::shared_ptr<IDDServer> &sender, CTransfer *frame)
{
    std::shared_ptr<SQueueElement> element = MakeElement(sender, frame);
    if (!element)
        return false;
    // A full queue drops the message; the queue counts the drop. A full queue is not empty, so
    // its worker has been woken already.
    bool wasEmpty = false;
    return m_Queue->Push(element, &wasEmpty) && wasEmpty;
}

void CDataDispatcher::QueueGathered(std::vector<std::shared_ptr<SQueueElement>> &elements,
                                    const std::shared_ptr<IDDServer> &sender)
{
    bool wasEmpty = false;
    const bool any = m_Queue->PushAll(elements, &wasEmpty);
    elements.clear();
    if (any && wasEmpty)
        SetEvent(m_hDataAvailable);
    if (!any || !sender)
        return;
    // A publisher faster than the worker would fill the queue until it refuses frames. Past the
    // high-water mark its connection stops being read instead: TCP then slows the publisher down
    // and nothing is lost. The queue is looked at under m_HoldMutex, after the push: when the
    // worker's release check came first, the bytes seen here are the ones it has yet to take, and
    // it looks at the held senders again after taking them.
    std::lock_guard<std::mutex> lock(m_HoldMutex);
    if (m_Queue->GetBytes() <= kHoldAboveBytes)
        return;
    auto endpoint = std::dynamic_pointer_cast<CDDServer>(sender);
    if (!endpoint || !endpoint->m_pConnection)
        return;
    for (const std::shared_ptr<CDDServer> &held : m_HeldSenders)
        if (held == endpoint)
            return;
    m_HeldSenders.push_back(endpoint);
    if (!endpoint->m_pConnection->HoldReceive(true))
        m_HeldSenders.pop_back();
}

void CDataDispatcher::ReleaseHeldSenders()
{
    std::vector<std::shared_ptr<CDDServer>> released;
    {
        std::lock_guard<std::mutex> lock(m_HoldMutex);
        if (m_HeldSenders.empty() || (m_bListening && m_Queue->GetBytes() >= kReleaseBelowBytes))
            return;
        released.swap(m_HeldSenders);
        for (const std::shared_ptr<CDDServer> &endpoint : released)
            endpoint->m_pConnection->HoldReceive(false);
    }
    // The references go outside the lock.
}

namespace
{
constexpr detail::CLogPoint kWorkerThread("TXLNK::CDataDispatcher::WorkerThread");
} // namespace

unsigned long CDataDispatcher::WorkerThread(void *parameter)
{
    try
    {
        CheckerUtilHandler checker;
        checker.AddThreadInfo(0);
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
// A stop request is looked at once per this many frames of a batch.
constexpr size_t kStopCheckEvery = 64;
// Frame bytes after which a burst ends and its writes go out.
constexpr size_t kBurstBytes = 64 * 1024;
// Forwarded elements after which a long batch hands them back to the element pool.
constexpr size_t kGiveBackEvery = 1024;
constexpr detail::CLogPoint kProcessMessage("TXLNK::CDataDispatcher::ProcessMessage");
} // namespace

void CDataDispatcher::GiveBack(detail::SWorkerBatch &batch, size_t begin, size_t end)
{
    if (begin >= end)
        return;
    batch.m_Spent.assign(
        std::make_move_iterator(batch.m_Elements.begin() + static_cast<std::ptrdiff_t>(begin)),
        std::make_move_iterator(batch.m_Elements.begin() + static_cast<std::ptrdiff_t>(end)));
    m_pElementPool->GiveBack(batch.m_Spent);
}

void CDataDispatcher::ProcessMessage()
{
    detail::SWorkerBatch &batch = *m_pWorkerBatch;
    // Left over only when a batch ended in an exception: those frames are given up.
    batch.m_Elements.clear();
    // Everything queued so far, under one lock. An endpoint listed while the batch is forwarded
    // gets the frames queued after it was listed, as before when the list was copied once per
    // call.
    m_Queue->PopAll(batch.m_Elements);
    if (batch.m_Elements.empty())
    {
        ReleaseHeldSenders();
        return;
    }
    {
        CReadWriteLock lock(m_Lock, false, true);
        batch.m_Servers.clear();
        for (const SServerEntry &entry : m_vecServers)
            if (entry.m_pServer)
                batch.m_Servers.push_back(entry.m_pServer);
    }
    batch.m_Ids.clear();
    batch.m_Endpoints.clear();
    for (const std::shared_ptr<IDDServer> &server : batch.m_Servers)
    {
        batch.m_Ids.push_back(server->GetID());
        // Only the library's own endpoint: a class derived from it may send in its own way.
        IDDServer &endpoint = *server;
        batch.m_Endpoints.push_back(typeid(endpoint) == typeid(CDDServer)
                                        ? static_cast<CDDServer *>(server.get())
                                        : nullptr);
    }
    // The sends to each endpoint leave together when the batch's burst is flushed, once per burst:
    // one write per endpoint, made from this thread while the socket takes it. A burst ends after
    // about kBurstBytes of frames, so a long batch goes out in writes of a size the sockets take at
    // once, and the pending output of a connection does not grow with the length of the queue.
    // Within a burst the frames go to one endpoint after the other: each endpoint still gets them
    // in queue order, and takes the whole run in one call, with one holding of its filter's lock
    // and one of its connection's.
    const size_t count = batch.m_Elements.size();
    size_t index = 0;
    size_t spent = 0; // the elements before it are back in the pool
    bool stopped = false;
    while (index < count && !stopped)
    {
        batch.m_Frames.clear();
        for (size_t burstBytes = 0; index < count && burstBytes < kBurstBytes; ++index)
        {
            if (index % kStopCheckEvery == 0 && IsThreadStoppedOrStopping())
            {
                stopped = true;
                break;
            }
            const SQueueElement &element = *batch.m_Elements[index];
            CMemoryBuffer *buffer = element.m_pFrame.get();
            const size_t size = buffer != nullptr ? buffer->GetSize() : 0;
            detail::LogTrace(kProcessMessage, "Start dispatch to {} client(s), ulSize={}",
                             batch.m_Servers.size(), size);
            burstBytes += size;
            if (buffer != nullptr)
                batch.m_Frames.push_back(detail::SForwardFrame{
                    &element.m_pFrame, buffer->GetBuffer(), static_cast<std::uint32_t>(size),
                    element.m_lSenderId, element.m_lSiteId, element.m_ulEvent});
        }
        const detail::SForwardFrame *frames = batch.m_Frames.data();
        const size_t frameCount = batch.m_Frames.size();
        std::int64_t sentBytes = 0;
        for (size_t i = 0; i < batch.m_Servers.size(); ++i)
        {
            const long id = batch.m_Ids[i];
            if (CDDServer *endpoint = batch.m_Endpoints[i])
            {
                sentBytes += endpoint->SendRun(frames, frameCount, id, batch.m_Burst, batch.m_Run);
                continue;
            }
            // A class of the host's own sends as it likes, outside the burst.
            IDDServer &server = *batch.m_Servers[i];
            for (size_t at = 0; at < frameCount; ++at)
            {
                const detail::SForwardFrame &frame = frames[at];
                if (id == frame.m_lSenderId)
                    continue;
                if (server.SendData(frame.m_pData, frame.m_nSize, frame.m_lSiteId, frame.m_ulEvent))
                    sentBytes += static_cast<std::int64_t>(frame.m_nSize);
            }
        }
        batch.m_Burst.Flush();
        m_pSent->increment(sentBytes);
        // The flushed bursts' elements go back to the receiving threads during a long batch, and a
        // held publisher reads on as soon as the queue allows: a batch is often longer than the
        // pool keeps, and elements handed back only at its end found the pool full and were
        // freed, while the publisher, read again only then, allocated new ones for every frame
        // above the pool's bound. Every kGiveBackEvery elements, so that the pool's and the
        // hold's locks are taken a bounded number of times per frame.
        if (index - spent >= kGiveBackEvery)
        {
            GiveBack(batch, spent, index);
            spent = index;
            ReleaseHeldSenders();
        }
    }
    // The rest of the frames (those a stop left included) and the endpoints go now, outside any
    // lock: a removed endpoint is not kept alive until the next batch.
    GiveBack(batch, spent, count);
    batch.m_Elements.clear();
    batch.m_Servers.clear();
    batch.m_Endpoints.clear();
    ReleaseHeldSenders();
}
} // namespace TXLNK
