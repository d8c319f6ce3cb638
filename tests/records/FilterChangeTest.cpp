/*
 * Checks the forecast of how many entries a filter change adds or takes, and the two-step change
 * that builds its result before putting it in place. Forecasts are compared with hand counts and
 * with a recount after the real change. For the two-step change, a filter changed directly by
 * SetFilter, AddFilter or RemoveFilter gives the reference bytes. The order is always construct,
 * Prepare, Commit, and tests made on the live filter between the last two must still count.
 */
#include "FilterChange.h"

#include "FilterBytes.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace RecordTest;
using TXLNK::CFilter;
using TXLNK::CFilterData;
using TXLNK::detail::CFilterEntries;

namespace
{
// Both target and change are whole filter streams. The expected number is a difference: how many
// entries the target gains or loses, not how many it holds.
struct SCountCase
{
    const char *name;
    Bytes target;
    Bytes change;
    std::uint64_t entries; // counted by hand
};

// ASSERT_TRUE needs a function returning void. A failed load leaves this helper but not the
// calling test, which goes on and reports its own mismatches.
void LoadInto(IPersistData &record, const Bytes &stream)
{
    ASSERT_TRUE(LoadExact(record, stream));
}
} // namespace

// Every count is checked twice: against the hand count, and against what the change really does.
TEST(FilterEntries, CountWhatAMergeAdds)
{
    const Bytes none = Filter(0, Entry(0, 0), {}, {});
    // A listed event counts one and a site's entry counts one more; rough masks add nothing by
    // themselves. In the last row site 5 gains event 0x41, and site 6 brings its entry and one
    // event, which makes 3. In the row for site -1, event 0x20 comes twice but counts once and
    // 0x30 is already there, which leaves 0x20 and 0x31.
    const SCountCase cases[] = {
        {"new events beside a listed one", Filter(0, Entry(0, 0x10, {{0x10, 0, 0}}), {}, {}),
         Filter(0, Entry(0, 0x30, {{0x10, 0, 0}, {0x20, 0, 0}, {0x30, 0, 0}}), {}, {}), 2},
        {"event 0 and site -2 are skipped", none,
         Filter(0, Entry(0, 0x20, {{0, 0, 0}, {0x20, 0, 0}}),
                {{-2, Entry(0, 0x40, {{0x40, 0, 0}})}}, {}),
         1},
        {"a rough mask makes a site entry, masks 0 alone do not", none,
         Filter(0, Entry(0x100, 0), {{4, Entry(0x100, 0)}, {5, Entry(0, 0)}}, {}), 1},
        {"a site entry of event 0 alone makes nothing", none,
         Filter(0, Entry(0, 0), {{7, Entry(0, 0, {{0, 0, 0}})}}, {}), 0},
        {"a stream's entry of site -1 merges into all sites",
         Filter(0, Entry(0, 0x20, {{0x30, 0, 0}}), {}, {}),
         Filter(0, Entry(0, 0x20, {{0x20, 0, 0}}),
                {{-1, Entry(0, 0x30, {{0x20, 0, 0}, {0x30, 0, 0}, {0x31, 0, 0}})}}, {}),
         2},
        {"events of a listed site and a new one",
         Filter(0, Entry(0, 0), {{5, Entry(0, 0x40, {{0x40, 0, 0}})}}, {}),
         Filter(0, Entry(0, 0),
                {{5, Entry(0, 0x40, {{0x40, 2, 0}, {0x41, 0, 0}})},
                 {6, Entry(0, 0x40, {{0x40, 0, 0}})}},
                {}),
         3},
    };
    for (const SCountCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilter target;
        LoadInto(target, row.target);
        CFilterData change;
        LoadInto(change, row.change);
        // The count and the forecast are both taken before the merge, since afterwards the new
        // entries are already listed and the forecast would no longer describe them.
        const std::uint64_t before = CFilterEntries::Of(target);
        EXPECT_EQ(CFilterEntries::AddedBy(target, change), row.entries);
        target.AddFilter(change);
        EXPECT_EQ(CFilterEntries::Of(target), before + row.entries);

        CFilter made;
        // Setting an empty filter gives the full count of what the change makes, without anything
        // the target held before.
        made.SetFilter(change);
        EXPECT_EQ(CFilterEntries::MadeFrom(change), CFilterEntries::Of(made));
    }
}

