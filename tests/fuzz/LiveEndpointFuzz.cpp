// A live server endpoint after a valid first frame: the input goes to the dispatcher over its real
// listener behind a fixed connect frame (control frames, filters, client-list requests, data,
// noise), then a ping.
//
// Invariants: the accepted frame comes first; the connection, whatever the input did to it, is
// removed once the client closes, so no endpoint outlives its socket.

#include "FilterData.h"
#include "Transfer.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LoopbackDispatcher.h"

#include <chrono>
#include <poll.h>

namespace
{
Fuzz::Bytes Serialise(const TXLNK::CTransfer &frame)
{
    Fuzz::Bytes bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}

const Fuzz::Bytes &ConnectFrame()
{
    static const Fuzz::Bytes bytes = [] {
        TXLNK::CFilterData filter;
        filter.AddEvent(-1, 0x1000, 0);
        filter.AddRoughMask(-1, 0x40000);
        filter.SetClientInfo(
            TXLNK::CDDClientInfo("live", "00112233-4455-6677-8899-AABBCCDDEEFF", "secret"));
        TXLNK::CTransfer frame(1, -1, false, TXLNK::DD_EVENT_SET_FILTER, true);
        frame.SaveData(&filter);
        return Serialise(frame);
    }();
    return bytes;
}

const Fuzz::Bytes &PingFrame()
{
    static const Fuzz::Bytes bytes =
        Serialise(TXLNK::CTransfer(1, -1, false, TXLNK::DD_EVENT_PING_REQUEST, false));
    return bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    Fuzz::CLoopbackDispatcher &server = Fuzz::CLoopbackDispatcher::Instance();
    auto socket = server.Connect();
    if (!socket)
        return 0;
    boost::system::error_code ec;
    boost::asio::write(*socket, boost::asio::buffer(ConnectFrame()), ec);
    unsigned char accepted[46] = {};
    boost::asio::read(*socket, boost::asio::buffer(accepted), ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(accepted[22] == 0x05 && accepted[25] == 0x80);
    boost::asio::write(*socket, boost::asio::buffer(data, size), ec);
    boost::asio::write(*socket, boost::asio::buffer(PingFrame()), ec);
    // Whatever comes back (replies, a client list, nothing) is read until the ping reply or the
    // deadline; then the client leaves. An input that ends inside a frame keeps the ping waiting:
    // it is given up after 250 ms. (A receive timeout on the socket would not do: Asio's blocking
    // read waits on for readiness after the timeout ends the receive.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    std::vector<unsigned char> chunk(64 * 1024);
    std::size_t total = 0;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{socket->native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        const std::size_t n = socket->read_some(boost::asio::buffer(chunk), ec);
        if (ec || n == 0)
            break;
        total += n;
        // A ping reply is a header-only frame: its event bytes end the stream we wait for.
        if (n >= 30 && chunk[n - 8] == 0x04 && chunk[n - 5] == 0x80)
            break;
    }
    (void)total;
    socket->close(ec);
    FUZZ_CHECK(server.WaitUntilNoClients());
    server.CheckErrorTexts();
    return 0;
}
