#pragma once

// What the messaging layer's units share: log helpers, the shared io_context, socket options,
// frame reading, bounds, and the check of the test hook. Not installed, not exported.

#include "linkage/FrameHeader.h"
#include "linkage/LinkFaults.h"
#include "linkage/LinkageNotify.h"
#include "tamrin/Logging.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <string>

namespace LNK
{
namespace detail
{
// Level-0 texts are built only when the level is enabled: pass a callable producing the text.
void LogText(const char *function, int level, const std::string &text);
template <class F> void LogTrace(const char *function, F &&makeText)
{
    ILogging &log = ILogging::getInstance();
    if (log.IsEnabled(LogId(function), ILogging::eTrace))
        log.Log(LogId(function), function, ILogging::eTrace, makeText(), true);
}

// The io_context that TCP client connections run on (their attempts, reads and writes): a
// process-wide service (tamrin/ProcessService.h), made at first use, its threads ("TxClientIo")
// stopped when the library unloads.
boost::asio::io_context &SharedIoContext();

// TCP_NODELAY and keep-alive (idle 10 s, interval 5 s, 3 probes).
void SetSocketOptions(TcpSocket &socket);

// Frames, read with the facts of linkage/FrameHeader.h.
// The size of the frame at the front of data: 0 when the bytes there do not (yet) form a valid
// header. prefixPossible tells apart "not a header" (false) from "too few bytes yet" (true).
size_t FrameSizeAtFront(const unsigned char *data, size_t size, bool &prefixPossible);
// The first whole valid header behind noise, searched from position scan on (1 at least): its
// position in at and its frame's size. 0 when none begins at a position with a whole header's
// bytes behind it; scan is then the first position not yet ruled out, where the search goes on
// once more bytes have come, so that bytes already searched are not searched again.
size_t FrameSizeBehindNoise(const unsigned char *data, size_t size, size_t &scan, size_t &at);

// Bounds of a connection. The receive bound of a connection made now (LINK_MAX_RECEIVE_BUFFER):
// never less than a whole frame of the largest data length that MAX_FRAME_DATA lets through.
size_t ReceiveBound();
// The output bound of a connection made now (LINK_MAX_PENDING_OUTPUT): never less than one whole
// frame of that largest data length, so such a frame can be sent whenever nothing else is pending.
size_t PendingOutputBound();
// The level-4 lines of a connection that a bound ends; who names the connection as the line does
// ("server connection 3 (127.0.0.1:50110)", "in-process connection 7").
// A send of size bytes would hold pending bytes in all, past the output bound. A frame larger
// than the bound alone is called so: it fits no connection, however fast its peer reads.
void LogOutputBoundPassed(const char *function, size_t size, size_t pending, size_t bound,
                          const std::string &who);
// The peer sent held bytes without a frame being consumed, and reached the receive bound.
void LogReceiveBoundPassed(const char *function, size_t held, size_t bound, const std::string &who);

// The test hook of linkage/LinkFaults.h: true when an armed fault hits this operation of kind.
extern std::atomic<unsigned> g_nArmedLinkFaults;
bool LinkFaultHitsArmed(ELinkFault kind) noexcept;
inline bool LinkFaultHits(ELinkFault kind) noexcept
{
    return g_nArmedLinkFaults.load(std::memory_order_relaxed) != 0 && LinkFaultHitsArmed(kind);
}
} // namespace detail
} // namespace LNK
