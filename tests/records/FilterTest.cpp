/*
 * Checks which messages a filter lets through, how edits change it and what its copies hold. A
 * message is tried against the all-sites entry first and then against the entry of its own site;
 * in each, a rough bit passes a whole class of events, and a listed event passes at its rate.
 * Testing is not read-only: rated events count each test, so the order of calls shapes later
 * answers and the saved bytes. Filters are built by calls or loaded from hand-written streams, and
 * results are mostly compared as saved bytes.
 */
#include "Filter.h"

#include "FilterBytes.h"
#include "FilterRun.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace RecordTest;
using TXLNK::CDDClientInfo;
using TXLNK::CFilter;
using TXLNK::CFilterData;

namespace
{
const char *const kIdText = "00112233-4455-6677-8899-AABBCCDDEEFF";
const Bytes kIdBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// EXPECT_TRUE is used because the ASSERT macros do not compile in a function that returns a value.
// After a failed load the test goes on with whatever the filter then holds.
CFilterData *LoadedInto(CFilterData &filter, const Bytes &stream)
{
    EXPECT_TRUE(LoadExact(filter, stream));
    return &filter;
}

// Which of `count` tests of (site, event) pass, as "X" and ".".
std::string PassPattern(const std::function<bool()> &test, int count)
{
    // Calls run strictly one after another, since each may advance a counter: rate 3 from counter
    // 0 gives "X..X" for four calls.
    std::string pattern;
    for (int i = 0; i < count; ++i)
        pattern += test() ? "X" : ".";
    return pattern;
}
} // namespace

// An event's class is its highest set bit. 0x40112 belongs to 0x40000, as does everything from
// 0x40000 to 0x7FFFF, while 0x80000003 belongs to 0x80000000. Event 0 has no bit set and so no
// class, and even a rough mask of all ones refuses it.
TEST(FilterMatching, ClassBitsAndSitesDecide)
{
    struct SCase
    {
        const char *name;
        std::function<void(CFilterData &)> build;
        long site;
        unsigned event;
        bool passes;
    };
    const SCase cases[] = {
        {"rough bit passes the first of its class",
         [](CFilterData &f) { f.AddRoughMask(-1, 0x40000); }, 3, 0x40000, true},
        {"rough bit passes the last of its class",
         [](CFilterData &f) { f.AddRoughMask(-1, 0x40000); }, 3, 0x7FFFF, true},
        {"rough bit refuses the next class", [](CFilterData &f) { f.AddRoughMask(-1, 0x40000); }, 3,
         0x80000, false},
        {"rough bit refuses the class below", [](CFilterData &f) { f.AddRoughMask(-1, 0x40000); },
         3, 0x3FFFF, false},
        {"top class bit", [](CFilterData &f) { f.AddRoughMask(-1, 0x80000000); }, 3, 0x80000003,
         true},
        {"event 1 is its own class", [](CFilterData &f) { f.AddRoughMask(-1, 1); }, -1, 1, true},
        {"event 0 belongs to no class", [](CFilterData &f) { f.AddRoughMask(-1, 0xFFFFFFFF); }, -1,
         0, false},
        {"single event passes on every site", [](CFilterData &f) { f.AddEvent(-1, 0x40112, 0); }, 9,
         0x40112, true},
        {"single event refuses its neighbour", [](CFilterData &f) { f.AddEvent(-1, 0x40112, 0); },
         9, 0x40113, false},
        {"site entry passes its site", [](CFilterData &f) { f.AddEvent(5, 0x40112, 0); }, 5,
         0x40112, true},
        {"site entry refuses other sites", [](CFilterData &f) { f.AddEvent(5, 0x40112, 0); }, 6,
         0x40112, false},
        {"site entry refuses site -1", [](CFilterData &f) { f.AddEvent(5, 0x40112, 0); }, -1,
         0x40112, false},
        {"site -2 is refused", [](CFilterData &f) { f.AddRoughMask(-1, 0xFFFFFFFF); }, -2, 0x40112,
         false},
        {"empty site entry passes nothing", [](CFilterData &f) { f.AddRoughMask(7, 0); }, 7,
         0x40112, false},
        {"empty site entry leaves the all-sites entry",
         [](CFilterData &f) {
             // The entry for site 7 exists but is empty. It must not shadow the all-sites entry,
             // which still passes the event on that site.
             f.AddRoughMask(7, 0);
             f.AddEvent(-1, 0x40112, 0);
         },
         7, 0x40112, true},
        {"new filter passes nothing", [](CFilterData &) {}, -1, 0x40112, false},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilterData filter;
        row.build(filter);
        EXPECT_EQ(row.passes, filter.IsValid(row.site, row.event));
    }
}

