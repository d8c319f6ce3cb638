/*
 * Tests how a CDDClient opens, loses and regains its connection, and how it names itself and
 * reports failures. The usual path is ConnectAndAccept: the client connects to a loopback
 * CScriptedServer, the server reads the connect frame and answers with kAcceptedFrame, and the
 * host records the callback as a line such as connected:0. The client works in the background, so
 * a test waits for that line before it looks at the client's state. Host and server are declared
 * ahead of the client, so the client handle is released first and the host is still there for late
 * callbacks.
 */
#include "ClientTestSupport.h"
#include "DDClient.h"
#include "tamrin/Monitor.h"
#include "tamrin/Registry.h"

#include <gtest/gtest.h>

namespace
{
using namespace ClientTest;
using testing::_;
using TestSupport::WaitFor;

TEST(Handshake, AcceptedServerEstablishesTheClientWithItsVersion)
{
    CHost host;
    CScriptedServer server;
    auto client = MakeClient(host, false);
    Bytes connectFrame;
    ASSERT_TRUE(ConnectAndAccept(*client, host, server, &connectFrame));

    // The connect frame: set-filter control event, station 1, all sites, send-disconnected only,
    // carrying a filter in format version 3.
    ASSERT_GT(connectFrame.size(), 34u);
    // The offsets follow the 30-byte header: station at 5, site at 9, flags at 21, event at 22,
    // length at 26. The payload starts at 30, so the last check reads the first number of the
    // filter, its format version.
    EXPECT_EQ(connectFrame[0], 0xAE);
    EXPECT_EQ(connectFrame[1], 0x9C);
    EXPECT_EQ(U32At(connectFrame, 5), 1u);
    EXPECT_EQ(U32At(connectFrame, 9), 0xFFFFFFFFu);
    EXPECT_EQ(connectFrame[21], 0x02);
    EXPECT_EQ(U32At(connectFrame, 22), 0x80000000u);
    EXPECT_EQ(U32At(connectFrame, 30), 3u);

    // Comparing the whole list, rather than looking for one line, also shows that nothing else was
    // reported on the way.
    EXPECT_EQ(host.Lines(), (std::vector<std::string>{"connected:0"}));
    EXPECT_TRUE(client->IsConnectionEstablished());
    // The acceptance payload holds four little-endian numbers, 7, 10, 0 and 167, which come back
    // joined by dots.
    EXPECT_EQ(client->getServerInfo().getVersionString(), "7.10.0.167");
}

// The host decides here: the acceptance arrives, the mocked OnValidatingVersion returns result 1,
// and the client reports error 5 instead of a connection. Each row has its own log, host and
// server, so the counts below belong to that row alone.
TEST(Handshake, HostThatRejectsTheVersionRefusesTheServer)
{
    struct SCase
    {
        const char *name;
        Bytes accepted;
        const char *logged;
    };
    // An acceptance without payload has no version record to read; the log then gives the server's
    // version as "< 7.8".
    const SCase cases[] = {
        {"server with a version", kAcceptedFrame, "7.10.0.167"},
        {"server that sends none", Frame(0x80000005), "< 7.8"},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        TestSupport::CLogCapture log;
        CHost host;
        EXPECT_CALL(host.Mock, OnValidatingVersion(_))
            .WillOnce(testing::Return(TXLNK::VersionValidationResult(1)));
        CScriptedServer server;
        auto client = MakeClient(host, false);
        TXLNK::CDDClientInfo info = Identity("bob");
        TXLNK::CFilterData filter;
        // The steps of ConnectAndAccept are written out because that helper waits for a connected
        // line, which a rejected server does not produce.
        ASSERT_TRUE(client->Connect("127.0.0.1", server.Port(), info, filter, true));
        Bytes frame;
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.ReadFrame(frame));
        ASSERT_TRUE(server.Send(row.accepted));

        ASSERT_TRUE(host.WaitForLine("error:5:Connection error: versions incompatible"));
        EXPECT_EQ(
            log.Count(std::string(
                          "Rejected connection due to version incompatibility! Server Version: ") +
                      row.logged + ", Own Version: 7.10.0"),
            1u);
        EXPECT_FALSE(client->IsConnectionEstablished());
        // Rejecting the version does not close the link: the socket is still up although the
        // connection does not count as established.
        EXPECT_TRUE(client->IsConnected());
        EXPECT_EQ(host.Count("connected:0"), 0u);
    }
}

