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
#include <string>

namespace LNK
{
// A burst of sends from one thread (a dispatcher forwarding a batch of frames). While one is alive
// on a thread, a TCP send from that thread only appends to the connection's pending output and
// hands the write to the connection's io thread, once per burst: N sends to one connection cost one
// system call. Outside a burst, a send to a connection with no write in flight is written at once,
// so a lone frame leaves without waiting for another thread. Bursts nest.
class LINKAGE_API CSendBurst
{
  public:
    CSendBurst() noexcept;
    ~CSendBurst();
    CSendBurst(const CSendBurst &) = delete;
    CSendBurst &operator=(const CSendBurst &) = delete;
    // Whether the calling thread is inside a burst.
    static bool IsActive() noexcept;
};

// One piece of a run of sends.
struct SSendBuffer
{
    const unsigned char *m_pData;
    size_t m_nSize;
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
    // take the whole run under one holding of its lock.
    virtual size_t SendBuffers(const SSendBuffer *buffers, size_t count)
    {
        size_t taken = 0;
        for (size_t i = 0; i < count; ++i)
            if (Send(buffers[i].m_pData, buffers[i].m_nSize))
                ++taken;
        return taken;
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