// A rated event passes when its counter is a multiple of the rate, and the counter goes up after
// refused tests too. With rate 3 the nine tests see 0 to 8 and pass at 0, 3 and 6. Rate 0 leaves
// the counter alone.
TEST(FilterMatching, RatesPassEveryNthMessageAndCountEachTest)
{
    struct SCase
    {
        const char *name;
        unsigned rate;
        const char *pattern;
        std::uint32_t counterAfter;
    };
    const SCase cases[] = {
        {"rate 0 passes all and counts nothing", 0, "XXXXXXXXX", 0},
        {"rate 1 passes all and counts each", 1, "XXXXXXXXX", 9},
        {"rate 2", 2, "X.X.X.X.X", 9},
        {"rate 3: first, fourth and seventh", 3, "X..X..X..", 9},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilterData filter;
        // Version 0 has no identity trailer, so the expected bytes end after the site list.
        filter.SetVersion(0);
        ASSERT_TRUE(filter.AddEvent(-1, 0x40112, row.rate));
        EXPECT_EQ(row.pattern, PassPattern([&] { return filter.IsValid(-1, 0x40112); }, 9));
        ExpectSaved(Filter(0, Entry(0, 0x40000, {{0x40112, row.rate, row.counterAfter}}), {}, {}),
                    filter);
    }
}

TEST(FilterMatching, CounterWrapsAfterTwoToTheThirtyTwoTests)
{
    // 2^32 - 1 is a multiple of 3 but not of 2 or 4. Rate 3 therefore passes twice in a row across
    // the wrap, at 2^32 - 1 and at 0, while rates 2 and 4 refuse the first test and pass the
    // second.
    struct SCase
    {
        std::uint32_t rate;
        const char *pattern;
    };
    // A loaded counter at 2^32 - 1: the next test sees 2^32 - 1, the one after it 0.
    const SCase cases[] = {{3, "XX..X"}, {2, ".X.X."}, {4, ".X...X"}};
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.rate);
        CFilterData filter;
        LoadedInto(filter, Filter(0, Entry(0, 0x40000, {{0x40112, row.rate, 0xFFFFFFFF}}), {}, {}));
        // The pattern's length sets the number of tests, so a row can be longer or shorter without
        // another field.
        const int count = static_cast<int>(std::string(row.pattern).size());
        EXPECT_EQ(row.pattern, PassPattern([&] { return filter.IsValid(4, 0x40112); }, count));
    }
}

TEST(FilterMatching, RoughBitWinsOverARatedEventAndCountsNothing)
{
    CFilterData filter;
    filter.SetVersion(0);
    filter.AddEvent(-1, 0x40112, 3);
    filter.AddRoughMask(-1, 0x40000);
    // The rough mask is looked at before the event list, so the rated event is never reached and
    // its counter is still 0 after four tests.
    EXPECT_EQ("XXXX", PassPattern([&] { return filter.IsValid(-1, 0x40112); }, 4));
    ExpectSaved(Filter(0, Entry(0x40000, 0x40000, {{0x40112, 3, 0}}), {}, {}), filter);
}

TEST(FilterMatching, SiteEntryCountsOnlyWhatTheAllSitesEntryRefused)
{
    CFilterData filter;
    filter.SetVersion(0);
    filter.AddEvent(-1, 0x40112, 3);
    filter.AddEvent(5, 0x40112, 2);
    // The all-sites counter sees 0 to 4 and passes at 0 and 3. Tests two, three and five fall
    // through to site 5, whose own counter sees 0, 1 and 2 and passes at 0 and 2. That gives
    // "XX.XX" and final counters of 5 and 3.
    EXPECT_EQ("XX.XX", PassPattern([&] { return filter.IsValid(5, 0x40112); }, 5));
    ExpectSaved(Filter(0, Entry(0, 0x40000, {{0x40112, 3, 5}}),
                       {{5, Entry(0, 0x40000, {{0x40112, 2, 3}})}}, {}),
                filter);
}

