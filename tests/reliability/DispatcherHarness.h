#pragma once

// A dispatcher on a free loopback port with counting host callbacks, for the load and fault tests.

#include "DataDispatcher.h"
#include "support/DispatcherHarness.h"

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

using TestSupport::CAllowAll;

// What the load tests' host hands a dispatcher; a base of SDispatcher ahead of the harness, so the
// callbacks outlive the dispatcher.
struct SCountingHost
{
    CCountingNotify notify;
};

// The shared harness with the host's callbacks counted and every client let in.
struct SDispatcher : SCountingHost, TestSupport::CDispatcherHarness
{
    SDispatcher() : CDispatcherHarness({"load", TestSupport::kDispatcherGuid, nullptr, &notify})
    {
    }
};
} // namespace Reliability
