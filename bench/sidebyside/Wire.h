#pragma once

// The wire formats the load generator speaks over raw sockets: the NATS text protocol, Redis's
// RESP (publish and subscribe only), MQTT 3.1.1 at QoS 0, and the bus's own frames. Each codec
// writes the bytes a client sends and cuts whole units out of what it receives.
//
// A codec belongs to one connection and one thread at a time. Decode is incremental: it consumes
// every whole unit at the front of the bytes and returns how many bytes that was; the caller keeps
// the rest and offers it again with the next bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace SideBySide
{
// Where a decoded connection puts what it found.
class IReceived
{
  public:
    virtual ~IReceived() = default;
    // One message's payload, exactly the bytes its publisher sent.
    virtual void OnPayload(const std::uint8_t *payload, std::size_t size) = 0;
};

enum class eRole
{
    eSubscriber,
    ePublisher,
};

class CCodec
{
  public:
    virtual ~CCodec() = default;
    // What the connection sends first: the greeting, and for a subscriber its subscription.
    virtual std::string Hello(eRole role, const std::string &topic) = 0;
    // Appends one message on topic to out.
    virtual void Encode(std::string &out, const std::string &topic, const std::uint8_t *payload,
                        std::size_t size) = 0;
    // Cuts whole units from data: payloads go to received, bytes the protocol wants sent back
    // (an answer to a server's ping) are appended to answer. A unit that breaks the protocol, or a
    // refusal, sets failure and stops decoding.
    virtual std::size_t Decode(const std::uint8_t *data, std::size_t size, IReceived &received,
                               std::string &answer, std::string &failure) = 0;
};

// Frame header of the bus: 30 bytes, little-endian.
//   0 sync word AE 9C | 2 header checksum (XOR of bytes 4..29) | 3 data checksum (XOR of the
//   payload) | 4 version 1 | 5 u32 station | 9 i32 site | 13 f64 timestamp | 21 flags |
//   22 u32 event | 26 i32 data length
constexpr std::size_t FRAME_HEADER_SIZE = 30;
void WriteFrameHeader(std::uint8_t *header, std::int32_t site, std::uint32_t event,
                      const std::uint8_t *payload, std::int32_t size);

// "nats", "redis", "mqtt", "bus" (the bus's frames with its first frame) and "frames" (bare frames
// without any first frame or control event: the raw-TCP references). Null for another name.
// password: the bus's dispatcher password, turned into the access token of the first frame.
std::unique_ptr<CCodec> MakeCodec(const std::string &protocol, const std::string &password);
} // namespace SideBySide
