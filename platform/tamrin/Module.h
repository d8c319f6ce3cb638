#pragma once

// The module handle of the shared library that holds a given address (what its load handler is
// given), so each library has its own handle.

#include "tamrin/Export.h"
#include "win32/Types.h"

namespace Tamrin
{
TAMRIN_API HINSTANCE ModuleHandleOf(const void* addressInModule);
} // namespace Tamrin
