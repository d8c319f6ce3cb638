#pragma once

// What the endpoint and the dispatcher share.

#include "Log.h"

#include <memory>

namespace TXLNK
{
class CDataDispatcher;
class IDDServer;
struct SQueueElement;

namespace detail
{
// An endpoint opens one around the frames of one read of its connection, which it hands one by
// one to its manager's OnReceive. While one is open on a thread, the library's dispatcher does not
// queue a data frame it takes on that thread: it adds it here (IsOpen, Add), and the frames join
// the dispatcher's queue together when the outermost gathering ends. The frames of one read so
// reach the worker as one batch, under one queue lock and at most one wake-up. The dispatcher
// must live until then (the endpoint holds its gate around it). A manager of the host's own
// never sees the gathering.
class CReceiveGathering
{
  public:
    CReceiveGathering() noexcept;
    ~CReceiveGathering();
    CReceiveGathering(const CReceiveGathering &) = delete;
    CReceiveGathering &operator=(const CReceiveGathering &) = delete;

    static bool IsOpen() noexcept;
    // Adds target's element for a frame of sender to the calling thread's open gathering. Frames
    // for another dispatcher or of another sender first hand over what was gathered, so each queue
    // keeps the order of arrival and each sender is held for its own frames.
    static void Add(CDataDispatcher &target, const std::shared_ptr<IDDServer> &sender,
                    std::shared_ptr<SQueueElement> element);
};
} // namespace detail
} // namespace TXLNK