TEST(FilterEntries, CountWhatARemovalTakes)
{
    // All sites: two events; site 5 a rough bit and one event; site 6 two events; site 7 one.
    const Bytes target = Filter(0, Entry(0, 0x30, {{0x10, 0, 0}, {0x20, 0, 0}}),
                                {{5, Entry(0x100, 0x40, {{0x40, 0, 0}})},
                                 {6, Entry(0, 0x40, {{0x40, 0, 0}, {0x41, 0, 0}})},
                                 {7, Entry(0, 0x40, {{0x40, 0, 0}})}},
                                {});
    // Taking site 6 counts its entry and two events, 3 in all. Site 7 loses its entry along with
    // its last event, giving 2, while the rough bit of site 5 keeps that entry alive and leaves 1.
    // The all-sites entry stays even when its events go, so that row counts two events and nothing
    // for 0x30, which is not listed.
    const SCountCase cases[] = {
        {"a whole site", target, Filter(0, Entry(0, 0), {{6, Entry(0, 0)}}, {}), 3},
        {"the last event of a site without rough bits", target,
         Filter(0, Entry(0, 0), {{7, Entry(0, 0x40, {{0x40, 0, 0}})}}, {}), 2},
        {"the last event of a site with rough bits", target,
         Filter(0, Entry(0, 0), {{5, Entry(0, 0x40, {{0x40, 0, 0}})}}, {}), 1},
        {"the rough bit and the event of a site", target,
         Filter(0, Entry(0, 0), {{5, Entry(0x100, 0x40, {{0x40, 0, 0}})}}, {}), 2},
        {"event mask 0 removes no events", target, Filter(0, Entry(0, 0, {{0x10, 0, 0}}), {}, {}),
         0},
        {"all-sites events, listed or not", target,
         Filter(0, Entry(0, 0x30, {{0x10, 0, 0}, {0x20, 0, 0}, {0x30, 0, 0}}), {}, {}), 2},
        {"unlisted sites", target, Filter(0, Entry(0, 0), {{8, Entry(0, 0)}}, {}), 0},
    };
    for (const SCountCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilter filter;
        LoadInto(filter, row.target);
        CFilterData removal;
        LoadInto(removal, row.change);
        const std::uint64_t before = CFilterEntries::Of(filter);
        EXPECT_EQ(CFilterEntries::RemovedBy(filter, removal), row.entries);
        filter.RemoveFilter(removal);
        EXPECT_EQ(CFilterEntries::Of(filter), before - row.entries);
    }
}

namespace
{
using TXLNK::detail::CFilterChange;

const char *KindName(CFilterChange::EKind kind)
{
    return kind == CFilterChange::eSet ? "set" : kind == CFilterChange::eAdd ? "add" : "remove";
}

// Gives the reference result: the change made directly on the filter, without the steps of
// CFilterChange.
void ApplyPlainly(CFilter &filter, CFilterChange::EKind kind, CFilterData &change)
{
    if (kind == CFilterChange::eSet)
        filter.SetFilter(change);
    else if (kind == CFilterChange::eAdd)
        filter.AddFilter(change);
    else
        filter.RemoveFilter(change);
}
} // namespace

