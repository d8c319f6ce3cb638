#include "linkage/MemoryBroker.h"

#include "linkage/LinkageInternal.h"
#include "linkage/LinkageSettings.h"
#include "linkage/ReceiveBuffer.h"
#include "tamrin/Settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace LNK
{
namespace
{
const char *const kBroker = "LNK::InMemoryLinkageBroker";
const char *const kPipe = "LNK::MemoryConnection";

struct SMemoryPipe;

// The broker's own delivery threads. A socket connection's bytes arrive on an io thread that the
// kernel woke; an in-process send has no such thread, and a post to the shared io_context costs a
// futex wake-up and a scheduler hand-over per hop (several per round trip). These threads spin
// briefly on an atomic count before they sleep, so a hop within a stream or a round trip is taken
// by a thread that is already awake. Work arrives as serial queues (one per pipe side, one per
// client for its attempts): a queue runs on one thread at a time, in the order of its jobs, like a
// strand, and one turn takes the jobs queued so far, so a busy side cannot keep a thread from the
// others.
constexpr unsigned kDeliveryThreads = 4;
// At most this many idle threads spin at a time; the others sleep at once. Two keep a round trip
// (one hop runs while the next is already being posted) on awake threads. The price: while
// hand-overs come less than kSpinBeforeSleep apart, two cores stay busy; 50 µs after the last one
// the threads sleep and cost nothing.
constexpr unsigned kSpinningThreads = 2;
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// For the few instructions that a hand-over holds a lock: a waiting thread spins instead of
// sleeping in the kernel (a futex wait and wake for every collision of sender and deliverer), and
// yields when the holder was descheduled.
class CSpinLock
{
  public:
    void lock() noexcept
    {
        for (unsigned spins = 0; m_bLocked.exchange(true, std::memory_order_acquire);)
        {
            while (m_bLocked.load(std::memory_order_relaxed))
            {
                if (++spins < 128)
                    CpuRelax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() noexcept
    {
        m_bLocked.store(false, std::memory_order_release);
    }

  private:
    std::atomic<bool> m_bLocked{false};
};

class CSerial;

class CDeliveryThreads
{
  public:
    // Made at first use, never deleted (a queue may be handed over while the library unloads);
    // its threads stop at unload.
    static CDeliveryThreads &Get()
    {
        static CDeliveryThreads *threads = new CDeliveryThreads;
        return *threads;
    }

    // serial has jobs and is not on the line yet.
    void Ready(std::shared_ptr<CSerial> serial)
    {
        {
            std::lock_guard<CSpinLock> lock(m_Line);
            if (m_bStopped)
                return;
            PushLocked(std::move(serial));
        }
        std::call_once(m_Started, [this] { Start(); });
        // A spinning thread sees the count; with none, a sleeping one is woken.
        WakeOneUnlessSpinning();
    }

    void Stop()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> sleep(m_SleepMutex);
            std::lock_guard<CSpinLock> lock(m_Line);
            m_bStopped = true;
            m_nQueued.store(1); // ends every spin and keeps everyone from sleeping
            threads.swap(m_Threads);
        }
        m_Wake.notify_all();
        for (auto &thread : threads)
        {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else if (thread.joinable())
                thread.join();
        }
    }

  private:
    CDeliveryThreads() = default;

    void Start()
    {
        std::lock_guard<std::mutex> sleep(m_SleepMutex);
        for (unsigned i = 0; i < kDeliveryThreads && !m_bStopped; ++i)
        {
            try
            {
                m_Threads.emplace_back([this] { Run(); });
            }
            catch (const std::exception &e)
            {
                detail::LogText(kPipe, ILogging::eError,
                                std::string("A delivery thread could not start: ") + e.what());
                break;
            }
        }
    }

    void WakeOneUnlessSpinning()
    {
        // Sequentially consistent with the sleeper's count and look at the line: either it sees
        // what was pushed, or this sees it counted and wakes it under the mutex it waits with.
        // Taking the mutex orders this after a sleeper's last look; the notification itself goes
        // outside it, so the woken thread does not wait for the mutex at once.
        if (m_nSpinning.load() == 0 && m_nSleeping.load() > 0)
        {
            {
                std::lock_guard<std::mutex> sleep(m_SleepMutex);
            }
            m_Wake.notify_one();
        }
    }

    void PushLocked(std::shared_ptr<CSerial> serial)
    {
        if (m_nCount == m_Ring.size())
        {
            std::vector<std::shared_ptr<CSerial>> grown(std::max<size_t>(16, m_Ring.size() * 2));
            for (size_t i = 0; i < m_nCount; ++i)
                grown[i] = std::move(m_Ring[(m_nHead + i) % m_Ring.size()]);
            m_Ring.swap(grown);
            m_nHead = 0;
        }
        m_Ring[(m_nHead + m_nCount) % m_Ring.size()] = std::move(serial);
        ++m_nCount;
        m_nQueued.store(m_nCount);
        m_ullPushes.fetch_add(1, std::memory_order_relaxed);
    }

    // nullptr when the line is empty; stopped tells why.
    std::shared_ptr<CSerial> TryPop(bool &stopped, bool &more)
    {
        std::lock_guard<CSpinLock> lock(m_Line);
        stopped = m_bStopped;
        if (stopped || m_nCount == 0)
            return nullptr;
        std::shared_ptr<CSerial> serial = std::move(m_Ring[m_nHead]);
        m_nHead = (m_nHead + 1) % m_Ring.size();
        --m_nCount;
        m_nQueued.store(m_nCount);
        more = m_nCount > 0;
        return serial;
    }

    // Waits for a queue: spinning for a while when few others spin, then asleep. nullptr: stopped.
    std::shared_ptr<CSerial> Take()
    {
        bool spun = false;
        for (;;)
        {
            bool stopped = false;
            bool more = false;
            if (std::shared_ptr<CSerial> serial = TryPop(stopped, more))
            {
                // More waiting and nobody awake to take it: another thread must.
                if (more)
                    WakeOneUnlessSpinning();
                return serial;
            }
            if (stopped)
                return nullptr;
            if (!spun && m_nSpinning.fetch_add(1) < kSpinningThreads)
            {
                // The time counts from the last hand-over to any thread: while a stream or a round
                // trip goes on, a spinner that another one beat to each queue stays awake for the
                // next.
                std::uint64_t seen = m_ullPushes.load(std::memory_order_relaxed);
                auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
                while (m_nQueued.load(std::memory_order_acquire) == 0)
                {
                    CpuRelax();
                    const auto now = std::chrono::steady_clock::now();
                    const std::uint64_t pushes = m_ullPushes.load(std::memory_order_relaxed);
                    if (pushes != seen)
                    {
                        seen = pushes;
                        deadline = now + kSpinBeforeSleep;
                    }
                    else if (now >= deadline)
                        break;
                }
                m_nSpinning.fetch_sub(1);
                spun = m_nQueued.load() == 0;
                continue;
            }
            if (!spun)
                m_nSpinning.fetch_sub(1);
            std::unique_lock<std::mutex> sleep(m_SleepMutex);
            m_nSleeping.fetch_add(1);
            if (m_nQueued.load() == 0)
                m_Wake.wait(sleep);
            m_nSleeping.fetch_sub(1);
            spun = false;
        }
    }

    void Run();

    CSpinLock m_Line; // the ring and its counts
    std::atomic<bool> m_bStopped{false};
    std::vector<std::shared_ptr<CSerial>> m_Ring;
    size_t m_nHead = 0;
    size_t m_nCount = 0;
    // m_nCount for the spinners and sleepers, read without the lock.
    std::atomic<size_t> m_nQueued{0};
    std::atomic<std::uint64_t> m_ullPushes{0}; // queues ever put on the line
    std::atomic<unsigned> m_nSpinning{0};
    std::atomic<unsigned> m_nSleeping{0};
    std::once_flag m_Started;
    std::mutex m_SleepMutex; // with m_Wake; also guards m_Threads
    std::condition_variable m_Wake;
    std::vector<std::thread> m_Threads;
};

struct SDeliveryStopper
{
    ~SDeliveryStopper()
    {
        CDeliveryThreads::Get().Stop();
    }
} g_DeliveryStopper;

// One job of a serial queue: a side's delivery (handed over without an allocation) or any other
// call.
struct SJob
{
    std::shared_ptr<SMemoryPipe> m_pPipe;
    int m_nSide = 0;
    std::function<void()> m_Call;
};

// Jobs that run one at a time, in order, on the delivery threads; never on the caller's stack.
class CSerial : public std::enable_shared_from_this<CSerial>
{
  public:
    void Post(std::function<void()> call)
    {
        Add(SJob{nullptr, 0, std::move(call)});
    }
    void PostDelivery(std::shared_ptr<SMemoryPipe> pipe, int side)
    {
        Add(SJob{std::move(pipe), side, nullptr});
    }

    // On a delivery thread: the jobs queued so far; the queue goes back to the line when more came
    // meanwhile.
    void RunTurn();

  private:
    void Add(SJob job)
    {
        bool ready = false;
        {
            std::lock_guard<CSpinLock> lock(m_Mutex);
            m_Jobs.push_back(std::move(job));
            ready = !m_bOnLine;
            m_bOnLine = true;
        }
        if (ready)
            CDeliveryThreads::Get().Ready(shared_from_this());
    }

    CSpinLock m_Mutex;
    bool m_bOnLine = false; // waiting on the line or running
    std::vector<SJob> m_Jobs;
    std::vector<SJob> m_Running; // the running turn's own
};

// One end of an in-process pipe, implemented by the two connection classes.
class IPipeEnd
{
  public:
    virtual ~IPipeEnd() = default;
    virtual void PipeReceive(SMemoryPipe &pipe, unsigned char *data, size_t size,
                             size_t &consumed) = 0;
    virtual void PipeEnded(SMemoryPipe &pipe, bool lost) = 0;
};

// The two directions between an in-process client and its server-side connection. Each side's
// received bytes are delivered on that side's strand; the mutex guards the inboxes and the flags,
// the receive buffers belong to the strands.
//
// A side's inbox is what the other side sent and the strand has not taken yet (bounded as pending
// output, and never allocated past that bound). When nothing is left unconsumed the strand takes
// the inbox whole, by swapping it with its empty receive buffer: no copy. Only unconsumed bytes
// make the strand copy, and then only as much of the inbox as the receive bound leaves room for,
// into a buffer it never grows past that bound. Once a large frame was taken the buffer shrinks
// back to CReceiveBuffer::KEPT_CAPACITY; a large run of small frames keeps it, for the inbox to
// reuse.
struct SMemoryPipe : std::enable_shared_from_this<SMemoryPipe>
{
    struct SSide
    {
        explicit SSide(std::shared_ptr<CSerial> serial) : m_pSerial(std::move(serial))
        {
        }
        std::shared_ptr<CSerial> m_pSerial;
        std::weak_ptr<IPipeEnd> m_End;
        bool m_bAttached = false;
        bool m_bScheduled = false;
        std::vector<unsigned char> m_Inbox;
        std::vector<unsigned char> m_Rx; // strand only
        size_t m_nRxBegin = 0;           // strand only
        // m_Rx's allocation as last noted for LNK::ReceiveBufferBytes. Strand only.
        size_t m_nRxNoted = 0;
    };

    SMemoryPipe(long id, std::shared_ptr<CSerial> clientSerial)
        : m_lId(id), m_Sides{SSide(std::move(clientSerial)), SSide(std::make_shared<CSerial>())},
          m_nMaxPending(detail::PendingOutputBound()),
          m_nMaxReceive(detail::ReceiveBound())
    {
    }

    ~SMemoryPipe()
    {
        for (SSide &side : m_Sides)
            detail::NoteReceiveAllocation(side.m_nRxNoted, 0);
    }

    static constexpr int kClient = 0;
    static constexpr int kServer = 1;

    void Attach(int side, std::weak_ptr<IPipeEnd> end)
    {
        std::lock_guard<CSpinLock> lock(m_Mutex);
        m_Sides[side].m_End = std::move(end);
        m_Sides[side].m_bAttached = true;
        ScheduleLocked(side);
    }

    bool IsAttached(int side)
    {
        std::lock_guard<CSpinLock> lock(m_Mutex);
        return m_Sides[side].m_bAttached;
    }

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
    size_t SendBuffers(int from, const SSendBuffer *buffers, size_t count)
    {
        const int to = 1 - from;
        std::unique_lock<CSpinLock> lock(m_Mutex);
        if (m_bClosed)
            return 0;
        SSide &target = m_Sides[to];
        size_t taken = 0;
        for (; taken < count; ++taken)
        {
            const unsigned char *data = buffers[taken].m_pData;
            const size_t size = buffers[taken].m_nSize;
            if (data == nullptr && size > 0)
                break;
            if (target.m_Inbox.size() + size > m_nMaxPending)
            {
                const size_t pending = target.m_Inbox.size() + size;
                lock.unlock();
                // A frame above the bound alone fits no connection, however fast its peer reads.
                if (size > m_nMaxPending)
                    detail::LogText(kPipe, ILogging::eError,
                                    fmt::format("Frame of {} bytes is larger than the output bound "
                                                "{}. Disconnecting in-process connection {}.",
                                                size, m_nMaxPending, m_lId));
                else
                    detail::LogText(kPipe, ILogging::eError,
                                    fmt::format("Peer does not read: {} bytes pending, bound {}. "
                                                "Disconnecting in-process connection {}.",
                                                pending, m_nMaxPending, m_lId));
                Close(to);
                return taken;
            }
            // The inbox may become the receiver's buffer as it is: it grows by doubling, but never
            // past its bound.
            if (target.m_Inbox.capacity() - target.m_Inbox.size() < size)
                target.m_Inbox.reserve(
                    std::min(m_nMaxPending, std::max(target.m_Inbox.capacity() * 2,
                                                     target.m_Inbox.size() + size)));
            target.m_Inbox.insert(target.m_Inbox.end(), data, data + size);
        }
        if (taken != 0)
            ScheduleLocked(to);
        return taken;
    }

    // Ends both directions; each attached side hears of it on its strand. by: the side that ended
    // it.
    void Close(int by)
    {
        std::lock_guard<CSpinLock> lock(m_Mutex);
        if (m_bClosed)
            return;
        m_bClosed = true;
        for (int side = 0; side < 2; ++side)
        {
            SSide &s = m_Sides[side];
            std::vector<unsigned char>().swap(s.m_Inbox);
            if (!s.m_bAttached)
                continue;
            const bool lost = side != by;
            s.m_pSerial->Post([self = shared_from_this(), side, lost] {
                try
                {
                    // On the side's strand, like every use of its receive buffer.
                    self->ReleaseReceiveBuffer(self->m_Sides[side]);
                    if (auto end = self->m_Sides[side].m_End.lock())
                        end->PipeEnded(*self, lost);
                }
                catch (...)
                {
                    detail::LogText(kPipe, ILogging::eError,
                                    "Unexpected exception in a disconnect callback.");
                }
            });
        }
    }

    void ScheduleLocked(int side)
    {
        SSide &s = m_Sides[side];
        if (m_bClosed || !s.m_bAttached || s.m_bScheduled || s.m_Inbox.empty())
            return;
        s.m_bScheduled = true;
        s.m_pSerial->PostDelivery(shared_from_this(), side);
    }

    void Drain(int side)
    {
        try
        {
            SSide &s = m_Sides[side];
            for (;;)
            {
                {
                    std::lock_guard<CSpinLock> lock(m_Mutex);
                    if (m_bClosed || s.m_Inbox.empty())
                    {
                        s.m_bScheduled = false;
                        return;
                    }
                    if (s.m_nRxBegin == s.m_Rx.size())
                    {
                        // Nothing left over: take the inbox as it is, hand back the old buffer.
                        s.m_Rx.swap(s.m_Inbox);
                        s.m_Inbox.clear();
                        s.m_nRxBegin = 0;
                    }
                    else
                    {
                        TakeFromInboxLocked(s);
                    }
                }
                NoteReceiveBuffer(s);
                auto end = s.m_End.lock();
                if (!end)
                {
                    Close(side);
                    return;
                }
                const size_t available = s.m_Rx.size() - s.m_nRxBegin;
                // Whether a large frame leads the offer: once it is taken, its memory goes back.
                // A run of small frames keeps the buffer it came in, which the sender's next run
                // reuses as its inbox.
                bool largeFrame = false;
                if (s.m_Rx.capacity() > detail::CReceiveBuffer::KEPT_CAPACITY)
                {
                    bool prefixPossible = false;
                    largeFrame = detail::FrameSizeAtFront(s.m_Rx.data() + s.m_nRxBegin, available,
                                                          prefixPossible) >
                                 detail::CReceiveBuffer::KEPT_CAPACITY / 2;
                }
                size_t consumed = 0;
                end->PipeReceive(*this, s.m_Rx.data() + s.m_nRxBegin, available, consumed);
                s.m_nRxBegin += std::min(consumed, available);
                const size_t left = s.m_Rx.size() - s.m_nRxBegin;
                if (left >= m_nMaxReceive)
                {
                    detail::LogText(
                        kPipe, ILogging::eError,
                        fmt::format("Peer sent {} bytes without a frame being consumed, bound {}. "
                                    "Disconnecting in-process connection {}.",
                                    left, m_nMaxReceive, m_lId));
                    Close(1 - side);
                    return;
                }
                if (left == 0)
                {
                    s.m_Rx.clear();
                    s.m_nRxBegin = 0;
                }
                if (largeFrame && left <= detail::CReceiveBuffer::KEPT_CAPACITY / 2)
                {
                    // Unless most of the next large frame is already here.
                    std::vector<unsigned char> kept;
                    kept.reserve(detail::CReceiveBuffer::KEPT_CAPACITY);
                    kept.assign(s.m_Rx.begin() + static_cast<std::ptrdiff_t>(s.m_nRxBegin),
                                s.m_Rx.end());
                    s.m_Rx.swap(kept);
                    s.m_nRxBegin = 0;
                    NoteReceiveBuffer(s);
                }
            }
        }
        catch (...)
        {
            detail::LogText(kPipe, ILogging::eError, "Unexpected exception in a receive callback.");
            std::lock_guard<CSpinLock> lock(m_Mutex);
            m_Sides[side].m_bScheduled = false;
        }
    }

    // Unconsumed bytes are in front: as much of the inbox as the receive bound leaves room for
    // joins them, in a buffer grown by doubling up to the bound.
    void TakeFromInboxLocked(SSide &s)
    {
        if (s.m_nRxBegin > 0)
        {
            s.m_Rx.erase(s.m_Rx.begin(),
                         s.m_Rx.begin() + static_cast<std::ptrdiff_t>(s.m_nRxBegin));
            s.m_nRxBegin = 0;
        }
        const size_t take = std::min(s.m_Inbox.size(), m_nMaxReceive - s.m_Rx.size());
        const size_t needed = s.m_Rx.size() + take;
        if (s.m_Rx.capacity() < needed)
            s.m_Rx.reserve(std::min(m_nMaxReceive, std::max(s.m_Rx.capacity() * 2, needed)));
        const auto cut = s.m_Inbox.begin() + static_cast<std::ptrdiff_t>(take);
        s.m_Rx.insert(s.m_Rx.end(), s.m_Inbox.begin(), cut);
        s.m_Inbox.erase(s.m_Inbox.begin(), cut);
        // The inbox that brought a large frame's tail is not kept for the sender's next run.
        if (s.m_Inbox.empty() && s.m_Inbox.capacity() > detail::CReceiveBuffer::KEPT_CAPACITY)
            std::vector<unsigned char>().swap(s.m_Inbox);
    }

    // Strand only.
    static void NoteReceiveBuffer(SSide &s) noexcept
    {
        if (s.m_Rx.capacity() == s.m_nRxNoted)
            return;
        detail::NoteReceiveAllocation(s.m_nRxNoted, s.m_Rx.capacity());
        s.m_nRxNoted = s.m_Rx.capacity();
    }

    // Strand only.
    static void ReleaseReceiveBuffer(SSide &s) noexcept
    {
        std::vector<unsigned char>().swap(s.m_Rx);
        s.m_nRxBegin = 0;
        NoteReceiveBuffer(s);
    }

    const long m_lId;
    CSpinLock m_Mutex;
    std::atomic<bool> m_bClosed{false}; // written under m_Mutex
    SSide m_Sides[2];
    const size_t m_nMaxPending;
    const size_t m_nMaxReceive;
};

void CSerial::RunTurn()
{
    {
        std::lock_guard<CSpinLock> lock(m_Mutex);
        m_Running.swap(m_Jobs);
    }
    for (SJob &job : m_Running)
    {
        try
        {
            if (job.m_pPipe)
                job.m_pPipe->Drain(job.m_nSide);
            else if (job.m_Call)
                job.m_Call();
        }
        catch (...)
        {
            detail::LogText(kPipe, ILogging::eError, "Unexpected exception in a delivery job.");
        }
    }
    m_Running.clear();
    bool again = false;
    {
        std::lock_guard<CSpinLock> lock(m_Mutex);
        again = !m_Jobs.empty();
        m_bOnLine = again;
    }
    if (again)
        CDeliveryThreads::Get().Ready(shared_from_this());
}

void CDeliveryThreads::Run()
{
    (void)pthread_setname_np(pthread_self(), "TxMemDelivery");
    for (;;)
    {
        try
        {
            std::shared_ptr<CSerial> serial = Take();
            if (!serial)
                return;
            serial->RunTurn();
        }
        catch (...)
        {
            detail::LogText(kPipe, ILogging::eError, "Unexpected exception on a delivery thread.");
        }
    }
}

struct SRegistration
{
    long m_lRegistration = 0;
    std::weak_ptr<IMemoryServerNotify> m_Notify;
};

struct SBrokerRegistry
{
    std::mutex m_Mutex;
    std::map<unsigned short, SRegistration> m_Ports;
    std::map<std::weak_ptr<void>, unsigned short, std::owner_less<std::weak_ptr<void>>>
        m_ListenPorts;
    std::map<long, std::shared_ptr<SMemoryPipe>> m_Accepting;
    long m_lNextRegistration = 0;
    long m_lNextClientId = 0;
};

SBrokerRegistry &Registry()
{
    static SBrokerRegistry *registry = new SBrokerRegistry; // outlives every connection
    return *registry;
}

class CMemoryServerImpl final : public MemoryServerSideConnection,
                                public IPipeEnd,
                                public std::enable_shared_from_this<CMemoryServerImpl>
{
  public:
    CMemoryServerImpl(long id, std::weak_ptr<IServerNotify> notify,
                      std::shared_ptr<SMemoryPipe> pipe)
        : m_lId(id), m_Notify(std::move(notify)), m_pPipe(std::move(pipe))
    {
        m_StopTest = [this] { return !m_pPipe || !m_pPipe->IsOpen(); };
    }
    ~CMemoryServerImpl() override
    {
        if (m_pPipe)
            m_pPipe->Close(SMemoryPipe::kServer);
    }
    bool Send(const unsigned char *data, size_t size) override
    {
        return m_pPipe && m_pPipe->Send(SMemoryPipe::kServer, data, size);
    }
    size_t SendBuffers(const SSendBuffer *buffers, size_t count) override
    {
        return m_pPipe ? m_pPipe->SendBuffers(SMemoryPipe::kServer, buffers, count) : 0;
    }
    bool Disconnect() override
    {
        if (!m_pPipe || !m_pPipe->IsOpen())
            return false;
        m_pPipe->Close(SMemoryPipe::kServer);
        return true;
    }
    long GetID() const override
    {
        return m_lId;
    }

    void PipeReceive(SMemoryPipe &, unsigned char *data, size_t size, size_t &consumed) override
    {
        auto notify = m_Notify.lock();
        if (!notify)
        {
            consumed = size;
            return;
        }
        notify->OnReceive(m_lId, data, size, consumed, m_StopTest);
    }
    void PipeEnded(SMemoryPipe &, bool) override
    {
        if (auto notify = m_Notify.lock())
            notify->OnDisconnect(m_lId);
    }

  private:
    const long m_lId;
    std::weak_ptr<IServerNotify> m_Notify;
    std::shared_ptr<SMemoryPipe> m_pPipe;
    ReceiveStopTest m_StopTest;
};
} // namespace

class CMemoryClientImpl final : public MemoryClientSideConnection,
                                public IPipeEnd,
                                public std::enable_shared_from_this<CMemoryClientImpl>
{
  public:
    explicit CMemoryClientImpl(std::weak_ptr<IClientNotify> notify)
        : m_Notify(std::move(notify)), m_pSerial(std::make_shared<CSerial>())
    {
    }
    ~CMemoryClientImpl() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_pPipe)
            m_pPipe->Close(SMemoryPipe::kClient);
    }

    bool Connect(const std::string &host, unsigned short port, const unsigned char *data,
                 size_t size) override
    {
        (void)host; // the process is the host
        std::lock_guard<std::mutex> lock(m_Mutex);
        const std::uint64_t generation = ++m_ullGeneration;
        if (data != nullptr && size > 0)
            m_ConnectData.assign(data, data + size);
        else
            m_ConnectData.clear();
        m_bReady = false;
        if (m_pPipe)
        {
            // Its end report is queued on the strand ahead of the new attempt.
            m_pClosingPipe = std::move(m_pPipe);
            m_pClosingPipe->Close(SMemoryPipe::kClient);
        }
        m_bAttempting = true;
        m_pSerial->Post(
            [self = shared_from_this(), generation, port] { self->Attempt(generation, port); });
        return true;
    }

    bool Disconnect() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_ullGeneration;
        m_bReady = false;
        bool any = m_bAttempting;
        m_bAttempting = false;
        if (m_pPipe)
        {
            m_pClosingPipe = std::move(m_pPipe);
            m_pClosingPipe->Close(SMemoryPipe::kClient);
            any = true;
        }
        return any;
    }

    bool Send(const unsigned char *data, size_t size) override
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_bReady && m_pPipe)
        {
            auto pipe = m_pPipe;
            lock.unlock();
            return pipe->Send(SMemoryPipe::kClient, data, size);
        }
        if ((data == nullptr && size > 0) || !m_NotReady.Take(size))
            return false;
        m_Queue.insert(m_Queue.end(), data, data + size);
        return true;
    }

    bool IsConnected() const override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_pPipe && m_pPipe->IsOpen();
    }
    bool IsReadyToSend() const override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_bReady && m_pPipe && m_pPipe->IsOpen();
    }

    void PipeReceive(SMemoryPipe &pipe, unsigned char *data, size_t size, size_t &consumed) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (&pipe != m_pPipe.get())
            {
                consumed = size;
                return;
            }
        }
        auto notify = m_Notify.lock();
        if (!notify)
        {
            consumed = size;
            return;
        }
        notify->OnReceive(data, size, consumed);
    }

    void PipeEnded(SMemoryPipe &pipe, bool lost) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (&pipe == m_pPipe.get())
            {
                m_pPipe.reset();
                m_bReady = false;
            }
            else if (&pipe == m_pClosingPipe.get())
                m_pClosingPipe.reset();
            else
                return;
        }
        if (auto notify = m_Notify.lock())
            notify->OnDisconnect(lost);
    }

  private:
    void Attempt(std::uint64_t generation, unsigned short port)
    {
        try
        {
            std::shared_ptr<IMemoryServerNotify> server;
            long id = 0;
            std::shared_ptr<SMemoryPipe> pipe;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (generation != m_ullGeneration)
                    return;
                m_bAttempting = false;
                SBrokerRegistry &registry = Registry();
                std::lock_guard<std::mutex> registryLock(registry.m_Mutex);
                auto it = registry.m_Ports.find(port);
                if (it != registry.m_Ports.end())
                    server = it->second.m_Notify.lock();
                if (server)
                {
                    id = ++registry.m_lNextClientId;
                    pipe = std::make_shared<SMemoryPipe>(id, m_pSerial);
                    registry.m_Accepting[id] = pipe;
                    m_pPipe = pipe;
                }
            }
            auto notify = m_Notify.lock();
            if (!server)
            {
                if (notify)
                    notify->OnConnectError(10061);
                return;
            }
            pipe->Attach(SMemoryPipe::kClient, std::weak_ptr<IPipeEnd>(shared_from_this()));
            if (notify)
                notify->OnConnect();

            std::vector<unsigned char> data;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                data = m_ConnectData;
            }
            // The server gets exactly the first frame; what follows takes the receive path.
            bool possible = false;
            size_t first = detail::FrameSizeAtFront(data.data(), data.size(), possible);
            if (first == 0 || first > data.size())
                first = data.size();
            bool accepted = false;
            try
            {
                accepted = server->OnMemoryClientAccepted(id, data.data(), first);
            }
            catch (...)
            {
                detail::LogText(kBroker, ILogging::eError,
                                "Unexpected exception in an accept callback.");
            }
            {
                SBrokerRegistry &registry = Registry();
                std::lock_guard<std::mutex> registryLock(registry.m_Mutex);
                registry.m_Accepting.erase(id);
            }
            if (!accepted || !pipe->IsAttached(SMemoryPipe::kServer))
            {
                pipe->Close(SMemoryPipe::kServer);
                return;
            }
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (pipe != m_pPipe)
                return;
            if (first < data.size())
                pipe->Send(SMemoryPipe::kClient, data.data() + first, data.size() - first);
            if (!m_Queue.empty())
                pipe->Send(SMemoryPipe::kClient, m_Queue.data(), m_Queue.size());
            m_Queue.clear();
            m_NotReady.Reset();
            m_bReady = true;
        }
        catch (...)
        {
            detail::LogText(kBroker, ILogging::eError,
                            "Unexpected exception while connecting in-process.");
        }
    }

    std::weak_ptr<IClientNotify> m_Notify;
    std::shared_ptr<CSerial> m_pSerial;
    mutable std::mutex m_Mutex;
    std::uint64_t m_ullGeneration = 0;
    std::shared_ptr<SMemoryPipe> m_pPipe;
    std::shared_ptr<SMemoryPipe> m_pClosingPipe;
    bool m_bAttempting = false;
    bool m_bReady = false;
    std::vector<unsigned char> m_ConnectData;
    std::vector<unsigned char> m_Queue;
    detail::SNotReadyBudget m_NotReady;
};

