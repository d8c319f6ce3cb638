/*
 * Tests the sender that links a local dispatcher with remote servers, using a host class that
 * supplies the clients and can hold up a receive. What a remote server delivers goes through its
 * client to the sender and out by the local client; what the local dispatcher delivers goes the
 * other way, to the site servers. Probes on the dispatchers show what arrived, and counters show
 * what must not have been sent. The host keeps only weak references to the clients it makes, so
 * the tests can see when the sender lets go of them.
 */
#include "DataTransfer.h"

#include "ClientInfo.h"
#include "support/FederationFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace TXLNK;
using FederationTest::CDispatcher;
using FederationTest::CHostClient;
using FederationTest::ClientCounter;
using FederationTest::CProbe;
using FederationTest::CServicePorts;
using TestSupport::WaitFor;

namespace
{
constexpr unsigned int kEvent = 0x4321;

// The host's sender: its factory makes CHostClients subscribing to nothing of their own, it
// connects the local client itself, and it can hold a receive from a remote server.
class CHostSender : public CDataTransfer
{
  public:
    CHostSender() : CDataTransfer("sender", true, nullptr, false)
    {
    }
    ~CHostSender() override
    {
        // Must happen in this destructor, not be left to the base class: callbacks may come from
        // other threads, and once this body ends the overrides and members they use are gone.
        Shutdown();
    }

    void CreateDataTransferClient(long clientId, INotificationFromClients *sink,
                                  std::shared_ptr<CDataTransferClient> &out, LNK::CAutoConnector *,
                                  bool) override
    {
        // Counted before the early return, so a refused call counts too. In that case out stays
        // untouched and the sender gets no client.
        ++factoryCalls;
        if (!makeClients)
            return;
        auto client = std::make_shared<CHostClient>(clientId, sink);
        // The test thread reads the list through Made while the factory may be running, so both
        // take this lock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_vecMade.push_back(client);
        out = client;
    }
    void OnClientConnectionLost(CDataTransferClient *) override
    {
    }
    void OnClientDisconnected() override
    {
    }
    void OnClientConnected(CDataTransferClient *, bool) override
    {
        ++connected;
    }
    void OnClientConnectError(CDataTransferClient *, ConnectErrorType, const char *) override
    {
    }
    void OnReceive(CTransfer *transfer) override
    {
        // The base class handles the message first. When a test sees the notice counted, the
        // decision whether to forward the message has already been made.
        CDataTransfer::OnReceive(transfer);
        if (transfer->IsElapsedReplyEvent() != 0)
            ++notices;
    }

    bool ConnectLocal(unsigned short port, const std::vector<unsigned int> &events)
    {
        CDDClientInfo info;
        CFilterData filter;
        FederationTest::Subscribe(filter, events);
        // Connect only starts the connection; the wait makes sure that messages can pass when this
        // returns true.
        return GetLocalClient()->Connect("127.0.0.1", port, info, filter) &&
               WaitFor([this] { return GetLocalClient()->IsConnectionEstablished(); });
    }
    std::weak_ptr<CHostClient> Made(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // An index without a client gives an empty pointer, which also reports expired. A test
        // that relies on expired() must therefore know that the client was made.
        return i < m_vecMade.size() ? m_vecMade[i] : std::weak_ptr<CHostClient>();
    }
    bool Established(long clientId, unsigned short port)
    {
        // Takes a new snapshot on each round, since an old one doesn't follow the connection. Id,
        // port and state must match in the same entry.
        return WaitFor([&] {
            CVecClientInfo info;
            GetClientsInfo(info);
            for (auto it = info.cbegin(); it != info.cend(); ++it)
                if (it->m_lClientID == clientId && it->m_usPort == port &&
                    it->m_bConnectionEstablished)
                    return true;
            return false;
        });
    }
    size_t ClientCount()
    {
        CVecClientInfo info;
        GetClientsInfo(info);
        return info.size();
    }
    using CDataTransfer::GetLocalClient;

    std::atomic<int> factoryCalls{0};
    std::atomic<bool> makeClients{true};
    std::atomic<int> connected{0};
    std::atomic<int> notices{0};
    // Set: a receive from a remote server waits for `release`, then asks the sender something.
    std::atomic<bool> holdReceive{false};
    std::atomic<bool> receiveHeld{false};
    std::atomic<bool> release{false};
    std::atomic<bool> receiveDone{false};
    // Not atomic, so it has to be set before holdReceive: the receiving thread reads it only after
    // it has seen that flag set.
    unsigned short askedPort = 0;

