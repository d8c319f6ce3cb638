/*
 * Exercises CStringA against fixed expectations: formatting, loading from a string table,
 * upper-casing, comparing and joining. Each case builds its own strings. Only the table case
 * touches state outside them, so it unregisters its table at the end.
 */
#include "atl/StringA.h"

#include "tamrin/StringTable.h"

#include <gtest/gtest.h>

#include <string>

TEST(CStringA, FormatReplacesTheContent)
{
    CStringA text("previous content");
    text.Format("%s:%d:%04x", "port", 50110, 0xbeef);
    EXPECT_STREQ(text, "port:50110:beef");
    text.Format("%s", "");
    EXPECT_TRUE(text.IsEmpty());
}

TEST(CStringA, LoadStringReadsTheModulesTable)
{
    // The value points at no loaded module; the table is registered and looked up under the same
    // number.
    auto *module = reinterpret_cast<HINSTANCE>(0x3000);
    Tamrin::RegisterStringTable(module, {{110, "Refused: %s"}});
    CStringA text("stale");
    EXPECT_TRUE(text.LoadString(module, 110));
    EXPECT_STREQ(text, "Refused: %s");
    // A failed load empties the string, so the text of the earlier load cannot be taken for the
    // missing entry.
    EXPECT_FALSE(text.LoadString(module, 111));
    EXPECT_TRUE(text.IsEmpty());
    Tamrin::UnregisterStringTable(module);
}

TEST(CStringA, MakeUpperChangesAsciiLettersOnly)
{
    CStringA text("abc-xyz_09\xc3\xa9");
    text.MakeUpper();
    EXPECT_EQ(text.str(), "ABC-XYZ_09\xc3\xa9");
}

TEST(CStringA, ComparesWithAndWithoutCase)
{
    struct SRow
    {
        const char *a;
        const char *b;
        int sign;       // Compare
        int signNoCase; // CompareNoCase
    };
    // The last row pins the folding direction: '[' is 0x5b, above 'A' (0x41) but below 'a' (0x61),
    // so -1 without case means letters fold to lower case. A null operand compares like text below
    // "a".
    const SRow rows[] = {
        {"alice", "alice", 0, 0}, {"Alice", "aLICE", -1, 0}, {"alice", "bob", -1, -1},
        {"BOB", "alice", -1, 1},  {"al", "alice", -1, -1},   {"", "", 0, 0},
        {"a", nullptr, 1, 1},     {"[", "A", 1, -1},
    };
    auto sign = [](int value) { return (value > 0) - (value < 0); };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(std::string(row.a) + " vs " + (row.b != nullptr ? row.b : "null"));
        CStringA text(row.a);
        EXPECT_EQ(sign(text.Compare(row.b)), row.sign);
        EXPECT_EQ(sign(text.CompareNoCase(row.b)), row.signNoCase);
    }
}

TEST(CStringA, AppendsAndConcatenates)
{
    CStringA text("a");
    text += "b";
    text += CStringA("c");
    const CStringA sum = text + "d";
    EXPECT_EQ(sum, CStringA("abcd"));
    EXPECT_EQ(sum.GetLength(), 4);
    EXPECT_NE(sum, text);
}
