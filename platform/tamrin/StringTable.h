#pragma once

// String-table texts of a module, and printf-style formatting. A library registers its table once
// under its module handle (the handle its load handler was given); LoadStringA reads one text back.

#include <string>
#include <utility>
#include <vector>

#include "tamrin/Export.h"
#include "win32/Types.h"

namespace Tamrin
{
using StringTable = std::vector<std::pair<unsigned, const char*>>;
TAMRIN_API void RegisterStringTable(HINSTANCE module, const StringTable& table);
TAMRIN_API void UnregisterStringTable(HINSTANCE module);
// The text `id` of `module`; empty when there is none.
TAMRIN_API std::string LoadStringA(HINSTANCE module, unsigned id);
TAMRIN_API std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
} // namespace Tamrin
