#pragma once

// Well-known ports of the dispatcher servers. Settable (tests use free ports).

#include "tamrin/Export.h"

namespace ServicePorts
{
struct TAMRIN_API DataDispatcher
{
    static unsigned short s_siteServer;       // 50110
    static unsigned short s_networkServer;    // 50111
    static unsigned short s_clusterServer;    // 50120, the first cluster-server port
    static unsigned short s_maxClusterServers; // 10
};
} // namespace ServicePorts
