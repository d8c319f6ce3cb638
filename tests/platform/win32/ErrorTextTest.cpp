/*
 * Checks the texts FormatMessageA gives for socket error codes and its refusals. A success returns
 * the length of a text without a line end; a refusal returns 0 and leaves an empty string in the
 * buffer.
 */
#include "win32/ErrorText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(FormatMessage, GivesAnEnglishTextForEachSocketCode)
{
    const DWORD codes[] = {WSAEWOULDBLOCK,  WSAEADDRINUSE,   WSAENETDOWN,     WSAENETUNREACH,
                           WSAECONNABORTED, WSAECONNRESET,   WSAENOTCONN,     WSAESHUTDOWN,
                           WSAETIMEDOUT,    WSAECONNREFUSED, WSAEHOSTUNREACH, WSAHOST_NOT_FOUND,
                           WSATRY_AGAIN};
    for (DWORD code : codes)
    {
        SCOPED_TRACE(code);
        char buffer[256];
        const DWORD length =
            FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, sizeof buffer, nullptr);
        // Fatal on purpose: with a length of 0 the index length - 1 below would lie outside the
        // buffer.
        ASSERT_GT(length, 0u);
        EXPECT_EQ(length, std::strlen(buffer));
        EXPECT_NE(buffer[length - 1], '\n');
    }
    char buffer[256];
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, WSAECONNREFUSED, 0, buffer, sizeof buffer,
                   nullptr);
    EXPECT_NE(std::string(buffer).find("refused"), std::string::npos);
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, WSAETIMEDOUT, 0, buffer, sizeof buffer,
                   nullptr);
    EXPECT_NE(std::string(buffer).find("timed out"), std::string::npos);
}

TEST(FormatMessage, UnknownCodeOrUnservedRequestGivesNothing)
{
    struct SRow
    {
        const char *name;
        DWORD flags;
        DWORD code;
        DWORD size;
    };
    // The last row asks for a code that has a text but offers only 8 bytes: the text is refused as
    // a whole, not cut to fit.
    const SRow rows[] = {
        {"unknown code", FORMAT_MESSAGE_FROM_SYSTEM, 12345, 256},
        {"not from the system", 0, WSAECONNRESET, 256},
        {"buffer too small for the text", FORMAT_MESSAGE_FROM_SYSTEM, WSAECONNRESET, 8},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        // Starts with old content, so the check below proves that a refusal clears the buffer.
        char buffer[256] = "old";
        EXPECT_EQ(FormatMessageA(row.flags, nullptr, row.code, 0, buffer, row.size, nullptr), 0u);
        EXPECT_STREQ(buffer, "");
    }
}
