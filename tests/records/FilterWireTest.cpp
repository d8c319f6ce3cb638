/*
 * Checks the bytes CFilterData reads and writes for each stream version, and how it answers
 * damaged streams. Expected streams are literal bytes or assembled by builders, then go through
 * LoadExact and come back through Saved or ExpectSaved. A stream runs version, all-sites entry,
 * site count, site entries and trailer, and the version decides the trailer. The fault offsets
 * follow from that order, so a change of layout moves them too.
 */
#include "Filter.h"
#include "FilterBytes.h"
#include "FilterData.h"

#include <gtest/gtest.h>

using namespace RecordTest;
using TXLNK::CDDClientInfo;
using TXLNK::CFilter;
using TXLNK::CFilterData;

namespace
{
const char *const kIdText = "00112233-4455-6677-8899-AABBCCDDEEFF";
// The first three groups of the text are stored as little-endian integers, so 00112233 becomes 33
// 22 11 00, while the last eight bytes keep the order of the text.
const Bytes kIdBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Version 2; all sites: event 0x40112 rate 1 counter 0; site 5: rough mask 0x100; empty token.
const Bytes kVersion2Example = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
                                0x00, 0x01, 0x00, 0x00, 0x00, 0x12, 0x01, 0x04, 0x00, 0x01, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05,
                                0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The content of kVersion2Example before its trailer.
const Bytes kEntries = TruncateTo(kVersion2Example, 48);
} // namespace

TEST(FilterWire, Version2ExampleLoadsAndSavesBackByteForByte)
{
    ASSERT_EQ(52u, kVersion2Example.size());
    CFilterData filter;
    ASSERT_TRUE(LoadExact(filter, kVersion2Example));
    // Padded to the version-3 size: 48 bytes of entries, then name, id and token of 24 bytes.
    EXPECT_EQ(72u, filter.getSize());
    ExpectSaved(kVersion2Example, filter);
    // Event 0x40112 passes for site 5 through the all-sites entry, although the entry of site 5
    // does not list it. 0x100 is set for site 5 alone, so site 6 refuses it.
    EXPECT_TRUE(filter.IsValid(5, 0x40112));
    EXPECT_TRUE(filter.IsValid(5, 0x100));
    EXPECT_FALSE(filter.IsValid(6, 0x100));
}

TEST(FilterWire, NewFilterWritesVersion3WithTheWholeIdentity)
{
    CFilterData filter;
    filter.AddEvent(-1, 0x40112, 1);
    filter.AddRoughMask(5, 0x100);
    filter.SetClientInfo(CDDClientInfo("ab", kIdText, ""));
    // Dropping the first four bytes of kEntries leaves the 44 bytes behind the version field, so
    // the same entries can follow another version number.
    const Bytes expected = Cat({U32(3), TruncateTo(Bytes(kEntries.begin() + 4, kEntries.end()), 44),
                                U32(2), Text("ab"), kIdBytes, U32(0)});
    EXPECT_EQ(expected, Saved(filter));
}

// An empty filter takes 4 bytes of version, 12 of all-sites masks and event count, and 4 of site
// count: 20 before the trailer. Versions 1 and 2 add a token length for 24, version 3 an identity
// for 44. getSize(version) gives these lengths, while getSize() stays at 44.
TEST(FilterWire, OlderVersionsArePaddedToTheVersion3Size)
{
    struct SCase
    {
        unsigned version;
        Bytes content;
    };
    // An empty filter whose identity is an empty name, the nil id and an empty token.
    const SCase cases[] = {
        {0, Filter(0, Entry(0, 0), {}, {})},
        {1, Filter(1, Entry(0, 0), {}, U32(0))},
        {2, Filter(2, Entry(0, 0), {}, U32(0))},
        {3, Filter(3, Entry(0, 0), {}, EmptyIdentity())},
        {4, Filter(4, Entry(0, 0), {}, {})},
        {0xFFFFFFFF, Filter(0xFFFFFFFF, Entry(0, 0), {}, {})},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.version);
        CFilterData filter;
        filter.SetClientInfo(CDDClientInfo("", GUID_NULL, ""));
        filter.SetVersion(row.version);
        EXPECT_EQ(row.content.size(), filter.getSize(row.version));
        EXPECT_EQ(44u, filter.getSize());
        // A larger buffer is written up to the version-3 size only.
        Bytes buffer(48, 0xEE);
        filter.saveData(buffer.data(), buffer.size());
        // For version 0 this is 20 content bytes, 24 zeros and 4 untouched bytes of 0xEE.
        EXPECT_EQ(Cat({row.content, Zeros(44 - row.content.size()), Bytes(4, 0xEE)}), buffer);
    }
}

