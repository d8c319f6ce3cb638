#include "DllMain.h"

#include "DDClient.h"
#include "StringTable.h"
#include "tamrin/Module.h"
#include "tamrin/StringTable.h"

#include <atomic>

namespace
{
std::atomic<HINSTANCE> s_hModule{nullptr};

// The shared library's own load and unload hooks stand in for the system loader's notification.
__attribute__((constructor)) void OnLibraryLoad()
{
    DllMain(Tamrin::ModuleHandleOf(reinterpret_cast<const void *>(&OnLibraryLoad)),
            DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void OnLibraryUnload()
{
    DllMain(GetModuleInstance(), DLL_PROCESS_DETACH, nullptr);
}
} // namespace

BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/)
{
    // Nothing may escape into the loader; a failure here leaves texts unloadable (empty), which
    // their users already handle.
    try
    {
        switch (reason)
        {
        case DLL_PROCESS_ATTACH:
            s_hModule.store(module);
            Tamrin::RegisterStringTable(module, TXLNK::detail::LibraryStringTable());
            break;
        case DLL_PROCESS_DETACH:
            // The shared port's threads must be gone before the code they run is unmapped.
            TXLNK::CDDClient::ShutdownIOCompletionPort();
            Tamrin::UnregisterStringTable(module);
            s_hModule.store(nullptr);
            break;
        default:
            break;
        }
    }
    catch (...)
    {
    }
    return TRUE;
}

HINSTANCE GetModuleInstance()
{
    return s_hModule.load();
}
