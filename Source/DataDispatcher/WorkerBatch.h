#pragma once

// The worker's scratch, kept from one batch to the next so that a batch allocates nothing once it
// has grown to the queue's usual length and the number of endpoints. Touched by the worker thread
// only.

#include "DDServer.h"
#include "linkage/Connection.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace TXLNK
{
namespace detail
{
// What the endpoints need of one frame of a burst, read once from its queue element: the worker
// then goes through these for every endpoint in one contiguous array instead of following each
// element and its buffer again (three dependent loads per frame and endpoint). The bytes stay the
// element's, which the batch holds until the burst is flushed.
struct SForwardFrame
{
    // The element's buffer, for a connection that keeps a reference instead of a copy.
    const std::shared_ptr<CMemoryBuffer> *m_pOwner;
    unsigned char *m_pData;
    std::uint32_t m_nSize;
    std::int32_t m_lSenderId;
    std::int32_t m_lSiteId;
    std::uint32_t m_ulEvent;
};

struct SWorkerBatch
{
    // The queue's elements, taken under one lock.
    std::deque<std::shared_ptr<SQueueElement>> m_Elements;
    // The batch's elements on their way back to the element pool.
    std::vector<std::shared_ptr<SQueueElement>> m_Spent;
    // The endpoints with their ids as they stood when the batch began.
    std::vector<std::shared_ptr<IDDServer>> m_Servers;
    std::vector<long> m_Ids;
    // The endpoints that take a run of frames in one call; nullptr for another kind, which is
    // sent frame by frame through SendData.
    std::vector<CDDServer *> m_Endpoints;
    // The frames of the burst being forwarded, in queue order; an element without a buffer is
    // left out, as every endpoint skips it.
    std::vector<SForwardFrame> m_Frames;
    // One endpoint's run of frames, as CDDServer::SendRun hands it to the connection.
    std::vector<LNK::SSendBuffer> m_Run;
    // The sends of one burst of frames wait in the connections' pending output until it is
    // flushed, once per burst.
    LNK::CSendBurst m_Burst;
};
} // namespace detail
} // namespace TXLNK
