#pragma once

// Windows events: manual- or auto-reset, waited for one at a time or several at once.
// Handles are opaque; CloseHandle frees one. Any thread may set, reset or wait.

#include "tamrin/Export.h"
#include "win32/Types.h"

TAMRIN_API HANDLE CreateEventA(void* attributes, BOOL manualReset, BOOL initialState, const char* name);
TAMRIN_API BOOL SetEvent(HANDLE event);
TAMRIN_API BOOL ResetEvent(HANDLE event);
TAMRIN_API BOOL CloseHandle(HANDLE handle);
// WAIT_OBJECT_0 when set (an auto-reset event is reset by the wait), WAIT_TIMEOUT, WAIT_FAILED for a
// null handle.
TAMRIN_API DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs);
// waitAll false: WAIT_OBJECT_0 + the index of the first set event (lowest index wins).
// waitAll true: WAIT_OBJECT_0 once all are set at the same time.
TAMRIN_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);
