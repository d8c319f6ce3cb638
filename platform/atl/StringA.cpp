/*
 * Implements a narrow string as a thin layer over one std::string. The members here that may
 * allocate catch every exception and return normally, so a failure shows only in the text or in
 * LoadString's result. A null text pointer counts as empty text, and case handling covers ASCII
 * letters alone, whatever the locale.
 */
#include "atl/StringA.h"

#include "tamrin/StringTable.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Members never throw: this is the exception type itself. Where memory runs out the text stays as
// it was (or empty), which is the most a string can do then.

namespace
{
char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

CStringA::CStringA(const char *text)
{
    try
    {
        if (text != nullptr)
            m_str = text;
    }
    catch (...)
    {
    }
}

CStringA::CStringA(const std::string &text)
{
    try
    {
        m_str = text;
    }
    catch (...)
    {
    }
}

CStringA &CStringA::operator=(const char *text)
{
    try
    {
        m_str = text != nullptr ? text : "";
    }
    catch (...)
    {
    }
    return *this;
}

void CStringA::Format(const char *format, ...)
{
    m_str.clear();
    if (format == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up its argument list, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    try
    {
        // A negative length reports a formatting error and leaves the text empty.
        if (length > 0)
        {
            // Room for the terminator vsnprintf writes: "%d" with 123 gives length 3, so 4 bytes,
            // then cut back to 3.
            m_str.resize(static_cast<size_t>(length) + 1);
            std::vsnprintf(m_str.data(), m_str.size(), format, again);
            m_str.resize(static_cast<size_t>(length));
        }
    }
    catch (...)
    {
        m_str.clear();
    }
    va_end(again);
}

BOOL CStringA::LoadString(HINSTANCE module, UINT id)
{
    try
    {
        m_str = Tamrin::LoadStringA(module, id);
    }
    catch (...)
    {
        m_str.clear();
    }
    // An entry with empty text also yields FALSE.
    return m_str.empty() ? FALSE : TRUE;
}

CStringA &CStringA::MakeUpper()
{
    for (char &c : m_str)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return *this;
}

int CStringA::Compare(const char *other) const
{
    return std::strcmp(m_str.c_str(), other != nullptr ? other : "");
}

int CStringA::CompareNoCase(const char *other) const
{
    const char *a = m_str.c_str();
    const char *b = other != nullptr ? other : "";
    for (;; ++a, ++b)
    {
        // Folding to lower case sorts '_' (0x5F) before 'A' (taken as 0x61), while Compare sorts
        // it after (0x41).
        const auto ca = static_cast<unsigned char>(LowerAscii(*a));
        const auto cb = static_cast<unsigned char>(LowerAscii(*b));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // The bytes are equal here, so both texts end together.
        if (ca == '\0')
            return 0;
    }
}

CStringA &CStringA::operator+=(const char *text)
{
    try
    {
        if (text != nullptr)
            m_str += text;
    }
    catch (...)
    {
    }
    return *this;
}

CStringA &CStringA::operator+=(const CStringA &text)
{
    try
    {
        m_str += text.m_str;
    }
    catch (...)
    {
    }
    return *this;
}

CStringA operator+(const CStringA &a, const char *b)
{
    CStringA sum(a);
    sum += b;
    return sum;
}
