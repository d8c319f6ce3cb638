/*
 * Checks how a client stamps and classifies what it is connected to, how streams are recorded
 * once, and how a collection of clients finds, removes and addresses remote servers. Some tests
 * only give their clients a host and port, because names and ports are all they compare. Others
 * run live dispatchers: a message goes from the collection through a client's connection to a
 * dispatcher, and from there to a probe that logs it. The fixture sets up four such chains and the
 * port ranges that decide who gets a broadcast. Connections come up asynchronously, so the tests
 * wait for them before they send.
 */
#include "ClientCollection.h"

#include "ClientInfo.h"
#include "DataTransferClient.h"
#include "support/FederationFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace TXLNK;
using FederationTest::CDispatcher;
using FederationTest::CHostClient;
using FederationTest::CProbe;
using FederationTest::CRecordingSink;
using FederationTest::CServicePorts;
using TestSupport::WaitFor;

namespace
{
constexpr unsigned int kEvent = 0x1234;

// The sink may be null. It is passed as a plain pointer, so a test declares it before the client
// and thereby keeps it alive longer.
std::shared_ptr<CHostClient> MakeClient(long id, INotificationFromClients *sink,
                                        std::vector<unsigned int> events = {})
{
    return std::make_shared<CHostClient>(id, sink, std::move(events));
}

// A client whose connection was given host and port; nothing needs to listen there.
std::shared_ptr<CHostClient> ClientFor(const char *host, unsigned short port, long id = 1)
{
    auto client = MakeClient(id, nullptr);
    // The result is ignored on purpose, since a failed connection doesn't matter here. The call
    // gives the client the name and port by which the collection finds and removes it.
    client->ConnectToServer(host, "", port);
    return client;
}

// A probe sends through the dispatcher with a site of its own. The client must replace the station
// by its id, leave the site alone, and hand the sink the server name and the id along with the
// message.
TEST(DataTransferClient, StampsItsClientIdOnEveryMessageItReceives)
{
    CDispatcher server;
    ASSERT_TRUE(server.Listening());
    struct SRow
    {
        long id;
        unsigned long station;
    };
    // The station is an unsigned 32-bit value in the frame, so the id -1 arrives as 2^32 - 1 =
    // 4294967295, even where unsigned long has 64 bits.
    const SRow rows[] = {{7, 7}, {-1, 4294967295ul}};
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.id);
        CRecordingSink sink;
        auto client = MakeClient(row.id, &sink, {kEvent});
        ASSERT_TRUE(client->ConnectToServer("127.0.0.1", "", server.Port()));
        // The probe may send only once the client is connected; a message sent earlier would find
        // no subscriber.
        ASSERT_TRUE(WaitFor([&] { return client->IsConnectionEstablished(); }));
        EXPECT_EQ(sink.connected, 1);
        CProbe sender(server.Port(), {});
        ASSERT_TRUE(sender.Send(kEvent, 3));
        ASSERT_TRUE(WaitFor([&] { return !sink.Received().empty(); }));
        const auto received = sink.Received().front();
        EXPECT_EQ(received.frame.station, row.station);
        EXPECT_EQ(received.frame.site, 3);
        EXPECT_EQ(received.serverName, "127.0.0.1");
        EXPECT_EQ(received.clientId, row.id);
    }
}

TEST(DataTransferClient, WithoutSinkLeavesTheMessageAlone)
{
    auto client = MakeClient(7, nullptr);
    CTransfer transfer(1, -1, false, kEvent, false);
    // Called directly, without any connection. With no sink there is nobody to stamp the message
    // for, so station 1 isn't replaced by the id 7.
    client->OnReceive(&transfer);
    EXPECT_EQ(transfer.getStationID(), 1u);
}

// The kind of a server follows from its port alone, compared with the configured site port,
// network port and cluster range.
TEST(DataTransferClient, TellsTheServerKindByPort)
{
    struct SRow
    {
        const char *name;
        unsigned short cluster, count, port;
        bool site, network, inCluster;
    };
    // The range runs from the first port for count ports: 50120 and 10 give 50120 to 50129, and
    // 50130 is outside. For 65530 and 10 the end would be 65540, which in 16 bits wraps to 4; the
    // row with 65535 fails if the sum is computed that narrowly.
    const SRow rows[] = {
        {"site port", 50120, 10, 50110, true, false, false},
        {"network port", 50120, 10, 50111, false, true, false},
        {"below the cluster range", 50120, 10, 50119, false, false, false},
        {"first cluster port", 50120, 10, 50120, false, false, true},
        {"last cluster port", 50120, 10, 50129, false, false, true},
        {"past the cluster range", 50120, 10, 50130, false, false, false},
        {"range reaching past 65535", 65530, 10, 65535, false, false, true},
        {"below a range reaching past 65535", 65530, 10, 65529, false, false, false},
    };
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        CServicePorts ports(50110, 50111, row.cluster, row.count);
        auto client = ClientFor("127.0.0.1", row.port);
        EXPECT_EQ(client->IsSiteServer(), row.site);
        EXPECT_EQ(client->IsNetworkServer(), row.network);
        EXPECT_EQ(client->IsClusterServer(), row.inCluster);
        client->Disconnect();
    }
}

