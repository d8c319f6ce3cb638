// Reply-timeout notices stay on the side that timed out. A bridge or a multi-server sender that
// passed a notice on to its other client would arm a zero timeout there, get a notice back, pass
// it on again, and so on: empty frames on both buses and a process at full CPU. Over the 5 s
// after a notice nothing is forwarded and the process stays nearly idle.

#include "ClientInfo.h"
#include "DataTransfer.h"
#include "DirectionalDataDispatcher.h"
#include "reliability/LoopbackPeers.h"
#include "support/FederationFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sys/resource.h>

using namespace TXLNK;
using FederationTest::CDispatcher;
using FederationTest::CHostClient;
using FederationTest::ClientCounter;
using FederationTest::CProbe;
using Reliability::Figure;
using TestSupport::WaitFor;

namespace
{
constexpr unsigned int kRequest = 0x50000;
constexpr unsigned int kToRemote = 0x100;
constexpr unsigned int kToLocal = 0x200;
// Serves as the timeout of the wait for forwarding, so a quiet road takes the full five seconds.
constexpr auto kWindow = std::chrono::seconds(5);
// The clients' "Sent" counters count bytes; the request is a frame without payload.
constexpr double kHeaderOnlyFrame = 30;

// User plus system time of all threads in the process, so the dispatchers, the clients and the
// probe running here are included. A timeval of 1 s and 250000 us counts as 1.25.
double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One road a notice could take: the client that sends the request and the client a forwarded
// notice would leave by, each on its own dispatcher.
class CRoad
{
  public:
    virtual ~CRoad() = default;
    // Must succeed before the clients are asked for; false when a dispatcher is not listening or a
    // client does not connect in time.
    virtual bool Establish() = 0;
    virtual std::shared_ptr<CDDClient> Requester() = 0;
    virtual std::shared_ptr<CDDClient> Other() = 0;
    // Notices the requester's side handed to its host.
    virtual int Notices() const = 0;
    // The dispatcher behind the other client.
    virtual unsigned short OtherPort() const = 0;
};

// The road over a bridge, with one client on each of two dispatchers. The road is the notification
// sink for both sides, and localRequests decides which client sends the request; the other client,
// the notice count and the far port all follow from that choice.
class CBridgeRoad : public CRoad, public IDDClientNotifyLocale, public IDDClientNotifyRemote
{
  public:
    explicit CBridgeRoad(bool localRequests) : m_bLocalRequests(localRequests)
    {
    }
    ~CBridgeRoad() override
    {
        // The bridge goes first, while the counters it reports to and the dispatchers it is
        // connected to still exist.
        m_Bridge.reset();
    }
    bool Establish() override
    {
        if (!m_Local.Listening() || !m_Remote.Listening())
            return false;
        CDDClientInfo info;
        CFilterData toRemote, toLocal;
        // Neither filter names kRequest, so the awaited event is not among those the bridge is set
        // up to carry.
        FederationTest::Subscribe(toRemote, {kToRemote});
        FederationTest::Subscribe(toLocal, {kToLocal});
        m_Bridge->ConnectDataDispatcherLocale("127.0.0.1", m_Local.Port(), info, toRemote, true,
                                              nullptr, false);
        m_Bridge->ConnectDataDispatcherRemote("127.0.0.1", m_Remote.Port(), info, toLocal, true,
                                              nullptr, false, true);
        // The results of the connect calls are not looked at; this wait decides whether both sides
        // are up, and checks each pointer before using it.
        return WaitFor([&] {
            const auto local = m_Bridge->GetLocalClient();
            const auto remote = m_Bridge->GetRemoteClient();
            return local && remote && local->IsConnectionEstablished() &&
                   remote->IsConnectionEstablished();
        });
    }
    std::shared_ptr<CDDClient> Requester() override
    {
        return m_bLocalRequests ? m_Bridge->GetLocalClient() : m_Bridge->GetRemoteClient();
    }
    std::shared_ptr<CDDClient> Other() override
    {
        return m_bLocalRequests ? m_Bridge->GetRemoteClient() : m_Bridge->GetLocalClient();
    }
    int Notices() const override
    {
        return m_bLocalRequests ? m_LocalNotices : m_RemoteNotices;
    }
    unsigned short OtherPort() const override
    {
        return m_bLocalRequests ? m_Remote.Port() : m_Local.Port();
    }

  private:
    // Makes the two client getters public, so that the road can reach the clients inside the
    // bridge.
    class CBridge : public CDirectionalDataDispatcher
    {
      public:
        using CDirectionalDataDispatcher::CDirectionalDataDispatcher;
        using CDirectionalDataDispatcher::GetLocalClient;
        using CDirectionalDataDispatcher::GetRemoteClient;
    };

