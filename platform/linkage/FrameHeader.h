#pragma once

// The bus's frame header as the messaging layer knows it: its size and the fields that tell a
// header from other bytes and give the length of its frame. The bus's frame (TXLNK::_Header,
// CTransfer) takes these facts from here, so the two never drift apart. Installed with the public
// headers, which include it.
//
//   offset  size  field
//   0       2     sync word 0x9CAE (bytes AE 9C on the wire)
//   2       1     header checksum: XOR of the header bytes from FRAME_CHECKSUMMED_FROM on
//   26      4     data length: signed little-endian, the payload bytes behind the header

#include <cstddef>
#include <cstdint>

namespace LNK
{
constexpr std::size_t FRAME_HEADER_SIZE = 30;
constexpr std::uint16_t FRAME_SYNC_WORD = 0x9CAE;
// The sync word's bytes in wire order.
constexpr unsigned char FRAME_SYNC_FIRST = FRAME_SYNC_WORD & 0xFF;
constexpr unsigned char FRAME_SYNC_SECOND = FRAME_SYNC_WORD >> 8;
constexpr std::size_t FRAME_CHECKSUM_OFFSET = 2;
// The header checksum covers everything but the sync word and the two checksums.
constexpr std::size_t FRAME_CHECKSUMMED_FROM = 4;
constexpr std::size_t FRAME_DATA_LENGTH_OFFSET = 26;
} // namespace LNK