// A refusal takes the place of the acceptance, as event 0x80000006 or 0x80000007 with a version
// record as payload. The client starts with auto-connect on and must have switched it off at the
// end, or it would keep dialling a server that has turned it away.
TEST(Handshake, PasswordAndAlreadyConnectedRefusalsStopReconnecting)
{
    struct SCase
    {
        const char *name;
        unsigned event;
        const char *line;
    };
    const SCase cases[] = {
        {"password wrong", 0x80000006, "error:3:Connection error: password wrong"},
        {"already connected", 0x80000007,
         "error:4:Connection error: Already connected to another client"},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        CHost host;
        // The host already had the refusal: the end of the connection is not reported.
        EXPECT_CALL(host.Mock, OnDisconnected(_)).Times(0);
        EXPECT_CALL(host.Mock, OnConnectionLost()).Times(0);
        CScriptedServer server;
        auto client = MakeClient(host, true);
        ASSERT_TRUE(client->GetUseAutoConnect());
        TXLNK::CDDClientInfo info = Identity("carol");
        TXLNK::CFilterData filter;
        ASSERT_TRUE(client->Connect("127.0.0.1", server.Port(), info, filter, true));
        Bytes frame;
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.ReadFrame(frame));
        ASSERT_TRUE(server.Send(Frame(row.event, kVersion7_10_0_167)));
        // Waiting here puts the refusal ahead of the hang-up, so the connection ends only after
        // the host has been told why.
        ASSERT_TRUE(host.WaitForLine(row.line));
        server.HangUp();

        EXPECT_TRUE(WaitFor([&] { return !client->GetUseAutoConnect(); }));
        EXPECT_FALSE(client->IsConnectionEstablished());
        // The version is taken from the refusal frame too, although the connection was never
        // established.
        EXPECT_EQ(client->getServerInfo().getVersionString(), "7.10.0.167");
        client->Disconnect();
    }
}

// With auto-connect on, the client dials again by itself after the hang-up and the test only has
// to accept. The stored filter must have followed the live change, because the reconnect frame is
// a whole set-filter frame (0x80000000), not a replay of the first one.
TEST(Handshake, LostConnectionReconnectsWithTheCurrentFilter)
{
    CHost host;
    CScriptedServer server;
    auto client = MakeClient(host, true);
    ASSERT_TRUE(ConnectAndAccept(*client, host, server));

    // A live filter change: the add frame goes out now, and the next connect frame carries it.
    TXLNK::CFilterData added;
    ASSERT_TRUE(added.AddEvent(7, 0x50001, 0));
    ASSERT_TRUE(client->AddFilter(added));
    Bytes addFrame;
    ASSERT_TRUE(server.ReadFrame(addFrame));
    EXPECT_EQ(U32At(addFrame, 22), 0x80000001u);

    server.HangUp();
    ASSERT_TRUE(host.WaitForLine("lost"));
    EXPECT_FALSE(client->IsConnectionEstablished());

    Bytes reconnectFrame;
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.ReadFrame(reconnectFrame));
    EXPECT_EQ(U32At(reconnectFrame, 22), 0x80000000u);
    TXLNK::CFilterData sent;
    // The filter follows the 30-byte header. Loading it lets the test ask what it passes instead
    // of comparing bytes.
    ASSERT_TRUE(sent.loadData(reconnectFrame.data() + 30, reconnectFrame.size() - 30));
    // Site 7 with 0x50001 comes from the live change; 0x1000 for all sites comes from the rough
    // mask ConnectAndAccept gave to the first connect.
    EXPECT_TRUE(sent.IsValid(7, 0x50001));
    EXPECT_TRUE(sent.IsValid(-1, 0x1000));
    EXPECT_STREQ(sent.GetClientInfo().GetClientName(), "alice");

    ASSERT_TRUE(server.Send(kAcceptedFrame));
    ASSERT_TRUE(host.WaitForLine("connected:1"));
    // The second acceptance is told apart as connected:1, and the loss gives disconnected:1 before
    // lost. The order of the four lines is part of the check.
    EXPECT_EQ(host.Lines(),
              (std::vector<std::string>{"connected:0", "disconnected:1", "lost", "connected:1"}));
    client->Disconnect();
}