    void OnReceiveLocale(CTransfer *transfer) override
    {
        // Only a transfer with a nonzero elapsed reply event is a notice; other traffic leaves the
        // count unchanged. The counter is atomic because the test polls it while callbacks may add
        // to it.
        m_LocalNotices += transfer->IsElapsedReplyEvent() != 0 ? 1 : 0;
    }
    void OnConnectedLocale(bool) override
    {
    }
    void OnConnectErrorLocale(ConnectErrorType, const char *) override
    {
    }
    void OnConnectionLostLocale() override
    {
    }
    void OnDisconnectedLocale(bool) override
    {
    }
    void OnReceiveRemote(CTransfer *transfer) override
    {
        m_RemoteNotices += transfer->IsElapsedReplyEvent() != 0 ? 1 : 0;
    }
    void OnConnectedRemote(bool) override
    {
    }
    void OnConnectErrorRemote(ConnectErrorType, const char *) override
    {
    }
    void OnConnectionLostRemote() override
    {
    }
    void OnDisconnectedRemote(bool) override
    {
    }

    bool m_bLocalRequests;
    std::atomic<int> m_LocalNotices{0}, m_RemoteNotices{0};
    // Declared before the bridge, so both dispatchers exist when it is made and outlive it.
    CDispatcher m_Local, m_Remote;
    std::unique_ptr<CBridge> m_Bridge = std::make_unique<CBridge>(this, this);
};

// The road through a multi-server sender: its local client connects to one dispatcher, and the
// client it creates for the added server connects to the other.
class CSenderRoad : public CRoad
{
  public:
    explicit CSenderRoad(bool localRequests) : m_bLocalRequests(localRequests)
    {
    }
    bool Establish() override
    {
        if (!m_Local.Listening() || !m_Site.Listening())
            return false;
        CDDClientInfo info;
        CFilterData filter;
        // The server is added only once the local connect call has succeeded; either failure ends
        // the set-up.
        if (!m_Sender.LocalClient()->Connect("127.0.0.1", m_Local.Port(), info, filter) ||
            !m_Sender.AddServer("127.0.0.1", m_Site.Port(), "", 1))
            return false;
        // The remote client may not exist yet, so a null pointer simply means another round of
        // waiting.
        return WaitFor([&] {
            const auto remote = m_Sender.Remote();
            return m_Sender.LocalClient()->IsConnectionEstablished() && remote &&
                   remote->IsConnectionEstablished();
        });
    }
    std::shared_ptr<CDDClient> Requester() override
    {
        return m_bLocalRequests ? m_Sender.LocalClient() : m_Sender.Remote();
    }
    std::shared_ptr<CDDClient> Other() override
    {
        return m_bLocalRequests ? m_Sender.Remote() : m_Sender.LocalClient();
    }
    int Notices() const override
    {
        return m_bLocalRequests ? m_Sender.localNotices : m_Sender.remoteNotices;
    }
    unsigned short OtherPort() const override
    {
        return m_bLocalRequests ? m_Site.Port() : m_Local.Port();
    }

  private:
    // A sender that counts the notices on each side and keeps hold of the client made for the
    // added server, while the base class goes on handling the traffic.
    class CSender : public CDataTransfer
    {
      public:
        CSender() : CDataTransfer("notices", true, nullptr, false)
        {
        }
        ~CSender() override
        {
            // Shut down here and not left to the base destructor: by then the overrides and the
            // mutex below would be gone, and a late callback could no longer reach them.
            Shutdown();
        }
        // Hands the new client to the caller through out and keeps just a weak reference, so the
        // road does not prolong its life. If another client is made, Remote() returns the newer
        // one.
        void CreateDataTransferClient(long clientId, INotificationFromClients *sink,
                                      std::shared_ptr<CDataTransferClient> &out,
                                      LNK::CAutoConnector *, bool) override
        {
            auto client = std::make_shared<CHostClient>(clientId, sink);
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_pRemote = client;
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
        }
        void OnClientConnectError(CDataTransferClient *, ConnectErrorType, const char *) override
        {
        }
        void OnReceive(CTransfer *transfer) override
        {
            // Counts first and then lets the base class handle the notice, since that handling is
            // what could forward it; without the call the test would prove nothing.
            localNotices += transfer->IsElapsedReplyEvent() != 0 ? 1 : 0;
            CDataTransfer::OnReceive(transfer);
        }
        std::shared_ptr<CDDClient> LocalClient() const
        {
            return GetLocalClient();
        }
        // Null before the client is created and after its last owner has released it. The lock is
        // needed because the pointer may be set while a test is polling.
        std::shared_ptr<CDDClient> Remote()
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            return m_pRemote.lock();
        }
        std::atomic<int> localNotices{0}, remoteNotices{0};

