/*
 * Builds wire frames for the dispatcher tests and provides a plain TCP client to exchange them
 * with. Frames are put together from a payload record and a transfer header, then serialised into
 * a byte vector that tests can send, damage or compare. The client collects whatever arrives on a
 * reader thread, and the waiting methods poll that shared state from the test's thread. The
 * fixture at the end joins both: it starts a dispatcher, connects clients through a filter frame
 * and stops the dispatcher after each test.
 */
#include "ServerTestSupport.h"

#include "tamrin/MemoryBuffer.h"
#include "tamrin/Monitor.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstring>

namespace ServerTest
{
namespace
{
// A record of raw bytes, for payloads that are not one of the library's records.
class CRawRecord : public IPersistData
{
  public:
    explicit CRawRecord(Bytes bytes) : m_Bytes(std::move(bytes))
    {
    }
    bool loadData(const unsigned char *, size_t) override
    {
        // Raw records are only ever written, so loading reports failure.
        return false;
    }
    void saveData(unsigned char *buffer, size_t size) const override
    {
        // Writes nothing when the buffer is missing or too small. The empty check keeps memcpy
        // from being given the possibly null data pointer of an empty vector.
        if (buffer != nullptr && size >= m_Bytes.size() && !m_Bytes.empty())
            std::memcpy(buffer, m_Bytes.data(), m_Bytes.size());
    }
    size_t getSize() const override
    {
        return m_Bytes.size();
    }

  private:
    Bytes m_Bytes;
};
} // namespace

std::unique_ptr<TXLNK::CFilterData> MakeFilter(const char *name, const char *guid,
                                               const char *password,
                                               const std::vector<unsigned> &events)
{
    auto filter = std::make_unique<TXLNK::CFilterData>();
    for (unsigned event : events)
        filter->AddEvent(-1, event, 0);
    filter->SetClientInfo(TXLNK::CDDClientInfo(name, guid, password));
    return filter;
}

Bytes FrameBytes(unsigned event, const IPersistData *payload, bool sendDisconnected, long site)
{
    TXLNK::CTransfer frame(1, site, false, event, sendDisconnected);
    // The payload goes in before getSize is asked, so the buffer below is sized for header and
    // payload together. A null payload skips this and serialises the frame without one.
    if (payload != nullptr)
        frame.SaveData(payload);
    Bytes bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}

Bytes ConnectFrame(const char *name, const char *guid, const char *password,
                   const std::vector<unsigned> &events)
{
    auto filter = MakeFilter(name, guid, password, events);
    return FrameBytes(TXLNK::DD_EVENT_SET_FILTER, filter.get(), true);
}

Bytes DataFrame(unsigned event, const std::string &text, long site)
{
    CRawRecord record(Bytes(text.begin(), text.end()));
    return FrameBytes(event, &record, false, site);
}

Bytes CompressedFrame(unsigned event, const Bytes &payload)
{
    CRawRecord record(payload);
    TXLNK::CTransfer frame(1, -1, false, event, true);
    // Switched on before SaveData so that the setting is already in force when the payload is
    // stored.
    frame.setCompressionEnabled(true);
    frame.SaveData(&record);
    Bytes bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}

Bytes FilterPayload(const char *name, const char *guid, const char *password,
                    const std::vector<unsigned> &events)
{
    auto filter = MakeFilter(name, guid, password, events);
    Bytes bytes(filter->getSize());
    filter->saveData(bytes.data(), bytes.size());
    return bytes;
}

// Byte 2 must equal the XOR of bytes 4 to 29, computed from the actual frame. Bytes 13 to 20 may
// differ between two otherwise equal frames, and as the checksum covers them, byte 2 may differ
// too; these nine are left out of the comparison. The size assertion ends only this helper, so the
// calling test goes on after a mismatch.
void ExpectFrame(const Bytes &actual, const Bytes &expected)
{
    ASSERT_EQ(actual.size(), expected.size()) << TestSupport::Hex(actual);
    std::uint8_t checksum = 0;
    for (size_t i = 4; i < 30; ++i)
        checksum ^= actual[i];
    EXPECT_EQ(actual[2], checksum) << "header checksum";
    for (size_t i = 0; i < actual.size(); ++i)
    {
        if (i == 2 || (i >= 13 && i < 21))
            continue;
        EXPECT_EQ(actual[i], expected[i]) << "byte " << i << " of " << TestSupport::Hex(actual);
    }
}

Bytes FlipByte(Bytes bytes, size_t at)
{
    // XOR with 0xFF inverts all eight bits, so the byte is certain to change: 0x1E becomes 0xE1.
    // An index past the end throws, and the caller's frame stays intact because the vector is
    // passed by value.
    bytes.at(at) ^= 0xFF;
    return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

CRawClient::CRawClient(unsigned short port)
    : m_pIo(std::make_unique<boost::asio::io_context>()),
      m_pSocket(std::make_unique<boost::asio::ip::tcp::socket>(*m_pIo))
{
    // A refused connection is recorded, not thrown. No reader is started then, and the client
    // counts as closed at once, so WaitForClose does not wait in vain.
    boost::system::error_code error;
    m_pSocket->connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    m_bConnected = !error;
    if (m_bConnected)
        StartReader();
    else
        m_bClosed = true;
}

// Takes an already connected socket along with its io_context, because the socket refers to that
// context and needs it for as long as it is used.
CRawClient::CRawClient(std::unique_ptr<boost::asio::ip::tcp::socket> socket,
                       std::unique_ptr<boost::asio::io_context> io)
    : m_pIo(std::move(io)), m_pSocket(std::move(socket)), m_bConnected(true)
{
    StartReader();
}

void CRawClient::StartReader()
{
    m_Reader = std::thread([this] {
        unsigned char chunk[4096];
        for (;;)
        {
            boost::system::error_code error;
            const size_t n = m_pSocket->read_some(boost::asio::buffer(chunk), error);
            // Bytes are stored before the error is looked at. The lock covers just the append,
            // never the blocking read, so Received can run while the thread waits for data.
            if (n > 0)
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Received.insert(m_Received.end(), chunk, chunk + n);
            }
            if (error)
                break;
        }
        // Set after the last append, so a test that has seen the close can fetch everything that
        // arrived.
        m_bClosed = true;
    });
}

CRawClient::~CRawClient()
{
    // The shutdown wakes the reader out of its blocking read. Joining without it could wait
    // forever on a peer that stays silent but connected.
    Close();
    if (m_Reader.joinable())
        m_Reader.join();
}

void CRawClient::Write(const Bytes &bytes)
{
    // The error is dropped, so writing to a connection the server has already closed does not
    // throw; tests observe that through WaitForClose.
    boost::system::error_code error;
    boost::asio::write(*m_pSocket, boost::asio::buffer(bytes), error);
}

void CRawClient::Close()
{
    boost::system::error_code error;
    // Shuts the connection down but leaves the socket object open, since the reader thread may
    // still be inside a read on it. Passing an error code lets a second call, such as the
    // destructor's, go through without throwing.
    m_pSocket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
}

Bytes CRawClient::Received() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Returns a copy made under the lock, so the caller can examine it while the reader keeps
    // appending.
    return m_Received;
}

