#pragma once

// Which frames belong to the protocol itself, and which may be handed on from one client to
// another.

#include "Transfer.h"

namespace TXLNK
{
namespace detail
{
// The control events (filters, ping, acceptance and refusals, client list): a client's first frame
// must be one, the endpoint and the client answer them themselves, and they are never delivered
// as data.
constexpr bool IsControlEvent(unsigned int event)
{
    return event >= DD_EVENT_SET_FILTER && event <= DD_EVENT_CLIENT_LIST_REPLY;
}

// A reply-timeout notice concerns the client that timed out; forwarded, it would arm a timer of
// 0 ms on another client and come back as a new notice, for ever.
inline bool IsForwardable(const CTransfer *transfer)
{
    return transfer != nullptr && transfer->IsElapsedReplyEvent() == 0;
}
} // namespace detail
} // namespace TXLNK
