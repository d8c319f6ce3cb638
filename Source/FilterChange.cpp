#include "FilterChange.h"

#include "tamrin/Settings.h"

#include <algorithm>

namespace TXLNK
{
namespace detail
{
namespace
{
// Far above any real subscription, and still a bound on what one client makes the server hold
// (some 60 bytes of map node per entry).
constexpr std::uint64_t kDefaultMaxFilterEntries = 1000000;
// A change of at most max(kInPlaceEntries, entries / kInPlaceShare) map operations is made in
// place, under the lock.
constexpr std::uint64_t kInPlaceEntries = 1024;
constexpr std::uint64_t kInPlaceShare = 64;

template <class Map, class Key> bool Holds(const Map &map, const Key &key)
{
    return map.find(key) != map.end();
}
} // namespace

std::uint64_t MaxFilterEntries()
{
    return Tamrin::GetSettingU64("MAX_FILTER_ENTRIES", kDefaultMaxFilterEntries);
}

std::uint64_t CFilterEntries::Of(const CFilterData &filter)
{
    std::uint64_t count = filter.m_AllSites.m_mapEvents.size();
    for (const auto &site : filter.m_mapSites)
        count += 1 + site.second.m_mapEvents.size();
    return count;
}

std::uint64_t CFilterEntries::Of(const CFilter &filter)
{
    return Of(filter.m_FilterData);
}

std::uint64_t CFilterEntries::AddedBy(const CFilterData &target, const CFilterData &change)
{
    return Added(&target, change);
}

std::uint64_t CFilterEntries::AddedBy(const CFilter &target, const CFilterData &change)
{
    return Added(&target.m_FilterData, change);
}

std::uint64_t CFilterEntries::MadeFrom(const CFilterData &change)
{
    return Added(nullptr, change);
}

// Mirrors CFilterData::Add: rough masks of all sites make nothing; AddEvent skips event 0 before
// it looks at the site; the entry of a site is made by a non-zero rough mask or by an event; a
// loaded stream's entry for site -1 merges into the all-sites entry.
std::uint64_t CFilterEntries::Added(const CFilterData *target, const CFilterData &change)
{
    const CFilterData::SiteEvent *targetAll = target != nullptr ? &target->m_AllSites : nullptr;
    auto newToAllSites = [&](std::uint32_t event) {
        return targetAll == nullptr || !Holds(targetAll->m_mapEvents, event);
    };
    std::uint64_t count = 0;
    for (const auto &event : change.m_AllSites.m_mapEvents)
        if (event.first != 0 && newToAllSites(event.first))
            ++count;
    for (const auto &[site, entry] : change.m_mapSites)
    {
        if (site < -1)
            continue;
        if (site == -1)
        {
            for (const auto &event : entry.m_mapEvents)
                if (event.first != 0 && newToAllSites(event.first) &&
                    !Holds(change.m_AllSites.m_mapEvents, event.first))
                    ++count;
            continue;
        }
        const CFilterData::SiteEvent *existing = nullptr;
        if (target != nullptr)
        {
            const auto found = target->m_mapSites.find(site);
            if (found != target->m_mapSites.end())
                existing = &found->second;
        }
        bool made = entry.m_ulRoughMask != 0;
        for (const auto &event : entry.m_mapEvents)
        {
            if (event.first == 0)
                continue;
            made = true;
            if (existing == nullptr || !Holds(existing->m_mapEvents, event.first))
                ++count;
        }
        if (made && existing == nullptr)
            ++count;
    }
    return count;
}

// Mirrors CFilterData::Remove: the all-sites entry stays; a removal entry with both masks 0 takes
// the whole site; otherwise its events go when its event mask is not 0, and the site's entry goes
// once it holds no event and no rough bit.
std::uint64_t CFilterEntries::RemovedBy(const CFilterData &target, const CFilterData &removal)
{
    auto removedEvents = [](const CFilterData::SiteEvent &entry,
                            const CFilterData::SiteEvent &taken) {
        std::uint64_t count = 0;
        if (taken.m_ulEventMask != 0)
            for (const auto &event : taken.m_mapEvents)
                if (Holds(entry.m_mapEvents, event.first))
                    ++count;
        return count;
    };
    std::uint64_t count = removedEvents(target.m_AllSites, removal.m_AllSites);
    for (const auto &[site, taken] : removal.m_mapSites)
    {
        const auto found = target.m_mapSites.find(site);
        if (found == target.m_mapSites.end())
            continue;
        const CFilterData::SiteEvent &entry = found->second;
        if (taken.m_ulEventMask == 0 && taken.m_ulRoughMask == 0)
        {
            count += 1 + entry.m_mapEvents.size();
            continue;
        }
        const std::uint64_t events = removedEvents(entry, taken);
        count += events;
        const std::uint32_t rough = taken.m_ulRoughMask != 0
                                        ? entry.m_ulRoughMask & ~taken.m_ulRoughMask
                                        : entry.m_ulRoughMask;
        if (events == entry.m_mapEvents.size() && rough == 0)
            ++count;
    }
    return count;
}

std::uint64_t CFilterEntries::RemovedBy(const CFilter &target, const CFilterData &removal)
{
    return RemovedBy(target.m_FilterData, removal);
}

CFilterChange::CFilterChange(CFilter &target, std::uint64_t entries, EKind kind,
                             CFilterData &change)
    : m_Target(target.m_FilterData), m_ullEntries(entries), m_eKind(kind), m_Change(change),
      m_ullEntriesAfter(0)
{
    switch (kind)
    {
    case eSet:
        m_ullEntriesAfter = CFilterEntries::MadeFrom(change);
        break;
    case eAdd:
        m_ullEntriesAfter = entries + CFilterEntries::AddedBy(m_Target, change);
        break;
    case eRemove:
        m_ullEntriesAfter = entries - CFilterEntries::RemovedBy(m_Target, change);
        break;
    }
}

CFilterChange::~CFilterChange() = default;

std::uint64_t CFilterChange::InPlaceCost() const
{
    if (m_eKind == eAdd)
        return CFilterEntries::Of(m_Change);
    // A removal erases its events one by one, and a whole site with all of its events.
    std::uint64_t cost = m_Change.m_AllSites.m_mapEvents.size();
    for (const auto &[site, taken] : m_Change.m_mapSites)
    {
        cost += 1 + taken.m_mapEvents.size();
        if (taken.m_ulEventMask != 0 || taken.m_ulRoughMask != 0)
            continue;
        const auto found = m_Target.m_mapSites.find(site);
        if (found != m_Target.m_mapSites.end())
            cost += found->second.m_mapEvents.size();
    }
    return cost;
}

bool CFilterChange::PrefersBeside() const
{
    // A set in place would free the whole old filter under the lock.
    if (m_eKind == eSet)
        return true;
    const std::uint64_t small = std::max(kInPlaceEntries, m_ullEntries / kInPlaceShare);
    return InPlaceCost() > small;
}

void CFilterChange::CopyEntry(const CFilterData::SiteEvent &from, CFilterData::SiteEvent &to)
{
    to.m_ulRoughMask = from.m_ulRoughMask;
    to.m_ulEventMask = from.m_ulEventMask;
    for (const auto &[event, rate] : from.m_mapEvents)
    {
        // A test advances only the counter of a rated event; those come over in Commit.
        CFilterData::EventRate copy;
        copy.m_ulRate = rate.m_ulRate;
        copy.m_ulCounter = rate.m_ulRate == 0 ? rate.m_ulCounter : 0;
        to.m_mapEvents.emplace_hint(to.m_mapEvents.end(), event, copy);
    }
}

void CFilterChange::PairCounters(const CFilterData::SiteEvent &from, CFilterData::SiteEvent &to)
{
    // Both maps are ordered by event: one walk through each.
    auto at = to.m_mapEvents.begin();
    for (const auto &[event, rate] : from.m_mapEvents)
    {
        if (rate.m_ulRate == 0)
            continue;
        while (at != to.m_mapEvents.end() && at->first < event)
            ++at;
        if (at == to.m_mapEvents.end())
            return;
        if (at->first == event)
            m_Counters.emplace_back(&rate, &at->second);
    }
}

void CFilterChange::Prepare(bool beside)
{
    m_bBeside = beside;
    if (!beside)
        return;
    m_Built.m_ClientInfo = m_Target.m_ClientInfo;
    if (m_eKind == eSet)
    {
        // Counters start at 0 after a set: nothing to hand over.
        m_Built.Add(m_Change);
        return;
    }
    CopyEntry(m_Target.m_AllSites, m_Built.m_AllSites);
    for (const auto &[site, entry] : m_Target.m_mapSites)
    {
        auto copy = m_Built.m_mapSites.emplace_hint(m_Built.m_mapSites.end(), site,
                                                    CFilterData::SiteEvent());
        CopyEntry(entry, copy->second);
    }
    if (m_eKind == eAdd)
        m_Built.Add(m_Change);
    else
        m_Built.Remove(m_Change);

    PairCounters(m_Target.m_AllSites, m_Built.m_AllSites);
    auto at = m_Built.m_mapSites.begin();
    for (const auto &[site, entry] : m_Target.m_mapSites)
    {
        while (at != m_Built.m_mapSites.end() && at->first < site)
            ++at;
        if (at == m_Built.m_mapSites.end())
            break;
        if (at->first == site)
            PairCounters(entry, at->second);
    }
}

void CFilterChange::Commit()
{
    if (!m_bBeside)
    {
        switch (m_eKind)
        {
        case eSet:
            m_Target.Clear();
            m_Target.Add(m_Change);
            break;
        case eAdd:
            m_Target.Add(m_Change);
            break;
        case eRemove:
            m_Target.Remove(m_Change);
            break;
        }
        return;
    }
    for (const auto &[from, to] : m_Counters)
        to->m_ulCounter = from->m_ulCounter;
    std::swap(m_Target.m_AllSites, m_Built.m_AllSites);
    m_Target.m_mapSites.swap(m_Built.m_mapSites);
    std::swap(m_Target.m_ClientInfo, m_Built.m_ClientInfo);
    m_Counters.clear();
}
} // namespace detail
} // namespace TXLNK
