#pragma once

// Process and thread ids, and the process-wide thread pool of QueueUserWorkItem.

#include "tamrin/Export.h"
#include "win32/Types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
constexpr ULONG WT_EXECUTEDEFAULT = 0;

TAMRIN_API DWORD GetCurrentProcessId();
TAMRIN_API DWORD GetCurrentThreadId();
// Runs function(context) on a thread of a small process-wide pool; TRUE when queued.
TAMRIN_API BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, LPVOID context, ULONG flags);
