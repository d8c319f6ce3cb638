#pragma once

// The server side of an accepted TCP socket. Made by Create, started by Initialize; calls the
// IServerNotify of the object given to Create (cast from its INotify) on the I/O threads that run
// the socket's io_context, one callback at a time: OnReceive for received bytes (the receive-buffer
// contract of IServerNotify), OnDisconnect once at the end.
//
// Bounds: pending output (LINK_MAX_PENDING_OUTPUT, 64 MiB), a write without progress
// (LINK_WRITE_DEADLINE_MS, 10 s), unconsumed received bytes (LINK_MAX_RECEIVE_BUFFER, at least a
// whole frame of MAX_FRAME_DATA: 64 MiB + 30); a peer that passes one is disconnected with a
// level-4 log line.

#include "linkage/Connection.h"
#include "linkage/Export.h"
#include "linkage/LinkageNotify.h"

#include <cstddef>
#include <memory>

namespace LNK
{
class LINKAGE_API CIOCPSocketServer : public IServerConnection
{
  public:
    // notify must lead to an IServerNotify; GetID() returns id.
    static std::shared_ptr<CIOCPSocketServer> Create(long id, const std::weak_ptr<INotify> &notify);

    // Takes over the accepted socket and starts the read loop. data/size are bytes that already
    // arrived after the first frame (copied): they are offered to OnReceive first, ahead of what
    // the socket brings. greeting (copied) is queued for sending before the read loop starts, so it
    // leaves ahead of any answer to what the peer sent. false: an empty or closed socket, or
    // already initialised.
    virtual bool Initialize(const TcpSocketPtr &socket, unsigned char *data, size_t size,
                            const unsigned char *greeting = nullptr, size_t greetingSize = 0) = 0;

  protected:
    CIOCPSocketServer() = default;
};
} // namespace LNK