// The server may answer while the client's connect data is still leaving: here a filter too large
// for the socket buffers, and the server answers before it reads any of it. The addition of 0x6001,
// kept while the link was down, is replayed behind the connect frame, which no longer holds it;
// only the whole filter sent at the acceptance takes it back. That frame is larger than what a
// connection keeps while not ready: the answer itself must make the link ready.
TEST(Handshake, AcceptanceBeforeTheConnectDataHasLeftStillSendsTheWholeFilter)
{
    CHost host;
    CScriptedServer server;
    auto client = MakeClient(host, false);
    ASSERT_TRUE(ConnectAndAccept(*client, host, server));
    server.HangUp();
    ASSERT_TRUE(host.WaitForLine("lost"));

    TXLNK::CFilterData passing;
    ASSERT_TRUE(passing.AddEvent(-1, 0x6001, 0));
    // The link is down, so nothing can go out, yet the call succeeds: the change is stored and its
    // frame kept for the next connection.
    ASSERT_TRUE(client->AddFilter(passing));
    // 700,000 events of 12 bytes: above the 4 MB kept while not ready, and above what the sockets
    // of a loopback connection hold unread.
    TXLNK::CFilterData large;
    // The events run from 0x100000 to 0x1AAE5F, so 0x6001 is not among them. 700,000 times 12
    // gives 8,400,000 bytes, about twice the 4 MB.
    for (unsigned e = 0; e < 700000; ++e)
        ASSERT_TRUE(large.AddEvent(-1, 0x100000 + e, 0));
    ASSERT_TRUE(client->SetFilter(large, true));

    // Without arguments, Connect uses the server address and the filter the client already holds.
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Send(kAcceptedFrame));
    ASSERT_TRUE(host.WaitForLine("connected:1"));

    Bytes connectFrame, kept, resent;
    ASSERT_TRUE(server.ReadFrame(connectFrame));
    ASSERT_TRUE(server.ReadFrame(kept));
    EXPECT_EQ(U32At(kept, 22), 0x80000001u);
    ASSERT_TRUE(server.ReadFrame(resent, 2s)) << "no whole filter behind the kept change";
    // Equality covers the header as well, so this is again a set-filter frame. Being the last one,
    // it undoes the replayed add.
    EXPECT_EQ(resent, connectFrame);
    TXLNK::CFilterData last;
    ASSERT_TRUE(last.loadData(resent.data() + 30, resent.size() - 30));
    EXPECT_FALSE(last.IsValid(-1, 0x6001));
    EXPECT_TRUE(last.IsValid(-1, 0x100000));
    client->Disconnect();
}

// A disconnect asked for by the client's owner is reported like a loss, here as disconnected:0
// with auto-connect off. PeerClosed confirms from the server's side that the socket was really
// closed.
TEST(Handshake, OrderlyDisconnectReportsTheEndOfTheConnection)
{
    CHost host;
    CScriptedServer server;
    auto client = MakeClient(host, false);
    ASSERT_TRUE(ConnectAndAccept(*client, host, server));
    client->Disconnect();
    ASSERT_TRUE(host.WaitForLine("lost"));
    EXPECT_EQ(host.Lines(), (std::vector<std::string>{"connected:0", "disconnected:0", "lost"}));
    EXPECT_FALSE(client->IsConnectionEstablished());
    EXPECT_TRUE(server.PeerClosed());
}

TEST(Handshake, BackwardsCompatibleClientKeepsItsStateAfterALoss)
{
    REG::Set("SOFTWARE\\Orvane Kalvint\\Tarvexnet", "DDClientBackwardsCompatible", "1");
    CHost host;
    CScriptedServer server;
    auto client = MakeClient(host, true);
    // The value is gone before the client connects, so the mode must have been taken while the
    // client was made. Removing it ahead of the first ASSERT also keeps a failing test from
    // leaving it set for later ones.
    REG::Remove("SOFTWARE\\Orvane Kalvint\\Tarvexnet", "DDClientBackwardsCompatible");
    ASSERT_TRUE(ConnectAndAccept(*client, host, server));
    server.HangUp();
    ASSERT_TRUE(host.WaitForLine("disconnected:1"));
    EXPECT_EQ(host.Count("lost"), 0u);
    // In this mode a loss changes nothing in the established state, and the host gets no lost
    // line, only disconnected:1.
    EXPECT_TRUE(client->IsConnectionEstablished());
    client->Disconnect();
}

// The mode is given when the client is made and must reach both kinds of filter frame: the set at
// connect time and the later add. Each has its format version at offset 30, where a default client
// writes 3.
TEST(Handshake, CompatibilityModeWritesFilterVersionTwoEverywhere)
{
    CHost host;
    CScriptedServer server;
    auto client = MakeClient(host, false, TXLNK::eCompatibilityFilterV2);
    Bytes connectFrame;
    ASSERT_TRUE(ConnectAndAccept(*client, host, server, &connectFrame));
    EXPECT_EQ(U32At(connectFrame, 30), 2u);

    TXLNK::CFilterData added;
    ASSERT_TRUE(added.AddEvent(-1, 0x2000, 0));
    ASSERT_TRUE(client->AddFilter(added));
    Bytes addFrame;
    ASSERT_TRUE(server.ReadFrame(addFrame));
    EXPECT_EQ(U32At(addFrame, 22), 0x80000001u);
    EXPECT_EQ(U32At(addFrame, 30), 2u);
    client->Disconnect();
}

