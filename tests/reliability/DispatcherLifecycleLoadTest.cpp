// Stopping and destroying a dispatcher while its clients send: no crash, destruction within its
// bound, no host callback after destruction, and the same port serves the next dispatcher.

#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Reliability;

namespace
{
constexpr unsigned kEvent = 0x1000;
// The way of stopping rotates with the round number, so rounds 0 to 99 give 34 with StopListen, 33
// with Shutdown and 33 with destruction alone.
constexpr unsigned kRounds = 100;
constexpr unsigned kClients = 20;

// Counts every host callback and any that comes once the dispatcher is gone.
class CCanaryNotify : public CCountingNotify
{
  public:
    void OnSocketClientAccepted(long id, const char *address, unsigned short port) override
    {
        Check();
        CCountingNotify::OnSocketClientAccepted(id, address, port);
    }
    void OnClientNotAccepted(const std::shared_ptr<LNK::TcpSocket> &socket) override
    {
        Check();
        CCountingNotify::OnClientNotAccepted(socket);
    }
    void OnClientRemoved(long id) override
    {
        Check();
        CCountingNotify::OnClientRemoved(id);
    }
    void OnError(const char *text) override
    {
        Check();
        CCountingNotify::OnError(text);
    }
    std::atomic<bool> m_bDestroyed{false};
    // Not reset between rounds: one late callback fails its own round and every round after it.
    std::atomic<long> m_Late{0};

  private:
    void Check()
    {
        if (m_bDestroyed)
            ++m_Late;
    }
};
} // namespace

TEST(DispatcherStopFault, StopsAndGoesWhileClientsSendRoundAfterRound)
{
    RaiseDescriptorLimit();
    CAllowAll auth;
    // Declared outside the loop so it outlives each dispatcher: a late callback then reaches a
    // living object and is counted.
    CCanaryNotify canary;
    const unsigned short port = TestSupport::FreeTcpPort();
    double slowest = 0;
    for (unsigned round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both must be reset before the next dispatcher exists. Its ordinary callbacks would
        // otherwise count as late, and the wait for exactly 20 accepted clients would start from
        // the 20 of the round before.
        canary.m_bDestroyed = false;
        canary.m_Tcp = 0;
        auto dispatcher = std::make_shared<TXLNK::CDataDispatcher>(
            "stop", "6B29FC40-CA47-1067-B31D-00DD010662DA", auth, &canary);
        ASSERT_TRUE(TestSupport::WaitFor([&] { return dispatcher->StartListen(port); }))
            << "port " << port << " not free again for the next dispatcher";

        std::vector<std::unique_ptr<CTcpPeer>> clients;
        for (unsigned i = 0; i < kClients; ++i)
        {
            clients.push_back(std::make_unique<CTcpPeer>(port, kClients, 1000000));
            clients.back()->Write(SubscribeFrame("c" + std::to_string(i), i, kEvent));
        }
        ASSERT_TRUE(TestSupport::WaitFor([&] { return canary.m_Tcp == kClients; }));
        std::atomic<bool> stop{false};
        // From here until the joins only EXPECT is used: an ASSERT would return with joinable
        // threads, and destroying those ends the process.
        std::vector<std::thread> senders;
        for (unsigned i = 0; i < kClients; ++i)
            senders.emplace_back([&, i] {
                // Each write carries 16 consecutive numbers, seq to seq + 15. The limit is a
                // multiple of 16, so the last batch would be 999,984 to 999,999.
                for (unsigned seq = 0; !stop && seq < 1000000; seq += 16)
                {
                    Bytes batch;
                    for (unsigned k = 0; k < 16; ++k)
                    {
                        const Bytes frame = NumberedFrame(kEvent, i, seq + k);
                        batch.insert(batch.end(), frame.begin(), frame.end());
                    }
                    // A failed write is the normal end for a sender here, since the dispatcher
                    // goes away under it.
                    if (!clients[i]->Write(batch))
                        return;
                }
            });
        // Traffic is flowing once every client has received something.
        EXPECT_TRUE(TestSupport::WaitFor([&] {
            for (const auto &c : clients)
                if (c->Counter().Tally().Total() == 0)
                    return false;
            return true;
        }));

        switch (round % 3)
        {
        case 0:
            dispatcher->StopListen();
            break;
        case 1:
            dispatcher->Shutdown();
            break;
        default:
            break; // destruction alone
        }
        // The clock starts after StopListen or Shutdown, so the 3.5 s bound covers destruction
        // alone. The senders are still writing at this point, as stop is set only afterwards.
        const auto before = std::chrono::steady_clock::now();
        dispatcher.reset();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        // Set only once reset has returned, so callbacks made during the destruction itself are
        // not late.
        canary.m_bDestroyed = true;
        slowest = std::max(slowest, took);
        EXPECT_LT(took, 3.5);

        // The order matters: the flag ends the loops, closing the connections ends writes still
        // under way, and the peers are destroyed only after the joins because the threads use
        // them.
        stop = true;
        for (auto &c : clients)
            c->Close();
        for (std::thread &t : senders)
            t.join();
        clients.clear();
        EXPECT_EQ(canary.m_Late, 0) << "a host callback came after the dispatcher was destroyed";
    }
    Figure("dispatcher stop rounds", std::to_string(kRounds) + ", slowest destruction " +
                                         std::to_string(slowest) + " s, late callbacks " +
                                         std::to_string(canary.m_Late.load()));
}
