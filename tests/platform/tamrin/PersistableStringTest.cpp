/*
 * Checks the saved form of a string, a four-byte length with the low byte first and then the text,
 * and the zero-filled buffer CMemoryBuffer. Saving and loading are told the size of the buffer
 * they work on, and either do the whole job or leave their target as it was.
 */
#include "tamrin/PersistableString.h"

#include "support/TestSupport.h"
#include "tamrin/MemoryBuffer.h"

#include <gtest/gtest.h>

using TestSupport::Bytes;

TEST(PersistableString, SavesLengthThenBytes)
{
    const Bytes expected = {3, 0, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(CPersistableString::getSize("abc"), 7u);
    // The 0xee filler makes a byte that was not written stand out from the zeros of the length
    // field.
    Bytes out(7, 0xee);
    CPersistableString::saveData("abc", out.data(), out.size());
    EXPECT_EQ(out, expected);

    // Too small a buffer gets nothing at all.
    Bytes small(6, 0xee);
    CPersistableString::saveData("abc", small.data(), small.size());
    EXPECT_EQ(small, Bytes(6, 0xee));
}

TEST(PersistableString, LoadChecksTheLengthAgainstTheBuffer)
{
    struct SRow
    {
        const char *name;
        Bytes input;
        bool ok;
        std::string text;
    };
    // In the wrapping row, 4 + 0xffffffff is 3 in 32 bits, which would pass as fitting into the 5
    // bytes given. The length has to be compared with what remains after the field.
    const SRow rows[] = {
        {"good", {3, 0, 0, 0, 'a', 'b', 'c'}, true, "abc"},
        {"good with bytes after it", {2, 0, 0, 0, 'a', 'b', 'c'}, true, "ab"},
        {"empty text", {0, 0, 0, 0}, true, ""},
        {"length one past the buffer", {4, 0, 0, 0, 'a', 'b', 'c'}, false, "old"},
        {"length that would wrap", {0xff, 0xff, 0xff, 0xff, 'a'}, false, "old"},
        {"length field cut short", {3, 0, 0}, false, "old"},
        {"nothing", {}, false, "old"},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string text = "old";
        EXPECT_EQ(CPersistableString::loadData(text, row.input.data(), row.input.size()), row.ok);
        EXPECT_EQ(text, row.text);
    }
}

TEST(MemoryBuffer, AllocatesZeroFilledAndReplacesOnReallocate)
{
    CMemoryBuffer buffer;
    ASSERT_NE(buffer.Allocate(16), 0);
    ASSERT_NE(buffer.GetBuffer(), nullptr);
    EXPECT_EQ(buffer.GetSize(), 16u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(buffer.GetBuffer()[i], 0) << i;
    // Dirties the first byte, so the zero found after the second Allocate shows that old content
    // is not carried over.
    buffer.GetBuffer()[0] = 9;
    ASSERT_NE(buffer.Allocate(4), 0);
    EXPECT_EQ(buffer.GetSize(), 4u);
    EXPECT_EQ(buffer.GetBuffer()[0], 0);
    buffer.Free();
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.GetBuffer(), nullptr);
}
