#pragma once

// The tests' own reader of the bus's frames: the header fields are read by hand from their fixed
// offsets (little-endian), never through the library's parser, so a test that reads what a server
// or a client wrote checks the bytes on the wire.

#include "support/TestSupport.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TXLNK
{
class CTransfer;
}

namespace TestSupport
{
// The header fields a receiver looks at (sync word, checksums, version and timestamp aside).
struct SFrameHeader
{
    std::uint32_t station = 0;
    std::int32_t site = 0;
    std::uint8_t flags = 0;
    unsigned event = 0;
    std::int32_t dataLength = 0;

    bool SendDisconnected() const
    {
        return (flags & 0x02) != 0;
    }
};

// One frame as a receiver sees it. Cut from bytes (CutFrames), payload and raw hold the frame's
// own bytes; taken from a transfer the library handed the host (FrameOf), both stay empty and
// elapsed tells a reply-timeout notice, which never travels on the wire.
struct SFrame : SFrameHeader
{
    Bytes payload;
    Bytes raw;
    bool elapsed = false;
};

// Reads the header at the front of data; false while fewer bytes than a header are there.
bool ReadHeader(const unsigned char *data, size_t size, SFrameHeader &header);
// The size of the whole frame at the front of data (header and announced payload) once all of it
// is there, with its header read; 0 before that, and for a negative data length.
size_t WholeFrameSize(const unsigned char *data, size_t size, SFrameHeader &header);
// Cuts whole frames from the front of bytes, up to the first that has not fully arrived. No
// resynchronisation: the library writes clean frames.
std::vector<SFrame> CutFrames(const Bytes &bytes);
// What the host was handed in a callback: the header fields and whether it is a timeout notice.
SFrame FrameOf(const TXLNK::CTransfer &transfer);
} // namespace TestSupport