  protected:
    void OnReceiveFromClients(CTransfer *transfer, const char *serverName, long clientId) override
    {
        // The exchange clears the flag, so just one receive is held and later ones pass straight
        // through.
        if (holdReceive.exchange(false))
        {
            receiveHeld = true;
            // The limit lets the thread go on even if a failed test never sets release.
            WaitFor([this] { return release.load(); }, std::chrono::seconds(10));
            IsAnyServerConnected(askedPort); // takes the sender's lock
            receiveDone = true;
        }
        CDataTransfer::OnReceiveFromClients(transfer, serverName, clientId);
    }

  private:
    std::mutex m_Mutex;
    std::vector<std::weak_ptr<CHostClient>> m_vecMade;
};

class DataTransferTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Local.Listening());
        ASSERT_TRUE(m_Site.Listening());
        ASSERT_TRUE(m_Other.Listening());
    }

    CDispatcher m_Local;
    CDispatcher m_Site;
    CDispatcher m_Other;
    // Makes m_Site the site server, which leaves m_Other an ordinary remote one. It reads the port
    // of m_Site and so has to be declared after it.
    CServicePorts m_Ports{m_Site.Port(), 0, 0, 0};
};

// Adding the same server again while its client is connected must change nothing: no call to the
// factory and no further connect request.
TEST_F(DataTransferTest, AddServerForAnEstablishedClientMakesNoClient)
{
    CHostSender sender;
    EXPECT_TRUE(sender.AddServer("127.0.0.1", m_Site.Port(), "the text", 5));
    EXPECT_EQ(sender.factoryCalls, 1);
    ASSERT_TRUE(sender.Established(5, m_Site.Port()));
    EXPECT_EQ(sender.Made(0).lock()->LastText(), "the text");
    // Waits on its own, because the callback can come later than the state seen in the snapshot.
    EXPECT_TRUE(WaitFor([&] { return sender.connected > 0; }))
        << "the host was not told of the connection";

    EXPECT_TRUE(sender.AddServer("127.0.0.1", m_Site.Port(), "the text", 5));
    EXPECT_EQ(sender.factoryCalls, 1);
    EXPECT_EQ(sender.Made(0).lock()->ConnectRequests(), 1);
    EXPECT_TRUE(sender.IsServerConnected(5, m_Site.Port()));
    EXPECT_TRUE(sender.IsAnyServerConnected(m_Site.Port()));
    EXPECT_EQ(sender.GetConnectedServerCount(m_Site.Port()), 1u);
    EXPECT_FALSE(sender.IsAnyServerConnected(m_Other.Port()));
}

// While the client isn't connected, a second AddServer does go through the factory. The sender
// then drops the new client and asks the one it has to connect again.
TEST_F(DataTransferTest, AddServerForAClientNotEstablishedAsksTheExistingOneToConnect)
{
    const unsigned short nobody =
        FederationTest::FreePortNotIn({m_Local.Port(), m_Site.Port(), m_Other.Port()});
    CHostSender sender;
    sender.AddServer("127.0.0.1", nobody, "", 5);
    sender.AddServer("127.0.0.1", nobody, "", 5);

    // Also proves that a second client was made; only then does the expired Made(1) below mean
    // that it was discarded.
    EXPECT_EQ(sender.factoryCalls, 2);
    EXPECT_TRUE(WaitFor([&] { return sender.Made(1).expired(); })) << "the surplus client was kept";
    const auto existing = sender.Made(0).lock();
    ASSERT_TRUE(existing);
    // One request from each AddServer call, both made to the client that was kept.
    EXPECT_EQ(existing->ConnectRequests(), 2);
    EXPECT_EQ(sender.ClientCount(), 1u);
}

TEST_F(DataTransferTest, AddServerWithoutAClientLogsAndFails)
{
    TestSupport::CLogCapture logs(4);
    CHostSender sender;
    sender.makeClients = false;
    EXPECT_FALSE(sender.AddServer("127.0.0.1", m_Site.Port(), "", 5));
    // The failed call must not leave an entry without a client behind.
    EXPECT_EQ(sender.ClientCount(), 0u);
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 4);
    EXPECT_EQ(records[0].function, "TXLNK::CDataTransfer::AddServer");
    EXPECT_EQ(records[0].text,
              "CDataTransfer::AddServer() failed, error=Cannot instantiate CDataTransferClient!");
}

