#pragma once

// The client side of a TCP connection, with reconnection by repeated Connect calls. Calls the
// IClientNotify of the object given at creation on the layer's shared I/O threads, one callback at
// a time. Every Connect starts a new generation: callbacks of an attempt or socket that a later
// Connect or Disconnect replaced are dropped, except the OnDisconnect(false) of a connection that
// was up, which comes before anything of the next attempt.
//
// The connect data goes first on every connection; IsReadyToSend() turns true once it is written.
// Sends while not ready are kept (4 MiB or 10,000 frames at most) and follow the connect data. An
// attempt that neither connects nor fails within LINK_CONNECT_TIMEOUT_MS (10 s) reports 10060.
// Output, write-deadline and receive bounds as for CIOCPSocketServer.
//
// When the object given at creation is also a CAutoConnectBase, the connection tells its
// auto-connector when an attempt starts and when the link goes up or down.

#include "linkage/Connection.h"
#include "linkage/Export.h"
#include "linkage/LinkageNotify.h"

#include <memory>
#include <string>

namespace LNK
{
class LINKAGE_API CIOCPSocketClient : public IClientConnection
{
  public:
    // notify must lead to an IClientNotify. name labels the connection in log lines.
    static std::shared_ptr<CIOCPSocketClient> CreateIOCPSocketClient(
        const std::weak_ptr<INotify> &notify, const std::string &name);

  protected:
    CIOCPSocketClient() = default;
};
} // namespace LNK
