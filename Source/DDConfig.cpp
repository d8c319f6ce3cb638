/*
 * Keeps two process-wide switches in static atomics, so each can be read or set from different
 * threads without a lock.
 */
#include "DDConfig.h"

#include "Log.h"

namespace TXLNK
{
namespace
{
// Written in the logger's form with a leading 0, as older log readers expect this line.
constexpr detail::CLogPoint kSetAutoConnectActive("TXLNK::CDDConfig::SetAutoConnectActive", 0);
} // namespace

std::atomic<bool> CDDConfig::m_bAutoConnect{true};
std::atomic<bool> CDDConfig::m_bForceTcpIpConnection{false};

// Copies nothing: both flags are static, so all instances already share them.
CDDConfig &CDDConfig::operator=(const CDDConfig &)
{
    return *this;
}

CDDConfig &CDDConfig::operator=(CDDConfig &&) noexcept
{
    return *this;
}

bool CDDConfig::GetAutoConnectActive()
{
    return m_bAutoConnect.load();
}

void CDDConfig::SetAutoConnectActive(bool active)
{
    m_bAutoConnect.store(active);
    // The flag is already stored at this point; only switching it off goes on to the trace, even
    // if it was off before.
    if (active)
    {
        return;
    }
    detail::LogTrace(kSetAutoConnectActive,
                     "Disabling AutoConnectServer can produce memleaks due to growing transmission "
                     "queues!!");
}

bool CDDConfig::GetForceTcpIpConnection()
{
    return m_bForceTcpIpConnection.load();
}

void CDDConfig::SetForceTcpIpConnection(bool force)
{
    m_bForceTcpIpConnection.store(force);
}
} // namespace TXLNK
