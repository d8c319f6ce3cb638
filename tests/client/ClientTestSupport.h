#pragma once

// What the client tests share: hand-laid frames, a loopback server that a test scripts frame by
// frame, and a host whose callbacks are recorded as plain lines.

#include "DDClient.h"
#include "Transfer.h"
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

class MockClientNotify : public TXLNK::IDDClientNotify
{
  public:
    MOCK_METHOD(void, OnThreadStartStop, (bool), (override));
    MOCK_METHOD(void, OnReceive, (TXLNK::CTransfer *), (override));
    MOCK_METHOD(void, OnConnected, (bool), (override));
    MOCK_METHOD(void, OnConnectError, (TXLNK::ConnectErrorType, const char *), (override));
    MOCK_METHOD(void, OnConnectionLost, (), (override));
    MOCK_METHOD(void, OnDisconnected, (bool), (override));
    MOCK_METHOD(TXLNK::VersionValidationResult, OnValidatingVersion, (const TXLNK::DDServerInfo &),
                (override));
};

// What the host saw of one received frame or timeout notice.
struct SSeen
{
    unsigned event;
    long site;
    unsigned replyEvent;
    bool elapsed;
    int dataLength;
    bool hasPayload;
    std::chrono::steady_clock::time_point when;
};

// A host that records every callback as a line ("connected:0", "error:3:Connection error: ...",
// "lost", "disconnected:1", "receive") and every received frame. Tests add expectations to Mock
// (a NiceMock) where the order or the absence of a call matters.
class CHost
{
  public:
    CHost();
    testing::NiceMock<MockClientNotify> Mock;

    std::vector<std::string> Lines() const;
    size_t Count(const std::string &line) const;
    bool WaitForLine(const std::string &line, std::chrono::milliseconds timeout = 5s) const;
    std::vector<SSeen> Seen() const;
    // Frames (or notices) of `event` seen so far.
    std::vector<SSeen> SeenOf(unsigned event) const;
    bool WaitForSeen(unsigned event, size_t count = 1,
                     std::chrono::milliseconds timeout = 5s) const;

  private:
    void Add(const std::string &line);
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
    std::vector<SSeen> m_Seen;
};

// A client identity and a filter that wants every event of the given class bits on all sites.
TXLNK::CDDClientInfo Identity(const char *name, const char *password = "secret",
                              const char *guid = "6b29fc40-ca47-1067-b31d-00dd010662da");

// Makes a client whose weak reference the test can watch after it let go of it.
std::shared_ptr<TXLNK::CDDClient> MakeClient(
    CHost &host, bool autoConnect,
    TXLNK::_eDDClientCompatibilityMode mode = TXLNK::eCompatibilityNone);

// Connects client to server over TCP, lets the server accept and read the connect frame, and
// answers with kAcceptedFrame; true once the host heard OnConnected.
bool ConnectAndAccept(TXLNK::CDDClient &client, CHost &host, CScriptedServer &server,
                      Bytes *connectFrame = nullptr, const char *name = "alice");
} // namespace ClientTest
