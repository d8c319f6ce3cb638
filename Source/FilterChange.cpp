#include "FilterChange.h"

#include "tamrin/Settings.h"

namespace TXLNK
{
namespace detail
{
namespace
{
// Far above any real subscription, and still a bound on what one client makes the server hold
// (some 60 bytes of map node per entry).
constexpr std::uint64_t kDefaultMaxFilterEntries = 1000000;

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
} // namespace detail
} // namespace TXLNK
