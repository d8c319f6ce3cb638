#include "FilterData.h"

#include "RecordBytes.h"

#include <cstring>
#include <limits>

namespace TXLNK
{
namespace
{
constexpr long kAllSites = -1;
constexpr std::uint32_t kNewestVersion = 3;
constexpr size_t kEntryHeaderSize = 12;
constexpr size_t kEventSize = 12;

// Site ids travel as signed 32-bit numbers; -1 is every site and ids below it mean nothing.
bool IsSiteAccepted(long site)
{
    return site >= kAllSites && site <= std::numeric_limits<std::int32_t>::max();
}
} // namespace

bool CFilterData::EventRate::IsValid()
{
    if (m_ulRate == 0)
        return true;
    const std::uint32_t tested = m_ulCounter++;
    return tested % m_ulRate == 0;
}

bool CFilterData::SiteEvent::loadData(const unsigned char *buffer, size_t length)
{
    if (buffer == nullptr || length < kEntryHeaderSize)
        return false;
    // Masks are taken as they stand, not rebuilt from the events: the stream is the peer's word.
    m_ulRoughMask = detail::GetU32(buffer);
    m_ulEventMask = detail::GetU32(buffer + 4);
    const std::uint32_t count = detail::GetU32(buffer + 8);
    // Divided rather than multiplied, so that no count can wrap the test around.
    if (count > (length - kEntryHeaderSize) / kEventSize)
        return false;
    const unsigned char *event = buffer + kEntryHeaderSize;
    for (std::uint32_t i = 0; i < count; ++i, event += kEventSize)
    {
        EventRate &rate = m_mapEvents[detail::GetU32(event)];
        rate.m_ulRate = detail::GetU32(event + 4);
        rate.m_ulCounter = detail::GetU32(event + 8);
    }
    return true;
}

void CFilterData::SiteEvent::saveData(unsigned char *buffer, size_t length) const
{
    if (buffer == nullptr || length < getSize())
        return;
    detail::PutU32(buffer, m_ulRoughMask);
    detail::PutU32(buffer + 4, m_ulEventMask);
    detail::PutU32(buffer + 8, static_cast<std::uint32_t>(m_mapEvents.size()));
    unsigned char *out = buffer + kEntryHeaderSize;
    for (const auto &[event, rate] : m_mapEvents)
    {
        detail::PutU32(out, event);
        detail::PutU32(out + 4, rate.m_ulRate);
        detail::PutU32(out + 8, rate.m_ulCounter);
        out += kEventSize;
    }
}

size_t CFilterData::SiteEvent::getSize() const
{
    return kEntryHeaderSize + kEventSize * m_mapEvents.size();
}

void CFilterData::SiteEvent::Clear()
{
    m_ulRoughMask = 0;
    m_ulEventMask = 0;
    m_mapEvents.clear();
}

CFilterData::CFilterData() : m_ulVersion(kNewestVersion)
{
}

// Deliberately ignores its source: a copied filter starts empty.
CFilterData::CFilterData(const CFilterData & /*other*/)
    : IPersistData(), m_ulVersion(kNewestVersion)
{
}

// Deliberately copies nothing.
CFilterData &CFilterData::operator=(const CFilterData & /*other*/)
{
    return *this;
}

CFilterData::~CFilterData() = default;

bool CFilterData::loadData(const unsigned char *buffer, size_t length)
{
    if (buffer == nullptr || length < 4)
        return false;
    m_ulVersion = detail::GetU32(buffer);
    if (m_ulVersion > kNewestVersion)
        return false;
    size_t offset = 4;

    // Reads one entry at offset into entry and moves past the bytes it took in the stream (its
    // count's worth, whatever the entry held before).
    auto readEntry = [&](SiteEvent &entry) {
        if (!entry.loadData(buffer + offset, length - offset))
            return false;
        offset += kEntryHeaderSize + kEventSize * detail::GetU32(buffer + offset + 8);
        return true;
    };

    if (!readEntry(m_AllSites))
        return false;
    if (length - offset < 4)
        return false;
    const std::uint32_t siteCount = detail::GetU32(buffer + offset);
    offset += 4;
    // Nothing is reserved for the count: the loop ends at the first site that the bytes left
    // cannot hold.
    for (std::uint32_t i = 0; i < siteCount; ++i)
    {
        if (length - offset < 4)
            return false;
        const std::int32_t site = detail::GetI32(buffer + offset);
        offset += 4;
        if (!readEntry(m_mapSites[site]))
            return false;
    }

    // The trailer's own result does not decide: a fresh filter then keeps a token without buffer,
    // which no password matches.
    if (m_ulVersion == 1 || m_ulVersion == 2)
        m_ClientInfo.m_ClientAccessToken.loadData(buffer + offset, length - offset);
    else if (m_ulVersion == 3)
        m_ClientInfo.loadData(buffer + offset, length - offset);
    return true;
}

void CFilterData::saveData(unsigned char *buffer, size_t length) const
{
    const size_t total = getSize();
    if (buffer == nullptr || length < total)
        return;
    detail::PutU32(buffer, m_ulVersion);
    size_t offset = 4;
    m_AllSites.saveData(buffer + offset, length - offset);
    offset += m_AllSites.getSize();
    detail::PutU32(buffer + offset, static_cast<std::uint32_t>(m_mapSites.size()));
    offset += 4;
    for (const auto &[site, entry] : m_mapSites)
    {
        detail::PutI32(buffer + offset, site);
        offset += 4;
        entry.saveData(buffer + offset, length - offset);
        offset += entry.getSize();
    }
    if (m_ulVersion == 1 || m_ulVersion == 2)
    {
        m_ClientInfo.GetClientAccessToken().saveData(buffer + offset, length - offset);
        offset += m_ClientInfo.GetClientAccessToken().getSize();
    }
    else if (m_ulVersion == 3)
    {
        m_ClientInfo.saveData(buffer + offset, length - offset);
        offset += m_ClientInfo.getSize();
    }
    // Frames are sized for the newest version: an older content is padded so that no stale
    // memory goes onto the wire.
    std::memset(buffer + offset, 0, total - offset);
}

size_t CFilterData::getSize() const
{
    return getSize(kNewestVersion);
}

size_t CFilterData::getSize(unsigned version) const
{
    size_t total = 4 + m_AllSites.getSize() + 4;
    for (const auto &site : m_mapSites)
        total += 4 + site.second.getSize();
    if (version == 1 || version == 2)
        total += m_ClientInfo.GetClientAccessToken().getSize();
    else if (version == 3)
        total += m_ClientInfo.getSize();
    return total;
}

void CFilterData::SetVersion(unsigned version)
{
    m_ulVersion = version;
}

bool CFilterData::AddEvent(long site, unsigned event, unsigned rate)
{
    const unsigned classBit = GetEventMask(event);
    if (classBit == 0)
        return false;
    SiteEvent *entry = EntryFor(site);
    if (entry == nullptr)
        return false;
    entry->m_ulEventMask |= classBit;
    // A listed event keeps its counter and takes the new rate.
    entry->m_mapEvents[event].m_ulRate = rate;
    return true;
}

bool CFilterData::AddRoughMask(long site, unsigned mask)
{
    SiteEvent *entry = EntryFor(site);
    if (entry == nullptr)
        return false;
    entry->m_ulRoughMask |= mask;
    return true;
}

bool CFilterData::IsValid(long site, unsigned event)
{
    bool counted = false;
    return Test(site, event, counted);
}

bool CFilterData::Test(long site, unsigned event, bool &counted)
{
    const unsigned classBit = GetEventMask(event);
    if (!IsSiteAccepted(site) || classBit == 0)
        return false;
    // Every site's messages meet the all-sites entry first; the site's own entry counts only the
    // messages that the all-sites entry refused.
    if (IsValidEvent(classBit, event, &m_AllSites, counted))
        return true;
    if (m_mapSites.empty())
        return false;
    const auto found = m_mapSites.find(static_cast<std::int32_t>(site));
    if (found == m_mapSites.end())
        return false;
    return IsValidEvent(classBit, event, &found->second, counted);
}

void CFilterData::Clear()
{
    m_AllSites.Clear();
    m_mapSites.clear();
}

const CDDClientInfo &CFilterData::GetClientInfo() const
{
    return m_ClientInfo;
}

void CFilterData::SetClientInfo(const CDDClientInfo &info)
{
    m_ClientInfo = info;
}

bool CFilterData::Add(CFilterData &other)
{
    // Refusals (a site below -1 or event 0 that a loaded stream carried) are skipped. Event masks
    // follow from the events added; counters and the version are not taken over.
    if (other.m_AllSites.m_ulRoughMask != 0)
        AddRoughMask(kAllSites, other.m_AllSites.m_ulRoughMask);
    for (const auto &[event, rate] : other.m_AllSites.m_mapEvents)
        AddEvent(kAllSites, event, rate.m_ulRate);
    for (const auto &[site, entry] : other.m_mapSites)
    {
        if (entry.m_ulRoughMask != 0)
            AddRoughMask(site, entry.m_ulRoughMask);
        for (const auto &[event, rate] : entry.m_mapEvents)
            AddEvent(site, event, rate.m_ulRate);
    }
    if (other.m_ClientInfo.GetClientUniqueId() != GUID_NULL)
        m_ClientInfo = other.m_ClientInfo;
    return true;
}

bool CFilterData::Remove(CFilterData &other)
{
    if (&other == this)
    {
        // Taking a filter out of itself: work from a snapshot, since erasing from the maps that
        // are being walked would break the walk.
        CFilterData snapshot;
        snapshot.m_AllSites = m_AllSites;
        snapshot.m_mapSites = m_mapSites;
        return Remove(snapshot);
    }
    Remove(m_AllSites, other.m_AllSites);
    for (auto &[site, removal] : other.m_mapSites)
    {
        const auto found = m_mapSites.find(site);
        if (found == m_mapSites.end())
            continue;
        // An entry with both masks 0 stands for the whole site.
        if (removal.m_ulEventMask == 0 && removal.m_ulRoughMask == 0)
        {
            m_mapSites.erase(found);
            continue;
        }
        Remove(found->second, removal);
        if (found->second.m_mapEvents.empty() && found->second.m_ulRoughMask == 0)
            m_mapSites.erase(found);
    }
    return true;
}

void CFilterData::Remove(SiteEvent &entry, SiteEvent &removal)
{
    if (removal.m_ulEventMask != 0)
    {
        for (const auto &event : removal.m_mapEvents)
            entry.m_mapEvents.erase(event.first);
        // The events of class bit b are the keys b to 2b - 1, one run of the ordered map: one
        // look per class present rebuilds the mask, where a walk would visit every event.
        entry.m_ulEventMask = 0;
        for (auto at = entry.m_mapEvents.lower_bound(1); at != entry.m_mapEvents.end();)
        {
            const unsigned classBit = GetEventMask(at->first);
            entry.m_ulEventMask |= classBit;
            if (classBit == 0x80000000u)
                break;
            at = entry.m_mapEvents.lower_bound(classBit << 1);
        }
    }
    if (removal.m_ulRoughMask != 0)
        entry.m_ulRoughMask &= ~removal.m_ulRoughMask;
}

bool CFilterData::IsValidEvent(unsigned classBit, unsigned event, SiteEvent *entry, bool &counted)
{
    if ((classBit & entry->m_ulRoughMask) != 0)
        return true;
    if ((classBit & entry->m_ulEventMask) == 0)
        return false;
    const auto found = entry->m_mapEvents.find(event);
    if (found == entry->m_mapEvents.end())
        return false;
    if (found->second.m_ulRate != 0)
        counted = true;
    return found->second.IsValid();
}

unsigned CFilterData::GetEventMask(unsigned event)
{
    if (event == 0)
        return 0;
    // The highest set bit in one instruction: the worker asks this for every message and endpoint,
    // and a walk down from bit 31 took a dozen steps for the usual classes.
    const int highest = std::numeric_limits<unsigned>::digits - 1 - __builtin_clz(event);
    return 1u << highest;
}

CFilterData::SiteEvent *CFilterData::EntryFor(long site)
{
    if (!IsSiteAccepted(site))
        return nullptr;
    if (site == kAllSites)
        return &m_AllSites;
    return &m_mapSites[static_cast<std::int32_t>(site)];
}
} // namespace TXLNK