// The worker tests a burst's frames through one CFilterRun per endpoint: answers and counters must
// be those of single tests, also where a rated event sits behind an unrated answer.
TEST(FilterMatching, ARunOfTestsAnswersAndCountsAsSingleTestsDo)
{
    struct SCase
    {
        const char *name;
        Bytes filter;
    };
    // Repeating the last answer is not enough for a run. In the fourth row the site's entry passes
    // 0x40112 at rate 0, but each such test first asks the all-sites entry and advances its
    // counter.
    const SCase cases[] = {
        {"rate 0 on all sites", Filter(0, Entry(0, 0x40000, {{0x40112, 0, 0}}), {}, {})},
        {"rated on all sites", Filter(0, Entry(0, 0x40000, {{0x40112, 3, 0}}), {}, {})},
        {"all sites refuse, the site's entry is rated",
         Filter(0, Entry(0, 0, {}), {{5, Entry(0, 0x40000, {{0x40112, 2, 0}})}}, {})},
        {"rated on all sites, the site's entry at rate 0 and rated",
         Filter(0, Entry(0, 0x40000, {{0x40112, 3, 1}}),
                {{5, Entry(0, 0x40000, {{0x40112, 0, 0}, {0x40113, 2, 0}})}}, {})},
        {"a rough bit beside a rated event",
         Filter(0, Entry(0x80000, 0x40000, {{0x40112, 2, 0}}), {}, {})},
        {"a class listed without the event",
         Filter(0, Entry(0, 0x40000, {{0x40113, 0, 0}}), {}, {})},
    };
    // Repeats of one site and event, others between them, a refused site.
    const std::vector<std::pair<long, unsigned>> messages = {
        {-1, 0x40112}, {-1, 0x40112}, {-1, 0x40112}, {5, 0x40112},  {5, 0x40112},
        {5, 0x40112},  {5, 0x40113},  {5, 0x40113},  {-1, 0x40112}, {7, 0x80001},
        {7, 0x80001},  {5, 0x40112},  {5, 0x40112},  {-2, 0x40112}, {-2, 0x40112}};
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        // Testing changes counters, so the two ways need separate filters loaded from the same
        // bytes.
        CFilter single;
        CFilter run;
        ASSERT_TRUE(LoadExact(single, row.filter));
        ASSERT_TRUE(LoadExact(run, row.filter));
        std::string singleAnswers;
        for (const auto &message : messages)
            singleAnswers += single.IsEventValid(message.first, message.second) ? "X" : ".";
        std::string runAnswers;
        // One run takes the whole message list, through changes of site and event and back again,
        // so anything it remembers has to stay right after a switch.
        TXLNK::detail::CFilterRun tests(run);
        for (const auto &message : messages)
            runAnswers += tests.IsEventValid(message.first, message.second) ? "X" : ".";
        EXPECT_EQ(runAnswers, singleAnswers);
        // The run object still exists at this point, so its counts must already stand in the
        // filter and not wait for the run to end.
        EXPECT_EQ(Saved(run), Saved(single)) << "the counters differ";
    }
}

TEST(FilterMatching, EventMaskFromAStreamIsTakenAsItStands)
{
    // The entry lists 0x40112 but its event mask lacks the class bit 0x40000.
    CFilterData filter;
    // The event mask is checked before the list. 0x40112 needs bit 0x40000, the loaded mask has
    // just 0x100, so the listed event is not found.
    LoadedInto(filter, Filter(0, Entry(0, 0x100, {{0x40112, 0, 0}}), {}, {}));
    EXPECT_FALSE(filter.IsValid(-1, 0x40112));
}

TEST(FilterMatching, SiteMinusOneFromAStreamIsConsultedAfterTheAllSitesEntry)
{
    CFilterData filter;
    // Loading keeps this as a site entry of its own and does not merge it into all sites. It
    // therefore answers for site -1, while a message of site 3 never gets to it.
    LoadedInto(filter, Filter(0, Entry(0, 0), {{-1, Entry(0x40000, 0)}}, {}));
    EXPECT_TRUE(filter.IsValid(-1, 0x40112));
    EXPECT_FALSE(filter.IsValid(3, 0x40112));
}

TEST(FilterEditing, RefusedSitesAndEventsChangeNothing)
{
    CFilterData filter;
    filter.SetVersion(0);
    EXPECT_FALSE(filter.AddEvent(-2, 0x40112, 0));
    EXPECT_FALSE(filter.AddEvent(-1, 0, 0));
    EXPECT_FALSE(filter.AddEvent(5, 0, 0));
    EXPECT_FALSE(filter.AddRoughMask(-2, 0x40000));
    // Site ids travel as 32 bits: a wider one would alias another site.
    EXPECT_FALSE(filter.AddEvent(0x100000005L, 0x40112, 0));
    EXPECT_FALSE(filter.AddRoughMask(0xFFFFFFFFL, 0x40000));
    EXPECT_FALSE(filter.IsValid(0x100000005L, 0x40112));
    // An empty version-0 filter takes five 32-bit fields: version, rough mask, event mask, event
    // count and site count, 20 bytes together.
    EXPECT_EQ(20u, filter.getSize(0));
    ExpectSaved(Filter(0, Entry(0, 0), {}, {}), filter);
}

