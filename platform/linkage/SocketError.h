#pragma once

// The Windows socket error codes the connections report (IClientNotify::OnConnectError), mapped
// from the system's errors:
//   connection refused 10061, timed out 10060, host not found 11001, try again 11002,
//   connection reset 10054, network unreachable 10051, host unreachable 10065, network down 10050,
//   connection aborted 10053, address in use 10048, not connected 10057, shut down 10058,
//   operation would block 10035; other POSIX errors below 35 give 10000 + errno (the Winsock
//   numbering of the Berkeley errors), everything else 10053 (aborted).

#include "linkage/Export.h"

#include <boost/system/error_code.hpp>

namespace LNK
{
LINKAGE_API long ToWindowsSocketError(const boost::system::error_code &error);
} // namespace LNK
