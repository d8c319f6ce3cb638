/*
 * Checks how CTransfer frames a record for the wire and gets it back. A frame is a 30-byte header
 * and an optional payload, each with an XOR checksum. One LoadStream overload cuts frames from a
 * running stream and reports how many bytes to drop; the other, like loadData, wants a whole frame
 * with payload at the front. On the way out SaveData turns a record into the payload and
 * SaveStream writes the frame, so header settings that shape the payload, such as compression,
 * must come before SaveData. Fixed frames serve as input and as expected output.
 */
#include "Transfer.h"

#include "support/TestSupport.h"
#include "tamrin/Logging.h"
#include "tamrin/Settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace
{
using TestSupport::Bytes;
using TXLNK::CTransfer;

// Takes two digits at a time; an odd last digit would be dropped.
Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Ping request as the library makes it: station 1, site -1, timestamp 0, no flags, no payload.
const Bytes kPing = FromHex("AE9C8300"         // sync word, header checksum, data checksum
                            "01"               // version
                            "01000000"         // station 1
                            "FFFFFFFF"         // site -1
                            "0000000000000000" // timestamp 0.0
                            "00"               // flags
                            "03000080"         // event 0x80000003
                            "00000000");       // data length 0
// Event 0x42 from station 7 to site 3, timestamp 1.0, send-disconnected, payload 01..0A.
const Bytes kData = FromHex("AE9C800B"         // header checksum 0x80, data checksum 0x0B
                            "01"               // version
                            "07000000"         // station 7
                            "03000000"         // site 3
                            "000000000000F03F" // timestamp 1.0
                            "02"               // flags: send-disconnected
                            "42000000"         // event 0x42
                            "0A000000"         // data length 10
                            "0102030405060708090A");
const Bytes kPayload = FromHex("0102030405060708090A");

Bytes FlipByte(Bytes bytes, size_t offset)
{
    bytes.at(offset) ^= 0xFF;
    return bytes;
}

Bytes TruncateTo(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Rewrites the data length and mends the header checksum, so that only the length is wrong.
Bytes SetDataLength(Bytes bytes, std::int32_t length)
{
    const auto value = static_cast<std::uint32_t>(length);
    for (int i = 0; i < 4; ++i)
    {
        const auto b = static_cast<unsigned char>(value >> (8 * i));
        // The checksum is an XOR, so taking out the old byte and putting in the new one mends it
        // without a full sum. Cutting length 0x0A to 0x04 turns checksum 0x80 into 0x80 ^ 0x0A ^
        // 0x04 = 0x8E.
        bytes.at(2) ^= static_cast<unsigned char>(bytes.at(26 + i) ^ b);
        bytes.at(26 + i) = b;
    }
    return bytes;
}

// Writes the bytes as given and mends no checksum, so a case that needs a valid frame must patch
// the checksum too.
Bytes Patch(Bytes bytes, std::initializer_list<std::pair<size_t, unsigned char>> changes)
{
    for (const auto &change : changes)
    {
        bytes.at(change.first) = change.second;
    }
    return bytes;
}

Bytes Garbage(size_t size)
{
    return Bytes(size, 0x5A);
}

Bytes operator+(Bytes left, const Bytes &right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

Bytes Saved(const CTransfer &transfer)
{
    // The 0xCC filling makes bytes the writer left out show up in a comparison.
    Bytes out(transfer.getSize(), 0xCC);
    transfer.SaveStream(out.data(), out.size());
    return out;
}

// A record that is its bytes; counts how often it is asked to load.
class CBytesRecord : public IPersistData
{
  public:
    CBytesRecord() = default;
    explicit CBytesRecord(Bytes bytes) : m_Bytes(std::move(bytes))
    {
    }
    bool loadData(const unsigned char *data, size_t size) override
    {
        ++m_iLoads;
        m_Bytes.assign(data, data + size);
        return true;
    }
    void saveData(unsigned char *buffer, size_t size) const override
    {
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (buffer != nullptr && size >= m_Bytes.size() && !m_Bytes.empty())
        {
            std::memcpy(buffer, m_Bytes.data(), m_Bytes.size());
        }
    }
    size_t getSize() const override
    {
        return m_Bytes.size();
    }
    Bytes m_Bytes;
    int m_iLoads = 0;
};

// A record that claims more bytes than a frame can carry, and writes nothing.
class CHugeRecord : public IPersistData
{
  public:
    bool loadData(const unsigned char *, size_t) override
    {
        return false;
    }
    void saveData(unsigned char *, size_t size) const override
    {
        m_lastSize = size;
    }
    size_t getSize() const override
    {
        // 3 GiB is 3221225472, above the 2147483647 that the signed 32-bit data length can hold.
        return 3ull * 1024 * 1024 * 1024;
    }
    // Starts at 1 so that a 0 afterwards proves saveData was called with size 0. It is mutable
    // because saveData is const.
    mutable size_t m_lastSize = 1;
};

constexpr const char *kNull = "COM: CTransfer::LoadStream buffer is NULL";
constexpr const char *kTooSmall = "COM: CTransfer::LoadStream buffer too small";
constexpr const char *kNoSync = "COM: CTransfer::LoadStream() could not synchronize";
constexpr const char *kBadData = "COM: CTransfer::LoadStream() invalid data received";

// The reader's log lines: trace level, leading integer 2, tested before formatting.
std::vector<std::string> ReaderLines(const TestSupport::CLogCapture &capture)
{
    std::vector<std::string> lines;
    for (const SLogRecord &record : capture.Records())
    {
        // Other functions may log during the same capture; their lines are not judged here.
        if (record.function != "TXLNK::CTransfer::LoadStream")
        {
            continue;
        }
        EXPECT_EQ(record.id, LogId("TXLNK::CTransfer::LoadStream"));
        EXPECT_TRUE(record.hasLead);
        EXPECT_EQ(record.lead, 2);
        EXPECT_EQ(record.level, 0);
        EXPECT_TRUE(record.tested);
        lines.push_back(record.text);
    }
    return lines;
}

// One call of the stream reader. consumed is what the caller must drop from the front of its
// buffer, and incomplete tells it to wait for more bytes; a failure without incomplete means that
// waiting does not help.
struct SCutCase
{
    const char *name;
    Bytes input;
    bool ok;
    size_t consumed;
    bool incomplete;
    const char *log; // null: nothing logged
};

TEST(LoadStream, CutsOneFrameFromTheFrontOfAStream)
{
    // Without a header the last 30 bytes are kept, so 100 bytes of garbage give 70 consumed and 30
    // give none. A wrong payload checksum drops the whole 40-byte frame, leaving the reader at the
    // next one. A length of 64 MiB is waited for, while one byte more disqualifies the header, and
    // the search goes on behind it: 30 skipped bytes and a 40-byte frame make 70. In the version 2
    // row the checksum is 0x83 ^ 0x01 ^ 0x02 = 0x80.
    const SCutCase cases[] = {
        {"ping frame", kPing, true, 30, false, nullptr},
        {"data frame", kData, true, 40, false, nullptr},
        {"20 bytes", TruncateTo(kPing, 20), false, 0, true, kTooSmall},
        {"nothing", {}, false, 0, true, kTooSmall},
        {"header whole, payload cut", TruncateTo(kData, 35), false, 0, true, nullptr},
        {"five garbage bytes then a frame", Garbage(5) + kData, true, 45, false, nullptr},
        {"garbage then a cut frame", Garbage(5) + TruncateTo(kData, 35), false, 5, true, nullptr},
        {"30 bytes without header", Garbage(30), false, 0, false, kNoSync},
        {"100 bytes without header", Garbage(100), false, 70, false, kNoSync},
        {"checksum right, sync word wrong", FlipByte(kPing, 0), false, 0, false, kNoSync},
        {"sync word right, checksum wrong", FlipByte(kPing, 2), false, 0, false, kNoSync},
        {"payload checksum wrong", FlipByte(kData, 35) + kPing, false, 40, false, kBadData},
        {"version 2 with a fitting checksum", Patch(kPing, {{2, 0x80}, {4, 0x02}}), true, 30, false,
         nullptr},
        {"data length at the 64 MiB bound", SetDataLength(kPing, 64 << 20), false, 0, true,
         nullptr},
        {"data length above the bound", SetDataLength(kPing, (64 << 20) + 1), false, 0, false,
         kNoSync},
        {"negative data length", SetDataLength(kPing, -1), false, 0, false, kNoSync},
        {"huge header in front of a frame", SetDataLength(kPing, 0x7FFFFFFF) + kData, true, 70,
         false, nullptr},
        {"negative header in front of a frame", SetDataLength(kPing, -30) + kData, true, 70, false,
         nullptr},
    };
    for (const SCutCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        TestSupport::CLogCapture capture;
        CTransfer transfer;
        // Both outputs start with values the row does not expect, so a reader that leaves one
        // unset is noticed.
        size_t consumed = 99;
        bool incomplete = !row.incomplete;
        // An empty vector may give a null pointer, which would test the null buffer instead of the
        // size 0.
        const unsigned char *data = row.input.empty() ? kPing.data() : row.input.data();
        EXPECT_EQ(transfer.LoadStream(data, row.input.size(), consumed, incomplete), row.ok);
        EXPECT_EQ(consumed, row.consumed);
        EXPECT_EQ(incomplete, row.incomplete);
        const std::vector<std::string> lines = ReaderLines(capture);
        if (row.log == nullptr)
        {
            EXPECT_TRUE(lines.empty());
        }
        else
        {
            EXPECT_EQ(lines, std::vector<std::string>{row.log});
        }
    }
}

// A null buffer is an error and not a short read: incomplete must be false although 100 bytes were
// announced.
TEST(LoadStream, ReportsANullBuffer)
{
    TestSupport::CLogCapture capture;
    CTransfer transfer;
    size_t consumed = 99;
    bool incomplete = true;
    EXPECT_FALSE(transfer.LoadStream(nullptr, 100, consumed, incomplete));
    EXPECT_EQ(consumed, 0u);
    EXPECT_FALSE(incomplete);
    EXPECT_EQ(ReaderLines(capture), std::vector<std::string>{kNull});
}

// What one call in a sequence must return.
struct SStep
{
    bool ok;
    size_t consumed;
    bool incomplete;
};

// The steps run in order on one stream, and logs holds the lines of all of them together.
struct SStreamCase
{
    const char *name;
    Bytes stream;
    std::vector<SStep> steps;
    std::vector<std::string> logs;
};

// How a receiver uses the reader: a fresh transfer per call, on the bytes not yet consumed.
TEST(LoadStream, CutsAStreamCallByCall)
{
    // The leftovers differ in the log: 20 bytes are less than a header and give a line, while 39
    // bytes hold a whole header and wait silently for the last payload byte.
    const SStreamCase cases[] = {
        {"two frames and 20 bytes of a third",
         kData + kPing + TruncateTo(kData, 20),
         {{true, 40, false}, {true, 30, false}, {false, 0, true}},
         {kTooSmall}},
        {"two frames and a third without its whole payload",
         kData + kPing + TruncateTo(kData, 39),
         {{true, 40, false}, {true, 30, false}, {false, 0, true}},
         {}},
        {"bad payload, then a good frame",
         FlipByte(kData, 30) + kData,
         {{false, 40, false}, {true, 40, false}},
         {kBadData}},
    };
    for (const SStreamCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        TestSupport::CLogCapture capture;
        size_t offset = 0;
        for (const SStep &step : row.steps)
        {
            CTransfer transfer;
            size_t consumed = 0;
            bool incomplete = false;
            EXPECT_EQ(transfer.LoadStream(row.stream.data() + offset, row.stream.size() - offset,
                                          consumed, incomplete),
                      step.ok);
            EXPECT_EQ(consumed, step.consumed);
            EXPECT_EQ(incomplete, step.incomplete);
            // The offset moves on after a failed call too. Without that, the frame with the bad
            // payload would be read again and the good one behind it never reached.
            offset += consumed;
        }
        EXPECT_EQ(ReaderLines(capture), row.logs);
    }
}

TEST(LoadStream, DeliversTheFieldsAndPayloadOfAFrame)
{
    CTransfer transfer;
    size_t consumed = 0;
    bool incomplete = false;
    // Three bytes of garbage shift the frame, so fields read from the start of the buffer instead
    // of the found header would come out wrong.
    const Bytes stream = Garbage(3) + kData;
    ASSERT_TRUE(transfer.LoadStream(stream.data(), stream.size(), consumed, incomplete));
    EXPECT_EQ(transfer.getStationID(), 7u);
    EXPECT_EQ(transfer.getSiteID(), 3);
    EXPECT_EQ(transfer.getTimestamp(), 1.0);
    EXPECT_EQ(transfer.getEvent(), 0x42u);
    EXPECT_TRUE(transfer.GetSendDisconnected());
    EXPECT_FALSE(transfer.getNotifyOnself());
    CBytesRecord record;
    ASSERT_TRUE(transfer.LoadData(&record));
    EXPECT_EQ(record.m_Bytes, kPayload);
}

// A frame of data length 0 leaves the payload pointer null, and LoadData then fails without
// touching the record. loadData refuses such a frame although its header is valid.
TEST(LoadStream, HeaderOnlyFrameCarriesNoPayload)
{
    CTransfer transfer;
    size_t consumed = 0;
    bool incomplete = false;
    ASSERT_TRUE(transfer.LoadStream(kPing.data(), kPing.size(), consumed, incomplete));
    EXPECT_EQ(transfer.getData(), nullptr);
    CBytesRecord record;
    EXPECT_FALSE(transfer.LoadData(&record));
    EXPECT_EQ(record.m_iLoads, 0);

    // The whole-frame reader is for frames that carry a record.
    CTransfer whole;
    EXPECT_FALSE(whole.loadData(kPing.data(), kPing.size()));
}

// With a bound of 9 the 10 payload bytes are too many, and the frame is refused rather than waited
// for. The same transfer accepts it once the bound is 10, so the setting takes effect without a
// new object.
TEST(LoadStream, DataLengthBoundIsASetting)
{
    Tamrin::SetSetting("MAX_FRAME_DATA", "9");
    CTransfer transfer;
    size_t consumed = 0;
    bool incomplete = false;
    EXPECT_FALSE(transfer.LoadStream(kData.data(), kData.size(), consumed, incomplete));
    EXPECT_FALSE(incomplete);
    Tamrin::SetSetting("MAX_FRAME_DATA", "10");
    EXPECT_TRUE(transfer.LoadStream(kData.data(), kData.size(), consumed, incomplete));
    // Later tests count on the 64 MiB default, so the setting must not outlive this one.
    Tamrin::ClearSetting("MAX_FRAME_DATA");
}

struct SWholeCase
{
    const char *name;
    Bytes input;
    bool ok;
    bool incomplete;
};

// This reader does not search: one byte of garbage in front is a failure, while bytes behind the
// frame are ignored. incomplete is set where more bytes could finish the frame, as with 64 MiB
// announced, but not for a length that is out of range.
TEST(WholeFrameReader, ReadsOnlyAWholeFrameWithPayload)
{
    const SWholeCase cases[] = {
        {"data frame", kData, true, false},
        {"data frame with bytes behind it", kData + kPing, true, false},
        {"version 2 with a fitting checksum", Patch(kData, {{2, 0x83}, {4, 0x02}}), true, false},
        {"ping frame", kPing, false, false},
        {"20 bytes", TruncateTo(kData, 20), false, true},
        {"payload cut", TruncateTo(kData, 39), false, true},
        {"garbage in front", Garbage(1) + kData, false, false},
        {"header checksum wrong", FlipByte(kData, 2), false, false},
        {"payload checksum wrong", FlipByte(kData, 39), false, false},
        {"negative data length", SetDataLength(kData, -10), false, false},
        {"2 GiB announced in 40 bytes", SetDataLength(kData, 0x7FFFFFFF), false, false},
        {"64 MiB announced in 40 bytes", SetDataLength(kData, 64 << 20), false, true},
    };
    for (const SWholeCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CTransfer transfer;
        bool incomplete = !row.incomplete;
        EXPECT_EQ(transfer.LoadStream(row.input.data(), row.input.size(), incomplete), row.ok);
        EXPECT_EQ(incomplete, row.incomplete);
        // loadData has no incomplete output but must agree with LoadStream on what it accepts.
        CTransfer viaRecord;
        EXPECT_EQ(viaRecord.loadData(row.input.data(), row.input.size()), row.ok);
    }
    CTransfer transfer;
    bool incomplete = true;
    EXPECT_FALSE(transfer.LoadStream(nullptr, 40, incomplete));
    EXPECT_FALSE(incomplete);
}

// Builds by hand the transfer that kData spells out. The constructor stamps the present time, so
// the timestamp is set to 1.0 afterwards. The record dies on return, which is fine because the
// transfer holds its own payload bytes.
CTransfer DataTransfer()
{
    CTransfer transfer(7, 3, false, 0x42, true);
    transfer.setTimestamp(1.0);
    CBytesRecord record(kPayload);
    transfer.SaveData(&record);
    return transfer;
}

TEST(SaveStream, WritesTheFrameBytes)
{
    CTransfer ping(1, -1, false, TXLNK::DD_EVENT_PING_REQUEST, false);
    ping.setTimestamp(0.0);
    EXPECT_EQ(TestSupport::Hex(Saved(ping)), TestSupport::Hex(kPing));

    const CTransfer data = DataTransfer();
    EXPECT_EQ(data.getSize(), 40u);
    EXPECT_EQ(TestSupport::Hex(Saved(data)), TestSupport::Hex(kData));

    // The transfer keeps its own header: no sync word, version or checksums were put in it.
    EXPECT_FALSE(data.IsValidHeader());
    EXPECT_FALSE(data.IsValidVersion());
}

// Thirty bytes would hold the header, yet nothing is written unless the whole frame fits. The
// buffer really has 64 bytes, so a write beyond the stated size shows as a changed byte and does
// no harm.
TEST(SaveStream, WritesNothingIntoASmallerBuffer)
{
    const CTransfer data = DataTransfer();
    for (const size_t size : {size_t{39}, size_t{30}, size_t{0}})
    {
        SCOPED_TRACE(size);
        Bytes buffer(64, 0xCC);
        data.SaveStream(buffer.data(), size);
        data.saveData(buffer.data(), size);
        EXPECT_EQ(buffer, Bytes(64, 0xCC));
    }
    Bytes buffer(40, 0xCC);
    data.saveData(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, kData);
    data.SaveStream(nullptr, 100); // must not crash
}

// A data length set by hand beyond the payload must not leak memory onto the wire.
TEST(SaveStream, NeverReadsPastThePayload)
{
    CTransfer longer = DataTransfer();
    // The size follows the length field, 30 + 1000, while the payload still has 10 bytes; the
    // other 990 go out as zeros. Zeros do not change an XOR, so the payload checksum stays 0x0B,
    // and the header checksum is 0x80 ^ 0x0A ^ 0xE8 ^ 0x03 = 0x61.
    longer.setDataLength(1000);
    ASSERT_EQ(longer.getSize(), 1030u);
    const Bytes written = Saved(longer);
    EXPECT_EQ(written.at(2), 0x61); // header checksum with length E8 03 00 00
    EXPECT_EQ(written.at(3), 0x0B); // checksum of the ten payload bytes
    EXPECT_EQ(Bytes(written.begin() + 26, written.begin() + 30), FromHex("E8030000"));
    EXPECT_EQ(Bytes(written.begin() + 30, written.begin() + 40), kPayload);
    EXPECT_EQ(Bytes(written.begin() + 40, written.end()), Bytes(990, 0x00));

    // Made from a header: a length but no payload at all.
    TXLNK::_Header header(1, -1, 0.0, false, 0x42, 5);
    CTransfer headerOnly(header);
    const Bytes fromHeader = Saved(headerOnly);
    // 30 header bytes and the 5 announced ones, all zero, hence a payload checksum of 0.
    ASSERT_EQ(fromHeader.size(), 35u);
    EXPECT_EQ(fromHeader.at(3), 0x00);
    EXPECT_EQ(Bytes(fromHeader.begin() + 30, fromHeader.end()), Bytes(5, 0x00));

    CTransfer negative = DataTransfer();
    negative.setDataLength(-5);
    // A negative length counts as 0 in the size, but the frame is still not writable: the buffer
    // has room and stays untouched.
    EXPECT_EQ(negative.getSize(), 30u);
    EXPECT_FALSE(negative.IsValidData());
    Bytes buffer(64, 0xCC);
    negative.SaveStream(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, Bytes(64, 0xCC));
}

TEST(SaveStream, RewritesAReadFrameWithFreshVersionAndChecksums)
{
    // Version 2, and flag bits 3-7 set, which the library carries without knowing them.
    const Bytes received = Patch(kData, {{2, 0x73}, {4, 0x02}, {21, 0xF2}});
    CTransfer transfer;
    bool incomplete = false;
    ASSERT_TRUE(transfer.LoadStream(received.data(), received.size(), incomplete));
    // The writer puts version 1 in place of 2 and keeps the flag byte 0xF2, so the header checksum
    // goes from 0x73 to 0x73 ^ 0x02 ^ 0x01 = 0x70.
    EXPECT_EQ(TestSupport::Hex(Saved(transfer)),
              TestSupport::Hex(Patch(kData, {{2, 0x70}, {21, 0xF2}})));
}

// The frame as the writer must put it out, worked out here on its own: sync word, version 1,
// both checksums over what the bytes hold now.
Bytes Rewritten(Bytes frame)
{
    frame.at(0) = 0xAE;
    frame.at(1) = 0x9C;
    frame.at(4) = 0x01;
    // The header checksum covers bytes 4 to 29, so the version has to be in place before the sum.
    // The sync word and the checksums themselves stay outside it. The frame must have at least 30
    // bytes.
    unsigned char header = 0;
    for (size_t i = 4; i < 30; ++i)
        header ^= frame[i];
    unsigned char data = 0;
    for (size_t i = 30; i < frame.size(); ++i)
        data ^= frame[i];
    frame.at(2) = header;
    frame.at(3) = data;
    return frame;
}

// A transfer read from a stream writes the payload checksum it found right without summing the
// bytes again; whatever can change the payload or its length after the read must make the writer
// sum them afresh.
TEST(SaveStream, WritesTheChecksumOfThePayloadAsItIsNow)
{
    // A valid frame as long as kData, with first payload byte 0x80 instead of 0x01, so its payload
    // checksum is 0x0B ^ 0x01 ^ 0x80 = 0x8A. The header checksum stays, since it does not cover
    // byte 3.
    const Bytes other = Patch(kData, {{3, 0x0B ^ 0x01 ^ 0x80}, {30, 0x80}});
    struct SCase
    {
        const char *name;
        Bytes read;
        std::function<void(CTransfer &)> change;
        Bytes expected;
    };
    // Each row reads a valid frame, changes the transfer in one way and names the frame to be
    // written. Writing through getData or GetHeader calls no setter, so a checksum dropped only in
    // setters would be stale there. A next frame of the same length shows that comparing lengths
    // is not enough. A next frame with a wrong checksum fails to load, yet its payload is in the
    // transfer and goes out with its true sum, 0x8A instead of the received 0x0B.
    const SCase cases[] = {
        {"unchanged, version 2", Patch(kData, {{2, 0x83}, {4, 0x02}}), [](CTransfer &) {}, kData},
        {"a header field set", kData, [](CTransfer &t) { t.setEvent(0x43); },
         Rewritten(Patch(kData, {{22, 0x43}}))},
        {"a payload byte written through getData", kData,
         [](CTransfer &t) { t.getData()[0] = 0xFF; }, Rewritten(Patch(kData, {{30, 0xFF}}))},
        {"the data length cut", kData, [](CTransfer &t) { t.setDataLength(4); },
         Rewritten(TruncateTo(SetDataLength(kData, 4), 34))},
        {"the data length cut through the header", kData,
         [](CTransfer &t) { t.GetHeader()->m_iDataLength = 4; },
         Rewritten(TruncateTo(SetDataLength(kData, 4), 34))},
        {"a new payload from a record", kData,
         [](CTransfer &t) {
             CBytesRecord record(FromHex("0A0B0C"));
             t.SaveData(&record);
         },
         Rewritten(SetDataLength(TruncateTo(kData, 30), 3) + FromHex("0A0B0C"))},
        {"a frame of the same length read next", kData,
         [&other](CTransfer &t) {
             size_t used = 0;
             bool incomplete = false;
             ASSERT_TRUE(t.LoadStream(other.data(), other.size(), used, incomplete));
         },
         other},
        {"a next frame whose payload checksum is wrong", kData,
         [](CTransfer &t) {
             const Bytes bad = Patch(kData, {{30, 0x80}});
             size_t used = 0;
             bool incomplete = false;
             ASSERT_FALSE(t.LoadStream(bad.data(), bad.size(), used, incomplete));
         },
         Rewritten(Patch(kData, {{30, 0x80}}))},
        {"assigned from a transfer made by hand", kData,
         [](CTransfer &t) {
             CTransfer made(7, 3, false, 0x42, true);
             made.setTimestamp(1.0);
             CBytesRecord record(FromHex("0A0B0C"));
             made.SaveData(&record);
             t = made;
         },
         Rewritten(SetDataLength(TruncateTo(kData, 30), 3) + FromHex("0A0B0C"))},
    };
    for (const SCase &c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransfer transfer;
        size_t used = 0;
        bool incomplete = false;
        ASSERT_TRUE(transfer.LoadStream(c.read.data(), c.read.size(), used, incomplete));
        c.change(transfer);
        EXPECT_EQ(TestSupport::Hex(Saved(transfer)), TestSupport::Hex(c.expected));
    }
    // The whole-frame reader keeps the checksum it found right as well.
    CTransfer whole;
    bool incomplete = false;
    ASSERT_TRUE(whole.LoadStream(kData.data(), kData.size(), incomplete));
    // Clearing the last byte, 0x0A, must change the written checksum from 0x0B to 0x01.
    whole.getData()[9] = 0x00;
    EXPECT_EQ(TestSupport::Hex(Saved(whole)),
              TestSupport::Hex(Rewritten(Patch(kData, {{39, 0x00}}))));
}

// The size does not fit the length field, so the payload becomes empty instead of carrying a
// wrapped length. The transfer still gets a payload pointer, and the record is asked to save into
// 0 bytes. The message goes both to standard output and to the log at level 4.
TEST(SaveData, RecordTooLargeForAFrameGivesAnEmptyPayload)
{
    TestSupport::CLogCapture capture;
    CHugeRecord record;
    CTransfer transfer;
    testing::internal::CaptureStdout();
    transfer.SaveData(&record);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(out.rfind("Narrowing cast error: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(transfer.getDataLength(), 0);
    EXPECT_EQ(transfer.getSize(), 30u);
    EXPECT_NE(transfer.getData(), nullptr);
    EXPECT_EQ(record.m_lastSize, 0u);
    bool logged = false;
    for (const SLogRecord &line : capture.Records())
    {
        logged = logged || (line.level == 4 && line.text.find("Narrowing cast error: ") == 0);
    }
    EXPECT_TRUE(logged);
}

// An empty payload is not the same as none: the pointer is set, the length is 0, and LoadData
// succeeds where it would fail on a null payload. The target starts with ten bytes, so finding it
// empty proves that the load ran.
TEST(SaveData, EmptyRecordGivesAZeroBytePayload)
{
    CTransfer transfer(1, -1, false, 0x42, false);
    CBytesRecord empty;
    transfer.SaveData(&empty);
    ASSERT_NE(transfer.getData(), nullptr);
    EXPECT_EQ(transfer.getDataLength(), 0);
    CBytesRecord out(kPayload);
    EXPECT_TRUE(transfer.LoadData(&out));
    EXPECT_TRUE(out.m_Bytes.empty());
    transfer.SaveData(nullptr);
    EXPECT_NE(transfer.getData(), nullptr);
}

// The flag does not convert an existing payload. SaveData compresses if the flag is set at that
// moment, and LoadData inflates if it is set when reading, so it must be set before SaveData and
// left alone afterwards.
TEST(Compression, BitIsReadWhenThePayloadIsMadeAndWhenItIsRead)
{
    const Bytes big(1000, 0x41);
    CTransfer compressed(1, -1, false, 0x42, false);
    compressed.setCompressionEnabled(true);
    CBytesRecord source(big);
    compressed.SaveData(&source);
    ASSERT_NE(compressed.getData(), nullptr);
    EXPECT_LT(compressed.getDataLength(), 1000);
    // Compressed form: the uncompressed size first.
    EXPECT_EQ(Bytes(compressed.getData(), compressed.getData() + 4), FromHex("E8030000"));

    // Through the wire: byte 21 carries the bit, the receiver inflates.
    const Bytes wire = Saved(compressed);
    EXPECT_EQ(wire.at(21), 0x04);
    CTransfer received;
    bool incomplete = false;
    ASSERT_TRUE(received.LoadStream(wire.data(), wire.size(), incomplete));
    CBytesRecord back;
    ASSERT_TRUE(received.LoadData(&back));
    EXPECT_EQ(back.m_Bytes, big);

    // Set only after the payload was made: the plain payload is read as compressed and refused
    // (its first four bytes announce 0x04030201 bytes, more than the wrapper takes).
    CTransfer plain = DataTransfer();
    plain.setCompressionEnabled(true);
    CBytesRecord misread;
    EXPECT_FALSE(plain.LoadData(&misread));
}

// The first frame of a connection is read before the peer is authenticated, so a compressed
// control frame may inflate to 1 MiB at most; a data frame keeps the larger frame bound.
TEST(Compression, ControlFramesInflateToOneMebibyteAtMost)
{
    struct SCase
    {
        const char *name;
        unsigned int event;
        size_t inflated;
        bool loads;
    };
    // The control range is 0x80000000 to 0x80000009, and the rows stand at both its ends and just
    // outside. The bound of 1048576 bytes is inclusive and applies to the inflated size: a run of
    // equal bytes compresses to very little, so the size of the frame says nothing about it.
    const SCase cases[] = {
        {"filter frame of exactly 1 MiB", 0x80000000u, 1024 * 1024, true},
        {"filter frame one byte over", 0x80000000u, 1024 * 1024 + 1, false},
        {"last control event over the bound", 0x80000009u, 2 * 1024 * 1024, false},
        {"data frame over the control bound", 0x7FFFFFFFu, 2 * 1024 * 1024, true},
        {"event above the control range", 0x8000000Au, 2 * 1024 * 1024, true},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        CTransfer frame(1, -1, false, row.event, true);
        frame.setCompressionEnabled(true);
        CBytesRecord source(Bytes(row.inflated, 0x5A));
        frame.SaveData(&source);
        CBytesRecord back;
        EXPECT_EQ(frame.LoadData(&back), row.loads);
        // On refusal the record is not filled, not even in part.
        EXPECT_EQ(back.m_Bytes.size(), row.loads ? row.inflated : 0u);
    }
}

TEST(Transfer, ConstructionDefaults)
{
    CTransfer fresh;
    EXPECT_EQ(fresh.getSize(), 30u);
    EXPECT_EQ(fresh.getSiteID(), -1);
    EXPECT_EQ(fresh.getData(), nullptr);
    EXPECT_EQ(fresh.GetSenderThreadId(), 0u);
    EXPECT_EQ(fresh.HasReplyEvent(), 0);
    EXPECT_GT(fresh.getTimestamp(), 60000.0); // MJD 60000 is 2023-02-25

    // From a header: its data length, no payload, the time of construction.
    TXLNK::_Header header(9, 4, 1.0, true, 0x42, 16);
    EXPECT_EQ(header.m_ucFlags, 0x01);
    CTransfer fromHeader(header);
    EXPECT_EQ(fromHeader.getDataLength(), 16);
    EXPECT_EQ(fromHeader.getSize(), 46u);
    EXPECT_EQ(fromHeader.getData(), nullptr);
    EXPECT_EQ(fromHeader.getStationID(), 9u);
    EXPECT_TRUE(fromHeader.getNotifyOnself());
    EXPECT_GT(fromHeader.getTimestamp(), 60000.0);
}

// The copy is compared after a byte of the source has changed, so a shared payload would show.
// Reply event and timeout are copied too but are not part of the frame: the saved bytes still
// equal kData.
TEST(Transfer, CopyGivesAnIndependentPayload)
{
    CTransfer source = DataTransfer();
    source.setReplyEvent(0x43);
    source.setReplyTimeout(500);
    CTransfer copy(source);
    source.getData()[0] = 0xEE;
    EXPECT_EQ(TestSupport::Hex(Saved(copy)), TestSupport::Hex(kData));
    EXPECT_EQ(copy.getReplyEvent(), 0x43u);
    EXPECT_EQ(copy.getReplyTimeout(), 500u);
    EXPECT_EQ(copy.IsElapsedReplyEvent(), 1);

    // Copy assignment from a transfer without payload releases the target's payload.
    CTransfer target = DataTransfer();
    const CTransfer noPayload(1, -1, false, 0x42, false);
    target = noPayload;
    EXPECT_EQ(target.getData(), nullptr);
    CBytesRecord record;
    EXPECT_FALSE(target.LoadData(&record));

    CTransfer self = DataTransfer();
    const CTransfer &alias = self;
    // Releasing the old payload before copying would lose it here, as both sides are the same
    // object.
    self = alias;
    EXPECT_EQ(TestSupport::Hex(Saved(self)), TestSupport::Hex(kData));
}

// The source keeps its header fields but loses the payload and has its data length set to 0. If
// the length stayed at 10, the source would still report 40 bytes and write ten zeros as its
// payload.
TEST(Transfer, MoveLeavesTheSourceWithoutPayload)
{
    const auto expectMoved = [](const CTransfer &target, const CTransfer &source) {
        EXPECT_EQ(TestSupport::Hex(Saved(target)), TestSupport::Hex(kData));
        EXPECT_EQ(source.getData(), nullptr);
        EXPECT_EQ(source.getDataLength(), 0);
        EXPECT_EQ(source.getStationID(), 7u);
        EXPECT_EQ(source.getSiteID(), 3);
        EXPECT_EQ(source.getEvent(), 0x42u);
        EXPECT_EQ(source.getTimestamp(), 1.0);
        EXPECT_TRUE(source.GetSendDisconnected());
    };
    {
        SCOPED_TRACE("move construction");
        CTransfer source = DataTransfer();
        const CTransfer target(std::move(source));
        expectMoved(target, source); // NOLINT(bugprone-use-after-move)
    }
    {
        SCOPED_TRACE("move assignment onto a payload");
        CTransfer source = DataTransfer();
        CTransfer target = DataTransfer();
        // Makes the target differ from the source, so that the comparison with kData also proves
        // the header was taken over.
        target.setEvent(0x99);
        target = std::move(source);
        expectMoved(target, source); // NOLINT(bugprone-use-after-move)
    }
}
} // namespace