namespace detail
{
void NoteListenPort(const std::weak_ptr<void> &owner, unsigned short port)
{
    SBrokerRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    for (auto it = registry.m_ListenPorts.begin(); it != registry.m_ListenPorts.end();)
        it = it->first.expired() ? registry.m_ListenPorts.erase(it) : std::next(it);
    registry.m_ListenPorts[owner] = port;
}
} // namespace detail

InMemoryLinkageBroker::InMemoryLinkageBroker(unsigned short port, long registration)
    : m_usPort(port), m_lRegistration(registration)
{
}

InMemoryLinkageBroker::~InMemoryLinkageBroker()
{
    SBrokerRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    auto it = registry.m_Ports.find(m_usPort);
    if (it != registry.m_Ports.end() && it->second.m_lRegistration == m_lRegistration)
        registry.m_Ports.erase(it);
}

std::shared_ptr<InMemoryLinkageBroker> InMemoryLinkageBroker::getInstance(
    std::weak_ptr<IMemoryServerNotify> notify)
{
    unsigned short port = 0;
    {
        SBrokerRegistry &registry = Registry();
        std::lock_guard<std::mutex> lock(registry.m_Mutex);
        auto it = registry.m_ListenPorts.find(std::weak_ptr<void>(notify.lock()));
        if (it != registry.m_ListenPorts.end())
            port = it->second;
    }
    return getInstance(std::move(notify), port);
}

