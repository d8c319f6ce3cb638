#pragma once

#include "win32/Types.h"

// The library's load and unload notification. Called once with DLL_PROCESS_ATTACH when the shared
// library is loaded and once with DLL_PROCESS_DETACH when it is unloaded (or the process ends);
// thread notifications do nothing. Always TRUE.
BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

// This library's module handle, under which its string table is registered: null before the load
// notification and after the unload notification. Any thread.
HINSTANCE GetModuleInstance();
