/*
 * Checks reading, making and comparing GUIDs. Reading takes 36 characters with hyphens in their
 * fixed places and hexadecimal digits of either case; any other text in the table gives an error
 * status and a nil GUID. New GUIDs must carry the version 4 marks and differ from one another, and
 * comparison must reach the last byte.
 */
#include "win32/Guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(UuidFromString, ReadsTheCanonicalFormOnly)
{
    const GUID sample = {
        0x6ba7b810, 0x9dad, 0x11d1, {0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
    struct SRow
    {
        const char *name;
        const char *text; // nullptr: a null pointer
        RPC_STATUS status;
        // Expected in the output after the call, for refused texts too.
        GUID guid;
    };
    const SRow rows[] = {
        {"lower case", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", RPC_S_OK, sample},
        {"upper case", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", RPC_S_OK, sample},
        {"nil", "00000000-0000-0000-0000-000000000000", RPC_S_OK, GUID_NULL},
        {"braces", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", RPC_S_INVALID_STRING_UUID, GUID_NULL},
        {"one digit short", "6ba7b810-9dad-11d1-80b4-00c04fd430c", RPC_S_INVALID_STRING_UUID,
         GUID_NULL},
        {"one digit long", "6ba7b810-9dad-11d1-80b4-00c04fd430c81", RPC_S_INVALID_STRING_UUID,
         GUID_NULL},
        {"not hexadecimal", "6ba7b810-9dad-11d1-80b4-00c04fd430cg", RPC_S_INVALID_STRING_UUID,
         GUID_NULL},
        {"hyphen misplaced", "6ba7b8109-dad-11d1-80b4-00c04fd430c8", RPC_S_INVALID_STRING_UUID,
         GUID_NULL},
        {"empty", "", RPC_S_INVALID_STRING_UUID, GUID_NULL},
        {"null", nullptr, RPC_S_INVALID_STRING_UUID, GUID_NULL},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        GUID guid = sample;
        // Differs from both the sample and nil, so a call that leaves the output alone is caught
        // for each row.
        guid.Data1 = 0x12345678; // something to be overwritten
        EXPECT_EQ(UuidFromStringA(reinterpret_cast<const unsigned char *>(row.text), &guid),
                  row.status);
        EXPECT_TRUE(guid == row.guid);
    }
}

TEST(UuidCreate, MakesDistinctVersion4Guids)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
    {
        GUID guid{};
        ASSERT_EQ(UuidCreate(&guid), RPC_S_OK);
        // The version is the top four bits of Data3.
        EXPECT_EQ(guid.Data3 >> 12, 4);
        // The top two bits of this byte hold the variant and must be binary 10; the mask 0xC0
        // keeps just those two.
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
        EXPECT_NE(guid, GUID_NULL);
        // A GUID is 16 bytes without padding, so its raw bytes can serve as the key.
        seen.insert(std::string(reinterpret_cast<const char *>(&guid), sizeof guid));
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Guid, ComparesAllSixteenBytes)
{
    GUID a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    GUID b = a;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(IsEqualGUID(a, b));
    // Only the last byte changes, from 11 to 12, so a comparison that stops early would still call
    // them equal.
    b.Data4[7] = 12;
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(IsEqualGUID(a, b));
}
