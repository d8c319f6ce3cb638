#pragma once

// Helpers on a TCP stream socket held by std::shared_ptr. Any thread; they make no callback.

#include "linkage/Export.h"
#include "linkage/LinkageNotify.h"

#include <cstddef>
#include <string>

namespace LNK
{
class LINKAGE_API CSocket
{
  public:
    // The peer's address as text ("127.0.0.1", IPv6 without brackets) and its port. false for an
    // empty pointer or a socket that is not connected.
    static bool FormatAddress(const TcpSocketPtr &socket, std::string &address,
                              unsigned short &port);
    static bool FormatAddress(const TcpSocketPtr &socket, std::string &address);
    // Writes the bytes (without blocking: what the socket cannot take at once is dropped; a fresh
    // socket takes a refusal frame whole), then shuts the sending side and closes the socket once
    // the peer has closed or after 2 s, reading and dropping what the peer still sends, so the
    // peer receives the bytes rather than a reset. true when every byte was written.
    static bool SendAndForceShutdown(const TcpSocketPtr &socket, const unsigned char *data,
                                     size_t size);
    // The graceful close of SendAndForceShutdown without sending. Idempotent.
    static void GracefulClose(const TcpSocketPtr &socket);
};
} // namespace LNK
