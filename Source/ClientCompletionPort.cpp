#include "ClientCompletionPort.h"

#include <atomic>

namespace TXLNK
{
namespace detail
{
namespace
{
CSingleton<Tamrin::CIOCompletionPort> s_IOCompletionPort;

// At process exit the library's static objects are destroyed before its unload hook runs; the
// hook must then not touch the holder (whose destruction already deleted the port). Constant
// initialised, so it is valid at any time; cleared just before the holder goes.
std::atomic<bool> s_bHolderAlive{true};
struct SHolderLife
{
    ~SHolderLife()
    {
        s_bHolderAlive.store(false);
    }
} s_HolderLife;
} // namespace

CSingleton<Tamrin::CIOCompletionPort> &ClientCompletionPort()
{
    return s_IOCompletionPort;
}

void ShutdownClientCompletionPort()
{
    // Read without the guard: at unload no client makes a port any more.
    if (!s_bHolderAlive.load() || !s_IOCompletionPort.HasSingleton())
    {
        return;
    }
    Tamrin::CIOCompletionPort *port = s_IOCompletionPort.GetSingleton();
    port->Shutdown();
    // On one of the port's own threads Shutdown only stops it; deleting it there would make the
    // thread wait for itself, so the port is left to the holder's destruction at exit.
    if (!port->RunsInThisThread())
    {
        s_IOCompletionPort.Destroy();
    }
}
} // namespace detail
} // namespace TXLNK
