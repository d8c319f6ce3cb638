#pragma once

#include "TarvexExport.h"

#include <atomic>

namespace TXLNK
{
// The two process-wide switches every dispatcher client reads. Set only by the host; no registry
// value or file changes them. A client reads the auto-connect switch once, when it is made, and the
// force-TCP switch at each four-argument Connect, so a change reaches only clients made (or
// connects made) after it. Any thread may read or write them.
class TXLNK_API CDDConfig
{
  public:
    // There is nothing to copy: both assignments do nothing.
    CDDConfig &operator=(const CDDConfig &other);
    CDDConfig &operator=(CDDConfig &&other) noexcept;

    // Whether clients made from now on may reconnect automatically; true at load.
    static bool GetAutoConnectActive();
    // Switching off logs a warning at level 0: clients that do not reconnect keep queueing.
    static void SetAutoConnectActive(bool active);
    // Whether the four-argument Connect uses TCP even to a dispatcher of this process; false at
    // load.
    static bool GetForceTcpIpConnection();
    static void SetForceTcpIpConnection(bool force);

  private:
    static std::atomic<bool> m_bAutoConnect;
    static std::atomic<bool> m_bForceTcpIpConnection;
};
} // namespace TXLNK
