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
struct SCountCase
{
    const char *name;
    Bytes target;
    Bytes change;
    std::uint64_t entries; // counted by hand
};

void LoadInto(IPersistData &record, const Bytes &stream)
{
    ASSERT_TRUE(LoadExact(record, stream));
}
} // namespace

// Every count is checked twice: against the hand count, and against what the change really does.
TEST(FilterEntries, CountWhatAMergeAdds)
{
    const Bytes none = Filter(0, Entry(0, 0), {}, {});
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
        const std::uint64_t before = CFilterEntries::Of(target);
        EXPECT_EQ(CFilterEntries::AddedBy(target, change), row.entries);
        target.AddFilter(change);
        EXPECT_EQ(CFilterEntries::Of(target), before + row.entries);

        CFilter made;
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
