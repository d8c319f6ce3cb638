// The side-by-side load generator's codecs against hand-written server bytes. Each stream is
// offered in two reads cut at every position: a codec that loses or invents a message at a read
// boundary would make the comparison report loss that is not there, or hide loss that is.
#include "sidebyside/Wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using SideBySide::MakeCodec;

class CCollect : public SideBySide::IReceived
{
  public:
    // The size comes from the argument and not from a terminator, so payloads with zero bytes or
    // line ends, and empty ones, are kept exactly and in order of arrival.
    void OnPayload(const std::uint8_t *payload, std::size_t size) override
    {
        payloads.emplace_back(reinterpret_cast<const char *>(payload), size);
    }
    std::vector<std::string> payloads;
};

// What one decode run gave: answer holds the bytes the codec wants sent back to the server, and a
// non-empty failure means that it rejected the stream.
struct SDecoded
{
    std::vector<std::string> payloads;
    std::string answer, failure;
    std::size_t left = 0; // bytes not consumed at the end
};

// Decodes bytes as a receive loop would: the first `cut` bytes, then what was not consumed
// followed by the rest.
SDecoded DecodeInTwoReads(const char *protocol, const std::string &bytes, std::size_t cut)
{
    auto codec = MakeCodec(protocol, "");
    CCollect collect;
    SDecoded decoded;
    std::string held = bytes.substr(0, cut);
    // A failure ends the loop, so a codec that rejected the first read is not offered the second
    // one.
    for (int read = 0; read < 2 && decoded.failure.empty(); ++read)
    {
        if (read == 1)
            held += bytes.substr(cut);
        // Decode returns how many bytes it used. The same answer and failure strings go into both
        // calls, so a reply produced in the first read is still there after the second.
        const std::size_t used =
            codec->Decode(reinterpret_cast<const std::uint8_t *>(held.data()), held.size(), collect,
                          decoded.answer, decoded.failure);
        // Unused bytes stay at the front, so a message split by the cut is offered again from its
        // start, now with the rest behind it.
        held.erase(0, used);
    }
    decoded.payloads = collect.payloads;
    decoded.left = held.size();
    return decoded;
}

// A bus frame laid out by the header's byte table; checksums are not read by the decoder.
std::string Frame(std::uint32_t event, const std::string &payload)
{
    // The header is 30 bytes, with the event at offset 22 and the payload length at 26. Fields not
    // set here stay zero.
    std::string frame(30, '\0');
    frame[0] = '\xAE';
    frame[1] = '\x9C';
    frame[4] = 1;
    const std::int32_t length = static_cast<std::int32_t>(payload.size());
    std::memcpy(&frame[22], &event, 4);
    std::memcpy(&frame[26], &length, 4);
    return frame + payload;
}

// The explicit size keeps zero bytes: built from the bare literal, "\x20\x02\x00\x00" would end
// after two bytes instead of four.
std::string Bytes(const char *text, std::size_t size)
{
    return std::string(text, size);
}

// For a row with fails set, only the fact of the failure is checked; its payloads and answer are
// not compared.
struct SDecodeCase
{
    const char *name;
    const char *protocol;
    std::string bytes;
    std::vector<std::string> payloads;
    std::string answer;
    bool fails;
};

// Makes the MQTT remaining length need two bytes: 2 for the topic length, 5 for "bench" and 200 of
// payload give 207, sent as 0xCF 0x01 (79 + 1 * 128). It stands before the table because the
// table's initialiser copies it.
const std::string kLong(200, 'z');

// Some payloads contain a line end, so a codec has to go by the announced size: "ab\r\ncd" is 6
// bytes in NATS and "hel\r\nlo" is 7 in Redis. In MQTT the length 0x0c covers 2 + 5 + 5 bytes at
// qos 0, but 2 + 5 + 2 + 3 at qos 1, where a two-byte packet identifier precedes "abc".
// Confirmations and counts must yield no payload, while an empty message must yield an empty one.
const SDecodeCase kDecodeCases[] = {
    {"nats: info, messages with and without reply subject, a ping",
     "nats",
     "INFO {\"server_id\":\"x\"}\r\nMSG bench 1 5\r\nhello\r\nPING\r\n"
     "MSG bench 1 6\r\nab\r\ncd\r\nMSG bench 1 inbox.7 0\r\n\r\n",
     {"hello", "ab\r\ncd", ""},
     "PONG\r\n",
     false},
    {"nats: an error line", "nats", "-ERR 'Authorization Violation'\r\n", {}, "", true},
    {"redis: subscription confirmed, a message, a publish count",
     "redis",
     "*3\r\n$9\r\nsubscribe\r\n$5\r\nbench\r\n:1\r\n*3\r\n$7\r\nmessage\r\n$5\r\nbench\r\n"
     "$7\r\nhel\r\nlo\r\n:10\r\n",
     {"hel\r\nlo"},
     "",
     false},
    {"redis: an error reply", "redis", "-ERR unknown command\r\n", {}, "", true},
    {"mqtt: connack, suback, publish at qos 0 and 1, a two-byte length",
     "mqtt",
     Bytes("\x20\x02\x00\x00", 4) + Bytes("\x90\x03\x00\x01\x00", 5) +
         Bytes("\x30\x0c\x00\x05", 4) + "benchhello" + Bytes("\x32\x0c\x00\x05", 4) + "bench" +
         Bytes("\x00\x07", 2) + "abc" + Bytes("\x30\xcf\x01\x00\x05", 5) + "bench" + kLong,
     {"hello", "abc", kLong},
     "",
     false},
    {"mqtt: connection refused", "mqtt", Bytes("\x20\x02\x00\x05", 4), {}, "", true},
    {"mqtt: subscription refused", "mqtt", Bytes("\x90\x03\x00\x01\x80", 5), {}, "", true},
    {"bus: accepted, then data frames with and without payload",
     "bus",
     Frame(0x80000005u, "version") + Frame(0x40001u, "hello") + Frame(0x40001u, "") +
         Frame(0x80000004u, ""),
     {"hello", ""},
     "",
     false},
    {"bus: wrong password", "bus", Frame(0x80000006u, "version"), {}, "", true},
    {"bus: already connected", "bus", Frame(0x80000007u, "version"), {}, "", true},
    {"bus: bytes before a frame", "bus", "xy" + Frame(0x40001u, "hello"), {}, "", true},
};

