#pragma once

#include "DDClientInfo.h"
#include "TarvexExport.h"
#include "tamrin/PersistData.h"

#include <cstdint>
#include <map>

namespace TXLNK
{
class CFilter;
namespace detail
{
class CFilterChange;
class CFilterEntries;
class CFilterRun;
} // namespace detail

// A subscription filter: which messages one client wants, by site id and event number, plus the
// client's identity (name, unique id, access token) that the first frame of a connection carries.
//
// The class bit of an event is its highest set bit (0x40112 -> 0x40000; event 0 has none); the
// class of bit b is the events b to 2b - 1. Each entry passes whole classes through its rough mask
// and single events through its event map, each single event with a rate: 0 passes every message,
// n >= 1 passes the 1st, (n+1)th, (2n+1)th ... message tested against that entry. Site -1 is the
// all-sites entry, tested first; then the entry of the message's own site. Sites below -1 are
// refused.
//
// Copies are deliberately empty: the copy constructor gives a new empty filter whatever its source
// held and assignment changes nothing (both private here; see CFilter).
//
// Serialised form (format version 0 to 3), little-endian:
//   u32 version | all-sites entry | u32 m | m x (i32 site id, entry) | trailer by version
//   trailer: 0 nothing; 1 and 2 the access token; 3 the whole client identity.
//   entry:   u32 rough mask | u32 event mask | u32 n | n x (u32 event, u32 rate, u32 counter)
// getSize() is the size in version 3 whatever the held version; a shorter content is followed by
// zero bytes up to it.
//
// No lock of its own, and even IsValid changes the filter (rate counters): every call needs
// exclusive access; the owner guards a shared one.
class TXLNK_API CFilterData : public IPersistData
{
    friend class CFilter;
    friend class detail::CFilterChange;
    friend class detail::CFilterEntries;
    friend class detail::CFilterRun;

  public:
    // How often one single event passes.
    struct TXLNK_API EventRate
    {
        std::uint32_t m_ulRate = 0;
        // Rate tests made for this event in this entry; wraps to 0 after 2^32 - 1.
        std::uint32_t m_ulCounter = 0;

        // The rate test: rate 0 passes without counting; otherwise counts and passes every
        // rate-th test, starting with the first.
        bool IsValid();
    };

    // One filter entry. m_ulEventMask is the OR of the class bits of the events in m_mapEvents
    // (an entry loaded from a stream takes both masks as they stand).
    struct TXLNK_API SiteEvent : public IPersistData
    {
        std::uint32_t m_ulRoughMask = 0;
        std::uint32_t m_ulEventMask = 0;
        std::map<std::uint32_t, EventRate> m_mapEvents;

        SiteEvent() = default;
        SiteEvent(const SiteEvent &other) = default;
        SiteEvent(SiteEvent &&other) = default;
        SiteEvent &operator=(const SiteEvent &other) = default;
        SiteEvent &operator=(SiteEvent &&other) = default;
        ~SiteEvent() override = default;

        // Merges the entry read from the stream into this one (masks replaced, events set);
        // false for a null buffer or an entry that runs past the buffer.
        bool loadData(const unsigned char *buffer, size_t length) override;
        void saveData(unsigned char *buffer, size_t length) const override;
        size_t getSize() const override;

        void Clear();
    };

    CFilterData();
    ~CFilterData() override;

    // Merges into the present content: every caller loads into a fresh filter. False for a null
    // buffer, a version above 3 (which stays stored) or a stream that ends before what it
    // announces; what was read before a failure stays.
    bool loadData(const unsigned char *buffer, size_t length) override;
    // Writes nothing into a null buffer or one shorter than getSize().
    void saveData(unsigned char *buffer, size_t length) const override;
    // The size in version 3, whatever version the filter holds.
    size_t getSize() const override;
    virtual size_t getSize(unsigned version) const;
    // Stored unchecked; a filter set to 4 or higher is saved without trailer and cannot be read
    // back.
    virtual void SetVersion(unsigned version);

    // False (nothing changes) for a site below -1 or event 0; an event already listed keeps its
    // counter and takes the new rate.
    bool AddEvent(long site, unsigned event, unsigned rate);
    // ORs class bits into the site's rough mask, making the site's entry even for mask 0. False
    // for a site below -1.
    bool AddRoughMask(long site, unsigned mask);
    // The matching test; advances the rate counters of the entries it consults.
    bool IsValid(long site, unsigned event);
    // Empties every entry; the version and the client identity stay.
    void Clear();

    const CDDClientInfo &GetClientInfo() const;
    void SetClientInfo(const CDDClientInfo &info);

  private:
    CFilterData(const CFilterData &other);
    CFilterData &operator=(const CFilterData &other);

    bool Add(CFilterData &other);
    bool Remove(CFilterData &other);
    void Remove(SiteEvent &entry, SiteEvent &removal);
    // IsValid, telling whether a rate counter took part in the answer (counted): an answer
    // without one is the same for the same site and event until the entries change.
    bool Test(long site, unsigned event, bool &counted);
    bool IsValidEvent(unsigned classBit, unsigned event, SiteEvent *entry, bool &counted);
    static unsigned GetEventMask(unsigned event);
    // The entry for a site, made empty when absent; null for a site that is refused.
    SiteEvent *EntryFor(long site);

    SiteEvent m_AllSites;
    std::map<std::int32_t, SiteEvent> m_mapSites;
    std::uint32_t m_ulVersion;
    CDDClientInfo m_ClientInfo;
};
} // namespace TXLNK
