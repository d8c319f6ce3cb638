#include "ServerAuthentication.h"

#include "DDClientInfo.h"
#include "Log.h"
#include "tamrin/Registry.h"

#include <cstdint>
#include <cstring>

namespace TXLNK
{
namespace
{
constexpr std::size_t kPasswordBufferSize = 256;

// Overwrites bytes through volatile stores, which the compiler may not drop as dead writes.
void Wipe(char *data, std::size_t size)
{
    volatile char *bytes = data;
    for (std::size_t i = 0; i < size; ++i)
    {
        bytes[i] = 0;
    }
}

void Wipe(std::string &text)
{
    // The whole capacity, so that bytes of a longer earlier password go too.
    text.resize(text.capacity());
    Wipe(&text[0], text.size());
    text.clear();
}
} // namespace

CServerAuthentication::CServerAuthentication(const char *key, const char *valueName)
    : m_strPassword(GetPasswordFromRegistry(key, valueName))
{
}

CServerAuthentication::CServerAuthentication(const CServerAuthentication &other)
    : IAuthentication(other), m_strPassword(other.m_strPassword)
{
}

CServerAuthentication &CServerAuthentication::operator=(const CServerAuthentication &other)
{
    if (this != &other)
    {
        Wipe(m_strPassword);
        m_strPassword = other.m_strPassword;
    }
    return *this;
}

CServerAuthentication::~CServerAuthentication()
{
    Wipe(m_strPassword);
}

std::string CServerAuthentication::GetPasswordFromRegistry(const char *key, const char *valueName)
{
    char buffer[kPasswordBufferSize] = {};
    std::uint64_t size = kPasswordBufferSize;
    std::string password;
    if (GetCrypt(key, valueName, buffer, &size) != 0)
    {
        // A value that fills the buffer has no terminator inside it.
        password.assign(buffer, strnlen(buffer, kPasswordBufferSize));
    }
    Wipe(buffer, kPasswordBufferSize);
    return password;
}

namespace
{
constexpr detail::CLogPoint kAllowAccess("TXLNK::CServerAuthentication::AllowAccess");
} // namespace

IAuthentication::enumAuthResult CServerAuthentication::AllowAccess(const CDDClientInfo &info) const
{
    if (m_strPassword.empty())
    {
        detail::LogAt(ILogging::eError, kAllowAccess, "Read password from registry failed");
        return ePasswordUnavailable;
    }
    if (info.GetClientAccessToken().Compare(m_strPassword.c_str()))
    {
        return eAccessAllowed;
    }
    return eAccessDenied;
}
} // namespace TXLNK
