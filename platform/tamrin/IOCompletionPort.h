#pragma once

// An io_context run by a few threads of its own, with a work guard so the threads wait for work.
// The threads carry the name given at construction ("TxIoPort" unless another is given). Shutdown()
// stops the io_context and joins the threads; it is idempotent. Called on one of the port's own
// threads it only stops (a thread cannot join itself); a later Shutdown from outside, or the
// destructor, joins. Handlers left in the queue at shutdown are destroyed without running, with the
// io_context.
//
// Destroyed on one of its own threads: the last owner may let go of a port, or of an object that
// owns one, from any thread, one of the port's own included (a dispatcher or a client released
// inside one of the port's handlers). The destructor then stops the port and lets its threads end
// by themselves, each holding the io_context until it has returned from it, and returns at once;
// nothing has to be handed to another thread to destroy it.
//
// Lifetime: an Asio object (socket, timer) must be destroyed before the io_context it was made on.
// A connection may be held far from its port (by the host, by queued work on other threads), so
// objects that can outlive the port hold the io_context through Share() and the io_context goes
// with the last of them. To keep that from becoming a cycle (a queued handler holding a connection
// that holds the io_context), the port's destructor drops the handlers still queued as soon as no
// thread runs the io_context any more: on the destroying thread after the joins, or on the last of
// the port's threads to leave when the port is destroyed on one of its own threads.

#include "tamrin/Export.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace Tamrin
{
class TAMRIN_API CIOCompletionPort
{
  public:
    // threads 0: the number of hardware threads, at least 2 and at most 4.
    explicit CIOCompletionPort(unsigned threads);
    // threadName: the name of the port's threads, cut to 15 characters.
    CIOCompletionPort(unsigned threads, const char *threadName);
    virtual ~CIOCompletionPort();
    CIOCompletionPort(const CIOCompletionPort &) = delete;
    CIOCompletionPort &operator=(const CIOCompletionPort &) = delete;

    boost::asio::io_context &GetIoService()
    {
        return *m_pIoContext;
    }
    void Shutdown();
    bool IsShutdown() const;
    // True on one of this port's threads.
    bool RunsInThisThread() const;
    // The io_context of the port that context is, shared: it stays alive while the result does.
    // Null for an io_context that no port made, or one being destroyed.
    static std::shared_ptr<boost::asio::io_context> Share(boost::asio::execution_context &context);

  private:
    // Shared with the port's threads, so a port destroyed on one of them leaves that thread a live
    // io_context to return from, and through Share() with objects made on it.
    std::shared_ptr<boost::asio::io_context> m_pIoContext;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        m_pWork;
    std::vector<std::thread> m_Threads;
    struct SState;
    std::unique_ptr<SState> m_pState;
};
} // namespace Tamrin
