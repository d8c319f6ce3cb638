// The dispatcher's fallbacks when a system call or an allocation fails, reached through the
// stand-ins' fault seam: a worker whose wait fails, a removal that the thread pool refuses, and a
// removal without memory for its record.

#include "DataDispatcher.h"
#include "ServerTestSupport.h"
#include "support/Faults.h"

#include <chrono>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

using namespace ServerTest;
using Tamrin::EFaultPoint;
using ::testing::_;

namespace
{
class DispatcherWorkerFault : public CDispatcherTest
{
};

class DispatcherRemovalFault : public CDispatcherTest
{
  protected:
    // Destroys the dispatcher; true when that did not sit out the destructor's wait (3 s) for
    // removals still pending, that is when every queued removal was counted out.
    bool DestroyWithoutWaitingForRemovals()
    {
        const auto before = std::chrono::steady_clock::now();
        m_pDispatcher.reset();
        return std::chrono::steady_clock::now() - before < std::chrono::milliseconds(2500);
    }
};

std::string ThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

size_t CountAt(const TestSupport::CLogCapture &log, const std::string &text, int level,
               const std::string &function)
{
    size_t count = 0;
    for (const SLogRecord &record : log.Records())
        count += record.text == text && record.level == level && record.function == function;
    return count;
}
} // namespace

// The worker then polls: frames still flow, in order, the failure is told once, and a stop
// request still ends the thread.
TEST_F(DispatcherWorkerFault, AFailedWaitTurnsTheWorkerToPollingAndFramesStillFlow)
{
    TestSupport::CScopedFault wait(EFaultPoint::eWaitForMultipleObjects);
    Start();
    ASSERT_TRUE(TestSupport::WaitFor([&] { return wait.Made() == 1; }))
        << "the worker never waited";
    auto a = Connect("A", kGuidA, {kEventA});
    auto b = Connect("B", kGuidB, {kEventA});
    for (const char *text : {"one", "two", "three"})
        a->Write(DataFrame(kEventA, text));
    ASSERT_TRUE(b->WaitForFrames(4)) << "the polling worker forwarded nothing";
    const std::vector<SFrame> frames = b->Frames();
    const char *const expected[] = {"one", "two", "three"};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(frames.at(i + 1).payload.begin(), frames.at(i + 1).payload.end()),
                  expected[i]);

    m_pDispatcher.reset();
    EXPECT_EQ(CountAt(m_Log, "Wait failed; polling from now on", 4,
                      "TXLNK::CDataDispatcher::WorkerThread"),
              1u);
    EXPECT_EQ(m_Log.CountContaining("did not stop within"), 0u) << "the worker ignored its stop";
    EXPECT_EQ(wait.Made(), 1u);
}

// Refused by the pool, the removal is made on the thread that reported the end, as the work item
// would have made it: the host hears of it, the count drops, and the pending removal is counted
// out. The pool's own road is the row that shows the thread tells the two apart.
TEST_F(DispatcherRemovalFault, ARemovalThePoolRefusesIsMadeOnTheReportingThread)
{
    const struct
    {
        const char *name;
        bool inProcess;
        bool refused;
    } rows[] = {
        {"TCP client, pool refuses", false, true},
        {"in-process client, pool refuses", true, true},
        {"TCP client, pool takes the item", false, false},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        m_Log.Clear();
        std::mutex mutex;
        std::vector<std::string> removedOn;
        long removedId = 0;
        EXPECT_CALL(m_Notify, OnClientRemoved(_)).WillOnce([&](long id) {
            std::lock_guard<std::mutex> lock(mutex);
            removedOn.push_back(ThreadName());
            removedId = id;
        });
        Start();
        auto b = Connect("B", kGuidB, {kEventA});
        std::unique_ptr<CRawClient> tcp;
        std::shared_ptr<CMemoryPeer> peer;
        {
            TestSupport::CScopedFault pool(EFaultPoint::eQueueUserWorkItem, row.refused ? 1 : 0);
            if (row.inProcess)
            {
                peer = CMemoryPeer::Make();
                ASSERT_TRUE(peer->Connect(m_usPort, ConnectFrame("A", kGuidA, "", {kEventA})));
                ASSERT_TRUE(peer->WaitForFrames(1));
                peer->Disconnect();
            }
            else
            {
                tcp = Connect("A", kGuidA, {kEventA});
                tcp->Close();
            }
            ASSERT_TRUE(TestSupport::WaitFor([&] {
                std::lock_guard<std::mutex> lock(mutex);
                return !removedOn.empty();
            })) << "the host never heard of the removal";
            EXPECT_EQ(pool.Made(), row.refused ? 1u : 0u);
        }
        EXPECT_TRUE(
            TestSupport::WaitFor([&] { return Counter("DataDispatcher/ClientCount") == 1; }));
        EXPECT_EQ(CountAt(m_Log, "QueueUserWorkItem failed; removing on this thread", 4,
                          "TXLNK::CDataDispatcher::OnDisconnected"),
                  row.refused ? 1u : 0u);
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_NE(removedId, -1) << "the client that stayed was removed";
            EXPECT_EQ(m_Log.Count("Id=" + std::to_string(removedId)), 1u);
            if (row.refused)
                EXPECT_NE(removedOn.at(0), "TxWorkItem");
            else
                EXPECT_EQ(removedOn.at(0), "TxWorkItem");
        }
        EXPECT_TRUE(DestroyWithoutWaitingForRemovals()) << "a removal was never counted out";
        ::testing::Mock::VerifyAndClearExpectations(&m_Notify);
    }
}

// Without memory for the removal record nothing is queued: the endpoint stays listed, the host
// hears nothing, and the shutdown takes the endpoint with the rest of the list.
TEST_F(DispatcherRemovalFault, ARemovalWithoutMemoryLeavesTheEndpointListedUntilShutdown)
{
    EXPECT_CALL(m_Notify, OnClientRemoved(_)).Times(0);
    Start();
    auto a = Connect("A", kGuidA, {kEventA});
    auto b = Connect("B", kGuidB, {kEventA});
    {
        TestSupport::CFailNothrowNew memory;
        a->Close();
        ASSERT_TRUE(TestSupport::WaitFor([&] {
            return CountAt(m_Log, "Out of memory for AsyncData", 4,
                           "TXLNK::CDataDispatcher::OnDisconnected") == 1;
        })) << "the removal's allocation never failed";
        EXPECT_EQ(memory.Made(), 1u);
    }
    EXPECT_EQ(m_Log.CountContaining("call QueueUserWorkItem()"), 0u);
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), 2);

    // The endpoint left in the list does no harm: the others still get their frames.
    auto c = Connect("C", kGuidC, {kEventA});
    b->Write(DataFrame(kEventA, "after"));
    EXPECT_TRUE(c->WaitForFrames(2));

    m_pDispatcher->Shutdown();
    EXPECT_EQ(m_Log.Count("size=3"), 1u);
    EXPECT_EQ(Counter("DataDispatcher/ClientCount"), 0);
    EXPECT_TRUE(DestroyWithoutWaitingForRemovals());
}
