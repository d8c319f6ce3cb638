#pragma once

// ATL's narrow string, as far as the system uses it: printf-style formatting, loading a string-table
// text by module handle and id, upper-casing and comparison. It is also the one exception type the
// library throws and catches itself, so it is copyable and never throws from its own members.

#include <string>

#include "tamrin/Export.h"
#include "win32/Types.h"

class TAMRIN_API CStringA
{
  public:
    CStringA() = default;
    CStringA(const char* text);
    CStringA(const std::string& text);
    CStringA(const CStringA&) = default;
    CStringA(CStringA&&) noexcept = default;
    CStringA& operator=(const CStringA&) = default;
    CStringA& operator=(CStringA&&) noexcept = default;
    CStringA& operator=(const char* text);
    ~CStringA() = default;

    // printf-style; the previous content is replaced.
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The string-table text `id` of the module `module`; FALSE (and empty) when it has none.
    BOOL LoadString(HINSTANCE module, UINT id);
    // ASCII letters a-z become A-Z; other bytes stay.
    CStringA& MakeUpper();
    // <0, 0, >0 as strcmp; CompareNoCase ignores the case of ASCII letters.
    int Compare(const char* other) const;
    int CompareNoCase(const char* other) const;

    const char* GetString() const { return m_str.c_str(); }
    operator const char*() const { return m_str.c_str(); }
    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    const std::string& str() const { return m_str; }

    CStringA& operator+=(const char* text);
    CStringA& operator+=(const CStringA& text);
    friend bool operator==(const CStringA& a, const CStringA& b) { return a.m_str == b.m_str; }
    friend bool operator!=(const CStringA& a, const CStringA& b) { return a.m_str != b.m_str; }
    friend CStringA operator+(const CStringA& a, const char* b);

  private:
    std::string m_str;
};
