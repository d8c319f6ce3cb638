#pragma once

// An io_context run by a few threads of its own, with a work guard so the threads wait for work.
// Shutdown() stops the io_context and joins the threads; it is idempotent and may not be called from
// one of the port's own threads (it then only stops, and the destructor joins). The destructor shuts
// down. Handlers left in the queue at shutdown are destroyed without running.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamrin/Export.h"

namespace Tamrin
{
class TAMRIN_API CIOCompletionPort
{
  public:
    // threads 0: the number of hardware threads, at least 2 and at most 4.
    explicit CIOCompletionPort(unsigned threads);
    virtual ~CIOCompletionPort();
    CIOCompletionPort(const CIOCompletionPort&) = delete;
    CIOCompletionPort& operator=(const CIOCompletionPort&) = delete;

    boost::asio::io_context& GetIoService() { return m_IoContext; }
    void Shutdown();
    bool IsShutdown() const;
    // True on one of this port's threads.
    bool RunsInThisThread() const;

  private:
    boost::asio::io_context m_IoContext;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_pWork;
    std::vector<std::thread> m_Threads;
    struct SState;
    std::unique_ptr<SState> m_pState;
};
} // namespace Tamrin
