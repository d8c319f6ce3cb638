/*
 * A fixed table pairs socket error codes with English sentences, and FormatMessageA searches it
 * from the top for the caller's code. The table is constant, so lookups share no changing state. A
 * result of 0 means that no text was written, and the buffer then holds an empty string if it had
 * room for one.
 */
#include "win32/ErrorText.h"

#include <cstring>

namespace
{
struct SErrorText
{
    DWORD code;
    const char *text;
};

// English texts of the socket error codes the connection layer reports.
const SErrorText kErrorTexts[] = {
    {WSAEWOULDBLOCK, "The socket operation could not complete without blocking."},
    {WSAEADDRINUSE, "The address and port are already in use."},
    {WSAENETDOWN, "The network is down."},
    {WSAENETUNREACH, "The network cannot be reached."},
    {WSAECONNABORTED, "The connection was aborted on this host."},
    {WSAECONNRESET, "The connection was reset by the remote host."},
    {WSAENOTCONN, "The socket is not connected."},
    {WSAESHUTDOWN, "The socket has already been shut down."},
    {WSAETIMEDOUT, "The connection attempt timed out."},
    {WSAECONNREFUSED, "The connection was refused by the remote host."},
    {WSAEHOSTUNREACH, "The host cannot be reached."},
    {WSAHOST_NOT_FOUND, "The host name is not known."},
    {WSATRY_AGAIN, "The host name could not be resolved for now; try again later."},
};
} // namespace

DWORD FormatMessageA(DWORD flags, const void *, DWORD code, DWORD, char *buffer, DWORD size, void *)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // Terminated before the other checks, so that each later return of 0 leaves an empty string
    // and not the caller's old bytes.
    buffer[0] = '\0';
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0)
        return 0;
    for (const SErrorText &entry : kErrorTexts)
    {
        if (entry.code != code)
            continue;
        // The length excludes the NUL: "The network is down." has 20 characters, so a size of 21
        // is enough and 20 gives nothing.
        const size_t length = std::strlen(entry.text);
        // A text that does not fit is not cut: the caller gets nothing rather than half a sentence.
        if (length + 1 > size)
            return 0;
        std::memcpy(buffer, entry.text, length + 1);
        return static_cast<DWORD>(length);
    }
    return 0;
}
