// A dispatcher host process: serves the bus on 127.0.0.1:PORT until SIGTERM or SIGINT. The
// password that TCP clients must present is read from the registry (TARVEX_REGISTRY) under
// "SOFTWARE\Tarvex\DispatcherHost" / "DispatcherPassword"; --password stores one there first.
//
//   dispatcher_host --port PORT [--password PASSWORD]
//
// Exits 0 after a clean stop, 1 when it could not listen, 2 on bad arguments.

#include "DataDispatcher.h"
#include "ServerAuthentication.h"
#include "tamrin/Registry.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace
{
constexpr const char *kPasswordKey = "SOFTWARE\\Tarvex\\DispatcherHost";
constexpr const char *kPasswordValue = "DispatcherPassword";

std::atomic<bool> g_bStop{false};

extern "C" void OnSignal(int)
{
    g_bStop.store(true);
}

int Run(int argc, char **argv)
{
    long port = 0;
    const char *password = nullptr;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        if (option == "--port")
            port = std::strtol(argv[i + 1], nullptr, 10);
        else if (option == "--password")
            password = argv[i + 1];
        else
        {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (port <= 0 || port > 65535)
    {
        std::fprintf(stderr, "usage: dispatcher_host --port PORT [--password PASSWORD]\n");
        return 2;
    }
    if (password != nullptr)
        REG::SetCrypt(kPasswordKey, kPasswordValue, password);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    TXLNK::CServerAuthentication authentication(kPasswordKey, kPasswordValue);
    auto dispatcher = std::make_shared<TXLNK::CDataDispatcher>(
        "host", "5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f", authentication, nullptr);
    if (!dispatcher->StartListen(static_cast<unsigned short>(port)))
    {
        std::fprintf(stderr, "could not listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%ld\n", port);
    std::fflush(stdout);
    while (!g_bStop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dispatcher->Shutdown();
    return 0;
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
