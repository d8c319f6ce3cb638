// The whole-frame reader and the payload reader: a buffer that must begin with one frame, then its
// payload handed to the record its event names, inflated or not as flag bit 2 says and, for
// reach, once more with that bit turned over.
//
// Invariants: a frame read is sound and no larger than the buffer; writing it again gives its
// bytes (version always 1); a record that loads writes a form that loads again to the same form.

#include "DDClientInfo.h"
#include "DDServerInfo.h"
#include "FilterData.h"
#include "PersistableVector.h"
#include "Transfer.h"
#include "fuzz/FuzzCheck.h"

using namespace TXLNK;

namespace
{
template <class Record> void LoadAndReload(const CTransfer &frame)
{
    Record record;
    if (!frame.LoadData(&record))
        return;
    const Fuzz::Bytes first = Fuzz::Saved(record);
    Record again;
    FUZZ_CHECK(again.loadData(first.data(), first.size()));
    FUZZ_CHECK(Fuzz::Saved(again) == first);
}

void LoadPayload(const CTransfer &frame)
{
    switch (frame.getEvent())
    {
    case DD_EVENT_SET_FILTER:
    case DD_EVENT_ADD_FILTER:
    case DD_EVENT_REMOVE_FILTER:
        LoadAndReload<CFilterData>(frame);
        break;
    case DD_EVENT_ACCEPTED:
    case DD_EVENT_PASSWORD_WRONG:
    case DD_EVENT_ALREADY_CONNECTED:
        LoadAndReload<DDServerInfo>(frame);
        break;
    case DD_EVENT_CLIENT_LIST_REPLY:
        LoadAndReload<CPersistableVector<CDDClientInfoServer>>(frame);
        break;
    default: {
        Fuzz::CRawRecord raw;
        if (frame.LoadData(&raw) && !frame.getCompressionEnabled())
            FUZZ_CHECK(raw.bytes() ==
                       Fuzz::Bytes(frame.getData(), frame.getData() + frame.getDataLength()));
        break;
    }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    CTransfer frame;
    if (!frame.loadData(data, size))
        return 0;
    FUZZ_CHECK(frame.IsValidHeader());
    FUZZ_CHECK(frame.IsValidData());
    FUZZ_CHECK(frame.getSize() <= size);

    Fuzz::Bytes again(frame.getSize(), 0xEE);
    frame.SaveStream(again.data(), again.size());
    FUZZ_CHECK(again[4] == 1);
    for (std::size_t i = 0; i < again.size(); ++i)
        if (i != 4 && (i != 2 || data[4] == 1))
            FUZZ_CHECK(again[i] == data[i]);

    LoadPayload(frame);
    frame.setCompressionEnabled(!frame.getCompressionEnabled());
    LoadPayload(frame);
    return 0;
}
