#pragma once

// What the endpoint and the dispatcher share.

#include "Log.h"

namespace TXLNK
{
namespace detail
{
// While one lives on a thread, the data frames that a dispatcher's OnReceive takes on that thread
// wait in it and join that dispatcher's queue together when the outermost one ends: the frames of
// one read of a connection reach the worker as one batch, under one queue lock and at most one
// wake-up. The dispatcher must live until then (the endpoint holds its gate around it).
class CReceiveGathering
{
  public:
    CReceiveGathering() noexcept;
    ~CReceiveGathering();
    CReceiveGathering(const CReceiveGathering &) = delete;
    CReceiveGathering &operator=(const CReceiveGathering &) = delete;
};
} // namespace detail
} // namespace TXLNK