      protected:
        void OnReceiveFromClients(CTransfer *transfer, const char *serverName,
                                  long clientId) override
        {
            // The counterpart for the added server's client; again the base class still gets the
            // transfer.
            remoteNotices += transfer->IsElapsedReplyEvent() != 0 ? 1 : 0;
            CDataTransfer::OnReceiveFromClients(transfer, serverName, clientId);
        }

      private:
        std::mutex m_Mutex;
        std::weak_ptr<CHostClient> m_pRemote;
    };

    bool m_bLocalRequests;
    // The order of these members matters: the port table below reads the site dispatcher's port,
    // and the sender, declared last, is destroyed first while both dispatchers still exist.
    CDispatcher m_Local, m_Site;
    // The sender broadcasts to the site-server port: the site dispatcher's.
    FederationTest::CServicePorts m_Ports{m_Site.Port(), 0, 0, 0};
    CSender m_Sender;
};
} // namespace

TEST(NoticeCirculationFault, ANoticeIsNotForwardedAndLeavesTheProcessIdle)
{
    const struct
    {
        const char *name;
        // A factory and not a finished road, so that each row's dispatchers and clients start in
        // its own turn and are gone before the next row is measured.
        std::function<std::unique_ptr<CRoad>()> make;
    } rows[] = {
        {"bridge, local client times out", [] { return std::make_unique<CBridgeRoad>(true); }},
        {"bridge, remote client times out", [] { return std::make_unique<CBridgeRoad>(false); }},
        {"sender, local client times out", [] { return std::make_unique<CSenderRoad>(true); }},
        {"sender, remote client times out", [] { return std::make_unique<CSenderRoad>(false); }},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<CRoad> road = row.make();
        ASSERT_TRUE(road->Establish());
        const auto requester = road->Requester();
        const auto other = road->Other();
        // Whatever of the awaited event reaches the far dispatcher came through the road.
        CProbe far(road->OtherPort(), {kRequest}, true);
        ASSERT_TRUE(far.Connected());
        // Baselines taken once the road is up, so that bytes sent while connecting do not count as
        // forwarded.
        const double requesterSent = ClientCounter(*requester, "Sent");
        const double otherSent = ClientCounter(*other, "Sent");

        CTransfer request(1, -1, false, kRequest, false);
        // The request waits for its own event with a timeout of zero, so the notice comes without
        // a real delay.
        request.setReplyEvent(kRequest);
        request.setReplyTimeout(0);
        ASSERT_TRUE(requester->SendData(&request));
        // The first notice must have arrived before the window opens; otherwise a quiet window
        // could just mean that nothing had happened yet.
        ASSERT_TRUE(WaitFor([&] { return road->Notices() > 0; }));

        // The window is what is measured: it ends early only when something was forwarded.
        const double cpuBefore = CpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        // Any one of three signs ends the wait with true: bytes sent by the other client, the
        // event at the far dispatcher, or a second notice. False means that all three stayed away
        // for the whole window.
        const bool forwarded = WaitFor(
            [&] {
                return ClientCounter(*other, "Sent") != otherSent ||
                       far.Log().Count(kRequest) > 0 || road->Notices() > 1;
            },
            kWindow);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Divided by the time really spent, as the wait may end early. 0.1 s of CPU over 5 s gives
        // 0.02; several busy threads can push the share above 1.
        const double cpuShare = (CpuSeconds() - cpuBefore) / wall;
        // These checks do not stop the test, so a failing row still prints its figure and the next
        // rows still run.
        EXPECT_FALSE(forwarded);
        EXPECT_EQ(ClientCounter(*other, "Sent") - otherSent, 0) << "bytes forwarded";
        EXPECT_EQ(far.Log().Count(kRequest), 0u) << "frames reached the far dispatcher";
        EXPECT_EQ(road->Notices(), 1) << "the notice came round again";
        // Exactly one 30-byte frame may have left: the request itself. A notice sent back out on
        // this side would raise the difference.
        EXPECT_EQ(ClientCounter(*requester, "Sent") - requesterSent, kHeaderOnlyFrame)
            << "more than the request left the requester";
        // Over the full window this allows less than 0.25 s of CPU for the whole process.
        EXPECT_LT(cpuShare, 0.05);
        // Bytes are turned into frames by dividing by the header-only size, so 60 forwarded bytes
        // print as 2 frames, and a share of 0.02 prints as 2 %.
        Figure(std::string("notice circulation (") + row.name + "): forwarded, CPU over 5 s",
               std::to_string((ClientCounter(*other, "Sent") - otherSent) / kHeaderOnlyFrame) +
                   " frames, " + std::to_string(cpuShare * 100) + " %");
    }
}