// AddStreamType returns true only for a pair not yet held. A type of -1 is stored like any other,
// and a copy takes the entries along, so adding the same pair to the copy is refused too.
TEST(StreamCollection, HoldsEachStreamOnce)
{
    CStreamCollection streams;
    EXPECT_FALSE(streams.StreamsAvailable());
    EXPECT_TRUE(streams.AddStreamType(5, 100));
    EXPECT_TRUE(streams.StreamsAvailable());
    EXPECT_FALSE(streams.AddStreamType(5, 100));
    EXPECT_TRUE(streams.AddStreamType(-1, 100));
    CStreamCollection copy(streams);
    EXPECT_FALSE(copy.AddStreamType(-1, 100));
}

TEST(ClientCollection, LooksUpIgnoringCaseButRemovesOnlyTheExactName)
{
    CClientCollection clients;
    TestSupport::CLogCapture logs;
    // A null client is turned down quietly, with nothing logged.
    EXPECT_FALSE(clients.AddClient(nullptr, "abc", 2000));
    EXPECT_TRUE(logs.Records().empty());

    auto abc = ClientFor("abc", 2000);
    ASSERT_TRUE(clients.AddClient(abc, "abc", 2000));
    // Equal but for case, on the same port, counts as a duplicate. Without that rule a lookup
    // ignoring case could match two clients.
    EXPECT_FALSE(clients.AddClient(ClientFor("ABC", 2000, 2), "ABC", 2000));
    EXPECT_TRUE(clients.ServerAvailable("ABC", 2000));
    EXPECT_FALSE(clients.ServerAvailable("abc", 2001));
    std::shared_ptr<CDataTransferClient> found;
    EXPECT_TRUE(clients.GetClientByServerName("aBc", 2000, found));
    EXPECT_EQ(found, abc);

    // Removal is stricter than lookup: "ABC" finds the client but doesn't remove it.
    clients.RemoveClient("ABC", 2000);
    EXPECT_TRUE(clients.ServerAvailable("abc", 2000));
    clients.RemoveClient("abc", 2000);
    EXPECT_FALSE(clients.ServerAvailable("abc", 2000));

    // Only ASCII letters fold: a-umlaut in UTF-8 does not match A-umlaut.
    ASSERT_TRUE(clients.AddClient(ClientFor("\xC3\xA4", 2000), "\xC3\xA4", 2000));
    // The second bytes, A4 and 84, differ by 0x20, just as ASCII upper and lower case do. Folding
    // by that bit on arbitrary bytes would wrongly match here.
    EXPECT_FALSE(clients.ServerAvailable("\xC3\x84", 2000));
    EXPECT_TRUE(clients.ServerAvailable("\xC3\xA4", 2000));
}

// Brings two clients to the same name and port and expects one removal to take both, while the
// same name on another port stays.
TEST(ClientCollection, RemovesEveryClientOfTheNameAndPort)
{
    CClientCollection clients;
    auto first = ClientFor("alpha", 2000, 1);
    auto second = ClientFor("beta", 2000, 2);
    auto other = ClientFor("alpha", 2001, 3);
    ASSERT_TRUE(clients.AddClient(first, "alpha", 2000));
    ASSERT_TRUE(clients.AddClient(second, "beta", 2000));
    ASSERT_TRUE(clients.AddClient(other, "alpha", 2001));
    // Reconnecting goes past the duplicate check of AddClient, which is how the collection comes
    // to hold two clients for alpha on port 2000. Removal goes by the name a client reports now,
    // not by "beta", under which it was added.
    second->ConnectToServer("alpha", "", 2000); // now reports the first one's name too

    clients.RemoveClient("alpha", 2000);
    CVecClientInfo info;
    clients.GetClientsInfo(info);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].m_lClientID, 3);
}

