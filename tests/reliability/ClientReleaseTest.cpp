// A host that lets go of its client inside the client's own callback: on a received frame, on a
// failed connection attempt and on a lost connection. The client goes away without crashing and
// without calling the host again.

#include "DDClient.h"
#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace Reliability;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{
constexpr unsigned kEvent = 0x1000;
constexpr int kIterations = 1000;

enum class ERelease
{
    OnReceive,
    OnConnectError,
    OnConnectionLost
};

// Holds the only pointer to the client and drops it in the chosen callback.
class CReleasingHost : public TXLNK::IDDClientNotify
{
  public:
    explicit CReleasingHost(ERelease when) : m_When(when)
    {
    }

    void Hold(std::shared_ptr<TXLNK::CDDClient> client)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Weak = client;
        m_pClient = std::move(client);
    }
    bool Released() const
    {
        return m_Weak.expired();
    }

    void OnThreadStartStop(bool) override
    {
        Called();
    }
    void OnReceive(TXLNK::CTransfer *) override
    {
        Called(ERelease::OnReceive);
    }
    void OnConnected(bool) override
    {
        Called();
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *) override
    {
        Called(ERelease::OnConnectError);
    }
    void OnConnectionLost() override
    {
        Called(ERelease::OnConnectionLost);
    }
    void OnDisconnected(bool) override
    {
        Called();
    }

    std::atomic<int> m_Releases{0};
    std::atomic<int> m_AfterRelease{0};

  private:
    void Called()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_bReleased)
            ++m_AfterRelease;
    }
    void Called(ERelease event)
    {
        std::shared_ptr<TXLNK::CDDClient> last;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_bReleased)
            {
                ++m_AfterRelease;
                return;
            }
            if (event != m_When)
                return;
            m_bReleased = true;
            last = std::move(m_pClient);
        }
        ++m_Releases;
        last.reset(); // the last pointer goes here, inside the client's own callback
    }

    ERelease m_When;
    std::mutex m_Mutex;
    std::shared_ptr<TXLNK::CDDClient> m_pClient;
    std::weak_ptr<TXLNK::CDDClient> m_Weak;
    bool m_bReleased = false;
};

// A server that accepts, answers with a hand-built accepted frame and closes at once.
class CAcceptAndCloseServer
{
  public:
    CAcceptAndCloseServer() : m_Acceptor(m_Io, {asio::ip::make_address("127.0.0.1"), 0})
    {
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CAcceptAndCloseServer()
    {
        m_bStop = true;
        boost::system::error_code ignored;
        tcp::socket wake(m_Io);
        wake.connect(m_Acceptor.local_endpoint(), ignored);
        m_Thread.join();
    }
    unsigned short Port() const
    {
        return m_Acceptor.local_endpoint().port();
    }

  private:
    void Serve()
    {
        // Header: sync AE 9C, checksum, no payload checksum, version 1, station 1, site -1,
        // time 0, flags 2, event 0x80000005, 16 bytes: version 7.10.0.167.
        Bytes accepted = {0xAE, 0x9C, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                          0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x05, 0x00,
                          0x00, 0x80, 0x10, 0x00, 0x00, 0x00, 7,    0,    0,    0,    10,   0,
                          0,    0,    0,    0,    0,    0,    167,  0,    0,    0};
        unsigned char x = 0, d = 0;
        for (size_t i = 4; i < 30; ++i)
            x ^= accepted[i];
        for (size_t i = 30; i < accepted.size(); ++i)
            d ^= accepted[i];
        accepted[2] = x;
        accepted[3] = d;
        while (!m_bStop)
        {
            tcp::socket socket(m_Io);
            boost::system::error_code ec;
            m_Acceptor.accept(socket, ec);
            if (ec || m_bStop)
                continue;
            unsigned char header[30];
            asio::read(socket, asio::buffer(header), ec);
            asio::write(socket, asio::buffer(accepted), ec);
            socket.close(ec);
        }
    }
    asio::io_context m_Io;
    tcp::acceptor m_Acceptor;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

bool ConnectClient(TXLNK::CDDClient &client, unsigned short port, int i)
{
    char guid[40];
    std::snprintf(guid, sizeof guid, "7E57C11E-0000-0000-0000-%012X", i);
    TXLNK::CDDClientInfo info("release", guid, "secret");
    TXLNK::CFilterData filter;
    filter.AddEvent(-1, kEvent, 0);
    return client.Connect("127.0.0.1", port, info, filter, true);
}
} // namespace

TEST(ClientReleaseFault, HostDropsTheClientInsideItsOwnCallbacks)
{
    SDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.Start());
    CAcceptAndCloseServer closing;
    const unsigned short nobody = TestSupport::FreeTcpPort();
    CTcpPeer publisher(dispatcher.Port(), 1, 1);
    ASSERT_TRUE(publisher.Write(SubscribeFrame("publisher", 0, kEvent + 1)));

    struct SRow
    {
        const char *name;
        ERelease when;
        unsigned short port;
    };
    const SRow rows[] = {
        {"OnReceive", ERelease::OnReceive, dispatcher.Port()},
        {"OnConnectError", ERelease::OnConnectError, nobody},
        {"OnConnectionLost", ERelease::OnConnectionLost, closing.Port()},
    };
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        int released = 0, late = 0;
        for (int i = 0; i < kIterations; ++i)
        {
            CReleasingHost host(row.when);
            auto client =
                TXLNK::CDDClient::Create(host, false, nullptr, false, TXLNK::eCompatibilityNone);
            ASSERT_TRUE(client);
            // As a careful host does, the call is made through a pointer of its own: the callback
            // may come, and drop the host's pointer, before Connect returns.
            host.Hold(client);
            ASSERT_TRUE(ConnectClient(*client, row.port, i) ||
                        row.when == ERelease::OnConnectError);
            client.reset();
            if (row.when == ERelease::OnReceive)
            {
                // Publish until the client has it: it subscribes as soon as it is accepted.
                unsigned seq = 0;
                while (host.m_Releases == 0 && seq < 500)
                {
                    publisher.Write(NumberedFrame(kEvent, 0, seq++));
                    TestSupport::WaitFor([&] { return host.m_Releases > 0; },
                                         std::chrono::milliseconds(20));
                }
            }
            ASSERT_TRUE(TestSupport::WaitFor([&] { return host.m_Releases == 1; }))
                << "iteration " << i << ": the callback never came";
            ASSERT_TRUE(TestSupport::WaitFor([&] { return host.Released(); }))
                << "iteration " << i << ": the client outlived its last pointer";
            released += host.m_Releases;
            late += host.m_AfterRelease;
        }
        EXPECT_EQ(released, kIterations);
        EXPECT_EQ(late, 0) << "callbacks reached the host after it let go";
    }
}
