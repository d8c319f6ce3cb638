/*
 * Checks the compressed form that CPersistDataWithCompression gives a record: a four-byte size,
 * low byte first, then a zlib stream. A small in-memory record stands behind the wrapper, so
 * saving draws its bytes through and loading hands inflated bytes back to it. Other inputs are put
 * together by hand from ready-made streams, so loading is also tested apart from saving, with
 * good, damaged and oversized data.
 */
#include "tamrin/Compression.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using TestSupport::Bytes;

namespace
{
// A record that is just its bytes.
class CBytesRecord : public IPersistData
{
  public:
    CBytesRecord() = default;
    explicit CBytesRecord(Bytes bytes) : m_Bytes(std::move(bytes))
    {
    }
    bool loadData(const unsigned char *data, size_t size) override
    {
        m_Bytes.assign(data, data + size);
        ++m_nLoads;
        return true;
    }
    // A buffer that is too small is left untouched, since the void return gives no way to report
    // it.
    void saveData(unsigned char *buffer, size_t size) const override
    {
        if (size >= m_Bytes.size())
            std::copy(m_Bytes.begin(), m_Bytes.end(), buffer);
    }
    size_t getSize() const override
    {
        return m_Bytes.size();
    }
    Bytes m_Bytes;
    // Counts deliveries, so a case can show that a refused stream never reached the record.
    int m_nLoads = 0;
};

// Builds the leading size field independently of the code under test, low byte first: 5000 is
// 0x1388 and gives 88 13 00 00.
Bytes SizeField(std::uint32_t size)
{
    return {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
            static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
}

// The left side is taken by value, so chains such as size field + stream + extra byte leave the
// shared stream constants unchanged.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The callers pass a size below the input's length; a larger one would pad with zeros instead of
// cutting.
Bytes TruncateTo(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// zlib streams made by Python's zlib.compress.
const Bytes kHelloStream = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9,
                            0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};
// Two header bytes, an empty final block (03 00) and the Adler-32 of no data, which is 1.
const Bytes kEmptyStream = {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

Bytes ZerosStream()
{
    // 100000 zero bytes.
    Bytes stream = {0x78, 0x9c, 0xed, 0xc1, 0x31, 0x01, 0x00, 0x00, 0x00,
                    0xc2, 0xa0, 0xf5, 0x4f, 0x6d, 0x0d, 0x0f, 0xa0};
    // 17 bytes, these 96 and the 7 of the tail make 120 in all. The tail ends in the Adler-32 of
    // 100000 zeros: the low half stays 1 and the high half is 100000 mod 65521 = 34479 = 0x86af.
    stream.insert(stream.end(), 96, 0x00);
    const Bytes tail = {0x80, 0x57, 0x03, 0x86, 0xaf, 0x00, 0x01};
    return stream + tail;
}
} // namespace

TEST(Compression, SavesSizeFieldAndZlibStreamThatLoadsBack)
{
    Bytes plain;
    // The pattern repeats every 7 bytes, so the saved form is sure to come out smaller than the
    // 5000 plain ones.
    for (int i = 0; i < 5000; ++i)
        plain.push_back(static_cast<unsigned char>(i % 7));
    CBytesRecord source(plain);
    CPersistDataWithCompression saver(&source, 0);
    const size_t size = saver.getSize();
    // Four size bytes and the two-byte zlib header already make 6, so a real stream has to be
    // longer.
    ASSERT_GT(size, 6u);
    EXPECT_LT(size, plain.size());
    Bytes saved(size);
    saver.saveData(saved.data(), saved.size());
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 4), SizeField(5000));
    EXPECT_EQ(saved[4], 0x78); // zlib header

    CBytesRecord target;
    CPersistDataWithCompression loader(&target, 0);
    ASSERT_TRUE(loader.loadData(saved.data(), saved.size()));
    EXPECT_EQ(target.m_Bytes, plain);
}

