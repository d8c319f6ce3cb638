#pragma once

// What a change does to a subscription filter: how many entries it leaves behind, against the
// bound that every filter of the bus keeps to.

#include "Filter.h"
#include "FilterData.h"

#include <cstdint>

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
} // namespace detail
} // namespace TXLNK
