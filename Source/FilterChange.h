#pragma once

// What a change does to a subscription filter: how many entries it leaves behind, against the
// bound that every filter of the bus keeps to, and how it is made while another thread goes on
// testing the filter.

#include "Filter.h"
#include "FilterData.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace TXLNK
{
namespace detail
{
// The most entries one filter may hold: TARVEX_MAX_FILTER_ENTRIES, read at every call.
std::uint64_t MaxFilterEntries();

// Counts the entries of filters. Every site entry and every single event (of any entry) is one
// entry; the all-sites entry itself and rough masks count nothing. The counts follow the merge and
// removal rules of CFilterData exactly (refused sites and event 0 are skipped, a site entry is made
// only by what makes one), without changing or allocating anything.
//
// Only reads: a filter's entries, masks and rates, never its rate counters, so the target may be
// tested (IsEventValid) on another thread meanwhile, as long as no other thread changes its
// entries.
class CFilterEntries
{
  public:
    static std::uint64_t Of(const CFilterData &filter);
    static std::uint64_t Of(const CFilter &filter);
    // The entries that merging change into target (CFilter::AddFilter) adds.
    static std::uint64_t AddedBy(const CFilterData &target, const CFilterData &change);
    static std::uint64_t AddedBy(const CFilter &target, const CFilterData &change);
    // The entries of a filter made from change alone (CFilter::SetFilter).
    static std::uint64_t MadeFrom(const CFilterData &change);
    // The entries that taking removal out of target (CFilter::RemoveFilter) drops.
    static std::uint64_t RemovedBy(const CFilterData &target, const CFilterData &removal);
    static std::uint64_t RemovedBy(const CFilter &target, const CFilterData &removal);

  private:
    static std::uint64_t Added(const CFilterData *target, const CFilterData &change);
};

// One change (SetFilter, AddFilter or RemoveFilter of CFilter) to a filter that another thread
// tests under a lock: a server endpoint's filter, which the dispatcher's worker tests for every
// message under the endpoint's lock. What takes time is done without that lock: counting, and
// building the changed filter beside the one being tested, from a copy of its entries. Commit,
// under the lock, then only hands the rate counters of the events that stay over to the new
// entries and swaps them in; the replaced entries go with this object, after the lock is
// released. The result, counters included, is the one the change in place would give.
//
// A small add or removal is made in place by Commit instead, in the time of as many map look-ups
// as it has entries: copying a large filter for it would cost far more than the change. Small is
// at most max(1,024, entries / 64), so the lock is held briefly and a copy costs at most 64 times
// the entries the change itself carries.
//
// Threads: one thread makes, prepares and commits a change, and no other thread changes the
// target's entries from construction to Commit; other threads may test it (IsEventValid) under
// the lock meanwhile. Until Commit the change reads the target's entries, masks and rates, and the
// counters of rate-0 events, which no test changes, but no other counter.
class CFilterChange
{
  public:
    enum EKind
    {
        eSet,
        eAdd,
        eRemove
    };

    // entries: what target holds now (CFilterEntries::Of). change must live until Commit.
    CFilterChange(CFilter &target, std::uint64_t entries, EKind kind, CFilterData &change);
    ~CFilterChange();
    CFilterChange(const CFilterChange &) = delete;
    CFilterChange &operator=(const CFilterChange &) = delete;

    // The entries the target holds after Commit.
    std::uint64_t EntriesAfter() const
    {
        return m_ullEntriesAfter;
    }
    // True for a set and for an add or removal that is not small.
    bool PrefersBeside() const;
    // Builds the changed filter beside the target when beside is true; with false, Commit makes
    // the change in place. Without the lock.
    void Prepare(bool beside);
    // Under the lock, once.
    void Commit();

  private:
    // Copies an entry's masks, events and rates; a counter only for a rate-0 event.
    static void CopyEntry(const CFilterData::SiteEvent &from, CFilterData::SiteEvent &to);
    // Pairs every rated event of from with the same event in to, if it stayed.
    void PairCounters(const CFilterData::SiteEvent &from, CFilterData::SiteEvent &to);
    // The map operations the change makes in place.
    std::uint64_t InPlaceCost() const;

    CFilterData &m_Target;
    std::uint64_t m_ullEntries;
    EKind m_eKind;
    CFilterData &m_Change;
    std::uint64_t m_ullEntriesAfter;
    bool m_bBeside = false;
    // The changed entries until Commit, the replaced ones after it.
    CFilterData m_Built;
    // Counter of an event in the target, and the same event's rate in m_Built.
    std::vector<std::pair<const CFilterData::EventRate *, CFilterData::EventRate *>> m_Counters;
};
} // namespace detail
} // namespace TXLNK
