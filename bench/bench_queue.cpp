// The dispatcher's queue: receive threads push (one per sending client), the one worker pops.
// Args: producer threads. Items: elements that went through the queue.

#include "DataDispatcher/MonitoredQueue.h"
#include "win32/Event.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using TXLNK::CMonitoredQueue;
using TXLNK::SQueueElement;

constexpr int kPerProducer = 4096;

std::shared_ptr<SQueueElement> MakeElement(size_t frameBytes)
{
    auto element = std::make_shared<SQueueElement>();
    element->m_pFrame = std::make_shared<CMemoryBuffer>();
    element->m_pFrame->Allocate(frameBytes);
    return element;
}

// Producers that push one batch each time the round counter moves; the benchmark's thread pops.
// signal: set an auto-reset event after every push and let the consumer wait on it, as the
// receive threads and the worker do. fresh: make every element on the heap as the receive thread
// does, instead of pushing one prepared element again.
class CProducers
{
  public:
    CProducers(CMonitoredQueue<SQueueElement> &queue, int count, HANDLE event, bool fresh)
        : m_Queue(queue), m_hEvent(event), m_bFresh(fresh), m_Shared(MakeElement(130))
    {
        for (int i = 0; i < count; ++i)
            m_Threads.emplace_back([this] { Run(); });
    }
    ~CProducers()
    {
        m_bStop.store(true);
        m_Round.fetch_add(1);
        for (auto &thread : m_Threads)
            thread.join();
    }
    void StartRound()
    {
        m_Round.fetch_add(1, std::memory_order_release);
    }

  private:
    void Run()
    {
        unsigned seen = 0;
        for (;;)
        {
            unsigned round;
            while ((round = m_Round.load(std::memory_order_acquire)) == seen)
                std::this_thread::yield();
            seen = round;
            if (m_bStop.load())
                return;
            for (int i = 0; i < kPerProducer; ++i)
            {
                m_Queue.Push(m_bFresh ? MakeElement(130) : m_Shared);
                if (m_hEvent != nullptr)
                    SetEvent(m_hEvent);
            }
        }
    }

    CMonitoredQueue<SQueueElement> &m_Queue;
    HANDLE m_hEvent;
    bool m_bFresh;
    std::shared_ptr<SQueueElement> m_Shared;
    std::atomic<unsigned> m_Round{0};
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_Threads;
};

void Run(benchmark::State &state, bool signal, bool fresh)
{
    const int producers = static_cast<int>(state.range(0));
    CMonitoredQueue<SQueueElement> queue("bench", 0x7fffffff, true);
    HANDLE event = signal ? CreateEventA(nullptr, FALSE, FALSE, nullptr) : nullptr;
    std::int64_t popped = 0;
    std::int64_t wakeups = 0;
    {
        CProducers threads(queue, producers, event, fresh);
        std::shared_ptr<SQueueElement> element;
        for (auto _ : state)
        {
            threads.StartRound();
            std::int64_t left = static_cast<std::int64_t>(producers) * kPerProducer;
            while (left > 0)
            {
                if (signal)
                {
                    WaitForSingleObject(event, 1000);
                    ++wakeups;
                    // As the worker does: take what waits at the wake-up.
                    for (std::uint64_t n = queue.GetSize(); n > 0 && queue.Pop(element); --n)
                        --left;
                }
                else if (queue.Pop(element))
                {
                    --left;
                }
            }
            popped += static_cast<std::int64_t>(producers) * kPerProducer;
        }
    }
    if (event != nullptr)
        CloseHandle(event);
    state.SetItemsProcessed(popped);
    if (signal)
        state.counters["per_wakeup"] =
            benchmark::Counter(static_cast<double>(popped) / static_cast<double>(wakeups));
}

void BM_MonitoredQueue_PushPop(benchmark::State &state)
{
    Run(state, false, false);
}
BENCHMARK(BM_MonitoredQueue_PushPop)->Arg(1)->Arg(4)->Arg(10)->UseRealTime();

// The dispatcher's hand-off: push, set the auto-reset event, worker wakes and drains.
void BM_MonitoredQueue_PushSignalPop(benchmark::State &state)
{
    Run(state, true, false);
}
BENCHMARK(BM_MonitoredQueue_PushSignalPop)->Arg(1)->Arg(4)->Arg(10)->UseRealTime();

// As above with a fresh element and frame buffer per message, as the receive thread makes them.
void BM_MonitoredQueue_PushSignalPopFresh(benchmark::State &state)
{
    Run(state, true, true);
}
BENCHMARK(BM_MonitoredQueue_PushSignalPopFresh)->Arg(1)->Arg(10)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