// OnConnectError is called directly, so no network is involved. Three failures in a row are one
// series: with auto-connect the host hears of it once, without it three times.
TEST(ConnectErrors, ReasonCodesAndOneReportPerSeriesWithReconnection)
{
    struct SCase
    {
        const char *name;
        long error;
        TXLNK::ConnectErrorType type;
    };
    const SCase cases[] = {
        {"refused", 10061, TXLNK::eTimedOutOrRefused},
        {"timed out", 10060, TXLNK::eTimedOutOrRefused},
        {"host not found", 11001, TXLNK::eHostNotFound},
        {"reset", 10054, TXLNK::eOther},
    };
    for (const auto &row : cases)
    {
        SCOPED_TRACE(row.name);
        for (bool autoConnect : {false, true})
        {
            SCOPED_TRACE(autoConnect ? "auto-connect" : "no auto-connect");
            CHost host;
            std::string text;
            EXPECT_CALL(host.Mock, OnConnectError(row.type, _))
                .Times(autoConnect ? 1 : 3)
                .WillRepeatedly([&text](TXLNK::ConnectErrorType, const char *t) { text = t; });
            auto client = MakeClient(host, autoConnect);
            for (int i = 0; i < 3; ++i)
                client->OnConnectError(row.error);
            // Starting rfind at position 0 makes it a prefix test; the size check then asks for
            // some reason behind the prefix.
            EXPECT_EQ(text.rfind("Connection error: ", 0), 0u) << text;
            EXPECT_GT(text.size(), std::string("Connection error: ").size());
        }
    }
}

TEST(ConnectErrors, RefusedPortIsReportedToTheHost)
{
    CHost host;
    auto client = MakeClient(host, false);
    TXLNK::CDDClientInfo info = Identity("dave");
    TXLNK::CFilterData filter;
    const unsigned short port = TestSupport::FreeTcpPort();
    // The result is not checked because the refusal is reported later, through the host.
    client->Connect("127.0.0.1", port, info, filter, true);
    ASSERT_TRUE(WaitFor([&] { return !host.Lines().empty(); }));
    EXPECT_EQ(host.Lines()[0].rfind("error:2:Connection error: ", 0), 0u) << host.Lines()[0];
}

// The monitor name takes the port of the first Connect and keeps it. After the second Connect,
// GetServerPort gives the new port while the base still holds the old one.
TEST(Roads, TcpClientIsNamedAfterHostPortAndClientAndKeepsItsRoad)
{
    TestSupport::CLogCapture log;
    CHost host;
    CScriptedServer first;
    CScriptedServer second;
    auto client = MakeClient(host, false);
    ASSERT_TRUE(ConnectAndAccept(*client, host, first, nullptr, "erin"));
    EXPECT_EQ(log.Count("Starting TCP."), 1u);
    const std::string base =
        "DataDispatcher/Client/DDClient_TCP_127.0.0.1_" + std::to_string(first.Port()) + "_erin";
    EXPECT_EQ(client->GetMonitor().getBase(), base);
    double sent = 0;
    ASSERT_TRUE(Tamrin::ReadCounter(base + "/Received", sent));
    // One kAcceptedFrame is 46 bytes: 30 of header and 16 of version record. The second acceptance
    // adds to the same counter, which gives 92.
    EXPECT_EQ(sent, 46.0);

    // A second Connect keeps road, name and counters, and uses the new port.
    ASSERT_TRUE(ConnectAndAccept(*client, host, second, nullptr, "erin"));
    EXPECT_EQ(log.Count("Starting TCP."), 1u);
    EXPECT_EQ(client->GetMonitor().getBase(), base);
    EXPECT_EQ(client->GetServerPort(), second.Port());
    EXPECT_STREQ(client->GetServerName(), "127.0.0.1");
    ASSERT_TRUE(Tamrin::ReadCounter(base + "/Received", sent));
    EXPECT_EQ(sent, 92.0);
    client->Disconnect();
}
} // namespace

namespace
{
// The extra pointer keeps the object alive after client.reset(), so the later calls run on a
// living client whose owner has let go. The first call proves that this error does reach the host,
// so the unchanged count of 1 is due to the release.
TEST(Stopping, HostHearsNothingOnceItLetGoOfItsClient)
{
    ClientTest::CHost host;
    auto client = ClientTest::MakeClient(host, false);
    // What a thread of the library holds while it calls back.
    std::shared_ptr<TXLNK::CDDClient> held =
        std::dynamic_pointer_cast<TXLNK::CDDClient>(client->shared_from_this());
    held->OnConnectError(10061);
    ASSERT_EQ(host.Lines().size(), 1u);
    client.reset();
    held->OnConnectError(10061);
    held->OnDisconnect(true);
    EXPECT_EQ(host.Lines().size(), 1u);
}
} // namespace
