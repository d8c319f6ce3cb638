/*
 * Gives the mutable port settings their starting values; change them before other threads read
 * them.
 */
#include "tamrin/ServicePorts.h"

namespace ServicePorts
{
unsigned short DataDispatcher::s_siteServer = 50110;
unsigned short DataDispatcher::s_networkServer = 50111;
unsigned short DataDispatcher::s_clusterServer = 50120;
unsigned short DataDispatcher::s_maxClusterServers = 10;
} // namespace ServicePorts