TEST_F(DataTransferTest, AddStreamAddsTheServerAndStampsWhatItSendsOnWithTheClientId)
{
    CHostSender sender;
    ASSERT_TRUE(sender.ConnectLocal(m_Local.Port(), {}));
    // Subscribes at the local dispatcher to see what the sender passes on; the probe on the remote
    // side only sends.
    CProbe onLocal(m_Local.Port(), {kEvent});
    CProbe onRemote(m_Other.Port(), {});

    // The server isn't known yet, so this call also creates its client, with id 7. The second call
    // finds both server and stream and must send nothing.
    EXPECT_TRUE(sender.AddStream("127.0.0.1", "", m_Other.Port(), -1, 7, kEvent));
    EXPECT_EQ(sender.factoryCalls, 1);
    ASSERT_TRUE(sender.Established(7, m_Other.Port()));
    const auto client = sender.Made(0).lock();
    const double sent = ClientCounter(*client, "Sent");
    EXPECT_TRUE(sender.AddStream("127.0.0.1", "", m_Other.Port(), -1, 7, kEvent));
    EXPECT_EQ(sender.factoryCalls, 1);
    EXPECT_EQ(ClientCounter(*client, "Sent"), sent) << "the stream was subscribed twice";

    // The message goes from the probe to m_Other, to client 7, through the sender to m_Local and
    // on to the other probe. On the way the station becomes 7, while the site stays 3.
    ASSERT_TRUE(onRemote.Send(kEvent, 3));
    ASSERT_TRUE(onLocal.Log().WaitForEvent(kEvent));
    const auto frame = onLocal.Log().Frames().front();
    EXPECT_EQ(frame.station, 7u);
    EXPECT_EQ(frame.site, 3);
}

TEST_F(DataTransferTest, FireEventSendsTheHostsMessageToTheLocalDispatcher)
{
    CHostSender sender;
    ASSERT_TRUE(sender.ConnectLocal(m_Local.Port(), {}));
    CProbe onLocal(m_Local.Port(), {100});
    CClientInfo record(1, 2, "ab", true); // 15 + 2 bytes
    struct SRow
    {
        const char *name;
        IPersistData *payload;
        int dataLength;
    };
    const SRow rows[] = {{"no payload", nullptr, 0}, {"a record", &record, 17}};
    size_t expected = 0;
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        sender.FireEvent(5, 100, row.payload);
        // The log isn't cleared between rows, so the expected number grows by one each time, and
        // back() is then the frame of this row.
        ASSERT_TRUE(onLocal.Log().WaitForEvent(100, ++expected));
        const auto frame = onLocal.Log().Frames().back();
        EXPECT_EQ(frame.station, 1u);
        EXPECT_EQ(frame.site, 5);
        EXPECT_EQ(frame.event, 100u);
        EXPECT_EQ(frame.dataLength, row.dataLength);
        EXPECT_TRUE(frame.SendDisconnected());
    }
}

TEST_F(DataTransferTest, ALocalMessageGoesToTheSiteServersAndNotBack)
{
    CHostSender sender;
    // The local client subscribes to the event here, because the sender can only forward what it
    // receives itself.
    ASSERT_TRUE(sender.ConnectLocal(m_Local.Port(), {kEvent}));
    ASSERT_TRUE(sender.AddServer("127.0.0.1", m_Site.Port(), "", 1));
    ASSERT_TRUE(sender.AddServer("127.0.0.1", m_Other.Port(), "", 2));
    ASSERT_TRUE(sender.Established(1, m_Site.Port()));
    ASSERT_TRUE(sender.Established(2, m_Other.Port()));
    CProbe onLocal(m_Local.Port(), {});
    CProbe onSite(m_Site.Port(), {kEvent});
    CProbe onOther(m_Other.Port(), {kEvent});

    ASSERT_TRUE(onLocal.Send(kEvent, 9));
    ASSERT_TRUE(onSite.Log().WaitForEvent(kEvent));
    EXPECT_EQ(onSite.Log().Frames().front().site, 9);
    // Sent only after the site server's probe has the first message, when the forwarding is done.
    // If m_Other had been sent the message as well, site 9 would be at the front of its log, not
    // 10.
    CTransfer marker(1, 10, false, kEvent, false);
    ASSERT_TRUE(sender.SendStream(&marker, m_Other.Port(), "127.0.0.1"));
    ASSERT_TRUE(onOther.Log().WaitForEvent(kEvent));
    EXPECT_EQ(onOther.Log().Frames().front().site, 10)
        << "a server off the site-server port got it";
    // The probe has its own connection to the local dispatcher, so its message isn't in this
    // counter; anything above 0 would have come from the sender.
    EXPECT_EQ(ClientCounter(*sender.GetLocalClient(), "Sent"), 0)
        << "the message went back to the local side";
}