// An attempt that fails must leave no trace, otherwise the later call for the same stream would
// take it for known and never subscribe. A stream already subscribed gives true as well, but sends
// nothing.
TEST(ClientCollection, SubscribesAStreamOnceAndRetriesOneThatFailed)
{
    CDispatcher server;
    ASSERT_TRUE(server.Listening());
    CRecordingSink sink;
    auto client = MakeClient(1, &sink);
    CClientCollection clients;
    ASSERT_TRUE(clients.AddClient(client, nullptr, 0));

    // No connect data yet: nothing can be subscribed, and nothing is recorded.
    EXPECT_FALSE(clients.AddStream(nullptr, 0, kEvent, -1));
    EXPECT_FALSE(client->StreamsAvailable());
    EXPECT_FALSE(clients.AddStream("nobody", server.Port(), kEvent, -1));

    ASSERT_TRUE(client->ConnectToServer("127.0.0.1", "", server.Port()));
    ASSERT_TRUE(WaitFor([&] { return client->IsConnectionEstablished(); }));
    EXPECT_TRUE(clients.AddStream("127.0.0.1", server.Port(), kEvent, -1));
    // The baseline is read after the first subscription and must be above 0, otherwise the
    // comparison below could pass without anything having been sent.
    const double sent = FederationTest::ClientCounter(*client, "Sent");
    EXPECT_GT(sent, 0);
    EXPECT_TRUE(clients.AddStream("127.0.0.1", server.Port(), kEvent, -1));
    EXPECT_EQ(FederationTest::ClientCounter(*client, "Sent"), sent)
        << "a known stream was sent again";

    // The client was made without events of its own, so the message can reach the sink only
    // through the stream added above.
    CProbe sender(server.Port(), {});
    ASSERT_TRUE(sender.Send(kEvent));
    EXPECT_TRUE(WaitFor([&] { return !sink.Received().empty(); }))
        << "the stream was not subscribed";
}

// Four dispatchers on sorted free ports: a site server, the first and another cluster server, and
// one outside both. Each has a probe and a remote-server client of the collection.
class ClientCollectionOnServers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::vector<unsigned short> ports;
        while (ports.size() < 4)
            ports.push_back(FederationTest::FreePortNotIn(ports));
        // Sorting makes ports[1] to ports[2] a range that holds neither ports[0] nor ports[3],
        // whatever free ports the system gave.
        std::sort(ports.begin(), ports.end());
        for (unsigned short port : ports)
        {
            m_vecServers.push_back(std::make_unique<CDispatcher>(port));
            ASSERT_TRUE(m_vecServers.back()->Listening());
        }
        // The count includes both ends. With ports 40000, 40010, 40015 and 40020 it is 40015 -
        // 40010 + 1 = 6, so the cluster covers 40010 to 40015.
        m_pPorts = std::make_unique<CServicePorts>(
            ports[0], ports[3], ports[1], static_cast<unsigned short>(ports[2] - ports[1] + 1));
        for (size_t i = 0; i < ports.size(); ++i)
        {
            m_vecProbes.push_back(
                std::make_unique<CProbe>(ports[i], std::vector<unsigned int>{kEvent}));
            // The ids are 10 to 13 in the order of the ports; the tests below use this to name a
            // client by its server.
            auto client = MakeClient(static_cast<long>(10 + i), &m_Sink);
            ASSERT_TRUE(client->ConnectToServer("127.0.0.1", "", ports[i]));
            ASSERT_TRUE(WaitFor([&] { return client->IsConnectionEstablished(); }));
            ASSERT_TRUE(m_Clients.AddClient(client, "127.0.0.1", ports[i]));
            m_vecClients.push_back(client);
        }
    }
    void TearDown() override
    {
        // Disconnects while the servers and the sink still exist, before any member is destroyed.
        for (auto &client : m_vecClients)
            client->Disconnect();
    }
    unsigned short Port(size_t i) const
    {
        return m_vecServers[i]->Port();
    }

    std::vector<std::unique_ptr<CDispatcher>> m_vecServers;
    std::unique_ptr<CServicePorts> m_pPorts;
    std::vector<std::unique_ptr<CProbe>> m_vecProbes;
    // Declared before the members that hold the clients. Members are destroyed in reverse order,
    // so the sink outlives the clients that point to it.
    CRecordingSink m_Sink;
    CClientCollection m_Clients;
    std::vector<std::shared_ptr<CHostClient>> m_vecClients;
};