TEST(FilterEditing, AddingAListedEventTakesTheNewRateAndKeepsItsCounter)
{
    CFilterData filter;
    filter.SetVersion(0);
    filter.AddEvent(-1, 0x40112, 2);
    // This test brings the counter to 1. With the new rate 5 the count goes on from there, so the
    // event next passes when the counter reaches 5.
    filter.IsValid(-1, 0x40112);
    filter.AddEvent(-1, 0x40112, 5);
    ExpectSaved(Filter(0, Entry(0, 0x40000, {{0x40112, 5, 1}}), {}, {}), filter);
}

TEST(FilterEditing, SetFilterTakesEntriesWithCountersAtZeroAndTheIdentity)
{
    // A loaded filter with counters, a stale event mask, a site below -1 and a unique id.
    const Bytes identity = Cat({U32(1), Text("n"), Bytes{0x01}, Zeros(15), U32(0)});
    CFilterData source;
    // The stream loads as it is, with site -3 and masks that do not fit the events. Sorting that
    // out is left to SetFilter.
    LoadedInto(source,
               Filter(3, Entry(0x100, 0x1, {{0x40112, 2, 7}}),
                      {{-3, Entry(0x40000, 0)}, {5, Entry(0, 0, {{0x80, 1, 9}})}}, identity));
    CFilter endpoint;
    // The rebuilt masks follow the listed events: 0x40112 gives 0x40000 in place of 0x1, and 0x80
    // gives 0x80 in place of 0. Rates are kept, while the counters 7 and 9 go back to 0.
    EXPECT_TRUE(endpoint.SetFilter(source));
    // Site -3 is skipped, masks follow the events, counters start at 0, and the id came along.
    EXPECT_EQ(Filter(3, Entry(0x100, 0x40000, {{0x40112, 2, 0}}),
                     {{5, Entry(0, 0x80, {{0x80, 1, 0}})}}, identity),
              Saved(endpoint));
}

TEST(FilterEditing, IdentityAndVersionStayUnlessTheOtherFilterCarriesAnId)
{
    CFilterData withId;
    withId.SetClientInfo(CDDClientInfo("mine", kIdText, ""));
    CFilterData withoutId;
    // A name and a password are present, but the id is nil, and the id alone decides. Neither this
    // identity nor version 1 may reach the endpoint.
    withoutId.SetClientInfo(CDDClientInfo("other name", GUID_NULL, "pw"));
    withoutId.SetVersion(1);
    withoutId.AddRoughMask(-1, 0x8);

    CFilter endpoint;
    endpoint.SetFilter(withId);
    const Bytes identity = Cat({U32(4), Text("mine"), kIdBytes, U32(0)});
    // Both ways of taking entries over are tried in turn. The rough bit 0x8 arrives, and the
    // identity from the earlier call stays.
    endpoint.SetFilter(withoutId);
    endpoint.AddFilter(withoutId);
    EXPECT_EQ(Filter(3, Entry(0x8, 0), {}, identity), Saved(endpoint));
}

TEST(FilterEditing, AddFilterMergesAndKeepsCounters)
{
    CFilter endpoint;
    endpoint.SetVersion(0);
    CFilterData first;
    first.AddEvent(-1, 0x40112, 2);
    first.AddRoughMask(4, 0x100);
    endpoint.AddFilter(first);
    // One test sets the counter to 1, so the saved bytes can show that the merge changes the rate
    // from 2 to 4 without starting the count again.
    endpoint.IsEventValid(-1, 0x40112);

    CFilterData second;
    second.AddEvent(-1, 0x40112, 4);
    second.AddEvent(-1, 0x3, 0);
    second.AddRoughMask(4, 0x200);
    second.AddEvent(6, 0x80000000, 1);
    EXPECT_TRUE(endpoint.AddFilter(second));
    // Rough bits are joined, 0x100 and 0x200 to 0x300, and the event mask grows to 0x40002 with
    // the class of 0x3. Events are saved in ascending order, so 0x3 comes before 0x40112 although
    // it was added later.
    ExpectSaved(Filter(0, Entry(0, 0x40002, {{0x3, 0, 0}, {0x40112, 4, 1}}),
                       {{4, Entry(0x300, 0)}, {6, Entry(0, 0x80000000, {{0x80000000, 1, 0}})}}, {}),
                endpoint);
}

