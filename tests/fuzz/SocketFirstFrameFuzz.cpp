// The first bytes a TCP peer sends, as they reach the dispatcher through its own listener on a
// real loopback socket: connect, send the input, wait up to 50 ms for the server to answer or
// close, then close. One dispatcher serves the whole process, so every input meets the state the
// ones before it left behind (endpoints being removed, refusals being sent).
//
// Invariants: every refusal text the host is given is the string table's refusal text with one of
// its reasons; when the run ends (the engine's time is up, or the replayer went through its
// corpus) every client is removed and the process holds as many descriptors as it did after the
// first connections, so neither the listener nor the endpoints leak a socket.

#include "FilterData.h"
#include "Transfer.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LoopbackDispatcher.h"
#include "tamrin/Settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <poll.h>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kAnswerWait(50);

std::size_t OpenDescriptors()
{
    std::error_code ignored;
    const std::filesystem::directory_iterator entries("/proc/self/fd", ignored);
    // The iterator's own descriptor is one of the entries: leave it out.
    return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator())) -
           1;
}

// A connect frame the stub lets in: what a real client sends first.
Fuzz::Bytes AcceptedConnectFrame()
{
    TXLNK::CFilterData filter;
    filter.AddEvent(-1, 0x1000, 0);
    filter.SetClientInfo(
        TXLNK::CDDClientInfo("warmup", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "secret"));
    TXLNK::CTransfer frame(1, -1, false, TXLNK::DD_EVENT_SET_FILTER, true);
    frame.SaveData(&filter);
    Fuzz::Bytes bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}

// Sends `bytes` on a fresh connection and waits until the server answered, closed, or
// kAnswerWait passed; then closes. True when the server answered with at least one byte.
bool SendAndClose(Fuzz::CLoopbackDispatcher &server, const std::uint8_t *data, std::size_t size)
{
    // The listener takes every connection into its backlog: a refused connect means it is gone.
    auto socket = server.Connect();
    FUZZ_CHECK(socket);
    boost::system::error_code ec;
    boost::asio::write(*socket, boost::asio::buffer(data, size), ec);
    bool answered = false;
    pollfd ready{socket->native_handle(), POLLIN, 0};
    // Readable means an answer or the end of the connection (read_some then fails with eof);
    // either way the server has made up its mind, and the first bytes are enough to know it.
    if (!ec && ::poll(&ready, 1, static_cast<int>(kAnswerWait.count())) > 0)
    {
        unsigned char answer[256];
        answered = socket->read_some(boost::asio::buffer(answer), ec) > 0;
    }
    socket->close(ec);
    return answered;
}

class CSocketRun
{
  public:
    static CSocketRun &Instance()
    {
        static CSocketRun *run = new CSocketRun();
        return *run;
    }

    Fuzz::CLoopbackDispatcher &Server()
    {
        return m_Server;
    }

  private:
    CSocketRun() : m_Server(MakeServer())
    {
        // One accepted and one silent connection first: what the first of them creates for
        // good (worker threads, timers) belongs to the baseline, not to a leak.
        const Fuzz::Bytes connect = AcceptedConnectFrame();
        FUZZ_CHECK(SendAndClose(m_Server, connect.data(), connect.size()));
        SendAndClose(m_Server, nullptr, 0);
        FUZZ_CHECK(m_Server.WaitUntilNoClients());
        m_Server.CheckErrorTexts();
        s_nBaseline = OpenDescriptors();
        std::atexit(&CSocketRun::CheckAtExit);
    }

    static Fuzz::CLoopbackDispatcher &MakeServer()
    {
        // Only the loopback interface hears the fuzzer's bytes.
        Tamrin::SetSetting("LISTEN_ADDRESS", "127.0.0.1");
        return Fuzz::CLoopbackDispatcher::Instance();
    }

    // The descriptors of closed connections go back once the dispatcher removed their
    // endpoints and the listener dropped the sockets it never handed over.
    static void CheckAtExit()
    {
        Fuzz::CLoopbackDispatcher &server = Fuzz::CLoopbackDispatcher::Instance();
        const bool noClients = server.WaitUntilNoClients();
        std::size_t now = OpenDescriptors();
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        while (now != s_nBaseline && Clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            now = OpenDescriptors();
        }
        std::fprintf(
            stderr, "figure: fuzz socket_first_frame descriptors at the end = %zu (baseline %zu)\n",
            now, s_nBaseline);
        FUZZ_CHECK(noClients);
        FUZZ_CHECK(now == s_nBaseline);
        server.CheckErrorTexts();
    }

    Fuzz::CLoopbackDispatcher &m_Server;
    static std::size_t s_nBaseline;
};

std::size_t CSocketRun::s_nBaseline = 0;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    Fuzz::CLoopbackDispatcher &server = CSocketRun::Instance().Server();
    SendAndClose(server, data, size);
    server.CheckErrorTexts();
    return 0;
}
