// The subscription filter as a server endpoint meets it before the peer is authenticated: a filter
// stream from the wire, merged into an endpoint's filter as whole filter, addition and removal,
// then matched against events and sites the input names.
//
// Invariants: whatever the endpoint's filter holds writes a form that loads into a fresh filter
// and writes the same bytes again.

#include "Filter.h"
#include "FilterData.h"
#include "fuzz/FuzzCheck.h"

using namespace TXLNK;

namespace
{
std::uint32_t U32At(const std::uint8_t *data, std::size_t size, std::size_t offset)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && offset + i < size; ++i)
        v |= static_cast<std::uint32_t>(data[offset + i]) << (8 * i);
    return v;
}

void CheckStable(const CFilter &filter)
{
    const Fuzz::Bytes first = Fuzz::Saved(filter);
    CFilterData fresh;
    FUZZ_CHECK(fresh.loadData(first.data(), first.size()));
    FUZZ_CHECK(Fuzz::Saved(fresh) == first);
}

// A handful of (site, event) probes from the input's own words, plus the all-sites site.
void Probe(CFilter &filter, const std::uint8_t *data, std::size_t size)
{
    for (std::size_t offset = 0; offset < size && offset < 64; offset += 8)
    {
        const auto site = static_cast<std::int32_t>(U32At(data, size, offset));
        const unsigned event = U32At(data, size, offset + 4);
        filter.IsEventValid(site, event);
        filter.IsEventValid(-1, event);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    CFilterData incoming;
    if (!incoming.loadData(data, size))
        return 0;
    for (unsigned site = 0; site < 3; ++site)
        incoming.IsValid(static_cast<long>(site) - 1, U32At(data, size, 4 * site));

    CFilter endpoint;
    endpoint.SetFilter(incoming);
    CheckStable(endpoint);
    Probe(endpoint, data, size);
    endpoint.AddFilter(incoming);
    CheckStable(endpoint);

    // The second half of the input, when it is a filter too, is taken out again.
    CFilterData removal;
    if (removal.loadData(data + size / 2, size - size / 2))
        endpoint.RemoveFilter(removal);
    endpoint.RemoveFilter(incoming);
    CheckStable(endpoint);
    Probe(endpoint, data, size);
    return 0;
}
