#pragma once

// ZeroMQ client ends (libzmq): a PUB socket that connects to the proxy's XSUB port, SUB sockets
// that connect to its XPUB port. A message is one frame: the topic, then the payload. High-water
// marks are 0 (unbounded), as on the proxy, so nothing is dropped. Each end has a context of its
// own with one I/O thread.

#include "Loopback.h"

#include <memory>
#include <string>

namespace SideBySide
{
std::unique_ptr<ISubscription> MakeZmqSubscription(int xpubPort, const std::string &topic,
                                                   ISink &sink);
std::unique_ptr<IPublisher> MakeZmqPublisher(int xsubPort, const std::string &topic);
std::string ZmqVersion();
} // namespace SideBySide