TEST(FilterEditing, RemoveTakesOutEventsRoughBitsAndWholeSites)
{
    // Target: all sites rough 0x100 and events 0x3, 0x40112; site 5 rough 0x40000 with event
    // 0x80; site 6 event 0x80 only; site 7 rough 0x1000 with event 0x2.
    const Bytes target = Filter(0, Entry(0x100, 0x40002, {{0x3, 1, 1}, {0x40112, 1, 1}}),
                                {{5, Entry(0x40000, 0x80, {{0x80, 0, 0}})},
                                 {6, Entry(0, 0x80, {{0x80, 0, 0}})},
                                 {7, Entry(0x1000, 0x2, {{0x2, 0, 0}})}},
                                {});
    struct SCase
    {
        const char *name;
        // In a removal, a site entry with both masks 0 stands for the whole site. For the
        // all-sites entry the same masks remove nothing, which lets the other rows leave it at
        // zero.
        Bytes removal;
        Bytes expected;
    };
    // Listed events are removed if the removal's event mask is not 0. In the mask-0 row, site 6
    // also has rough bit 0x4, so it is not read as a whole-site removal and its event 0x80 stays.
    // In the last row the entry for site -1 finds no such site in the target and leaves the
    // all-sites entry alone.
    const SCase cases[] = {
        {"both masks 0 erase a whole site", Filter(0, Entry(0, 0), {{7, Entry(0, 0)}}, {}),
         Filter(0, Entry(0x100, 0x40002, {{0x3, 1, 1}, {0x40112, 1, 1}}),
                {{5, Entry(0x40000, 0x80, {{0x80, 0, 0}})}, {6, Entry(0, 0x80, {{0x80, 0, 0}})}},
                {})},
        {"last event of an entry without rough bits erases it",
         Filter(0, Entry(0, 0), {{6, Entry(0, 0x80, {{0x80, 0, 0}})}}, {}),
         Filter(0, Entry(0x100, 0x40002, {{0x3, 1, 1}, {0x40112, 1, 1}}),
                {{5, Entry(0x40000, 0x80, {{0x80, 0, 0}})}, {7, Entry(0x1000, 0x2, {{0x2, 0, 0}})}},
                {})},
        {"last event of an entry with rough bits keeps it",
         Filter(0, Entry(0, 0), {{5, Entry(0, 0x80, {{0x80, 0, 0}})}}, {}),
         Filter(0, Entry(0x100, 0x40002, {{0x3, 1, 1}, {0x40112, 1, 1}}),
                {{5, Entry(0x40000, 0)},
                 {6, Entry(0, 0x80, {{0x80, 0, 0}})},
                 {7, Entry(0x1000, 0x2, {{0x2, 0, 0}})}},
                {})},
        {"rough bit removal keeps the events of its class",
         Filter(0, Entry(0, 0), {{7, Entry(0x1000, 0)}}, {}),
         Filter(0, Entry(0x100, 0x40002, {{0x3, 1, 1}, {0x40112, 1, 1}}),
                {{5, Entry(0x40000, 0x80, {{0x80, 0, 0}})},
                 {6, Entry(0, 0x80, {{0x80, 0, 0}})},
                 {7, Entry(0, 0x2, {{0x2, 0, 0}})}},
                {})},
        {"all-sites events and rough bits, entry kept",
         Filter(0, Entry(0x100, 0x40000, {{0x40112, 0, 0}, {0x40113, 0, 0}}), {}, {}),
         Filter(0, Entry(0, 0x2, {{0x3, 1, 1}}),
                {{5, Entry(0x40000, 0x80, {{0x80, 0, 0}})},
                 {6, Entry(0, 0x80, {{0x80, 0, 0}})},
                 {7, Entry(0x1000, 0x2, {{0x2, 0, 0}})}},
                {})},
        {"event mask 0 removes no listed events",
         Filter(0, Entry(0, 0, {{0x3, 0, 0}}), {{6, Entry(0x4, 0, {{0x80, 0, 0}})}}, {}), target},
        {"unlisted sites are passed over",
         Filter(0, Entry(0, 0), {{8, Entry(0, 0)}, {-1, Entry(0, 0)}}, {}), target},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilter filter;
        LoadExact(filter, target);
        CFilterData removal;
        LoadedInto(removal, row.removal);
        // The result is true in each row, also where nothing was found to remove, so it does not
        // tell whether the filter changed.
        EXPECT_TRUE(filter.RemoveFilter(removal));
        ExpectSaved(row.expected, filter);
    }
}

