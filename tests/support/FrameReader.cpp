/*
 * Turns raw bytes, or a transfer the library handed over, into the same SFrame form, so tests can
 * check both alike. CutFrames walks a buffer by asking WholeFrameSize for one frame after another,
 * and that reads each header through ReadHeader before it trusts the announced length.
 */
#include "support/FrameReader.h"

#include "Transfer.h"

namespace TestSupport
{
namespace
{
// Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into the
// sign bit of an int. Bytes 01 02 00 00 give 513.
std::uint32_t U32At(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
} // namespace

bool ReadHeader(const unsigned char *data, size_t size, SFrameHeader &header)
{
    // A short buffer leaves header as it was.
    if (size < TXLNK::DD_HEADER_SIZE)
        return false;
    header.station = U32At(data + 5);
    header.site = static_cast<std::int32_t>(U32At(data + 9));
    header.flags = data[21];
    header.event = U32At(data + 22);
    header.dataLength = static_cast<std::int32_t>(U32At(data + 26));
    return true;
}

size_t WholeFrameSize(const unsigned char *data, size_t size, SFrameHeader &header)
{
    // The order matters: ReadHeader has made sure that size covers a header, so the subtraction
    // cannot wrap, and a negative length is refused before the cast would make it huge. With 10
    // payload bytes announced and 4 there, the answer is 0.
    if (!ReadHeader(data, size, header) || header.dataLength < 0 ||
        size - TXLNK::DD_HEADER_SIZE < static_cast<size_t>(header.dataLength))
        return 0;
    return TXLNK::DD_HEADER_SIZE + static_cast<size_t>(header.dataLength);
}

std::vector<SFrame> CutFrames(const Bytes &bytes)
{
    std::vector<SFrame> frames;
    size_t pos = 0;
    SFrame frame;
    // A whole frame is at least a header long, so 0 can only mean stop and pos moves on at each
    // turn.
    while (const size_t size = WholeFrameSize(bytes.data() + pos, bytes.size() - pos, frame))
    {
        const auto begin = bytes.begin() + static_cast<long>(pos);
        frame.payload.assign(begin + static_cast<long>(TXLNK::DD_HEADER_SIZE),
                             begin + static_cast<long>(size));
        frame.raw.assign(begin, begin + static_cast<long>(size));
        frames.push_back(frame);
        pos += size;
    }
    return frames;
}

SFrame FrameOf(const TXLNK::CTransfer &transfer)
{
    SFrame frame;
    frame.station = static_cast<std::uint32_t>(transfer.getStationID());
    frame.site = static_cast<std::int32_t>(transfer.getSiteID());
    // Rebuilds the flag byte from the getters, with 0x02 the bit SendDisconnected() tests.
    // Notify-oneself with compression gives 0x05; bits without a getter here stay 0.
    frame.flags = static_cast<std::uint8_t>((transfer.getNotifyOnself() ? 0x01 : 0) |
                                            (transfer.GetSendDisconnected() ? 0x02 : 0) |
                                            (transfer.getCompressionEnabled() ? 0x04 : 0));
    frame.event = transfer.getEvent();
    frame.dataLength = transfer.getDataLength();
    frame.elapsed = transfer.IsElapsedReplyEvent() != 0;
    return frame;
}
} // namespace TestSupport
