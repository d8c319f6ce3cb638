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

// The port's io_context with what its threads share about it.
class CPortContext : public boost::asio::io_context
{
  public:
    // Destroys the handlers still queued, and what they hold; the io_context runs nothing after.
    // Only while no thread runs it.
    void DropHandlers()
    {
        shutdown();
    }

    // Threads inside RunPort.
    std::atomic<unsigned> m_uRunning{0};
    // The port is gone: the last thread to leave drops the queued handlers.
    std::atomic<bool> m_bDropWhenIdle{false};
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
    {
        try
        {
            io->DropHandlers();
        }
        catch (...)
        {
            LogDropFailure();
        }
    }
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
};

CIOCompletionPort::CIOCompletionPort(unsigned threads) : CIOCompletionPort(threads, "TxIoPort")
{
}

CIOCompletionPort::CIOCompletionPort(unsigned threads, const char *threadName)
    : m_pState(std::make_unique<SState>())
{
    const std::string name = threadName != nullptr ? threadName : "TxIoPort";
    auto context = std::make_shared<CPortContext>();
    boost::asio::use_service<CShareService>(*context).m_Self = context;
    m_pIoContext = context;
    m_pWork =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            m_pIoContext->get_executor());
    if (threads == 0)
        threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    std::lock_guard<std::mutex> lock(m_pState->joinMutex);
    for (unsigned i = 0; i < threads; ++i)
    {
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
}

CIOCompletionPort::~CIOCompletionPort()
{
    Shutdown();
    auto &context = static_cast<CPortContext &>(*m_pIoContext);
    std::lock_guard<std::mutex> lock(m_pState->joinMutex);
    if (!RunsInThisThread())
    {
        // Every thread has been joined: nothing runs the io_context, its queue can go now.
        try
        {
            context.DropHandlers();
        }
        catch (...)
        {
            LogDropFailure();
        }
        return;
    }
    // On one of the port's own threads: it cannot join itself, and joining the others could wait
    // for a handler that waits for the caller. They return from run() as soon as their handlers do;
    // the io_context lives on through their references until then, and the last of them to leave
    // drops the queue. This thread is still counted, so the flag is seen by that last one.
    context.m_bDropWhenIdle.store(true);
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
            m_pWork.reset();
            m_pIoContext->stop();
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
