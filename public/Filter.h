#pragma once

#include "FilterData.h"
#include "TarvexExport.h"
#include "tamrin/PersistData.h"

namespace TXLNK
{
namespace detail
{
class CFilterChange;
class CFilterEntries;
class CFilterRun;
} // namespace detail

// The persistable holder of one subscription filter, as a server endpoint keeps it for its client.
// Its serialised form is that of the filter it holds.
//
// Careful: a copy-constructed CFilter is EMPTY (version 3, no entries, empty identity) whatever its
// source held, and assigning one CFilter to another copies nothing. Never keep filters in
// containers or capture them by value.
//
// No lock of its own and IsEventValid changes counters: the owner serialises every call.
class TXLNK_API CFilter : public IPersistData
{
  public:
    CFilter();
    CFilter(const CFilter &other);
    CFilter &operator=(const CFilter &other);
    ~CFilter() override;

    bool loadData(const unsigned char *data, size_t size) override;
    void saveData(unsigned char *buffer, size_t size) const override;
    size_t getSize() const override;
    virtual void SetVersion(unsigned version);

    // Clears, then merges other: entries as other's with counters at 0; the identity is replaced
    // only when other carries a unique id; the version stays. Always true.
    bool SetFilter(CFilterData &other);
    // Merges other's entries (rough bits, events with their rates) and, when other carries a
    // unique id, its identity. Always true.
    bool AddFilter(CFilterData &other);
    // Takes other's events and rough bits out; a site entry of other with both masks 0 removes
    // that whole site. Always true.
    bool RemoveFilter(CFilterData &other);
    bool IsEventValid(long site, unsigned event);

  private:
    friend class detail::CFilterChange;
    friend class detail::CFilterEntries;
    friend class detail::CFilterRun;

    CFilterData m_FilterData;
};
} // namespace TXLNK