TEST(FilterEditing, RemovingAnUnlistedEventRebuildsTheEventMask)
{
    CFilter filter;
    // The loaded mask 0xFFFF is wider than its one event, 0x3, whose class is 0x2. The removal
    // finds nothing to take out but still brings the mask down to 0x2.
    LoadExact(filter, Filter(0, Entry(0, 0xFFFF, {{0x3, 0, 0}}), {}, {}));
    CFilterData removal;
    removal.AddEvent(-1, 0x40112, 0);
    filter.RemoveFilter(removal);
    ExpectSaved(Filter(0, Entry(0, 0x2, {{0x3, 0, 0}}), {}, {}), filter);
}

TEST(FilterEditing, RemovalRebuildsTheEventMaskFromEveryClassLeft)
{
    // A loaded entry with a stale mask and events of five classes, event 0 (no class) among them.
    const Bytes target = Filter(0,
                                Entry(0, 0x4,
                                      {{0, 0, 0},
                                       {0x1, 0, 0},
                                       {0x3, 0, 0},
                                       {0x40112, 0, 0},
                                       {0x7FFFF, 0, 0},
                                       {0x80000003, 0, 0}}),
                                {}, {});
    struct SCase
    {
        const char *name;
        unsigned removed;
        std::uint32_t mask;
    };
    // With all events present the mask is 0x80000000, 0x40000, 0x2 and 0x1 together, 0x80040003.
    // Removing 0x40112 keeps bit 0x40000, because 0x7FFFF is of the same class. Event 0 has no
    // class, so its removal changes no bit.
    const SCase cases[] = {
        {"an unlisted event", 0x5, 0x80040003},
        {"the only event of a class", 0x3, 0x80040001},
        {"one of two events of a class", 0x40112, 0x80040003},
        {"the only event of the top class", 0x80000003, 0x40003},
        {"event 0", 0, 0x80040003},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilter filter;
        LoadExact(filter, target);
        CFilterData removal;
        // The removal's event mask merely has to differ from 0. Here it is 0x1 in each row and
        // still removes 0x80000003, so it is not matched against the event's class.
        LoadedInto(removal, Filter(0, Entry(0, 0x1, {{row.removed, 0, 0}}), {}, {}));
        filter.RemoveFilter(removal);
        const Bytes saved = Saved(filter);
        // Bytes 8 to 11 hold the event mask of the all-sites entry, after the version and the
        // rough mask.
        EXPECT_EQ(Bytes(saved.begin() + 8, saved.begin() + 12), U32(row.mask));
    }
}

TEST(FilterEditing, ClearEmptiesEntriesButKeepsVersionAndIdentity)
{
    CFilterData filter;
    filter.SetClientInfo(CDDClientInfo("c", GUID_NULL, ""));
    filter.SetVersion(2);
    filter.AddEvent(-1, 0x40112, 1);
    filter.AddEvent(5, 0x40112, 1);
    filter.Clear();
    ExpectSaved(Filter(2, Entry(0, 0), {}, U32(0)), filter);
    // The saved version-2 bytes do not contain the name, so the kept identity has to be read
    // through the getter.
    EXPECT_STREQ("c", filter.GetClientInfo().GetClientName());
}

TEST(FilterCopies, CopiedFilterIsEmptyAndAssignmentCopiesNothing)
{
    CFilterData source;
    source.AddEvent(-1, 0x40112, 0);
    source.AddRoughMask(3, 0x100);
    source.SetClientInfo(CDDClientInfo("name", kIdText, "pw"));
    CFilter full;
    full.SetVersion(1);
    full.SetFilter(source);

    // Copy construction yields a new filter: no entries, version 3 and an empty identity, whatever
    // the source holds. Code that passes a filter by value therefore gets one that passes nothing.
    CFilter copied(full);
    EXPECT_FALSE(copied.IsEventValid(-1, 0x40112));
    EXPECT_EQ(Filter(3, Entry(0, 0), {}, EmptyIdentity()), Saved(copied));

    CFilter target;
    target.SetVersion(0);
    target.AddFilter(source);
    const Bytes before = Saved(target);
    // Assignment compiles but leaves the target's saved bytes as they were. Content moves between
    // filters through SetFilter and AddFilter.
    target = full;
    EXPECT_EQ(before, Saved(target));
}
