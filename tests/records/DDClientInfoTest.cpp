/*
 * Checks the byte layout and the load rules of a client's identity record, with and without an
 * access token. The same hand-built bytes serve both directions: a test saves an object and
 * compares, then loads those bytes into a fresh object and asks its getters. The identity comes
 * before the token in the stream, so a broken identity fails the load while a broken token costs
 * just the token. The fixture sets the cipher key before each test, because the token's saved
 * bytes depend on it.
 */
#include "DDClientInfo.h"

#include "RecordTestBytes.h"
#include "tamrin/Settings.h"

#include <gtest/gtest.h>

using namespace RecordTest;
using TXLNK::CDDClientInfo;
using TXLNK::CDDClientInfoServer;

namespace
{
const char *const kIdText = "00112233-4455-6677-8899-AABBCCDDEEFF";
// The first three GUID fields are stored low byte first, so 00112233 becomes 33 22 11 00 and 4455
// becomes 55 44. The last eight bytes keep the order of the text.
const Bytes kIdBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// "ab" with the id above: name length, name, id.
const Bytes kIdentity = Cat({U32(2), Text("ab"), kIdBytes});

class DDClientInfo : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Tamrin::SetSetting("CIPHER_KEY", "TXLNK-RC4V2");
    }
    void TearDown() override
    {
        // Settings outlive a single test, so the key is taken out again and later tests outside
        // this fixture do not run with it.
        Tamrin::ClearSetting("CIPHER_KEY");
    }
};
} // namespace

TEST_F(DDClientInfo, IdentityTravelsAsNameThenWindowsGuidLayout)
{
    const CDDClientInfoServer identity("ab", kIdText);
    EXPECT_EQ(kIdentity, Saved(identity));

    CDDClientInfoServer loaded;
    ASSERT_TRUE(LoadExact(loaded, kIdentity));
    EXPECT_STREQ("ab", loaded.GetClientName());
    EXPECT_TRUE(loaded.IsClientOfUniqueId(kIdText));
}

TEST_F(DDClientInfo, IdentityWithTokenAppendsTheToken)
{
    // RC4 under the key "TXLNK-RC4V2" turns "abc" into 3B 6C A4.
    const Bytes expected = Cat({kIdentity, U32(3), {0x3B, 0x6C, 0xA4}});
    // The token goes in as plain text and is ciphered in the saved record. RC4 keeps the length,
    // so the whole record takes 22 + 4 + 3 = 29 bytes.
    const CDDClientInfo info("ab", kIdText, "abc");
    EXPECT_EQ(expected, Saved(info));

    CDDClientInfo loaded;
    ASSERT_TRUE(LoadExact(loaded, expected));
    EXPECT_STREQ("ab", loaded.GetClientName());
    EXPECT_TRUE(loaded.IsClientOfUniqueId(kIdText));
    EXPECT_TRUE(loaded.GetClientAccessToken().Compare("abc"));

    CDDClientInfo copied(loaded);
    CDDClientInfo assigned;
    assigned = loaded;
    // Comparing saved bytes covers name, id and token at once, and shows that both copies still
    // hold the token under the same key.
    EXPECT_EQ(expected, Saved(copied));
    EXPECT_EQ(expected, Saved(assigned));
}

TEST_F(DDClientInfo, IdentityLoadRefusesBrokenRecords)
{
    struct SCase
    {
        const char *name;
        Bytes stream;
    };
    // An empty record takes 4 + 0 + 16 = 20 bytes, hence the 19 zeros. With length 0xFFFFFFFE, a
    // 32-bit sum of the length and the 20 fixed bytes would wrap to 18 and seem to fit into the 22
    // bytes given.
    const SCase cases[] = {
        {"id cut by one byte", TruncateTo(kIdentity, kIdentity.size() - 1)},
        {"name announces more than the buffer", SetU32At(kIdentity, 0, 30)},
        {"name length 0xFFFFFFFE", SetU32At(kIdentity, 0, 0xFFFFFFFE)},
        {"shorter than an empty record", Zeros(19)},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CDDClientInfoServer identity;
        EXPECT_FALSE(LoadExact(identity, row.stream));
        // A name that does not load must not shift the id onto the name's bytes.
        EXPECT_TRUE(identity.GetClientUniqueId() == GUID_NULL);
    }
    CDDClientInfoServer identity;
    EXPECT_FALSE(identity.loadData(nullptr, 64));
}

