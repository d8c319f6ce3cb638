// Record lists as the client-list reply and the multi-server sender's connection list carry them.
//
// Invariants: a list that loads writes a form that loads into a fresh list and writes the same
// bytes again; its record count never exceeds what the input's bytes can hold.

#include "ClientInfo.h"
#include "DDClientInfo.h"
#include "PersistableVector.h"
#include "fuzz/FuzzCheck.h"

using namespace TXLNK;

namespace
{
template <class List> void RoundTrip(const std::uint8_t *data, std::size_t size)
{
    List list;
    if (!list.loadData(data, size))
        return;
    FUZZ_CHECK(list.size() <= size);
    const Fuzz::Bytes first = Fuzz::Saved(list);
    List again;
    FUZZ_CHECK(again.loadData(first.data(), first.size()));
    FUZZ_CHECK(again.size() == list.size());
    FUZZ_CHECK(Fuzz::Saved(again) == first);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    RoundTrip<CPersistableVector<CDDClientInfoServer>>(data, size);
    RoundTrip<CVecClientInfo>(data, size);
    return 0;
}
