// The records of who a peer is, as they arrive inside filters and client-list replies: access
// token, client identity with and without token, server version, and the persisted string.
//
// Invariants: each record that loads writes a form that loads into a fresh record and writes the
// same bytes again; the string's form is its length then its bytes.

#include "ClientAccessToken.h"
#include "DDClientInfo.h"
#include "DDServerInfo.h"
#include "fuzz/FuzzCheck.h"
#include "tamrin/PersistableString.h"

#include <string>

using namespace TXLNK;

namespace
{
template <class Record> void RoundTrip(const std::uint8_t *data, std::size_t size)
{
    Record record;
    if (!record.loadData(data, size))
        return;
    const Fuzz::Bytes first = Fuzz::Saved(record);
    Record again;
    FUZZ_CHECK(again.loadData(first.data(), first.size()));
    FUZZ_CHECK(Fuzz::Saved(again) == first);
}

void StringRoundTrip(const std::uint8_t *data, std::size_t size)
{
    std::string text;
    if (!CPersistableString::loadData(text, data, size))
        return;
    FUZZ_CHECK(CPersistableString::getSize(text) == 4 + text.size());
    FUZZ_CHECK(4 + text.size() <= size);
    Fuzz::Bytes saved(CPersistableString::getSize(text), 0xEE);
    CPersistableString::saveData(text, saved.data(), saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i)
        FUZZ_CHECK(saved[i] == data[i]);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    RoundTrip<CClientAccessToken>(data, size);
    RoundTrip<CDDClientInfoServer>(data, size);
    RoundTrip<CDDClientInfo>(data, size);
    RoundTrip<DDServerInfo>(data, size);
    StringRoundTrip(data, size);
    return 0;
}