TEST(SideBySideWire, CutsServerStreamsWhereverTheReadsEnd)
{
    for (const auto &row : kDecodeCases)
    {
        // Both ends are included: cut 0 makes the first read empty, and a cut at the full size
        // makes the second read add nothing.
        for (std::size_t cut = 0; cut <= row.bytes.size(); ++cut)
        {
            SCOPED_TRACE(std::string(row.name) + ", first read " + std::to_string(cut) + " bytes");
            const SDecoded decoded = DecodeInTwoReads(row.protocol, row.bytes, cut);
            // Checked in both directions, so a failure reported for a good stream is caught as
            // well as one missed in a bad stream.
            EXPECT_EQ(!decoded.failure.empty(), row.fails) << decoded.failure;
            if (row.fails)
                continue;
            EXPECT_EQ(decoded.payloads, row.payloads);
            EXPECT_EQ(decoded.answer, row.answer);
            // Anything left over would mean that the codec still waits for more although the last
            // message is complete.
            EXPECT_EQ(decoded.left, 0u);
        }
    }
}

struct SEncodeCase
{
    const char *name;
    const char *protocol;
    std::string bytes;
};

// The bus is not in this table: its header carries a timestamp, so its frame is checked field by
// field in a test of its own.
const SEncodeCase kEncodeCases[] = {
    {"nats", "nats", "PUB bench 5\r\nhello\r\n"},
    {"redis", "redis", "*3\r\n$7\r\nPUBLISH\r\n$5\r\nbench\r\n$5\r\nhello\r\n"},
    {"mqtt", "mqtt", Bytes("\x30\x0c\x00\x05", 4) + "benchhello"},
};

TEST(SideBySideWire, PublishesInEachProtocolsOwnForm)
{
    const std::string payload = "hello";
    for (const auto &row : kEncodeCases)
    {
        SCOPED_TRACE(row.name);
        auto codec = MakeCodec(row.protocol, "");
        std::string out;
        // Twice: the second message comes from the codec's kept prefix.
        for (int i = 0; i < 2; ++i)
            codec->Encode(out, "bench", reinterpret_cast<const std::uint8_t *>(payload.data()),
                          payload.size());
        // Encode has to append to out and not replace it, so two calls leave two whole messages
        // back to back.
        EXPECT_EQ(out, row.bytes + row.bytes);
    }
}

TEST(SideBySideWire, BusFramesCarryValidChecksums)
{
    auto codec = MakeCodec("bus", "");
    const std::string payload = "hello";
    std::string out;
    codec->Encode(out, "bench", reinterpret_cast<const std::uint8_t *>(payload.data()),
                  payload.size());
    // This one is an ASSERT because the checks below read up to offset 29 and would run past a
    // shorter string.
    ASSERT_EQ(out.size(), 30u + payload.size());
    const auto *frame = reinterpret_cast<const std::uint8_t *>(out.data());
    EXPECT_EQ(frame[0], 0xAE);
    EXPECT_EQ(frame[1], 0x9C);
    // The header checksum is the XOR of bytes 4 to 29. It leaves out the two start bytes, itself
    // and the payload checksum in byte 3.
    std::uint8_t headerCheck = 0;
    for (std::size_t i = 4; i < 30; ++i)
        headerCheck ^= frame[i];
    EXPECT_EQ(frame[2], headerCheck);
    EXPECT_EQ(frame[3], 0x62); // 'h' ^ 'e' ^ 'l' ^ 'l' ^ 'o'
    EXPECT_EQ(frame[4], 1);
    // The fields are copied out because offsets 9 and 26 are not aligned for a 32-bit read.
    std::int32_t site = 0, length = 0;
    std::memcpy(&site, frame + 9, 4);
    std::memcpy(&length, frame + 26, 4);
    EXPECT_EQ(site, 1);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(out.substr(30), payload);
}
} // namespace
