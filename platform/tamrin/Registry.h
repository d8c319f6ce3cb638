#pragma once

// An in-process registry: (key, value name) -> value, filled at first use from the text file that
// TARVEX_REGISTRY names and settable through REG::Set. The file holds "[key]" sections with
// "name=value" lines and "#" comments; an encrypted value is "hex:" followed by the hexadecimal bytes
// of the cipher's transform of the secret. A missing file or value reads as the default; a malformed
// file is logged and read as far as it is sound. Secrets are never logged.

#include <cstdint>
#include <string>

#include "tamrin/Export.h"

namespace REG
{
// Booleans read 0/1/true/false (any case); anything else gives the default.
TAMRIN_API bool Get(const char* key, const char* name, bool defaultValue);
TAMRIN_API std::string Get(const char* key, const char* name, const std::string& defaultValue);
TAMRIN_API void Set(const char* key, const char* name, const std::string& value);
// Stores `secret` encrypted, as GetCrypt reads it.
TAMRIN_API void SetCrypt(const char* key, const char* name, const std::string& secret);
TAMRIN_API void Remove(const char* key, const char* name);
// Forgets every value and reads the file named by TARVEX_REGISTRY again.
TAMRIN_API void Reload();
} // namespace REG

// Reads the encrypted value at (key, name), decrypts it and writes it NUL-terminated into buffer;
// *size holds the buffer's size on entry and the text's length on success. Non-zero on success; 0
// when the value is missing, not "hex:" text, or does not fit with its NUL.
extern "C" TAMRIN_API int GetCrypt(const char* key, const char* name, char* buffer, std::uint64_t* size);