TEST_F(ClientCollectionOnServers, BroadcastsToThePortAndToTheClusterRange)
{
    struct SRow
    {
        const char *name;
        size_t target;
        std::vector<bool> reached;
    };
    // A broadcast to the first cluster port stands for the whole range and reaches both cluster
    // servers. The other ports, including another one inside the range, reach only their own
    // server.
    const SRow rows[] = {
        {"site-server port", 0, {true, false, false, false}},
        {"first cluster port", 1, {false, true, true, false}},
        {"another cluster port", 2, {false, false, true, false}},
        {"port outside", 3, {false, false, false, true}},
    };
    long site = 0;
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        // The site number serves as a tag. Broadcasts use 1 to 4 and markers 1001 to 1004, so the
        // rows can share logs that aren't cleared in between.
        const long broadcastSite = ++site;
        CTransfer broadcast(1, broadcastSite, false, kEvent, false);
        EXPECT_TRUE(m_Clients.SendStream(&broadcast, Port(row.target), nullptr));
        // A marker to each server by name, behind the broadcast on the same connection.
        CTransfer marker(1, 1000 + broadcastSite, false, kEvent, false);
        for (size_t i = 0; i < m_vecServers.size(); ++i)
            EXPECT_TRUE(m_Clients.SendStream(&marker, Port(i), "127.0.0.1"));
        for (size_t i = 0; i < m_vecServers.size(); ++i)
        {
            SCOPED_TRACE(i);
            const auto &log = m_vecProbes[i]->Log();
            // Fetches the frames anew on each call, because the wait below polls it until the
            // marker is there.
            auto count = [&](long s) {
                const auto frames = log.Frames();
                return std::count_if(frames.begin(), frames.end(),
                                     [s](const auto &f) { return f.site == s; });
            };
            // Once the marker has come, a broadcast sent before it would have come too. Only then
            // does a count of 0 mean that the server was left out.
            ASSERT_TRUE(WaitFor([&] { return count(1000 + broadcastSite) == 1; }));
            EXPECT_EQ(count(broadcastSite), row.reached[i] ? 1 : 0);
        }
    }

    CTransfer frame(1, -1, false, kEvent, false);
    const unsigned short unused =
        FederationTest::FreePortNotIn({Port(0), Port(1), Port(2), Port(3)});
    // With no name, reaching nobody still counts as success. With a name, a server that isn't
    // there is a failure, and so is a null message.
    EXPECT_TRUE(m_Clients.SendStream(&frame, unused, nullptr));
    EXPECT_FALSE(m_Clients.SendStream(&frame, unused, "127.0.0.1"));
    EXPECT_FALSE(m_Clients.SendStream(nullptr, Port(0), nullptr));
}

TEST_F(ClientCollectionOnServers, CountsAndTestsConnectionsByIdAndPort)
{
    // Unlike a broadcast, the count takes the port literally: the first cluster port gives 1, not
    // 2.
    EXPECT_EQ(m_Clients.GetConnectedServerCount(Port(1)), 1u) << "the cluster range is not counted";
    EXPECT_EQ(m_Clients.GetConnectedServerCount(Port(0)), 1u);
    struct SRow
    {
        const char *name;
        long id;
        unsigned short port;
        bool expected;
    };
    // Id 12 belongs to the client on Port(2), so the same id with Port(1) must fail although both
    // exist.
    const SRow rows[] = {
        {"id and port", 12, Port(2), true},
        {"id on another port", 12, Port(1), false},
        {"unknown id", 99, Port(2), false},
    };
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(m_Clients.IsServerConnected(row.id, row.port), row.expected);
        EXPECT_EQ(m_Clients.IsServerConnectionEstablished(row.id, row.port), row.expected);
    }
}

TEST_F(ClientCollectionOnServers, ListsItsClientsAsASnapshot)
{
    CVecClientInfo info;
    // A leftover entry that the call must clear: 4 entries are expected, not 5.
    info.push_back(CClientInfo(1, 1, "old", false));
    m_Clients.GetClientsInfo(info);
    ASSERT_EQ(info.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(info[i].m_usPort, Port(i));
        EXPECT_EQ(info[i].m_lClientID, static_cast<long>(10 + i));
        EXPECT_STREQ(info[i].m_pszServerName, "127.0.0.1");
        EXPECT_TRUE(info[i].m_bConnectionEstablished);
    }
    m_vecClients[0]->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !m_vecClients[0]->IsConnectionEstablished(); }));
    EXPECT_TRUE(info[0].m_bConnectionEstablished) << "a snapshot does not follow the connection";

    // An empty collection must empty the caller's list too, not leave the four entries from
    // before.
    CClientCollection empty;
    empty.GetClientsInfo(info);
    EXPECT_EQ(info.size(), 0u);
}

TEST_F(ClientCollectionOnServers, RemoveAllClientsReplacesTheCallersList)
{
    // The stale client must be gone afterwards. The list then holds the very same client objects
    // in the order they were added, and the collection itself is empty.
    std::vector<std::shared_ptr<CDataTransferClient>> taken{ClientFor("stale", 1)};
    m_Clients.RemoveAllClients(taken);
    ASSERT_EQ(taken.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(taken[i], m_vecClients[i]);
    EXPECT_FALSE(m_Clients.ServerAvailable("127.0.0.1", Port(0)));
}
} // namespace