TEST_F(DDClientInfo, LoadIsCheckedAgainstThePresentContent)
{
    // A record already holding a longer name refuses a whole record with a shorter one.
    CDDClientInfoServer identity("a rather long client name", kIdText);
    EXPECT_FALSE(LoadExact(identity, kIdentity));
    EXPECT_STREQ("a rather long client name", identity.GetClientName());
}

TEST_F(DDClientInfo, TokenThatDoesNotFitStillLoadsTheIdentity)
{
    struct SCase
    {
        const char *name;
        Bytes stream;
    };
    const SCase cases[] = {
        {"token length cut", Cat({kIdentity, {0x03, 0x00}})},
        {"token cut by one byte", Cat({kIdentity, U32(3), Text("ab")})},
        {"token length 0xFFFFFFFE", Cat({kIdentity, U32(0xFFFFFFFE), Text("abc")})},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CDDClientInfo info;
        // The load reports success although the token is lost, so the result alone does not tell a
        // caller whether a token arrived.
        EXPECT_TRUE(LoadExact(info, row.stream));
        EXPECT_STREQ("ab", info.GetClientName());
        // The token stays without buffer, which no password matches.
        EXPECT_FALSE(info.GetClientAccessToken().Compare(""));
    }
}

TEST_F(DDClientInfo, EmptyNeedsNoNameNoIdAndNoTokenBytes)
{
    // Just the sixteenth byte is set, so a nil check that stopped before the end would take this
    // id for empty.
    const GUID lastByteSet = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    struct SCase
    {
        const char *name;
        CDDClientInfo info;
        bool empty;
    };
    // Each row that is not empty fills exactly one of name, id and password, so no part can hide
    // behind another.
    const SCase cases[] = {
        {"default", CDDClientInfo(), true},
        {"empty name, nil id, empty password", CDDClientInfo("", GUID_NULL, ""), true},
        {"null name and password", CDDClientInfo(nullptr, GUID_NULL, nullptr), true},
        {"a name", CDDClientInfo("x", GUID_NULL, ""), false},
        {"an id", CDDClientInfo("", lastByteSet, ""), false},
        {"a password", CDDClientInfo("", GUID_NULL, "p"), false},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.empty, row.info.IsEmpty());
    }
}

TEST_F(DDClientInfo, UniqueIdComparesAllSixteenBytes)
{
    const CDDClientInfoServer identity("ab", kIdText);
    struct SCase
    {
        const char *text;
        bool same;
    };
    // Hex digits match in either case. A difference in the first or the last digit is enough to
    // fail, and so is a missing digit or a pair of braces around the text.
    const SCase cases[] = {
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
        {"00112233-4455-6677-8899-aabbccddeeff", true},
        {"00112233-4455-6677-8899-AABBCCDDEEFE", false},
        {"10112233-4455-6677-8899-AABBCCDDEEFF", false},
        {"00112233-4455-6677-8899-AABBCCDDEEF", false},
        {"{00112233-4455-6677-8899-AABBCCDDEEFF}", false},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.same, identity.IsClientOfUniqueId(row.text));
    }
    // The name plays no part.
    EXPECT_TRUE(
        CDDClientInfoServer("other", kIdText).IsClientOfUniqueId(identity.GetClientUniqueId()));
}

TEST_F(DDClientInfo, UnreadableIdTextIsTheNilGuid)
{
    // The cast gives the list one element type, because a bare nullptr beside string literals
    // would not compile here. The last text has the right length and dashes and fails on its final
    // digit alone.
    for (const char *text : {static_cast<const char *>(nullptr), "", "not a guid",
                             "00112233-4455-6677-8899-AABBCCDDEEFG"})
    {
        SCOPED_TRACE(text != nullptr ? text : "null");
        EXPECT_TRUE(CDDClientInfoServer::StringToGuid(text) == GUID_NULL);
    }
}
