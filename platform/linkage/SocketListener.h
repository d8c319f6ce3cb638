#pragma once

// The TCP listener. Owned by its user (std::shared_ptr or a holder); it calls the user back through
// the weak pointer given at construction, on the threads of the completion port passed to
// StartListen. The completion port must outlive the listening (StopListen or destruction).
//
// For every accepted socket (TCP_NODELAY and keep-alive set) it reads the first bytes: up to
// firstReadSize at first; when they begin with a valid frame header (sync word 0x9CAE, header
// checksum) it reads on until the whole first frame announced by the header is there, bounded by
// 1 MiB and 10 s in all (settings LINK_FIRST_FRAME_MAX_BYTES, LINK_FIRST_FRAME_TIMEOUT_MS), and
// then calls OnSocketAccepted once with every byte received so far. Bytes that are no header are
// noise: it reads on while they come and looks for a header behind them (each byte is searched
// once); a frame found there is read whole as above, and noise alone is handed over once the peer
// pauses for 200 ms, closes, or the noise reaches the byte bound. A socket that sends nothing,
// closes, or does not complete its first frame in time goes to OnSocketNotAccepted.
//
// Memory: a socket holds the bytes that came (its buffer grows by doubling as they come, never
// to what a header announces), and all sockets still in their first read together hold at most
// LINK_FIRST_FRAME_TOTAL_BYTES (64 MiB). A socket whose bytes would pass that goes to
// OnSocketNotAccepted, with a level-4 line; what a socket held is given back when it is handed
// over, let go or closed by a stop.

#include "linkage/Export.h"
#include "linkage/LinkageNotify.h"

#include <memory>

namespace Tamrin
{
class CIOCompletionPort;
}

namespace LNK
{
// The first read's size that the bus's listeners ask for, and what StartListen takes for a
// firstReadSize of 0. Only the first read: the first frame may be larger (see above).
constexpr unsigned FIRST_READ_SIZE = 2048;

class LINKAGE_API CIOCPSocketListener
{
  public:
    explicit CIOCPSocketListener(std::weak_ptr<IIOCPSocketListenerNotify> notify);
    // Stops listening; sockets still in their first read are closed without a callback.
    virtual ~CIOCPSocketListener();
    CIOCPSocketListener(const CIOCPSocketListener &) = delete;
    CIOCPSocketListener &operator=(const CIOCPSocketListener &) = delete;

    // Binds (SO_REUSEADDR) the address of the LISTEN_ADDRESS setting (all interfaces by default)
    // and port, listens with the given backlog and keeps acceptCount accepts outstanding. true when
    // it listens; false (logged at level 4) when the port cannot be bound. Listening already: stops
    // first, then starts again. The port is also noted for the in-process broker, whatever the
    // result, so the same user's broker registration serves in-process clients of that port.
    bool StartListen(Tamrin::CIOCompletionPort *port, unsigned short portNumber,
                     unsigned firstReadSize, unsigned acceptCount, int backlog);
    // Stops accepting and closes sockets still in their first read. false when not listening.
    bool StopListen();

  private:
    struct SImpl;
    std::shared_ptr<SImpl> m_pImpl;
};
} // namespace LNK
