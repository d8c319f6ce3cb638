#pragma once

// Test hook of the messaging layer: the memory its connections' receive buffers hold (the bytes
// allocated for received bytes that their consumer has not taken yet), summed over every TCP and
// in-process connection of the process. Not installed; included by the library only where it is
// defined.

#include "linkage/Export.h"

#include <cstdint>

namespace LNK
{
// Bytes allocated by receive buffers right now.
LINKAGE_API std::uint64_t ReceiveBufferBytes();
// The most bytes allocated by receive buffers at one time since the last reset (or the start).
LINKAGE_API std::uint64_t ReceiveBufferPeakBytes();
// Starts the peak again from what is allocated now.
LINKAGE_API void ResetReceiveBufferPeak();
} // namespace LNK
