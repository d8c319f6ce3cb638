// The product reader's web road against a server that answers with the input: status line,
// headers and body as the input has them, written whole, then the connection closed. The server
// listens on 127.0.0.1:80 (the reader always asks port 80), one per process; without the port
// (not root, or held by another process) there is nothing to drive and the run stops with
// exit code 77, which CTest reads as skipped.
//
// Invariants: every answer is 0 or E_FAIL, with a failure text exactly when it failed and only
// texts the reader has; a success needs an HTTP status line; a failed download keeps the
// document loaded before, a body that does not parse leaves none.

#include "WebXmlRead.h"
#include "fuzz/FuzzCheck.h"
#include "tamrin/Settings.h"
#include "win32/Types.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const long kFail = E_FAIL;
const char kProduct[] = "Tarvex Viewer";
const std::string kDownloadFailed = "XML download from http server failed: ";
const std::string kBadDocument = "Url wrong or invalid XML document";
const std::string kMismatch = "Query for product name = Tarvex Viewer failed";

bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Serves one connection at a time on its own thread: reads the request up to its blank line,
// writes the answer of the moment, closes. Made at first use and never destroyed.
class CReplayServer
{
  public:
    static CReplayServer &Instance()
    {
        static CReplayServer *server = new CReplayServer();
        return *server;
    }

    void Answer(const std::uint8_t *data, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_strAnswer.assign(reinterpret_cast<const char *>(data), size);
    }

  private:
    CReplayServer() : m_Acceptor(m_Io)
    {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 80);
        boost::system::error_code ec;
        // A test of the reader may hold the port for a moment: wait for it, not for ever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do
        {
            boost::system::error_code ignored;
            m_Acceptor.close(ignored);
            m_Acceptor.open(endpoint.protocol(), ec);
            if (!ec)
                m_Acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec)
                m_Acceptor.bind(endpoint, ec);
            if (!ec)
                m_Acceptor.listen(16, ec);
            if (ec == asio::error::address_in_use)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (ec == asio::error::address_in_use && std::chrono::steady_clock::now() < deadline);
        if (ec)
        {
            std::fprintf(stderr,
                         "skipped: cannot listen on 127.0.0.1:80 (%s); the web road needs root "
                         "and a free port 80\n",
                         ec.message().c_str());
            std::exit(77);
        }
        std::thread([this] { Serve(); }).detach();
    }

    void Serve()
    {
        for (;;)
        {
            tcp::socket socket(m_Io);
            boost::system::error_code ec;
            m_Acceptor.accept(socket, ec);
            if (ec)
                continue;
            asio::streambuf request(16 * 1024);
            asio::read_until(socket, request, "\r\n\r\n", ec);
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                answer = m_strAnswer;
            }
            // The reader may stop reading early (an error status, a bound): the write then
            // fails, which is no concern of the server's.
            if (!ec)
                asio::write(socket, asio::buffer(answer), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }
    }

    asio::io_context m_Io;
    tcp::acceptor m_Acceptor;
    std::mutex m_Mutex;
    std::string m_strAnswer;
};

// A reader holding a document loaded from a file, copied for every input so that a failed
// download can be seen to keep it.
const CWebXmlRead &LoadedReader()
{
    static const CWebXmlRead *reader = [] {
        const std::string path = "/tmp/tarvex-fuzz-http-" + std::to_string(::getpid()) + ".xml";
        std::ofstream(path, std::ios::binary)
            << "<root><products><product name=\"Tarvex Viewer\"><version>6.0</version>"
               "</product></products></root>";
        auto *loaded = new CWebXmlRead();
        FUZZ_CHECK(loaded->ReadProductInfo("file://" + path, kProduct) == 0);
        std::remove(path.c_str());
        return loaded;
    }();
    return *reader;
}

void Setup()
{
    static const bool once = [] {
        Fuzz::QuietLogs();
        // The server always closes after its answer; the limit only keeps a slow input short.
        Tamrin::SetSetting("HTTP_TIMEOUT_MS", "2000");
        CReplayServer::Instance();
        LoadedReader();
        return true;
    }();
    (void)once;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Setup();
    CReplayServer::Instance().Answer(data, size);
    CWebXmlRead reader(LoadedReader());
    const long status = reader.ReadProductInfo("http://127.0.0.1/viewer.xml", kProduct);
    FUZZ_CHECK(status == 0 || status == kFail);
    std::string error = "untouched";
    FUZZ_CHECK(reader.get_Error(error) == 0);
    FUZZ_CHECK((status == 0) == error.empty());

    const std::string answer(reinterpret_cast<const char *>(data), size);
    if (status == 0)
        FUZZ_CHECK(StartsWith(answer, "HTTP/"));

    std::string version = "none";
    const long found = reader.get_Property("version", version);
    if (StartsWith(error, kDownloadFailed))
    {
        FUZZ_CHECK(error.size() > kDownloadFailed.size());
        FUZZ_CHECK(found == 0 && version == "6.0");
    }
    else if (error != kBadDocument)
    {
        // Left: success, or a document that parsed but names another product.
        FUZZ_CHECK(error.empty() || error == kMismatch);
        FUZZ_CHECK(found == 0 || found == kFail);
    }
    return 0;
}
