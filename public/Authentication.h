#pragma once

#include "TarvexExport.h"

namespace TXLNK
{
class CDDClientInfo;

// Decides whether a TCP client may connect to a dispatcher, from the identity and access token
// of its first frame. The host hands one to the dispatcher's constructor and keeps it alive as
// long as the dispatcher. AllowAccess runs on the threads that accept TCP clients, possibly on
// several at once: implementations must be safe for concurrent calls and must not block.
class TXLNK_API IAuthentication
{
  public:
    // The dispatcher accepts on eAccessAllowed and refuses on anything else, in the same way.
    enum enumAuthResult
    {
        eAccessAllowed = 0,
        eAccessDenied = 1,        // the access token does not match the password
        ePasswordUnavailable = 3, // there is no password to compare with
    };

    IAuthentication() = default;
    IAuthentication(const IAuthentication &) = default;
    IAuthentication &operator=(const IAuthentication &) = default;
    virtual ~IAuthentication() = default;

    virtual enumAuthResult AllowAccess(const CDDClientInfo &info) const = 0;
};
} // namespace TXLNK