// The padded 72 bytes are required even though the version 2 content takes 52, so 71 are too few.
// saveData returns nothing, so a caller has to size the buffer with getSize() first.
TEST(FilterWire, SaveIntoABufferShorterThanVersion3WritesNothing)
{
    CFilterData filter;
    ASSERT_TRUE(LoadExact(filter, kVersion2Example));
    Bytes buffer(filter.getSize() - 1, 0xEE);
    filter.saveData(buffer.data(), buffer.size());
    EXPECT_EQ(Bytes(buffer.size(), 0xEE), buffer);
    filter.saveData(nullptr, 100);
}

TEST(FilterWire, EachVersionReadsItsOwnTrailer)
{
    const Bytes token = Cat({U32(2), {0xAB, 0xCD}});
    const Bytes identity = Cat({U32(2), Text("ab"), kIdBytes, token});
    struct SCase
    {
        const char *name;
        Bytes stream;
        bool loads;
        const char *clientName;
        bool hasId;
        Bytes savedToken;
    };
    // Under version 0 the token bytes behind the entries are ignored and the token saves as a bare
    // zero length. Under version 4 even a well-formed identity is not taken up.
    const SCase cases[] = {
        {"version 0 has no trailer",
         Cat({U32(0), Bytes(kEntries.begin() + 4, kEntries.end()), token}), true, "", false,
         U32(0)},
        {"version 1 carries the token",
         Cat({U32(1), Bytes(kEntries.begin() + 4, kEntries.end()), token}), true, "", false, token},
        {"version 2 carries the token",
         Cat({U32(2), Bytes(kEntries.begin() + 4, kEntries.end()), token}), true, "", false, token},
        {"version 3 carries the identity",
         Cat({U32(3), Bytes(kEntries.begin() + 4, kEntries.end()), identity}), true, "ab", true,
         token},
        {"version 4 is refused",
         Cat({U32(4), Bytes(kEntries.begin() + 4, kEntries.end()), identity}), false, "", false,
         U32(0)},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilterData filter;
        EXPECT_EQ(row.loads, LoadExact(filter, row.stream));
        EXPECT_STREQ(row.clientName, filter.GetClientInfo().GetClientName());
        EXPECT_EQ(row.hasId, filter.GetClientInfo().IsClientOfUniqueId(kIdText));
        EXPECT_EQ(row.savedToken, Saved(filter.GetClientInfo().GetClientAccessToken()));
    }
}

// The version is stored even when it is refused, so the next save writes version 4, without a
// trailer. The 16 zero bytes are two masks, an event count and a site count, which leaves the
// version as the sole reason for refusal.
TEST(FilterWire, RefusedVersionStaysStored)
{
    CFilterData filter;
    EXPECT_FALSE(LoadExact(filter, Cat({U32(4), Zeros(16)})));
    ExpectSaved(Filter(4, Entry(0, 0), {}, {}), filter);
}

