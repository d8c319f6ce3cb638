#pragma once

// System error texts. The connection layer reports Windows socket error codes; these are the codes
// it maps Linux and Asio errors to, and FormatMessageA gives an English text for each.

#include "tamrin/Export.h"
#include "win32/Types.h"

constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;

constexpr DWORD WSAEWOULDBLOCK = 10035;
constexpr DWORD WSAEADDRINUSE = 10048;
constexpr DWORD WSAENETDOWN = 10050;
constexpr DWORD WSAENETUNREACH = 10051;
constexpr DWORD WSAECONNABORTED = 10053;
constexpr DWORD WSAECONNRESET = 10054;
constexpr DWORD WSAENOTCONN = 10057;
constexpr DWORD WSAESHUTDOWN = 10058;
constexpr DWORD WSAETIMEDOUT = 10060;
constexpr DWORD WSAECONNREFUSED = 10061;
constexpr DWORD WSAEHOSTUNREACH = 10065;
constexpr DWORD WSAHOST_NOT_FOUND = 11001;
constexpr DWORD WSATRY_AGAIN = 11002;

// Writes the text of `code` (without a line end) into buffer, NUL-terminated, and returns its
// length; 0 with an empty buffer for an unknown code. Only FORMAT_MESSAGE_FROM_SYSTEM is served.
TAMRIN_API DWORD FormatMessageA(DWORD flags, const void* source, DWORD code, DWORD languageId, char* buffer,
                                DWORD size, void* arguments);
