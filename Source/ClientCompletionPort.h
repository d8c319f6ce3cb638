#pragma once

#include "tamrin/IOCompletionPort.h"
#include "tamrin/Singleton.h"

namespace TXLNK
{
namespace detail
{
// The one completion port that every dispatcher client of the process shares for its reply
// timers. Made by the first use of GetSingleton(); shut down and deleted by the library's unload
// handler, or by the holder's own destruction at process exit if it is still there.
CSingleton<Tamrin::CIOCompletionPort> &ClientCompletionPort();

// The library's unload action: shuts down and deletes the shared port if one was made. A later
// GetSingleton() would make a new one.
void ShutdownClientCompletionPort();
} // namespace detail
} // namespace TXLNK
