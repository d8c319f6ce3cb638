/*
 * Fills a record from a control frame's payload: an uncompressed frame loads it directly, a
 * compressed one through an inflater given DD_MAX_CONTROL_PAYLOAD.
 */
#include "DataDispatcher/ServerSupport.h"

#include "tamrin/Compression.h"

namespace TXLNK
{
namespace detail
{
bool LoadControlPayload(const CTransfer &frame, IPersistData &record)
{
    const unsigned char *payload = frame.getData();
    // A negative length would become a huge size_t in the cast below; zero passes.
    if (payload == nullptr || frame.getDataLength() < 0)
        return false;
    if (!frame.getCompressionEnabled())
        return frame.LoadData(&record);
    CPersistDataWithCompression inflater(&record, 0, DD_MAX_CONTROL_PAYLOAD);
    return inflater.loadData(payload, static_cast<size_t>(frame.getDataLength()));
}
} // namespace detail
} // namespace TXLNK
