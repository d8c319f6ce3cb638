// The client side of the protocol: bytes from a server fed to a client's receive slot as its
// connection feeds them (in chunks, the unconsumed rest offered again with the next bytes), with
// the control events the client handles itself (acceptance, refusals, ping replies, client lists)
// among the frames it hands to the host.
//
// Input: byte 0 & 7 = c, chunk lengths as for the frame stream target; the rest is the stream.
// Invariants: the client never takes more than it was offered, and every frame the host is given
// is a data frame or a timeout notice, never a control event the client should have handled.

#include "DDClient.h"
#include "Transfer.h"
#include "fuzz/FuzzCheck.h"

#include <algorithm>

namespace
{
class CHost : public TXLNK::IDDClientNotify
{
  public:
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(TXLNK::CTransfer *transfer) override
    {
        FUZZ_CHECK(transfer != nullptr);
        const unsigned event = transfer->getEvent();
        const bool control =
            event >= TXLNK::DD_EVENT_SET_FILTER && event <= TXLNK::DD_EVENT_CLIENT_LIST_REPLY;
        // The client-list reply is the one control event a host asks for and gets.
        FUZZ_CHECK(!control || event == TXLNK::DD_EVENT_CLIENT_LIST_REPLY ||
                   transfer->IsElapsedReplyEvent() != 0);
    }
    void OnConnected(bool) override
    {
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *text) override
    {
        FUZZ_CHECK(text != nullptr);
    }
    void OnConnectionLost() override
    {
    }
    void OnDisconnected(bool) override
    {
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    if (size == 0)
        return 0;
    static CHost host;
    auto client = TXLNK::CDDClient::Create(host, false, nullptr, false, TXLNK::eCompatibilityNone);
    FUZZ_CHECK(client != nullptr);

    std::size_t position = 1;
    std::vector<std::size_t> chunks;
    for (unsigned k = 0; k < (data[0] & 7u) && position < size; ++k)
        chunks.push_back(1u + data[position++]);
    Fuzz::Bytes pending;
    std::size_t next = 0;
    while (position < size)
    {
        const std::size_t left = size - position;
        const std::size_t take =
            chunks.empty() ? left : std::min(chunks[next++ % chunks.size()], left);
        pending.insert(pending.end(), data + position, data + position + take);
        position += take;
        Fuzz::CExact exact(pending.data(), pending.size());
        std::size_t consumed = 0;
        client->OnReceive(const_cast<unsigned char *>(exact.data()), exact.size(), consumed);
        FUZZ_CHECK(consumed <= exact.size());
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    return 0;
}
