#include "tamrin/IOCompletionPort.h"

#include "tamrin/ActiveObject.h"
#include "tamrin/Logging.h"
#include "win32/Thread.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>

namespace
{
// The port whose thread this is; compared only, never dereferenced.
thread_local const Tamrin::CIOCompletionPort *t_pPortOfThread = nullptr;

// A lane of the port: an io_context with what its threads share about it.
class CPortContext : public boost::asio::io_context
{
  public:
    explicit CPortContext(int concurrencyHint) : boost::asio::io_context(concurrencyHint)
    {
    }

    // Destroys the handlers still queued, and what they hold; the io_context runs nothing after.
    // Only while no thread runs it. Once: the last thread to leave and the destroying thread may
    // both find it due.
    void DropHandlers()
    {
        if (!m_bDropped.exchange(true))
            shutdown();
    }

    // Threads inside RunPort.
    std::atomic<unsigned> m_uRunning{0};
    // The port is gone: the last thread to leave drops the queued handlers.
    std::atomic<bool> m_bDropWhenIdle{false};

  private:
    std::atomic<bool> m_bDropped{false};
};

// Registered on every port's io_context, so that Share() finds the owning pointer from a reference.
class CShareService : public boost::asio::execution_context::service
{
  public:
    static boost::asio::execution_context::id id;

    explicit CShareService(boost::asio::execution_context &context) : service(context)
    {
    }
    void shutdown() override
    {
    }

    // Set once, before the io_context is handed to anyone.
    std::weak_ptr<boost::asio::io_context> m_Self;
};

boost::asio::execution_context::id CShareService::id;

void LogDropFailure()
{
    ILogging::getInstance().Log(LogId("Tamrin::CIOCompletionPort::DropHandlers"),
                                "Tamrin::CIOCompletionPort::DropHandlers", ILogging::eError,
                                "Destroying the queued handlers ended with an exception", false);
}

void DropHandlersOf(CPortContext &context) noexcept
{
    try
    {
        context.DropHandlers();
    }
    catch (...)
    {
        LogDropFailure();
    }
}

void RunPort(const Tamrin::CIOCompletionPort *port, std::shared_ptr<CPortContext> io,
             const std::string &name)
{
    t_pPortOfThread = port;
    CActiveObject::SetThreadName(GetCurrentThreadId(), name.c_str());
    // A handler that throws must not end the thread: the others would be left to carry the load,
    // and the last one would stop the port.
    for (bool done = false; !done;)
    {
        try
        {
            io->run();
            done = true;
        }
        catch (const std::exception &e)
        {
            ILogging::getInstance().Log(
                LogId("Tamrin::CIOCompletionPort::Run"), "Tamrin::CIOCompletionPort::Run",
                ILogging::eError,
                std::string("A completion handler ended with an exception: ") + e.what(), false);
        }
        catch (...)
        {
            ILogging::getInstance().Log(
                LogId("Tamrin::CIOCompletionPort::Run"), "Tamrin::CIOCompletionPort::Run",
                ILogging::eError, "A completion handler ended with an unknown exception", false);
        }
    }
    if (io->m_uRunning.fetch_sub(1) == 1 && io->m_bDropWhenIdle.load())
        DropHandlersOf(*io);
}
} // namespace