TEST(FilterWire, LoadRefusesCountsAndEntriesThatRunPastTheBuffer)
{
    // Version 0; all sites: one event; one site entry (site 5) with one event.
    const Bytes good =
        Filter(0, Entry(0, 0x40000, {{0x40112, 1, 0}}), {{5, Entry(0, 0x80, {{0x80, 0, 0}})}}, {});
    // Offsets used below: all-sites event count 12, its event 16, site count 28, site id 32, site
    // event count 44, its event 48. An event takes 12 bytes.
    ASSERT_EQ(60u, good.size());
    struct SCase
    {
        const char *name;
        Bytes stream;
        bool loads;
    };
    // 0x15555556 times 12 is 2^32 + 8, which is 8 in 32 bits. Both rows with that count leave
    // exactly 8 bytes behind it, so a check done in 32 bits would let it through.
    const SCase cases[] = {
        {"good filter", good, true},
        {"good filter with trailing bytes", Cat({good, Bytes(5, 0x77)}), true},
        {"version cut", TruncateTo(good, 3), false},
        {"all-sites entry header cut", TruncateTo(good, 15), false},
        {"all-sites event cut", TruncateTo(good, 27), false},
        {"all-sites event count one too many", SetU32At(good, 12, 2), false},
        {"all-sites event count 0x15555556 (wraps 12n in 32 bits)",
         Cat({U32(0), U32(0), U32(0x40000), U32(0x15555556), Zeros(8)}), false},
        {"site count missing", TruncateTo(good, 28), false},
        {"site count one too many", SetU32At(good, 28, 2), false},
        {"site count 0xFFFFFFFF", SetU32At(good, 28, 0xFFFFFFFF), false},
        {"site id cut", TruncateTo(good, 34), false},
        {"site entry cut", TruncateTo(good, 59), false},
        {"site event count 0x15555556", SetU32At(TruncateTo(good, 56), 44, 0x15555556), false},
        {"site event count 0xFFFFFFFF", SetU32At(good, 44, 0xFFFFFFFF), false},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilterData filter;
        EXPECT_EQ(row.loads, LoadExact(filter, row.stream));
    }
    CFilterData filter;
    EXPECT_FALSE(filter.loadData(nullptr, 60));
    CFilter holder;
    EXPECT_FALSE(LoadExact(holder, SetU32At(good, 28, 0xFFFFFFFF)));
}

// A bad trailer does not fail the load, and the entries before it stay in force. Identity fields
// are read as name, id, token, and those read before the fault are kept: the last row still has
// its id.
TEST(FilterWire, TrailerThatDoesNotFitStillLoadsTheFilter)
{
    struct SCase
    {
        const char *name;
        Bytes trailer;
        unsigned version;
        bool hasId;
    };
    const SCase cases[] = {
        {"token missing", {}, 2, false},
        {"token length 0xFFFFFFFE (wraps 4 + n in 32 bits)", Cat({U32(0xFFFFFFFE), Text("abc")}), 1,
         false},
        {"identity name runs past the buffer", Cat({U32(0xFFFFFFFE), kIdBytes, U32(0)}), 3, false},
        {"identity token runs past the buffer",
         Cat({U32(0), kIdBytes, U32(0xFFFFFFFE), Text("ab")}), 3, true},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilterData filter;
        EXPECT_TRUE(LoadExact(
            filter,
            Cat({U32(row.version), Bytes(kEntries.begin() + 4, kEntries.end()), row.trailer})));
        EXPECT_TRUE(filter.IsValid(5, 0x100));
        // The token stays without buffer: no password, not even the empty one, matches it.
        EXPECT_FALSE(filter.GetClientInfo().GetClientAccessToken().Compare(""));
        EXPECT_EQ(row.hasId, filter.GetClientInfo().IsClientOfUniqueId(kIdText));
    }
}

TEST(FilterWire, CountersAndRepeatedSitesSurviveTheStream)
{
    // Site 5 appears twice: both records go into its one entry, the later masks winning.
    const Bytes stream = Filter(
        0, Entry(0, 0x40000, {{0x40112, 3, 2}}),
        {{5, Entry(0x100, 0x80, {{0x80, 2, 1}})}, {5, Entry(0x200, 0x2, {{0x3, 0, 0}})}}, {});
    CFilterData filter;
    ASSERT_TRUE(LoadExact(filter, stream));
    // Two site records become one. The masks are replaced, 0x100 by 0x200 and 0x80 by 0x2, while
    // the events of both are merged and written in ascending order.
    ExpectSaved(Filter(0, Entry(0, 0x40000, {{0x40112, 3, 2}}),
                       {{5, Entry(0x200, 0x2, {{0x3, 0, 0}, {0x80, 2, 1}})}}, {}),
                filter);
    // The loaded counter 2 of rate 3 makes the next test the third: refused; the one after passes.
    EXPECT_FALSE(filter.IsValid(-1, 0x40112));
    EXPECT_TRUE(filter.IsValid(-1, 0x40112));
}
