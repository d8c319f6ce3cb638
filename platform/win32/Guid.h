#pragma once

// GUID in the Windows in-memory layout: Data1 (32 bits), Data2 and Data3 (16 bits), Data4 (8 bytes).
// Records serialise it as these 16 bytes, the three integers little-endian.

#include "tamrin/Export.h"
#include "win32/Types.h"

struct GUID
{
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes");

// The nil GUID, all zero: "no unique id".
constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

TAMRIN_API bool operator==(const GUID& a, const GUID& b);
TAMRIN_API bool operator!=(const GUID& a, const GUID& b);
TAMRIN_API BOOL IsEqualGUID(const GUID& a, const GUID& b);

using RPC_STATUS = long;
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;

// Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hexadecimal, either case, no braces). A null or
// malformed text gives RPC_S_INVALID_STRING_UUID and the nil GUID in *uuid.
TAMRIN_API RPC_STATUS UuidFromStringA(const unsigned char* text, GUID* uuid);
// Makes a random (version 4) GUID; RPC_S_OK.
TAMRIN_API RPC_STATUS UuidCreate(GUID* uuid);
