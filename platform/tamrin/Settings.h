#pragma once

// Process-wide settings. A setting NAME is read once from the environment variable TARVEX_NAME
// (a decimal number, or a text), falls back to the given default, and may be overridden through
// SetSetting (hosts and tests). Reads are cheap after the first.

#include <cstdint>
#include <string>

#include "tamrin/Export.h"

namespace Tamrin
{
TAMRIN_API std::uint64_t GetSettingU64(const char* name, std::uint64_t defaultValue);
TAMRIN_API std::string GetSettingText(const char* name, const std::string& defaultValue);
TAMRIN_API void SetSetting(const char* name, const std::string& value);
// Drops an override, so the environment (or the default) counts again.
TAMRIN_API void ClearSetting(const char* name);
} // namespace Tamrin