std::shared_ptr<InMemoryLinkageBroker> InMemoryLinkageBroker::getInstance(
    std::weak_ptr<IMemoryServerNotify> notify, unsigned short port)
{
    SBrokerRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    const long registration = ++registry.m_lNextRegistration;
    registry.m_Ports[port] = SRegistration{registration, std::move(notify)};
    return std::shared_ptr<InMemoryLinkageBroker>(new InMemoryLinkageBroker(port, registration));
}

std::shared_ptr<MemoryServerSideConnection> MemoryServerSideConnection::Create(
    long id, const std::weak_ptr<INotify> &notify)
{
    std::weak_ptr<IServerNotify> serverNotify;
    if (auto strong = notify.lock())
        serverNotify = std::dynamic_pointer_cast<IServerNotify>(strong);
    std::shared_ptr<SMemoryPipe> pipe;
    {
        SBrokerRegistry &registry = Registry();
        std::lock_guard<std::mutex> lock(registry.m_Mutex);
        auto it = registry.m_Accepting.find(id);
        if (it != registry.m_Accepting.end() && !it->second->IsAttached(SMemoryPipe::kServer))
            pipe = it->second;
    }
    auto connection = std::make_shared<CMemoryServerImpl>(id, std::move(serverNotify), pipe);
    if (pipe)
        pipe->Attach(SMemoryPipe::kServer, std::weak_ptr<IPipeEnd>(connection));
    return connection;
}

std::shared_ptr<MemoryClientSideConnection> MemoryClientSideConnection::Create(
    const std::weak_ptr<INotify> &notify)
{
    std::weak_ptr<IClientNotify> clientNotify;
    if (auto strong = notify.lock())
        clientNotify = std::dynamic_pointer_cast<IClientNotify>(strong);
    return std::make_shared<CMemoryClientImpl>(std::move(clientNotify));
}
} // namespace LNK
