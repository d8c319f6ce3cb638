// The first bytes a TCP peer sends, as they reach the dispatcher through its own listener on a
// real loopback socket: connect, send the input, wait up to 50 ms for the server to answer or
// close, then close. One dispatcher serves the whole process, so every input meets the state the
// ones before it left behind (endpoints being removed, refusals being sent).
//
// Invariants: every refusal text the host is given is the string table's refusal text with one of
// its reasons; when the run ends (the engine's time is up, or the replayer went through its
// corpus) every client is removed and every descriptor opened since the first connections is
// closed again, so neither the listener nor the endpoints leak a socket.

#include "FilterData.h"
#include "Transfer.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LoopbackDispatcher.h"
#include "tamrin/Settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kAnswerWait(50);

// Every open descriptor and what it refers to ("socket:[inode]", a path, ...).
std::map<int, std::string> OpenDescriptors()
{
    std::map<int, std::string> open;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
    {
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        // Not counted: the iterator's own descriptor of the folder being listed, and pipes: the
        // sanitizer starts its symbolizer on two of them the first time the engine names a newly
        // covered function, and nothing of the dispatcher's opens one.
        if (!gone && target.compare(0, 6, "/proc/") != 0 && target.compare(0, 5, "pipe:") != 0)
            open[std::stoi(entry.path().filename().string())] = target;
    }
    return open;
}

// The kernel's line for a TCP socket (addresses, state), to tell whose socket stayed open.
std::string TcpLine(const std::string &target)
{
    const std::string prefix = "socket:[";
    if (target.compare(0, prefix.size(), prefix) != 0)
        return "";
    const std::string inode = target.substr(prefix.size(), target.size() - prefix.size() - 1);
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 10 && fields >> field; ++i)
        {
        }
        if (field == inode)
            return line;
    }
    return "";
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
        s_Baseline = new std::map<int, std::string>(OpenDescriptors());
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
        std::map<int, std::string> added;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        do
        {
            added.clear();
            for (const auto &[descriptor, target] : OpenDescriptors())
            {
                const auto before = s_Baseline->find(descriptor);
                if (before == s_Baseline->end() || before->second != target)
                    added[descriptor] = target;
            }
            if (!added.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (!added.empty() && Clock::now() < deadline);
        std::fprintf(stderr,
                     "figure: fuzz socket_first_frame descriptors opened since the start and "
                     "still open at the end = %zu (%zu at the start)\n",
                     added.size(), s_Baseline->size());
        for (const auto &[descriptor, target] : added)
            std::fprintf(stderr, "descriptor %d left open: %s %s\n", descriptor, target.c_str(),
                         TcpLine(target).c_str());
        FUZZ_CHECK(noClients);
        FUZZ_CHECK(added.empty());
        server.CheckErrorTexts();
    }

    Fuzz::CLoopbackDispatcher &m_Server;
    static std::map<int, std::string> *s_Baseline;
};

std::map<int, std::string> *CSocketRun::s_Baseline = nullptr;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    Fuzz::CLoopbackDispatcher &server = CSocketRun::Instance().Server();
    SendAndClose(server, data, size);
    server.CheckErrorTexts();
    return 0;
}
