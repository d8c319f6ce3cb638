// The frame stream reader driven as a connection's receive loop drives it: bytes arrive in chunks,
// each arrival is appended to the pending stream, and frames are cut from its front until the
// reader makes no progress.
//
// Input: byte 0 & 7 = c, the number of chunk lengths that follow (each byte + 1); the rest is the
// stream, delivered in chunks of those lengths in turn (in one piece when c is 0).
//
// Invariants: the reader consumes no more than it was given; it either delivers a frame, consumes
// something, says the front frame is incomplete, or holds no more than one header's worth; every
// delivered frame has a sound header and payload, the whole-frame reader takes it too, and writing
// it again gives the bytes it came from (the version written is always 1, and a header-only frame's
// data checksum is always written as 0).

#include "Transfer.h"
#include "fuzz/FuzzCheck.h"

#include <algorithm>

using TXLNK::CTransfer;
using TXLNK::DD_HEADER_SIZE;

namespace
{
void CheckDelivered(const CTransfer &frame, const std::uint8_t *wire)
{
    FUZZ_CHECK(frame.IsValidHeader());
    FUZZ_CHECK(frame.IsValidData());
    const std::size_t size = frame.getSize();
    Fuzz::Bytes again(size, 0xEE);
    frame.SaveStream(again.data(), again.size());
    for (std::size_t i = 0; i < size; ++i)
    {
        if (i == 2 && wire[4] != 1)
            continue; // the header checksum follows the rewritten version
        if (i == 3 && size == DD_HEADER_SIZE)
            continue;
        if (i == 4)
        {
            FUZZ_CHECK(again[i] == 1);
            continue;
        }
        FUZZ_CHECK(again[i] == wire[i]);
    }
    if (size > DD_HEADER_SIZE)
    {
        CTransfer whole;
        bool incomplete = true;
        FUZZ_CHECK(whole.LoadStream(wire, size, incomplete));
        FUZZ_CHECK(!incomplete);
    }
}

void Drain(Fuzz::Bytes &stream)
{
    for (;;)
    {
        const Fuzz::CExact exact(stream.data(), stream.size());
        CTransfer frame;
        size_t consumed = 0;
        bool incomplete = false;
        const bool delivered = frame.LoadStream(exact.data(), exact.size(), consumed, incomplete);
        FUZZ_CHECK(consumed <= exact.size());
        FUZZ_CHECK(delivered || incomplete || consumed > 0 || exact.size() <= DD_HEADER_SIZE);
        if (delivered)
        {
            FUZZ_CHECK(consumed >= frame.getSize());
            CheckDelivered(frame, exact.data() + consumed - frame.getSize());
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (consumed == 0)
            return; // waits for more bytes
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    if (size == 0)
        return 0;
    std::size_t position = 1;
    std::vector<std::size_t> chunks;
    for (unsigned k = 0; k < (data[0] & 7u) && position < size; ++k)
        chunks.push_back(1u + data[position++]);

    Fuzz::Bytes stream;
    std::size_t next = 0;
    while (position < size)
    {
        const std::size_t left = size - position;
        const std::size_t take =
            chunks.empty() ? left : std::min(chunks[next++ % chunks.size()], left);
        stream.insert(stream.end(), data + position, data + position + take);
        position += take;
        Drain(stream);
    }
    return 0;
}
