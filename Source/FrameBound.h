#pragma once

// The bound on what one frame may carry, shared by the frame reader and by the code that builds
// frames of a size it does not choose.

#include <cstdint>

namespace TXLNK
{
namespace detail
{
// The largest data length of a frame read from a peer (TARVEX_MAX_FRAME_DATA, never above what
// the signed length field holds): a frame the library sends with more is one that no peer of the
// same settings reads.
std::uint64_t MaxFrameData();
} // namespace detail
} // namespace TXLNK
