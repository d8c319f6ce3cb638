#pragma once

// The two faces of a connection. Connections are owned by std::shared_ptr; each keeps itself alive
// for every pending operation and every callback it makes, so the last user reference may go at any
// time, also inside a callback of the connection itself.
//
// Send copies the caller's bytes into the connection's pending output and returns: the caller's
// buffer is free again when Send returns. Bytes sent while a write is in flight leave together in
// the next write. Send never calls back on the caller's stack, nor do Connect and Disconnect.

#include "linkage/Export.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace LNK
{
namespace detail
{
class CTcpLink;
} // namespace detail

// A burst of sends (a dispatcher forwarding a batch of frames), handed to each SendBuffers whose
// bytes may wait for it. A TCP connection given a burst only appends the run to its pending output
// and lists itself in the burst; Flush writes every listed connection once, from the calling
// thread, while its socket takes the bytes at once: N runs to one connection cost one system call.
// A run sent without a burst to a connection with no write in flight is written at once, so a lone
// frame leaves without waiting for another thread. The destructor flushes.
//
// Used by one thread at a time. Kept from one batch to the next, a burst allocates nothing once its
// list has grown to the number of connections.
class LINKAGE_API CSendBurst
{
  public:
    CSendBurst() noexcept;
    ~CSendBurst();
    CSendBurst(const CSendBurst &) = delete;
    CSendBurst &operator=(const CSendBurst &) = delete;
    // Writes what the runs given this burst appended, and empties the list.
    void Flush() noexcept;

  private:
    friend class detail::CTcpLink;
    // Each listed once, in the order of its first run.
    std::vector<std::shared_ptr<detail::CTcpLink>> m_Links;
};

// One piece of a run of sends. m_pOwner empty: the bytes are copied, as Send copies them. Set: it
// owns the bytes, which stay unchanged while anyone holds it; a connection that keeps pieces
// (KeepsOwnedPieces) then holds a reference to it instead of a copy, until the peer has taken the
// piece. Such a piece is one whole frame.
struct SSendBuffer
{
    const unsigned char *m_pData;
    size_t m_nSize;
    std::shared_ptr<const void> m_pOwner = nullptr;
};

class LINKAGE_API IServerConnection
{
  public:
    virtual ~IServerConnection() = default;
    // false: the connection is down, or the bytes would take the pending output past its bound
    // (the peer does not read; it is then disconnected with a level-4 log line).
    virtual bool Send(const unsigned char *data, size_t size) = 0;
    // The buffers in order, as count sends would take them: how many of them were taken. Once one
    // is refused the connection is down, so the taken ones are the first ones. A connection may
    // take the whole run under one holding of its lock. With a burst, the bytes may wait in the
    // pending output until the burst is flushed; nullptr sends them as Send would.
    virtual size_t SendBuffers(const SSendBuffer *buffers, size_t count, CSendBurst *burst)
    {
        (void)burst;
        size_t taken = 0;
        for (size_t i = 0; i < count; ++i)
            if (Send(buffers[i].m_pData, buffers[i].m_nSize))
                ++taken;
        return taken;
    }
    // true: SendBuffers keeps a reference to a piece's owner instead of a copy of its bytes, so a
    // caller with owned bytes fills m_pOwner in; false: every piece is copied and an owner would
    // only cost its reference count.
    virtual bool KeepsOwnedPieces() const
    {
        return false;
    }
    // Ends the connection; OnDisconnect follows on the layer's thread. false when it had already
    // ended.
    virtual bool Disconnect() = 0;
    // The id given at creation.
    virtual long GetID() const = 0;
    // hold true: reads no more from the peer once the bytes already read have been delivered, so
    // the peer's own sends slow down; false: reads on. false back when the connection cannot hold
    // its reads (it then reads on).
    virtual bool HoldReceive(bool hold)
    {
        (void)hold;
        return false;
    }
};

class LINKAGE_API IClientConnection
{
  public:
    virtual ~IClientConnection() = default;
    // While IsReadyToSend(): queued for the current connection (false past the output bound, which
    // disconnects). While not ready: kept, bounded (4 MiB or 10,000 frames, then false), and
    // written after the connect data of the next connection. Bytes pending when a connection ends
    // are dropped with it.
    virtual bool Send(const unsigned char *data, size_t size) = 0;
    // Ends the current connection or attempt; a connection that was up reports OnDisconnect(false).
    // false when there was nothing to end.
    virtual bool Disconnect() = 0;
    // Starts a new attempt and returns at once: true when it started. A connection that is still up
    // is ended first (its OnDisconnect(false) comes before anything of the new attempt). data (the
    // connect data, copied) is the first thing written on the new connection. The outcome comes as
    // OnConnect (then OnReceive... and OnDisconnect) or OnConnectError.
    virtual bool Connect(const std::string &host, unsigned short port, const unsigned char *data,
                         size_t size) = 0;
    // The connection is up (connected and not yet ended).
    virtual bool IsConnected() const = 0;
    // The connect data has been written on the current connection.
    virtual bool IsReadyToSend() const = 0;
};
} // namespace LNK