TEST_F(DataTransferTest, AReplyTimeoutOfTheLocalClientIsNotForwarded)
{
    CHostSender sender;
    ASSERT_TRUE(sender.ConnectLocal(m_Local.Port(), {}));
    ASSERT_TRUE(sender.AddServer("127.0.0.1", m_Site.Port(), "", 1));
    ASSERT_TRUE(sender.Established(1, m_Site.Port()));
    const auto remote = sender.Made(0).lock();
    const double sent = ClientCounter(*remote, "Sent");

    CTransfer request(1, -1, false, 0x50000, false);
    request.setReplyEvent(0x50000);
    // Nobody answers this request, so with a timeout of 0 the local client gets the elapsed notice
    // right away. It arrives through OnReceive like a normal message, but must not go out to the
    // site server.
    request.setReplyTimeout(0);
    ASSERT_TRUE(sender.GetLocalClient()->SendData(&request));
    ASSERT_TRUE(WaitFor([&] { return sender.notices > 0; }));
    EXPECT_EQ(ClientCounter(*remote, "Sent"), sent);
}

TEST_F(DataTransferTest, RemoveServerRemovesTheExactNameAndEndsItsClient)
{
    CHostSender sender;
    ASSERT_TRUE(sender.AddServer("127.0.0.1", m_Site.Port(), "", 1));
    ASSERT_TRUE(sender.Established(1, m_Site.Port()));
    // A weak pointer, since a shared one would itself keep the client alive and the last check
    // could never pass.
    const std::weak_ptr<CHostClient> client = sender.Made(0);

    // Removing an unknown name also returns true, so the result doesn't show whether anything was
    // removed; ServerAvailable does.
    EXPECT_TRUE(sender.RemoveServer("nobody", m_Site.Port()));
    EXPECT_TRUE(sender.ServerAvailable("127.0.0.1", m_Site.Port()));
    EXPECT_TRUE(sender.RemoveServer("127.0.0.1", m_Site.Port()));
    EXPECT_FALSE(sender.ServerAvailable("127.0.0.1", m_Site.Port()));
    EXPECT_TRUE(WaitFor([&] { return client.expired(); }));
}

// Holds a receive inside the sender, then removes all clients while that receive asks for the
// sender's lock. If the removal kept the lock while waiting for the receive to finish, each would
// wait for the other.
TEST_F(DataTransferTest, RemoveAllClientsDoesNotDeadlockWithAReceiveInProgress)
{
    CHostSender sender;
    ASSERT_TRUE(sender.ConnectLocal(m_Local.Port(), {}));
    ASSERT_TRUE(sender.AddStream("127.0.0.1", "", m_Other.Port(), -1, 1, kEvent));
    ASSERT_TRUE(sender.Established(1, m_Other.Port()));
    const std::weak_ptr<CHostClient> client = sender.Made(0);
    CProbe onRemote(m_Other.Port(), {});

    sender.askedPort = m_Other.Port();
    // Set after the port and before the message, so the first receive from the remote server is
    // the one held.
    sender.holdReceive = true;
    ASSERT_TRUE(onRemote.Send(kEvent));
    ASSERT_TRUE(WaitFor([&] { return sender.receiveHeld.load(); }));
    // Runs on its own thread, so the test can put a limit on it. The release comes just before the
    // removal, to let the two overlap.
    auto removal = std::async(std::launch::async, [&] {
        sender.release = true;
        sender.RemoveAllClients();
    });
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlock";
    // The removal may finish only after the held receive has made its way through the lock.
    EXPECT_TRUE(sender.receiveDone);
    EXPECT_EQ(sender.ClientCount(), 0u);
    EXPECT_TRUE(WaitFor([&] { return client.expired(); }));
}
} // namespace
