/*
 * Exercises the client access token through its whole cycle: a password is turned into RC4 bytes,
 * saved behind a 32-bit length, loaded back, and compared with a password or another token. The
 * tests run in a fixture that fixes the cipher key, because the expected bytes hold for that key
 * alone. Two small helpers build tokens, one from a password and one from raw bytes, and the
 * tables feed on both. A recurring theme is that a token with no buffer and a token with a
 * zero-length buffer are different states.
 */
#include "ClientAccessToken.h"

#include "RecordTestBytes.h"
#include "tamrin/Settings.h"

#include <gtest/gtest.h>

#include <memory>

using namespace RecordTest;
using TXLNK::CClientAccessToken;

namespace
{
// The token bytes depend on the cipher key; pin the documented default.
class ClientAccessToken : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Tamrin::SetSetting("CIPHER_KEY", "TXLNK-RC4V2");
    }
    // Settings outlive the fixture object, so the key is removed here to keep it from reaching
    // later tests in the same process.
    void TearDown() override
    {
        Tamrin::ClearSetting("CIPHER_KEY");
    }
};

CClientAccessToken Made(const char *password)
{
    CClientAccessToken token;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; after a failure the token is still returned.
    EXPECT_EQ(0u, token.SetPassword(password));
    return token;
}

CClientAccessToken Loaded(const Bytes &bytes)
{
    CClientAccessToken token;
    EXPECT_TRUE(LoadExact(token, bytes));
    return token;
}
} // namespace

TEST_F(ClientAccessToken, CarriesTheTransformNeverThePassword)
{
    // RC4 under the key "TXLNK-RC4V2" turns "abc" into 3B 6C A4.
    EXPECT_EQ(Cat({U32(3), {0x3B, 0x6C, 0xA4}}), Saved(Made("abc")));
}

TEST_F(ClientAccessToken, EmptyPasswordGivesAZeroByteTokenDistinctFromNone)
{
    const CClientAccessToken empty = Made("");
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(Zeros(4), Saved(empty));
    EXPECT_TRUE(empty == Loaded(Zeros(4)));
    EXPECT_FALSE(empty == CClientAccessToken());
    // Both states save as the same four zero bytes, so the difference is lost on saving: a token
    // with no buffer comes back from a load as an empty one.
    EXPECT_EQ(Zeros(4), Saved(CClientAccessToken()));
}

TEST_F(ClientAccessToken, ComparesAgainstTheTransformOfAPassword)
{
    struct SCase
    {
        const char *name;
        CClientAccessToken token;
        const char *password;
        bool matches;
    };
    // RC4 works byte by byte, so under one key "secre" gives the first five bytes of "secret";
    // only the length tells them apart. A null password counts as an empty one.
    const SCase cases[] = {
        {"same password", Made("secret"), "secret", true},
        {"other password of the same length", Made("secret"), "secreT", false},
        {"prefix of the password", Made("secret"), "secre", false},
        {"empty password against a token", Made("secret"), "", false},
        {"empty token, empty password", Made(""), "", true},
        {"empty token, null password", Made(""), nullptr, true},
        {"loaded transform of the password", Loaded(Cat({U32(3), {0x3B, 0x6C, 0xA4}})), "abc",
         true},
        {"loaded password bytes untransformed", Loaded(Cat({U32(3), Text("abc")})), "abc", false},
        {"no token, empty password", CClientAccessToken(), "", false},
        {"no token, null password", CClientAccessToken(), nullptr, false},
        {"no token, some password", CClientAccessToken(), "secret", false},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.matches, row.token.Compare(row.password));
    }
}

