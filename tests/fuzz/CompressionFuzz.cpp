// The compressed payload form (u32 declared size, then a zlib stream) as a peer may send it, for a
// record that takes any bytes and for a filter.
//
// Invariants: what inflates has exactly the declared size; compressing it again and inflating
// that gives the same bytes.

#include "FilterData.h"
#include "fuzz/FuzzCheck.h"
#include "tamrin/Compression.h"

using namespace TXLNK;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    Fuzz::CRawRecord raw;
    CPersistDataWithCompression reader(&raw, 0);
    if (reader.loadData(data, size))
    {
        FUZZ_CHECK(size >= 4);
        const std::uint32_t declared = static_cast<std::uint32_t>(data[0]) |
                                       (static_cast<std::uint32_t>(data[1]) << 8) |
                                       (static_cast<std::uint32_t>(data[2]) << 16) |
                                       (static_cast<std::uint32_t>(data[3]) << 24);
        FUZZ_CHECK(raw.bytes().size() == declared);

        const IPersistData *source = &raw;
        CPersistDataWithCompression writer(source, 0);
        const Fuzz::Bytes packed = Fuzz::Saved(writer);
        Fuzz::CRawRecord back;
        CPersistDataWithCompression rereader(&back, 0);
        FUZZ_CHECK(rereader.loadData(packed.data(), packed.size()));
        FUZZ_CHECK(back.bytes() == raw.bytes());
    }

    CFilterData filter;
    CPersistDataWithCompression filterReader(&filter, 0, 1024 * 1024);
    filterReader.loadData(data, size);
    return 0;
}
