/*
 * Lays out and decodes frames by hand and runs the scripted server on the test thread. The
 * server's timed operations start one asynchronous Asio call, whose handler sets local flags, and
 * then turn the io_context in Run until the flag is set or time is up. Accept replaces the current
 * socket, and reading, sending and hanging up work on that one. ConnectAndAccept joins these steps
 * into the handshake most tests start from.
 */
#include "ClientTestSupport.h"

#include "support/FrameReader.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace ClientTest
{
using boost::asio::ip::tcp;

// Bytes 13 to 20, the timestamp, stay zero. The checksums come last because the header sum covers
// station, site, flags, event and length.
Bytes Frame(unsigned event, const Bytes &payload, std::int32_t site, std::uint8_t flags,
            std::uint32_t station)
{
    Bytes frame(30 + payload.size(), 0);
    for (size_t i = 0; i < payload.size(); ++i)
        frame[30 + i] = payload[i];
    frame[0] = 0xAE;
    frame[1] = 0x9C;
    frame[4] = 1;
    auto put32 = [&frame](size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            frame[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    put32(5, station);
    put32(9, static_cast<std::uint32_t>(site));
    frame[21] = flags;
    put32(22, event);
    put32(26, static_cast<std::uint32_t>(payload.size()));
    unsigned char header = 0;
    for (size_t i = 4; i < 30; ++i)
        header ^= frame[i];
    unsigned char data = 0;
    for (unsigned char b : payload)
        data ^= b;
    frame[2] = header;
    frame[3] = data;
    return frame;
}

// Starts at the highest byte and shifts down, so 05 00 00 80 gives 0x80000005. A frame that is too
// short makes at() throw instead of reading past its end.
std::uint32_t U32At(const Bytes &bytes, size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | bytes.at(offset + i);
    return value;
}

// Port 0 lets the system pick a free port, which is read back below. The acceptor listens from
// here on, so a client may connect before Accept is called.
CScriptedServer::CScriptedServer()
    : m_Acceptor(m_Io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
{
    m_usPort = m_Acceptor.local_endpoint().port();
}

CScriptedServer::~CScriptedServer()
{
    HangUp();
    boost::system::error_code ignored;
    m_Acceptor.close(ignored);
}

// The handlers run inside this call, on the calling thread, so done needs no lock.
bool CScriptedServer::Run(const bool &done, std::chrono::milliseconds timeout)
{
    // An io_context that ran out of work stays stopped until it is restarted.
    m_Io.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline)
        m_Io.run_one_until(deadline);
    if (!done)
    {
        // Let the cancelled operation finish before its state goes out of scope.
        boost::system::error_code ignored;
        m_Acceptor.cancel(ignored);
        if (m_pSocket)
            m_pSocket->cancel(ignored);
        m_Io.restart();
        m_Io.run();
    }
    // The handler of a cancelled operation sets done as well, so this can be true after a timeout.
    // Callers must also test their own result flag.
    return done;
}

bool CScriptedServer::Accept(std::chrono::milliseconds timeout)
{
    // The old connection goes first, so a failed accept leaves no current connection at all.
    HangUp();
    auto socket = std::make_unique<tcp::socket>(m_Io);
    bool done = false;
    bool ok = false;
    m_Acceptor.async_accept(*socket, [&](const boost::system::error_code &error) {
        ok = !error;
        done = true;
    });
    if (!Run(done, timeout) || !ok)
        return false;
    m_pSocket = std::move(socket);
    return true;
}

// Reads the 30-byte header, then as many bytes as it announces. A frame without payload is
// complete after the first step and stays 30 bytes long. After a failure the content of frame is
// not to be used.
bool CScriptedServer::ReadFrame(Bytes &frame, std::chrono::milliseconds timeout)
{
    if (!m_pSocket)
        return false;
    frame.assign(30, 0);
    bool done = false;
    bool ok = false;
    boost::asio::async_read(*m_pSocket, boost::asio::buffer(frame),
                            [&](const boost::system::error_code &error, size_t) {
                                ok = !error;
                                done = true;
                            });
    TestSupport::SFrameHeader header;
    // A negative length must be refused here, before the cast turns it into a huge size.
    if (!Run(done, timeout) || !ok ||
        !TestSupport::ReadHeader(frame.data(), frame.size(), header) || header.dataLength < 0)
        return false;
    const auto length = static_cast<size_t>(header.dataLength);
    if (length == 0)
        return true;
    frame.resize(30 + length);
    done = false;
    ok = false;
    boost::asio::async_read(*m_pSocket, boost::asio::buffer(frame.data() + 30, length),
                            [&](const boost::system::error_code &error, size_t) {
                                ok = !error;
                                done = true;
                            });
    return Run(done, timeout) && ok;
}

bool CScriptedServer::Send(const Bytes &bytes)
{
    if (!m_pSocket)
        return false;
    boost::system::error_code error;
    boost::asio::write(*m_pSocket, boost::asio::buffer(bytes), error);
    return !error;
}

void CScriptedServer::HangUp()
{
    if (!m_pSocket)
        return;
    boost::system::error_code ignored;
    m_pSocket->shutdown(tcp::socket::shutdown_both, ignored);
    m_pSocket->close(ignored);
    m_pSocket.reset();
}

// Reads and drops bytes until an error ends the reading, so data still on its way before the close
// does no harm.
bool CScriptedServer::PeerClosed(std::chrono::milliseconds timeout)
{
    if (!m_pSocket)
        return true;
    unsigned char byte = 0;
    bool done = false;
    bool closed = false;
    std::function<void()> readOne;
    readOne = [&]() {
        m_pSocket->async_read_some(boost::asio::buffer(&byte, 1),
                                   [&](const boost::system::error_code &error, size_t) {
                                       if (error)
                                       {
                                           // An aborted read is Run's own cancellation after the
                                           // timeout, not a close by the peer.
                                           closed = error != boost::asio::error::operation_aborted;
                                           done = true;
                                           return;
                                       }
                                       readOne();
                                   });
    };
    readOne();
    return Run(done, timeout) && closed;
}

bool ConnectAndAccept(TXLNK::CDDClient &client, CHost &host, CScriptedServer &server,
                      Bytes *connectFrame, const char *name)
{
    TXLNK::CDDClientInfo info = Identity(name);
    TXLNK::CFilterData filter;
    filter.AddRoughMask(-1, 0x1000);
    // Counted before connecting, so that a connected line from an earlier handshake of the same
    // host is not taken for this one.
    const size_t connectedBefore = host.Count("connected:0") + host.Count("connected:1");
    if (!client.Connect("127.0.0.1", server.Port(), info, filter, true))
        return false;
    Bytes frame;
    // Reading the connect frame also leaves the stream at the next frame, which is where a test's
    // own ReadFrame goes on.
    if (!server.Accept() || !server.ReadFrame(frame))
        return false;
    if (connectFrame != nullptr)
        *connectFrame = frame;
    if (!server.Send(kAcceptedFrame))
        return false;
    return TestSupport::WaitFor(
        [&] { return host.Count("connected:0") + host.Count("connected:1") > connectedBefore; });
}
} // namespace ClientTest
