#pragma once

// What the client tests share: hand-laid frames, a loopback server that a test scripts frame by
// frame, and (from tests/support) a host whose callbacks are recorded as plain lines.

#include "DDClient.h"
#include "Transfer.h"
#include "support/ClientHost.h"
#include "support/TestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ClientTest
{
using TestSupport::Bytes;
using namespace std::chrono_literals;

// The accepted control frame a 7.10.0.167 server sends, byte for byte: sync AE 9C, header
// checksum 97, data checksum AA, version 1, station 1, site -1, timestamp 0, flags 02 (send
// disconnected), event 0x80000005, length 16, then the version record.
const Bytes kAcceptedFrame = {
    0xAE, 0x9C, 0x97, 0xAA, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x00, 0x07, 0x00,
    0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA7, 0x00, 0x00, 0x00};

// The version record 7.10.0.167 alone.
const Bytes kVersion7_10_0_167 = {0x07, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0xA7, 0x00, 0x00, 0x00};

// A frame laid out by hand: header fields little-endian, checksums as XOR of header bytes 4 to 29
// and of the payload.
Bytes Frame(unsigned event, const Bytes &payload = {}, std::int32_t site = -1,
            std::uint8_t flags = 0x02, std::uint32_t station = 1);
// Reads the little-endian u32 at offset.
std::uint32_t U32At(const Bytes &bytes, size_t offset);

// A loopback TCP server driven by the test thread: every operation waits at most its timeout.
class CScriptedServer
{
  public:
    CScriptedServer();
    ~CScriptedServer();
    unsigned short Port() const
    {
        return m_usPort;
    }
    // Waits for the next connection and makes it the current one.
    bool Accept(std::chrono::milliseconds timeout = 5s);
    // Reads one whole frame (header and announced payload) from the current connection.
    bool ReadFrame(Bytes &frame, std::chrono::milliseconds timeout = 5s);
    bool Send(const Bytes &bytes);
    // Closes the current connection.
    void HangUp();
    // True when the peer closed the current connection within the timeout.
    bool PeerClosed(std::chrono::milliseconds timeout = 5s);

  private:
    bool Run(const bool &done, std::chrono::milliseconds timeout);
    boost::asio::io_context m_Io;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    std::unique_ptr<boost::asio::ip::tcp::socket> m_pSocket;
    unsigned short m_usPort = 0;
};

// Connects client to server over TCP, lets the server accept and read the connect frame, and
// answers with kAcceptedFrame; true once the host heard OnConnected.
bool ConnectAndAccept(TXLNK::CDDClient &client, CHost &host, CScriptedServer &server,
                      Bytes *connectFrame = nullptr, const char *name = "alice");
} // namespace ClientTest