TEST(FilterChange, BuildingBesideGivesWhatTheChangeInPlaceGives)
{
    // The two identities differ in name and in id, so the saved bytes show whose identity the
    // result carries. Both ids are set, because a filter with a nil id does not hand its identity
    // over.
    const Bytes identity = Cat({U32(1), Text("n"), Bytes{0x01}, Zeros(15), U32(0)});
    const Bytes otherIdentity = Cat({U32(1), Text("o"), Bytes{0x02}, Zeros(15), U32(0)});
    // Counters on rated events and on a rate-0 event (which kept its count when its rate went to
    // 0), a rough-only site, a stale event mask and a loaded entry for site -1.
    const Bytes target = Filter(3, Entry(0x100, 0x30, {{0x10, 2, 5}, {0x20, 0, 7}, {0x30, 3, 1}}),
                                {{-1, Entry(0, 0x40, {{0x40, 1, 9}})},
                                 {5, Entry(0, 0x40, {{0x40, 2, 3}, {0x41, 0, 0}})},
                                 {6, Entry(0x100, 0)},
                                 {7, Entry(0, 0xFF, {{0x80, 4, 2}})}},
                                identity);
    struct SCase
    {
        const char *name;
        CFilterChange::EKind kind;
        Bytes change;
    };
    // The rows mix what has to be kept with what has to change. In the first one event 0x10 goes
    // from rate 2 to 4 and keeps its count of 5, while 0x50 and site 8 are new.
    const SCase cases[] = {
        {"add of listed, retuned and new events and sites", CFilterChange::eAdd,
         Filter(0, Entry(0x8, 0x50, {{0x10, 4, 0}, {0x20, 3, 0}, {0x50, 1, 0}}),
                {{5, Entry(0, 0x40, {{0x41, 2, 0}, {0x42, 0, 0}})},
                 {6, Entry(0x200, 0)},
                 {8, Entry(0, 0x80, {{0x80, 0, 0}})}},
                {})},
        {"add carrying an identity", CFilterChange::eAdd,
         Filter(3, Entry(0, 0x10, {{0x11, 0, 0}}), {}, otherIdentity)},
        {"removal of events and a whole site", CFilterChange::eRemove,
         Filter(0, Entry(0, 0x10, {{0x10, 0, 0}}), {{5, Entry(0, 0)}}, {})},
        {"removal of rough bits and the last event of a site", CFilterChange::eRemove,
         Filter(0, Entry(0x100, 0), {{6, Entry(0x100, 0)}, {7, Entry(0, 0x80, {{0x80, 0, 0}})}},
                {})},
        {"set keeping some events", CFilterChange::eSet,
         Filter(0, Entry(0, 0x10, {{0x10, 2, 0}}), {{5, Entry(0, 0x40, {{0x40, 2, 0}})}}, {})},
        {"set carrying an identity", CFilterChange::eSet,
         Filter(3, Entry(0, 0x10, {{0x10, 0, 0}}), {}, otherIdentity)},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CFilterData change;
        LoadInto(change, row.change);
        CFilter plain;
        LoadInto(plain, target);
        ApplyPlainly(plain, row.kind, change);
        // Each way starts from a freshly loaded filter, because Commit changes it.
        for (bool beside : {false, true})
        {
            SCOPED_TRACE(beside ? "built beside" : "in place");
            CFilter filter;
            LoadInto(filter, target);
            // The edit is handed the present entry count. EntriesAfter is later held against a
            // real recount, so a wrong forecast shows here too.
            CFilterChange edit(filter, CFilterEntries::Of(filter), row.kind, change);
            edit.Prepare(beside);
            edit.Commit();
            // The saved bytes include masks, rates, counters and identity, so a counter lost on
            // the way fails the comparison as well.
            EXPECT_EQ(Saved(plain), Saved(filter)) << KindName(row.kind);
            EXPECT_EQ(edit.EntriesAfter(), CFilterEntries::Of(filter));
        }
    }
}

TEST(FilterChange, TestsMadeWhileTheChangeIsBuiltCountOn)
{
    // Rate 3: of the tests counted 0, 1, 2, 3 ... the 1st and the 4th pass.
    for (CFilterChange::EKind kind : {CFilterChange::eAdd, CFilterChange::eRemove})
    {
        SCOPED_TRACE(KindName(kind));
        CFilter filter;
        LoadInto(filter, Filter(0, Entry(0, 0x30, {{0x10, 3, 0}, {0x20, 0, 0}}), {}, {}));
        CFilterData change;
        // The change touches event 0x20 alone. Event 0x10 has to come through both the add and the
        // removal with its rate and its counter.
        LoadInto(change, Filter(0, Entry(0, 0x20, {{0x20, 0, 0}}), {}, {}));
        CFilterChange edit(filter, CFilterEntries::Of(filter), kind, change);
        edit.Prepare(true);
        // The result is already prepared, yet these two tests run on the live filter and take its
        // counter from 0 to 2.
        EXPECT_TRUE(filter.IsEventValid(-1, 0x10));
        EXPECT_FALSE(filter.IsEventValid(-1, 0x10));
        edit.Commit();
        // The counter stands at 2, which rate 3 refuses, and the next test sees 3 and passes. A
        // counter copied during Prepare would stand at 0 and pass here.
        EXPECT_FALSE(filter.IsEventValid(-1, 0x10)) << "the counter started again";
        EXPECT_TRUE(filter.IsEventValid(-1, 0x10));
    }
}
