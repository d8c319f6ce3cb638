#pragma once

#include "Authentication.h"
#include "TarvexExport.h"

#include <string>

namespace TXLNK
{
// The library's own authentication: compares each client's access token with the dispatcher
// password, read once at construction (through the base library's encrypted registry values) from
// the key and value name that the host chooses. A change in the registry takes effect only through
// a new object; a copy answers like its original.
//
// The password is kept in memory only, never logged, and wiped when the object goes or takes
// another one. AllowAccess only reads it and takes no lock.
class TXLNK_API CServerAuthentication : public IAuthentication
{
  public:
    CServerAuthentication(const char *key, const char *valueName);
    CServerAuthentication(const CServerAuthentication &other);
    CServerAuthentication &operator=(const CServerAuthentication &other);
    ~CServerAuthentication() override;

    // eAccessAllowed when the client's token is the one made from the password, eAccessDenied
    // when not, ePasswordUnavailable (logged at level 4) when no password could be read.
    enumAuthResult AllowAccess(const CDDClientInfo &info) const override;

    // The decrypted value at (key, valueName), at most 256 bytes; empty when it cannot be read.
    static std::string GetPasswordFromRegistry(const char *key, const char *valueName);

  private:
    std::string m_strPassword;
};
} // namespace TXLNK
