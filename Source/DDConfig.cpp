#include "DDConfig.h"

#include "tamrin/Logging.h"

namespace TXLNK
{
namespace
{
constexpr const char *kSetAutoConnectFunction = "TXLNK::CDDConfig::SetAutoConnectActive";
constexpr std::uint64_t kSetAutoConnectLogId = LogId(kSetAutoConnectFunction);
} // namespace

std::atomic<bool> CDDConfig::m_bAutoConnect{true};
std::atomic<bool> CDDConfig::m_bForceTcpIpConnection{false};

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
    if (active)
    {
        return;
    }
    ILogging &log = ILogging::getInstance();
    if (log.IsEnabled(0, kSetAutoConnectLogId, ILogging::eTrace))
    {
        log.Log(0, kSetAutoConnectLogId, kSetAutoConnectFunction, ILogging::eTrace,
                "Disabling AutoConnectServer can produce memleaks due to growing transmission "
                "queues!!",
                true);
    }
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
