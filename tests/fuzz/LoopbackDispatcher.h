/*
 * Keeps one dispatcher listening for the whole process and gives a fuzz target two ways in: a
 * client of its listening port, or an already connected pair whose server end can be handed over
 * directly. The host stub collects error texts as they come, and the target drains and checks them
 * between inputs. A target usually connects, sends, closes, waits for the client count to fall to
 * zero and then checks the texts. State carries over from one input to the next.
 */
#pragma once

// One dispatcher per fuzzing process, listening on a free loopback port, with a host stub that
// checks every refusal text, authentication that refuses some names, and loopback socket pairs
// for the listener's hand-over.

#include "DataDispatcher.h"
#include "fuzz/FuzzCheck.h"
#include "support/DispatcherHarness.h"
#include "tamrin/Monitor.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace Fuzz
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Keeps error texts and ignores the other notifications.
class CCheckingNotify : public TXLNK::IDataDispatcherNotify
{
  public:
    void OnSocketClientAccepted(long, const char *, unsigned short) override
    {
    }
    void OnClientNotAccepted(const std::shared_ptr<LNK::TcpSocket> &) override
    {
    }
    void OnReserved() override
    {
    }
    void OnClientRemoved(long) override
    {
    }
    void OnError(const char *text) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A null text is stored as "(null)", which lacks the refusal prefix and so fails
        // CheckErrorTexts.
        m_Texts.emplace_back(text != nullptr ? text : "(null)");
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> texts;
        // The swap leaves the list empty, so each text is checked once.
        texts.swap(m_Texts);
        return texts;
    }

  private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Texts;
};

// After a failed connect or accept, server is null while client still holds a socket, so test
// server before using the pair. Close() ends the client side alone.
struct CSocketPair
{
    std::shared_ptr<LNK::TcpSocket> server;
    std::unique_ptr<tcp::socket> client;
    void Close()
    {
        boost::system::error_code ignored;
        if (client)
            client->close(ignored);
    }
};

class CLoopbackDispatcher
{
  public:
    // Made at first use and never destroyed: the engine ends the process with it running.
    static CLoopbackDispatcher &Instance()
    {
        static CLoopbackDispatcher *instance = new CLoopbackDispatcher();
        return *instance;
    }

    TXLNK::CDataDispatcher &Dispatcher()
    {
        return *m_Harness.Dispatcher();
    }
    unsigned short Port() const
    {
        return m_Harness.Port();
    }

    CSocketPair MakePair()
    {
        CSocketPair pair;
        boost::system::error_code ec;
        pair.client = std::make_unique<tcp::socket>(m_ClientIo);
        // Connecting before accepting works on one thread because the listening socket's backlog
        // completes the connection.
        pair.client->connect(m_Acceptor.local_endpoint(), ec);
        if (ec)
            return pair;
        // Bound to m_ServerIo, so asynchronous work on this end completes on m_ServerThread.
        auto server = std::make_shared<LNK::TcpSocket>(m_ServerIo);
        m_Acceptor.accept(*server, ec);
        if (!ec)
            pair.server = server;
        return pair;
    }

    // A client of the listening port with a 2 s receive deadline.
    std::unique_ptr<tcp::socket> Connect()
    {
        auto socket = std::make_unique<tcp::socket>(m_ClientIo);
        boost::system::error_code ec;
        socket->connect({asio::ip::make_address("127.0.0.1"), Port()}, ec);
        if (ec)
            return nullptr;
        const timeval deadline{2, 0};
        ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        return socket;
    }

    // Every text the host got since the last check is the table's refusal text with a reason.
    void CheckErrorTexts()
    {
        static const char *const reasons[] = {"data size",
                                              "data object",
                                              "event",
                                              "transfer object",
                                              "password",
                                              "(no) authentication received.",
                                              "Already connected to another client",
                                              "versions incompatible"};
        for (const std::string &text : m_Notify.Take())
        {
            const std::string prefix = "Connection refused from client ";
            FUZZ_CHECK(text.compare(0, prefix.size(), prefix) == 0);
            bool known = false;
            for (const char *reason : reasons)
            {
                // The reason "event" gives ". Invalide event."; the one that has its own full stop
                // ends in two.
                const std::string ending = ". Invalide " + std::string(reason) + ".";
                known = known ||
                        (text.size() >= ending.size() &&
                         text.compare(text.size() - ending.size(), ending.size(), ending) == 0);
            }
            FUZZ_CHECK(known);
        }
    }

    bool WaitUntilNoClients()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        double count = -1;
        while (std::chrono::steady_clock::now() < deadline)
        {
            // A counter that cannot be read yet counts as not finished, and polling goes on until
            // the deadline.
            if (Tamrin::ReadCounter("DataDispatcher/ClientCount", count) && count == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

  private:
    CLoopbackDispatcher()
        : m_Acceptor(m_ServerIo, {asio::ip::make_address("127.0.0.1"), 0}),
          m_Work(m_ServerIo.get_executor())
    {
        FUZZ_CHECK(m_Harness.Start());
        m_ServerThread = std::thread([this] { m_ServerIo.run(); });
    }

    asio::io_context m_ServerIo;
    // Never run: client sockets use blocking calls only.
    asio::io_context m_ClientIo;
    // Port 0 lets the system choose. This listener serves MakePair alone and is separate from the
    // dispatcher's Port().
    tcp::acceptor m_Acceptor;
    // Without this guard run() would return as soon as it had no work, and later pairs would get
    // no handlers run.
    asio::executor_work_guard<asio::io_context::executor_type> m_Work;
    std::thread m_ServerThread;
    // Names beginning with x are refused for their password, with y for want of one.
    TestSupport::CAllowAll m_Auth{{'x', TXLNK::IAuthentication::eAccessDenied},
                                  {'y', TXLNK::IAuthentication::ePasswordUnavailable}};
    CCheckingNotify m_Notify;
    // Declared after m_Auth and m_Notify because it takes their addresses.
    TestSupport::CDispatcherHarness m_Harness{
        {"fuzz", TestSupport::kDispatcherGuid, &m_Auth, &m_Notify}};
};
} // namespace Fuzz
