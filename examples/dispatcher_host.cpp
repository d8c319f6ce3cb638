// A dispatcher host process: runs one dispatcher on TCP port P until SIGTERM or SIGINT.
//
//   dispatcher_host --port P [--name N] [--guid TEXT] [--password-key K] [--password-value V]
//                   [--password W]
//   dispatcher_host --help
//
// TCP clients must present the password stored in the registry (TARVEX_REGISTRY) at K / V,
// defaults "SOFTWARE\Orvane Kalvint\Tarvexnet" / "DispatcherPassword"; --password stores W there
// first, encrypted. --name (default "Dispatcher") and --guid (default
// 5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f) are the dispatcher's name and unique id.
//
// Standard output, one line each, written as it happens:
//   listening on P                  the dispatcher takes clients
//   accepted ID from ADDRESS:PORT   a TCP client was accepted; ID is its endpoint's id
//   refused: TEXT                   a client was refused, TEXT as the dispatcher gives it
//   not accepted ADDRESS:PORT       a socket that sent no first frame in time, or closed first,
//                                   was let go (after its "refused:" line)
//   removed ID                      the endpoint ID left the dispatcher (its client went away)
//   counter NAME VALUE [UNIT]       after the stop, one line per counter of the process
// The dispatcher waits while a line is written: read what this program writes. --help prints the
// usage on standard output.
//
// Exits 0 after a clean stop on SIGTERM or SIGINT (and after --help), 1 when it could not listen
// on the port, 2 with the usage on standard error for bad arguments.

#include "DataDispatcher.h"
#include "ServerAuthentication.h"
#include "linkage/Socket.h"
#include "tamrin/Monitor.h"
#include "tamrin/Registry.h"
#include "win32/Guid.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

namespace
{
constexpr const char *kUsage =
    "usage: dispatcher_host --port P [--name N] [--guid TEXT] [--password-key K]\n"
    "                       [--password-value V] [--password W]\n"
    "       dispatcher_host --help\n";
constexpr int kExitStopped = 0;
constexpr int kExitNotListening = 1;
constexpr int kExitUsage = 2;

struct SOptions
{
    unsigned short port = 0;
    std::string name = "Dispatcher";
    std::string guid = "5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
    std::string passwordKey = "SOFTWARE\\Orvane Kalvint\\Tarvexnet";
    std::string passwordValue = "DispatcherPassword";
    std::optional<std::string> password;
};

// The signal handler's only way out: one byte into a pipe the main thread waits on.
int g_iStopPipe[2] = {-1, -1};

extern "C" void OnSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_iStopPipe[1], &byte, 1);
    errno = saved;
}

bool ParsePort(const std::string &text, unsigned short &port)
{
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

bool IsGuid(const std::string &text)
{
    GUID guid;
    return UuidFromStringA(reinterpret_cast<const unsigned char *>(text.c_str()), &guid) ==
           RPC_S_OK;
}

// False on anything but the options above, each given at most once with a sound value; help is
// set by --help alone.
bool ParseArguments(int argc, char **argv, SOptions &options, bool &help)
{
    help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    if (help)
        return true;
    std::set<std::string> seen;
    for (int i = 1; i < argc; i += 2)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc || !seen.insert(option).second)
            return false;
        const std::string value = argv[i + 1];
        bool sound = false;
        if (option == "--port")
            sound = ParsePort(value, options.port);
        else if (option == "--password")
        {
            options.password = value;
            sound = true;
        }
        else if (option == "--guid")
        {
            options.guid = value;
            sound = IsGuid(value);
        }
        else
        {
            std::string *text = option == "--name"             ? &options.name
                                : option == "--password-key"   ? &options.passwordKey
                                : option == "--password-value" ? &options.passwordValue
                                                               : nullptr;
            if (text != nullptr)
                *text = value;
            sound = text != nullptr && !value.empty();
        }
        if (!sound)
            return false;
    }
    return seen.count("--port") != 0;
}

void PrintLine(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Each callback of the dispatcher as one line. Acceptances and refusals come on the messaging
// layer's threads, removals on pool threads; stdio keeps each line whole.
class CPrintingNotify : public TXLNK::IDataDispatcherNotify
{
  public:
    void OnSocketClientAccepted(long id, const char *address, unsigned short port) override
    {
        PrintLine("accepted " + std::to_string(id) + " from " + address + ":" +
                  std::to_string(port));
    }
    void OnClientNotAccepted(const std::shared_ptr<LNK::TcpSocket> &socket) override
    {
        std::string address;
        unsigned short port = 0;
        if (LNK::CSocket::FormatAddress(socket, address, port))
            PrintLine("not accepted " + address + ":" + std::to_string(port));
        else
            PrintLine("not accepted (address gone)");
    }
    void OnReserved() override
    {
    }
    void OnClientRemoved(long id) override
    {
        PrintLine("removed " + std::to_string(id));
    }
    void OnError(const char *text) override
    {
        PrintLine(std::string("refused: ") + text);
    }
};

void PrintCounters()
{
    for (const Tamrin::SCounterValue &counter : Tamrin::SnapshotCounters())
    {
        char value[64];
        std::snprintf(value, sizeof(value), "%.15g", counter.value);
        PrintLine("counter " + counter.name + " " + value +
                  (counter.unit.empty() ? "" : " " + counter.unit));
    }
}

// Blocks until SIGTERM or SIGINT arrives, on whichever thread the signal lands.
void WaitForStopSignal()
{
    char byte = 0;
    while (read(g_iStopPipe[0], &byte, 1) < 0 && errno == EINTR)
    {
    }
}

int Run(int argc, char **argv)
{
    SOptions options;
    bool help = false;
    if (!ParseArguments(argc, argv, options, help))
    {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (help)
    {
        std::fputs(kUsage, stdout);
        return kExitStopped;
    }
    if (pipe(g_iStopPipe) != 0)
    {
        std::perror("dispatcher_host: pipe");
        return kExitNotListening;
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    // The library's threads may take the signal: their system calls go on afterwards.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    if (options.password)
        REG::SetCrypt(options.passwordKey.c_str(), options.passwordValue.c_str(),
                      *options.password);
    TXLNK::CServerAuthentication authentication(options.passwordKey.c_str(),
                                                options.passwordValue.c_str());
    CPrintingNotify notify;
    auto dispatcher = std::make_shared<TXLNK::CDataDispatcher>(
        options.name.c_str(), options.guid.c_str(), authentication, &notify);
    if (!dispatcher->StartListen(options.port))
    {
        std::fprintf(stderr, "dispatcher_host: could not listen on port %u\n",
                     static_cast<unsigned>(options.port));
        return kExitNotListening;
    }
    PrintLine("listening on " + std::to_string(options.port));
    WaitForStopSignal();
    dispatcher->Shutdown();
    PrintCounters();
    dispatcher.reset();
    return kExitStopped;
}
} // namespace

int main(int argc, char **argv)
{
    try
    {
        return Run(argc, argv);
    }
    catch (const std::exception &e)
    {
        std::fprintf(stderr, "dispatcher_host failed: %s\n", e.what());
        return 1;
    }
}