TEST(Compression, CompressesOnceWhenTheSizeIsFirstAsked)
{
    CBytesRecord source(Bytes(100, 0x41));
    CPersistDataWithCompression saver(&source, 0);
    const size_t size = saver.getSize();
    // What the record holds later does not change the bytes already sized.
    source.m_Bytes.assign(3000, 0x42);
    EXPECT_EQ(saver.getSize(), size);
    Bytes saved(size);
    saver.saveData(saved.data(), saved.size());
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 4), SizeField(100));
}

TEST(Compression, LoadsStreamsMadeElsewhereAndRefusesFaultyOnes)
{
    struct SRow
    {
        const char *name;
        Bytes input;
        // 0 stands for the default bound; another value takes its place.
        std::uint64_t bound;
        bool ok;
    };
    // The good input is 17 bytes: 4 of size, 2 of zlib header, 7 of deflate data and 4 of
    // Adler-32. Cutting at 12 therefore breaks the deflate data, while cutting at 4 + 9 = 13
    // leaves all of it and drops just the checksum. In the bomb row 120 bytes inflate to 100000
    // although 1000 are declared.
    const SRow rows[] = {
        {"good stream", SizeField(5) + kHelloStream, 0, true},
        {"empty record", SizeField(0) + kEmptyStream, 0, true},
        {"declares fewer bytes than it inflates to", SizeField(4) + kHelloStream, 0, false},
        {"declares more bytes than it inflates to", SizeField(6) + kHelloStream, 0, false},
        {"stream cut short", TruncateTo(SizeField(5) + kHelloStream, 12), 0, false},
        {"stream without its check", TruncateTo(SizeField(5) + kHelloStream, 4 + 9), 0, false},
        {"size field cut short", Bytes{5, 0, 0}, 0, false},
        {"garbage after the stream", SizeField(5) + kHelloStream + Bytes{0xff}, 0, false},
        {"corrupt stream", SizeField(5) + Bytes{0x78, 0x9c, 0xff, 0xff, 0xff, 0xff}, 0, false},
        {"declared size above the default bound", SizeField(64u * 1024 * 1024 + 1) + kHelloStream,
         0, false},
        {"declared size above the given bound", SizeField(5) + kHelloStream, 4, false},
        {"bomb: few bytes, large output, small declaration", SizeField(1000) + ZerosStream(), 0,
         false},
        {"large output within bound", SizeField(100000) + ZerosStream(), 0, true},
        {"large output above a given bound", SizeField(100000) + ZerosStream(), 1000, false},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        CBytesRecord target;
        CPersistDataWithCompression loader(&target, 0, row.bound);
        EXPECT_EQ(loader.loadData(row.input.data(), row.input.size()), row.ok);
        // The record must see one load on success and none on refusal, so partly inflated data may
        // not be handed over before the whole stream has been checked.
        EXPECT_EQ(target.m_nLoads, row.ok ? 1 : 0);
    }
    // The table checks acceptance only; this load checks the bytes that arrive.
    CBytesRecord hello;
    const Bytes input = SizeField(5) + kHelloStream;
    CPersistDataWithCompression loader(&hello, 0);
    ASSERT_TRUE(loader.loadData(input.data(), input.size()));
    EXPECT_EQ(std::string(hello.m_Bytes.begin(), hello.m_Bytes.end()), "hello");
}

TEST(Compression, RefusalsAreLoggedAsErrors)
{
    // The capture takes records from level 4, eError, upwards, so finding the message also shows
    // the level it was logged at. The declared 5 bytes exceed the bound of 4.
    TestSupport::CLogCapture capture(4);
    CBytesRecord target;
    CPersistDataWithCompression loader(&target, 0, 4);
    const Bytes input = SizeField(5) + kHelloStream;
    EXPECT_FALSE(loader.loadData(input.data(), input.size()));
    EXPECT_EQ(capture.CountContaining("more than the limit"), 1u);
}

TEST(Compression, UnknownTypeIsRefused)
{
    CBytesRecord target;
    CPersistDataWithCompression loader(&target, 1);
    // The same input loads under type 0, so the type alone is the ground for refusal.
    const Bytes input = SizeField(5) + kHelloStream;
    EXPECT_FALSE(loader.loadData(input.data(), input.size()));
}
