#pragma once

// The callback interfaces that users of the messaging layer implement. The layer holds a
// std::weak_ptr to the implementing object and calls it on its own threads (never on the stack of
// a call the user made into the layer). A callback that finds the object gone is not made.
//
// Threads: one connection's callbacks come one at a time, in order; different connections may call
// back at the same time on different threads.

#include "linkage/Export.h"
#include "tamrin/Notify.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace LNK
{
using TcpSocket = boost::asio::ip::tcp::socket;
using TcpSocketPtr = std::shared_ptr<TcpSocket>;

// Asked before every frame a receiver cuts from the offered bytes; true: stop and leave the rest
// with the connection (it is being disconnected). May be empty.
using ReceiveStopTest = std::function<bool()>;

// Base of the connection callback interfaces. OnThreadStartStop is the notice about a thread of
// the connection's own; connections here run on the shared I/O threads and own no thread, so the
// layer never calls it (implementations pass it on or ignore it).
class LINKAGE_API IThreadNotify : public virtual INotify
{
  public:
    virtual void OnThreadStartStop(bool started) = 0;
};

// Callbacks of a server-side connection (CIOCPSocketServer, MemoryServerSideConnection).
class LINKAGE_API IServerNotify : public IThreadNotify
{
  public:
    // The received bytes not yet consumed, oldest first. Set consumed to the number of bytes taken
    // from the front (0..size); the rest is offered again, ahead of the bytes that arrive next. The
    // buffer is the connection's and valid only during the call. Called again only when new bytes
    // arrive. The bytes are read, never written: an in-process connection may offer bytes it
    // shares with other connections. id is the id the connection was created with.
    virtual void OnReceive(long id, unsigned char *data, size_t size, size_t &consumed,
                           const ReceiveStopTest &stop) = 0;
    // Not used by this layer's connections; kept for implementers that override it.
    virtual void OnReceiveRaw(long id, unsigned char *data, size_t size)
    {
        (void)id;
        (void)data;
        (void)size;
    }
    // The connection ended (peer gone, Disconnect, write deadline, output or receive bound). Called
    // once, after the last OnReceive.
    virtual void OnDisconnect(long id) = 0;
};

// Callbacks of a client-side connection (CIOCPSocketClient, MemoryClientSideConnection). Every
// callback belongs to the current connect attempt: those of an attempt that a later Connect or
// Disconnect replaced are dropped.
class LINKAGE_API IClientNotify : public IThreadNotify
{
  public:
    // Same contract as IServerNotify::OnReceive.
    virtual void OnReceive(unsigned char *data, size_t size, size_t &consumed) = 0;
    // Not used by this layer's connections.
    virtual void OnReceiveRaw(unsigned char *data, size_t size)
    {
        (void)data;
        (void)size;
    }
    // The connection is up; the connect data is on its way, ahead of anything else.
    virtual void OnConnect()
    {
    }
    // The attempt failed before a connection was made. error is a Windows socket code: 10061
    // refused, 10060 timed out, 11001 host not found, 10051 network unreachable, 10054 reset (see
    // linkage/SocketError.h for the whole mapping).
    virtual void OnConnectError(long error) = 0;
    // A connection that was up ended. lost is false when this side ended it (Disconnect, or a
    // Connect that replaced it), true when the peer or the network did (closed, reset, write
    // deadline, output or receive bound).
    virtual void OnDisconnect(bool lost) = 0;
};

// Callbacks of the TCP listener (CIOCPSocketListener). Run on the threads of the completion port
// the listener was started on; several acceptances may run at once.
class LINKAGE_API IIOCPSocketListenerNotify : public virtual INotify
{
  public:
    // A socket was accepted and sent its first bytes: the whole first frame when they began with a
    // valid frame header announcing at most 1 MiB; behind noise, the noise and the whole frame
    // behind it; noise alone once the peer paused or closed. Called once per socket. Return true
    // to keep the socket (hand it to a CIOCPSocketServer); false makes the listener close it
    // gracefully.
    // incomplete is read by no one: the listener has already waited for the whole first frame.
    virtual bool OnSocketAccepted(const TcpSocketPtr &socket, unsigned char *data, size_t size,
                                  bool &incomplete) = 0;
    // A socket that sent nothing, closed, did not complete its first frame within the time limit
    // (10 s), or whose first bytes found no room within the listener's bound on the bytes held
    // for first frames. The listener closes it after the call.
    virtual void OnSocketNotAccepted(const TcpSocketPtr &socket) = 0;
};

// Callback of the in-process broker (InMemoryLinkageBroker). Run on the broker's I/O threads.
class LINKAGE_API IMemoryServerNotify
{
  public:
    virtual ~IMemoryServerNotify() = default;
    // An in-process client connected to this server's port. id is the broker's id for it
    // (positive, increasing, never reused in the process); data holds exactly the first frame the
    // client sent (its connect data). Make a MemoryServerSideConnection with the same id inside
    // this call to serve the client; bytes after the first frame reach that connection's
    // OnReceive. false, or no server-side connection made, ends the client's connection.
    virtual bool OnMemoryClientAccepted(long id, unsigned char *data, size_t size) = 0;
};
} // namespace LNK
