#pragma once

// Peers and frames for driving a dispatcher from outside: a raw loopback TCP client, a loopback
// socket pair for calling the listener callbacks directly, an in-process client on the real broker,
// and the host's callback interfaces as mocks.

#include "Authentication.h"
#include "DDClientInfo.h"
#include "DataDispatcher.h"
#include "FilterData.h"
#include "Transfer.h"
#include "linkage/LinkageNotify.h"
#include "support/DispatcherHarness.h"
#include "support/FrameReader.h"
#include "support/MemoryPeer.h"
#include "support/TestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ServerTest
{
using TestSupport::Bytes;

constexpr unsigned kEventA = 0x1000; // class 0x1000
constexpr unsigned kEventB = 0x2000; // class 0x2000

class MockNotify : public TXLNK::IDataDispatcherNotify
{
  public:
    MOCK_METHOD(void, OnSocketClientAccepted, (long id, const char *address, unsigned short port),
                (override));
    MOCK_METHOD(void, OnClientNotAccepted, (const std::shared_ptr<LNK::TcpSocket> &socket),
                (override));
    MOCK_METHOD(void, OnReserved, (), (override));
    MOCK_METHOD(void, OnMemoryClientAccepted, (long id), (override));
    MOCK_METHOD(void, OnClientRemoved, (long id), (override));
    MOCK_METHOD(void, OnError, (const char *text), (override));
};

class MockAuthentication : public TXLNK::IAuthentication
{
  public:
    MOCK_METHOD(enumAuthResult, AllowAccess, (const TXLNK::CDDClientInfo &info), (const, override));
};

// A filter that passes the given events for all sites, carrying the client's identity.
std::unique_ptr<TXLNK::CFilterData> MakeFilter(const char *name, const char *guid,
                                               const char *password,
                                               const std::vector<unsigned> &events);
// A whole frame: header and the record as payload (or none).
Bytes FrameBytes(unsigned event, const IPersistData *payload, bool sendDisconnected = false,
                 long site = -1);
// The first frame a client sends: DD_EVENT_SET_FILTER with its filter.
Bytes ConnectFrame(const char *name, const char *guid, const char *password,
                   const std::vector<unsigned> &events);
Bytes DataFrame(unsigned event, const std::string &text, long site = -1);
// A frame whose payload is the given bytes in the compressed form (flag bit 2).
Bytes CompressedFrame(unsigned event, const Bytes &payload);
// The filter of ConnectFrame, serialised, for frames that carry a filter.
Bytes FilterPayload(const char *name, const char *guid, const char *password,
                    const std::vector<unsigned> &events);
// Compares a frame with hand-written bytes; the timestamp (bytes 13 to 20) and the header checksum
// (byte 2, checked as the XOR of bytes 4 to 29) are not compared byte for byte.
void ExpectFrame(const Bytes &actual, const Bytes &expected);
Bytes FlipByte(Bytes bytes, size_t at);
Bytes Concat(std::initializer_list<Bytes> parts);

// Frames as a receiver sees them, cut by the tests' own reader.
using TestSupport::CutFrames;
using TestSupport::SFrame;

// A raw loopback TCP peer. A reader thread collects what the server sends until it closes.
class CRawClient
{
  public:
    explicit CRawClient(unsigned short port);
    // Wraps an already connected socket (the client end of a CSocketPair).
    explicit CRawClient(std::unique_ptr<boost::asio::ip::tcp::socket> socket,
                        std::unique_ptr<boost::asio::io_context> io);
    ~CRawClient();
    CRawClient(const CRawClient &) = delete;
    CRawClient &operator=(const CRawClient &) = delete;

    bool Connected() const
    {
        return m_bConnected;
    }
    void Write(const Bytes &bytes);
    void Close();
    Bytes Received() const;
    std::vector<SFrame> Frames() const
    {
        return CutFrames(Received());
    }
    // Waits until at least count whole frames have come; false at the deadline.
    bool WaitForFrames(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until the server closed the connection.
    bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    void StartReader();
    std::unique_ptr<boost::asio::io_context> m_pIo;
    std::unique_ptr<boost::asio::ip::tcp::socket> m_pSocket;
    std::thread m_Reader;
    mutable std::mutex m_Mutex;
    Bytes m_Received;
    std::atomic<bool> m_bClosed{false};
    bool m_bConnected = false;
};

// A connected loopback pair: the server end as the listener would hand it over, and a raw client.
struct SSocketPair
{
    std::shared_ptr<LNK::TcpSocket> server;
    std::unique_ptr<CRawClient> client;
};
SSocketPair MakeSocketPair(boost::asio::io_context &serverIo);

// An in-process client on the real broker.
using TestSupport::CMemoryPeer;

using TestSupport::Counter;

constexpr const char *kGuidA = "00112233-4455-6677-8899-AABBCCDDEEFF";
constexpr const char *kGuidB = "00000001-0000-0000-0000-000000000000";
constexpr const char *kGuidC = "00000002-0000-0000-0000-0000000000FF";
using TestSupport::kDispatcherGuid;

// What the server tests' host hands a dispatcher. It is a base of CDispatcherTest ahead of the
// harness, so log capture starts before the dispatcher is made and the mocks outlive it.
struct SServerHost
{
    TestSupport::CLogCapture m_Log;
    ::testing::NiceMock<MockNotify> m_Notify;
    ::testing::NiceMock<MockAuthentication> m_Auth;
};

// A dispatcher listening on a free loopback port (m_pDispatcher, m_usPort), with mocks for the
// host's interfaces; the authentication lets every client in unless a case says otherwise.
class CDispatcherTest : public ::testing::Test,
                        protected SServerHost,
                        protected TestSupport::CDispatcherHarness
{
  protected:
    CDispatcherTest();
    void SetUp() override;
    void TearDown() override;
    // Makes (unless given) and starts the dispatcher.
    void Start(std::shared_ptr<TXLNK::CDataDispatcher> dispatcher = nullptr);
    // A TCP client that sent its first frame and received the accepted frame.
    std::unique_ptr<CRawClient> Connect(const char *name, const char *guid,
                                        const std::vector<unsigned> &events);
};
} // namespace ServerTest
