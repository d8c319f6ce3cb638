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

void RunPort(const Tamrin::CIOCompletionPort *port, std::shared_ptr<boost::asio::io_context> io)
{
    t_pPortOfThread = port;
    CActiveObject::SetThreadName(GetCurrentThreadId(), "TxIoPort");
    // A handler that throws must not end the thread: the others would be left to carry the load,
    // and the last one would stop the port.
    for (;;)
    {
        try
        {
            io->run();
            return;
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

CIOCompletionPort::CIOCompletionPort(unsigned threads)
    : m_pIoContext(std::make_shared<boost::asio::io_context>()),
      m_pState(std::make_unique<SState>())
{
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
            m_Threads.emplace_back(RunPort, this, m_pIoContext);
        }
        catch (const std::exception &e)
        {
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
    // Only on one of the port's own threads are threads left here: it cannot join itself, and
    // joining the others could wait for a handler that waits for the caller. They return from run()
    // as soon as their handlers do; the io_context lives on through their references until then.
    std::lock_guard<std::mutex> lock(m_pState->joinMutex);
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
} // namespace Tamrin
