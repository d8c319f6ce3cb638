/*
 * Compares, parses and creates GUIDs. Parse checks the length and the dashes of a text before
 * ReadHex turns its digit groups into numbers, and UuidFromStringA parses into a local value so
 * that a half-read GUID never reaches the caller. UuidCreate fills the 16 bytes at random and then
 * fixes the version and variant bits.
 */
#include "win32/Guid.h"

#include <cstring>
#include <random>
#include <sys/random.h>

namespace
{
int HexDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at text; false on any other character.
bool ReadHex(const unsigned char *text, int digits, std::uint64_t &value)
{
    value = 0;
    for (int i = 0; i < digits; ++i)
    {
        const int digit = HexDigit(text[i]);
        if (digit < 0)
            return false;
        // Each digit shifts in four bits: "1f" gives 1, then 1 * 16 + 15 = 31. The longest group
        // read here has 8 digits, so 64 bits cannot overflow.
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return true;
}

bool Parse(const unsigned char *text, GUID &guid)
{
    // The digits are read only after the whole length was seen, so nothing past the NUL is touched.
    constexpr size_t kLength = 36;
    for (size_t i = 0; i < kLength; ++i)
        if (text[i] == '\0')
            return false;
    if (text[kLength] != '\0' || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-')
        return false;
    std::uint64_t value = 0;
    if (!ReadHex(text, 8, value))
        return false;
    guid.Data1 = static_cast<DWORD>(value);
    if (!ReadHex(text + 9, 4, value))
        return false;
    guid.Data2 = static_cast<WORD>(value);
    if (!ReadHex(text + 14, 4, value))
        return false;
    guid.Data3 = static_cast<WORD>(value);
    // Where the two digits of each byte start; the step from 21 to 24 skips the dash at 23.
    const int offsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i)
    {
        if (!ReadHex(text + offsets[i], 2, value))
            return false;
        guid.Data4[i] = static_cast<BYTE>(value);
    }
    return true;
}
} // namespace

bool operator==(const GUID &a, const GUID &b)
{
    // The fields fill the 16 bytes without padding, so comparing raw memory compares exactly their
    // values.
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

bool operator!=(const GUID &a, const GUID &b)
{
    return !(a == b);
}

BOOL IsEqualGUID(const GUID &a, const GUID &b)
{
    return a == b ? TRUE : FALSE;
}

RPC_STATUS UuidFromStringA(const unsigned char *text, GUID *uuid)
{
    if (uuid == nullptr)
        return RPC_S_INVALID_STRING_UUID;
    GUID parsed = GUID_NULL;
    if (text == nullptr || !Parse(text, parsed))
    {
        *uuid = GUID_NULL;
        return RPC_S_INVALID_STRING_UUID;
    }
    *uuid = parsed;
    return RPC_S_OK;
}

RPC_STATUS UuidCreate(GUID *uuid)
{
    if (uuid == nullptr)
        return RPC_S_INVALID_STRING_UUID;
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those it has.
    // An error or a zero ends it, and the fallback then refills the whole array.
    while (got < sizeof bytes)
    {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes)
    {
        std::random_device device;
        for (unsigned char &b : bytes)
            b = static_cast<unsigned char>(device());
    }
    std::memcpy(uuid, bytes, sizeof bytes);
    // Version 4 (random) and the variant of RFC 4122.
    uuid->Data3 = static_cast<WORD>((uuid->Data3 & 0x0FFF) | 0x4000);
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF, 0x00 becomes
    // 0x80.
    uuid->Data4[0] = static_cast<BYTE>((uuid->Data4[0] & 0x3F) | 0x80);
    return RPC_S_OK;
}
