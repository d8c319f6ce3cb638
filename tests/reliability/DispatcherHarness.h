#pragma once

// A dispatcher on a free loopback port with counting host callbacks, for the load and fault tests.

#include "Authentication.h"
#include "DataDispatcher.h"
#include "support/TestSupport.h"

#include <atomic>
#include <memory>

namespace Reliability
{
// The host's callbacks, counted.
class CCountingNotify : public TXLNK::IDataDispatcherNotify
{
  public:
    void OnSocketClientAccepted(long, const char *, unsigned short) override
    {
        ++m_Tcp;
    }
    void OnClientNotAccepted(const std::shared_ptr<LNK::TcpSocket> &) override
    {
        ++m_NotAccepted;
    }
    void OnReserved() override
    {
    }
    void OnMemoryClientAccepted(long) override
    {
        ++m_Memory;
    }
    void OnClientRemoved(long) override
    {
        ++m_Removed;
    }
    void OnError(const char *) override
    {
        ++m_Errors;
    }

    std::atomic<long> m_Tcp{0}, m_Memory{0}, m_Removed{0}, m_Errors{0}, m_NotAccepted{0};
};

class CAllowAll : public TXLNK::IAuthentication
{
  public:
    enumAuthResult AllowAccess(const TXLNK::CDDClientInfo &) const override
    {
        return eAccessAllowed;
    }
};

struct SDispatcher
{
    CCountingNotify notify;
    CAllowAll auth;
    unsigned short port = 0;
    std::shared_ptr<TXLNK::CDataDispatcher> dispatcher;

    bool Start()
    {
        dispatcher = std::make_shared<TXLNK::CDataDispatcher>(
            "load", "6B29FC40-CA47-1067-B31D-00DD010662DA", auth, &notify);
        port = TestSupport::FreeTcpPort();
        return dispatcher->StartListen(port);
    }
    ~SDispatcher()
    {
        dispatcher.reset();
    }
};
} // namespace Reliability