bool CRawClient::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const
{
    return TestSupport::WaitFor([&] { return Frames().size() >= count; }, timeout);
}

bool CRawClient::WaitForClose(std::chrono::milliseconds timeout) const
{
    return TestSupport::WaitFor([&] { return m_bClosed.load(); }, timeout);
}

SSocketPair MakeSocketPair(boost::asio::io_context &serverIo)
{
    // Port 0 lets the system choose a free port, which local_endpoint then reports to the
    // connecting side.
    boost::asio::ip::tcp::acceptor acceptor(serverIo,
                                            {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto clientIo = std::make_unique<boost::asio::io_context>();
    auto clientSocket = std::make_unique<boost::asio::ip::tcp::socket>(*clientIo);
    // One thread can connect first and accept afterwards, because the listening socket queues the
    // finished connection until accept picks it up.
    clientSocket->connect(acceptor.local_endpoint());
    auto serverSocket = std::make_shared<LNK::TcpSocket>(serverIo);
    acceptor.accept(*serverSocket);
    SSocketPair pair;
    pair.server = serverSocket;
    pair.client = std::make_unique<CRawClient>(std::move(clientSocket), std::move(clientIo));
    return pair;
}

CDispatcherTest::CDispatcherTest()
    : CDispatcherHarness({"test", kDispatcherGuid, &m_Auth, &m_Notify})
{
}

void CDispatcherTest::SetUp()
{
    // Lets clients in by default without expecting any call; a test that needs another answer can
    // override it.
    ON_CALL(m_Auth, AllowAccess(::testing::_))
        .WillByDefault(::testing::Return(TXLNK::IAuthentication::eAccessAllowed));
}

void CDispatcherTest::TearDown()
{
    // Runs before the fixture is destroyed, so the dispatcher is stopped while the mocks it was
    // given still exist.
    Stop();
}

void CDispatcherTest::Start(std::shared_ptr<TXLNK::CDataDispatcher> dispatcher)
{
    // A failed assertion returns from this method only. The calling test carries on unless it
    // checks for a fatal failure itself.
    ASSERT_TRUE(CDispatcherHarness::Start(std::move(dispatcher)));
}

std::unique_ptr<CRawClient> CDispatcherTest::Connect(const char *name, const char *guid,
                                                     const std::vector<unsigned> &events)
{
    auto client = std::make_unique<CRawClient>(m_usPort);
    EXPECT_TRUE(client->Connected());
    client->Write(ConnectFrame(name, guid, "secret", events));
    // Waits for the first frame back, so on success the dispatcher has already answered when the
    // test continues. The check is non-fatal because a fatal one cannot be used in a function that
    // returns a value; the caller gets a client object even if the wait fails.
    EXPECT_TRUE(client->WaitForFrames(1)) << "no accepted frame for " << name;
    return client;
}
} // namespace ServerTest