namespace Tamrin
{
// `mutex` guards the stop step, `joinMutex` the threads. A handler that calls Shutdown takes only
// the first, so it never waits for a Shutdown from outside that is joining its thread.
struct CIOCompletionPort::SState
{
    std::mutex mutex;
    std::mutex joinMutex;
    std::atomic<bool> shutdown{false};
    std::atomic<unsigned> nextLane{0};
};

CIOCompletionPort::CIOCompletionPort(unsigned threads) : CIOCompletionPort(threads, "TxIoPort")
{
}

CIOCompletionPort::CIOCompletionPort(unsigned threads, const char *threadName)
    : CIOCompletionPort(threads, threadName, EThreads::eShareOneContext)
{
}

CIOCompletionPort::CIOCompletionPort(unsigned threads, const char *threadName, EThreads threading)
    : m_pState(std::make_unique<SState>())
{
    const std::string name = threadName != nullptr ? threadName : "TxIoPort";
    if (threads == 0)
        threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    const bool lanes = threading == EThreads::eLanePerThread;
    // A lane run by one thread says so to Asio, which then never wakes another thread for it.
    const unsigned laneCount = lanes ? threads : 1;
    for (unsigned i = 0; i < laneCount; ++i)
    {
        auto context =
            std::make_shared<CPortContext>(lanes ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
        boost::asio::use_service<CShareService>(*context).m_Self = context;
        m_Work.push_back(std::make_unique<
                         boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            context->get_executor()));
        m_Lanes.push_back(std::move(context));
    }
    std::lock_guard<std::mutex> lock(m_pState->joinMutex);
    for (unsigned i = 0; i < threads; ++i)
    {
        const auto context = std::static_pointer_cast<CPortContext>(m_Lanes[i % laneCount]);
        try
        {
            ++context->m_uRunning;
            m_Threads.emplace_back(RunPort, this, context, name);
        }
        catch (const std::exception &e)
        {
            --context->m_uRunning;
            ILogging::getInstance().Log(
                LogId("Tamrin::CIOCompletionPort::CIOCompletionPort"),
                "Tamrin::CIOCompletionPort::CIOCompletionPort", ILogging::eError,
                std::string("A completion-port thread could not start: ") + e.what(), false);
            break;
        }
    }
    // Sockets must not be given a lane no thread runs.
    if (lanes && !m_Threads.empty() && m_Threads.size() < m_Lanes.size())
    {
        m_Work.resize(m_Threads.size());
        m_Lanes.resize(m_Threads.size());
    }
}

CIOCompletionPort::~CIOCompletionPort()
{
    Shutdown();
    std::lock_guard<std::mutex> lock(m_pState->joinMutex);
    if (!RunsInThisThread())
    {
        // Every thread has been joined: nothing runs the lanes, their queues can go now.
        for (const auto &lane : m_Lanes)
            DropHandlersOf(static_cast<CPortContext &>(*lane));
        return;
    }
    // On one of the port's own threads: it cannot join itself, and joining the others could wait
    // for a handler that waits for the caller. They return from run() as soon as their handlers do;
    // each lane lives on through their references until then, and the last thread to leave a lane
    // drops its queue. This thread is still counted, so its own lane's flag is seen by that last
    // one. A lane whose thread has left already is dropped here: the thread decrements its count
    // before it reads the flag, this side sets the flag before it reads the count, so at least one
    // of the two sees the other and drops the lane (DropHandlers runs once).
    for (const auto &lane : m_Lanes)
    {
        auto &context = static_cast<CPortContext &>(*lane);
        context.m_bDropWhenIdle.store(true);
        if (context.m_uRunning.load() == 0)
            DropHandlersOf(context);
    }
    for (std::thread &thread : m_Threads)
        if (thread.joinable())
            thread.detach();
}

void CIOCompletionPort::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        if (!m_pState->shutdown.exchange(true))
        {
            m_Work.clear();
            for (const auto &lane : m_Lanes)
                lane->stop();
        }
    }
    // On one of the port's threads the port only stops; the joins are left to a later Shutdown from
    // outside, or the destructor.
    if (RunsInThisThread())
        return;
    std::lock_guard<std::mutex> lock(m_pState->joinMutex);
    for (std::thread &thread : m_Threads)
        if (thread.joinable())
            thread.join();
}

boost::asio::io_context &CIOCompletionPort::NextIoService()
{
    const unsigned turn = m_pState->nextLane.fetch_add(1, std::memory_order_relaxed);
    return *m_Lanes[turn % m_Lanes.size()];
}

bool CIOCompletionPort::IsShutdown() const
{
    return m_pState->shutdown.load();
}

bool CIOCompletionPort::RunsInThisThread() const
{
    return t_pPortOfThread == this;
}

std::shared_ptr<boost::asio::io_context> CIOCompletionPort::Share(
    boost::asio::execution_context &context)
{
    if (!boost::asio::has_service<CShareService>(context))
        return nullptr;
    return boost::asio::use_service<CShareService>(context).m_Self.lock();
}
} // namespace Tamrin