TEST_F(ClientAccessToken, EqualityTellsNoBufferFromAnEmptyBuffer)
{
    CClientAccessToken assignedFromNone = Made("abc");
    assignedFromNone = CClientAccessToken();
    CClientAccessToken cleared = Made("abc");
    cleared.Clear();

    struct SCase
    {
        const char *name;
        // Held by reference so that the row tests the very object prepared above; a copy could
        // turn "no buffer" into an empty buffer, as assignment does.
        const CClientAccessToken &a;
        CClientAccessToken b;
        bool equal;
    };
    const SCase cases[] = {
        {"no buffer and no buffer", cleared, CClientAccessToken(), true},
        {"assigned from no buffer gets an empty buffer", assignedFromNone, CClientAccessToken(),
         false},
        {"two empty buffers", assignedFromNone, Made(""), true},
        {"same bytes", Made("abc"), Made("abc"), true},
        {"one byte differs", Made("abc"), Made("abd"), false},
        {"lengths differ", Made("abc"), Made("ab"), false},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.equal, row.a == row.b);
        EXPECT_EQ(row.equal, row.b == row.a);
    }
}

TEST_F(ClientAccessToken, CopiesOwnTheirBytes)
{
    auto source = std::make_unique<CClientAccessToken>(Made("secret"));
    CClientAccessToken copied(*source);
    CClientAccessToken assigned;
    assigned = *source;
    // The source is destroyed before the comparisons, so a copy that merely shared its buffer
    // would be reading freed memory.
    source.reset();
    EXPECT_TRUE(copied.Compare("secret"));
    EXPECT_TRUE(assigned.Compare("secret"));

    CClientAccessToken self = Made("secret");
    const CClientAccessToken &alias = self;
    // Self-assignment must keep the bytes; releasing the old buffer before copying would lose
    // them.
    self = alias;
    EXPECT_TRUE(self.Compare("secret"));
}

TEST_F(ClientAccessToken, LoadRefusesLengthsThatRunPastTheBuffer)
{
    const Bytes good = Cat({U32(3), {0x01, 0x02, 0x03}});
    struct SCase
    {
        const char *name;
        Bytes stream;
        bool loads;
    };
    // The good stream is 7 bytes, 4 of length and 3 of data. A length of 0xFFFFFFFE plus 4 wraps
    // to 2, which would pass a plain "fits in 7" check.
    const SCase cases[] = {
        {"good token", good, true},
        {"good token with trailing bytes", Cat({good, {0x77, 0x77}}), true},
        {"zero length", Zeros(4), true},
        {"length field cut", TruncateTo(good, 3), false},
        {"token cut by one byte", TruncateTo(good, 6), false},
        {"announces 7 bytes in 10", Cat({U32(7), Zeros(6)}), false},
        {"announces 0xFFFFFFFE (wraps 4 + n in 32 bits)", SetU32At(good, 0, 0xFFFFFFFE), false},
        {"announces 0xFFFFFFFF", SetU32At(good, 0, 0xFFFFFFFF), false},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        // Starts with contents, so that a refused load can be seen to leave the old token
        // unchanged.
        CClientAccessToken token = Made("abc");
        const Bytes before = Saved(token);
        EXPECT_EQ(row.loads, LoadExact(token, row.stream));
        // The first stream byte serves as the whole length, which works only while the loadable
        // rows stay below 256; with trailing bytes, 4 + 3 keeps 7 of the 9.
        EXPECT_EQ(row.loads ? TruncateTo(row.stream, 4 + row.stream[0]) : before, Saved(token));
    }
    CClientAccessToken token;
    EXPECT_FALSE(token.loadData(nullptr, 8));
}

TEST_F(ClientAccessToken, SaveIntoAShortBufferWritesNothing)
{
    const CClientAccessToken token = Made("abc");
    // One byte short of the 7 that "abc" needs; the 0xEE fill would reveal even a partly written
    // length field.
    Bytes buffer(6, 0xEE);
    token.saveData(buffer.data(), buffer.size());
    EXPECT_EQ(Bytes(6, 0xEE), buffer);
    // The size would suffice here, so only the null pointer can stop the write; the check is that
    // the call returns.
    token.saveData(nullptr, 7);
}

TEST_F(ClientAccessToken, ClearLeavesATokenThatMatchesNothing)
{
    CClientAccessToken token = Made("secret");
    token.Clear();
    EXPECT_TRUE(token.IsEmpty());
    EXPECT_FALSE(token.Compare(""));
    EXPECT_FALSE(token.Compare("secret"));
}
