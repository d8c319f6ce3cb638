/*
 * Exercises a bounded queue of shared elements: what it accepts, refuses and hands back, and the
 * monitoring counters it publishes under its base name. Single-threaded cases come first, most of
 * them as a table of scripted steps that ends with the counters being compared. The threaded tests
 * encode producer and position in the sender id, so one integer is enough to check order, loss and
 * duplication after the elements have crossed threads. Counters are compared once the work on a
 * queue has ended, in the threaded tests after the producers are joined, because the totals are
 * only final then.
 */
#include "DataDispatcher/MonitoredQueue.h"

#include "support/TestSupport.h"
#include "tamrin/Monitor.h"
#include "tamrin/Settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using TXLNK::CMonitoredQueue;
using TXLNK::SQueueElement;
using Queue = CMonitoredQueue<SQueueElement>;

// The sender id is the element's identity in these tests, and the size of the allocated frame is
// what the byte bound is tested with. The default of 30 matters to tests that do arithmetic on
// frame bytes.
std::shared_ptr<SQueueElement> Element(std::int32_t id, size_t frameBytes = 30)
{
    auto element = std::make_shared<SQueueElement>();
    element->m_lSenderId = id;
    element->m_pFrame = std::make_shared<CMemoryBuffer>();
    element->m_pFrame->Allocate(frameBytes);
    return element;
}

// A counter of the queue, or -1 when it is not published.
double Counter(const Queue &queue, const char *name)
{
    double value = 0;
    // Counters start at 0 and count upwards, so -1 cannot be mistaken for a published value. A row
    // that expects no counter at all can therefore use the same comparison as the others.
    return Tamrin::ReadCounter(queue.getBase() + "/" + name, value) ? value : -1;
}

// One step of a queue script: push an element of `bytes` bytes, pop, or clear.
struct SStep
{
    enum eKind
    {
        ePush,
        ePop,
        ePopAll,
        eClear
    } kind;
    size_t bytes;      // push: frame bytes
    bool ok;           // push/pop result
    // Refused pushes use up a number too. After an accepted, a refused and another accepted push,
    // the elements in the queue are 1 and 3.
    int id;            // pop: id of the element expected (pushes are numbered 1, 2, ...); pop all:
                       // the first id expected
    int count = 0;     // pop all: how many elements, with consecutive ids from id
    int wasEmpty = -1; // push: whether the queue was empty before it (-1: not checked)
};

SStep Push(bool ok, size_t bytes = 30)
{
    return {SStep::ePush, bytes, ok, 0};
}
// A push whose answer to "was the queue empty" is checked.
SStep PushInto(bool empty, bool ok, size_t bytes = 30)
{
    return {SStep::ePush, bytes, ok, 0, 0, empty ? 1 : 0};
}
// The id matters only for a pop that succeeds; a failing one is checked against a sentinel
// instead, so the default is enough.
SStep Pop(bool ok, int id = 0)
{
    return {SStep::ePop, 0, ok, id};
}
SStep PopAll(int firstId, int count)
{
    return {SStep::ePopAll, 0, true, firstId, count};
}
SStep Clear()
{
    return {SStep::eClear, 0, true, 0};
}

struct SQueueCase
{
    const char *name;
    // Limit on the number of elements, independent of maxBytes: a push can be refused by either.
    std::uint64_t maxSize;
    bool monitorSize;
    std::uint64_t maxBytes;
    std::vector<SStep> steps;
    double in, out, size, dropped; // size -1: no such counter
};

TEST(MonitoredQueue, CountsWhatGoesInAndOut)
{
    // About a million bytes, far above the few 30-byte frames a row pushes, so in rows using it
    // only the element limit can refuse.
    const std::uint64_t big = 1 << 20;
    // The byte-bound row, traced with bound 100: 60 goes in, 50 would make 110 and is refused, 40
    // fills it to exactly 100, and 1 more is refused. Popping element 1 releases 60 and leaves 40,
    // so the next 50 fits. The pop after it yields id 3, since the refused push took number 2.
    // That gives three in, two out, one left and two dropped.
    const SQueueCase cases[] = {
        {"maximum 2 refuses the third push",
         2,
         true,
         big,
         {Push(true), Push(true), Push(false)},
         2,
         0,
         2,
         1},
        {"pop on an empty queue counts nothing", 10, true, big, {Pop(false)}, 0, 0, 0, 0},
        {"three in, two out, the third is left",
         10,
         true,
         big,
         {Push(true), Push(true), Push(true), Pop(true, 1), Pop(true, 2)},
         3,
         2,
         1,
         0},
        {"clear keeps in and out",
         10,
         true,
         big,
         {Push(true), Push(true), Pop(true, 1), Push(true), Clear(), Pop(false)},
         3,
         1,
         0,
         0},
        {"without size monitoring there is no size",
         10,
         false,
         big,
         {Push(true), Push(true), Pop(true, 1)},
         2,
         1,
         -1,
         0},
        {"byte bound refuses what does not fit",
         10,
         true,
         100,
         {Push(true, 60), Push(false, 50), Push(true, 40), Push(false, 1), Pop(true, 1),
          Push(true, 50), Pop(true, 3)},
         3,
         2,
         1,
         2},
        {"an element larger than the byte bound", 10, true, 100, {Push(false, 101)}, 0, 0, 0, 1},
        {"pop all takes every element in order and frees the byte bound",
         10,
         true,
         100,
         {PushInto(true, true, 60), PushInto(false, true, 40), Push(false, 1), PopAll(1, 2),
          PushInto(true, true, 100), PopAll(4, 1), PopAll(0, 0)},
         3,
         3,
         0,
         1},
        {"a refused push into an empty queue still says it was empty",
         10,
         true,
         100,
         {PushInto(true, false, 101), PushInto(true, true, 10), Pop(true, 2)},
         1,
         1,
         0,
         1},
        {"clear frees the byte bound",
         10,
         true,
         100,
         {Push(true, 100), Push(false, 1), Clear(), Push(true, 100)},
         2,
         0,
         1,
         1},
    };
    for (const SQueueCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        // The queue lives for one row. Each row's destruction withdraws its counters, so the next
        // queue named "Table" begins counting from zero.
        Queue queue("Table", row.maxSize, row.monitorSize, row.maxBytes);
        int pushed = 0;
        for (const SStep &step : row.steps)
        {
            switch (step.kind)
            {
            case SStep::ePush: {
                // Starts as the opposite of the expected answer, so the check below fails if Push
                // does not write the flag. With an expected 1 it starts false, with an expected 0
                // it starts true.
                bool wasEmpty = step.wasEmpty != 1;
                EXPECT_EQ(queue.Push(Element(++pushed, step.bytes), &wasEmpty), step.ok)
                    << "push " << pushed;
                if (step.wasEmpty >= 0)
                {
                    EXPECT_EQ(wasEmpty, step.wasEmpty == 1) << "push " << pushed;
                }
                break;
            }
            case SStep::ePopAll: {
                std::deque<std::shared_ptr<SQueueElement>> out;
                queue.PopAll(out);
                // Has to be fatal: the loop below indexes up to step.count and would run past the
                // end of a shorter deque. It also ends the whole test, so later rows are not run.
                ASSERT_EQ(out.size(), static_cast<size_t>(step.count));
                for (int i = 0; i < step.count; ++i)
                    EXPECT_EQ(out[static_cast<size_t>(i)]->m_lSenderId, step.id + i);
                break;
            }
            case SStep::ePop: {
                // A failed pop must leave the caller's pointer alone. The id -7 is given to no
                // pushed element, so finding it afterwards shows that out still refers to the
                // sentinel.
                auto sentinel = Element(-7);
                auto out = sentinel;
                EXPECT_EQ(queue.Pop(out), step.ok);
                EXPECT_EQ(out->m_lSenderId, step.ok ? step.id : -7);
                break;
            }
            case SStep::eClear:
                queue.Clear();
                break;
            }
        }
        EXPECT_EQ(Counter(queue, "In"), row.in);
        EXPECT_EQ(Counter(queue, "Out"), row.out);
        EXPECT_EQ(Counter(queue, "Size"), row.size);
        EXPECT_EQ(Counter(queue, "Dropped"), row.dropped);
        // GetSize is compared with the counter only where the row expects one; -1 marks a missing
        // counter, not a size.
        if (row.size >= 0)
        {
            EXPECT_EQ(static_cast<double>(queue.GetSize()), row.size);
        }
    }
}

TEST(MonitoredQueue, NamesAreMadeUniqueAndLeaveWithTheQueue)
{
    // Held by pointer so that it can be destroyed in the middle of the test while the second queue
    // stays alive.
    auto first = std::make_unique<Queue>("DataDispatcher", 0x7fffffff, true);
    Queue second("DataDispatcher", 0x7fffffff, true);
    EXPECT_EQ(first->getBase(), "Queue/DataDispatcher");
    EXPECT_EQ(second.getBase(), "Queue/DataDispatcher#2");
    // Gives the first queue an In of 1. The second must still read 0 at the end, which shows that
    // the two share no counter despite asking for the same name.
    ASSERT_TRUE(first->Push(Element(1)));
    first.reset();
    double value = 0;
    EXPECT_FALSE(Tamrin::ReadCounter("Queue/DataDispatcher/In", value));
    EXPECT_EQ(Counter(second, "In"), 0);
}

TEST(MonitoredQueue, ByteBoundComesFromTheSetting)
{
    Tamrin::SetSetting("MAX_QUEUE_BYTES", "64");
    Queue queue("Setting", 100, true);
    // Cleared as soon as the queue exists. The pushes below are still held to 64 bytes, so the
    // bound is taken at construction and not looked up on each push.
    Tamrin::ClearSetting("MAX_QUEUE_BYTES");
    // Exactly 64 bytes fit, because the bound is inclusive; after that a single byte more is
    // refused.
    EXPECT_TRUE(queue.Push(Element(1, 64)));
    EXPECT_FALSE(queue.Push(Element(2, 1)));
    EXPECT_EQ(Counter(queue, "Dropped"), 1);
}

// With room for one element, 2 and 3 are refused in a row and give one log line between them.
// Popping and then pushing 4 successfully ends that run, so the refusal of 5 begins another and
// logs again: two lines for three dropped elements.
TEST(MonitoredQueue, LogsTheFirstRefusalOfEachRun)
{
    TestSupport::CLogCapture capture;
    Queue queue("Logged", 1, true);
    ASSERT_TRUE(queue.Push(Element(1)));
    EXPECT_FALSE(queue.Push(Element(2)));
    EXPECT_FALSE(queue.Push(Element(3)));
    std::shared_ptr<SQueueElement> out;
    ASSERT_TRUE(queue.Pop(out));
    ASSERT_TRUE(queue.Push(Element(4)));
    EXPECT_FALSE(queue.Push(Element(5)));
    size_t lines = 0;
    for (const SLogRecord &record : capture.Records())
    {
        // The record must also name this queue, so lines logged about anything else during the
        // capture are not counted.
        if (record.level == 4 && record.text.find("Queue/Logged") != std::string::npos)
        {
            ++lines;
        }
    }
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(Counter(queue, "Dropped"), 3);
}

TEST(MonitoredQueue, KeepsEachProducersOrderUnderContention)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    Queue queue("Contention", 0x7fffffff, true);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
    {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i)
            {
                // Each producer owns a block of 2000 ids. Id 4005 belongs to producer 2 at
                // position 5, which the consumer recovers by division and remainder.
                queue.Push(Element(p * kPerProducer + i));
            }
        });
    }
    // Starting at -1 lets position 0 pass the strict comparison. These variables live outside the
    // lambda because the predicate can be called many times and each call continues from the
    // elements already popped.
    std::vector<int> last(kProducers, -1);
    int popped = 0;
    bool ordered = true;
    const bool all = TestSupport::WaitFor(
        [&] {
            std::shared_ptr<SQueueElement> out;
            while (queue.Pop(out))
            {
                const int producer = out->m_lSenderId / kPerProducer;
                const int index = out->m_lSenderId % kPerProducer;
                ordered = ordered && index > last[producer];
                last[producer] = index;
                ++popped;
            }
            return popped == kProducers * kPerProducer;
        },
        std::chrono::seconds(10));
    // Joined before anything is asserted: a std::thread destroyed while joinable terminates the
    // process, and the counters are final only when no push is still running.
    for (std::thread &producer : producers)
    {
        producer.join();
    }
    EXPECT_TRUE(all) << "only " << popped << " elements came out";
    EXPECT_TRUE(ordered);
    EXPECT_EQ(Counter(queue, "In"), kProducers * kPerProducer);
    EXPECT_EQ(Counter(queue, "Out"), kProducers * kPerProducer);
    EXPECT_EQ(Counter(queue, "Size"), 0);
}
// Many producers and the one consumer the dispatcher has: producers push single elements and runs
// of three, the consumer spins on HasElements and takes the whole queue each time, as the worker
// does. Whatever a producer got in comes out exactly once and in that producer's order; what the
// byte bound refused is counted, and the bound holds at every take. A consumer that stops while
// the producers are still pushing leaves the rest waiting whole, for the next one.
struct SRaceCase
{
    // Used both in the queue's name and as the suffix of the generated test name, so it may
    // contain only letters, digits and underscores and must differ between cases.
    const char *name;
    std::uint64_t maxBytes; // frame bytes are 30 per element
    bool stopMidway;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const SRaceCase &param, std::ostream *out)
{
    *out << param.name;
}

class MonitoredQueueRace : public ::testing::TestWithParam<SRaceCase>
{
};

TEST_P(MonitoredQueueRace, EveryElementLeavesOnceInItsProducersOrder)
{
    constexpr int kProducers = 6;
    constexpr int kPerProducer = 3000;
    constexpr size_t kFrameBytes = 30;
    const SRaceCase &param = GetParam();
    Queue queue(std::string("Race") + param.name, 0x7fffffff, true, param.maxBytes);
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
    {
        producers.emplace_back([&queue, &finished, p] {
            std::vector<std::shared_ptr<SQueueElement>> run;
            for (int i = 0; i < kPerProducer;)
            {
                // Alternates a run of three with a single push: positions 0 to 2 together, 3
                // alone, 4 to 6 together, and so on. The second condition keeps a run from
                // spilling into the next producer's id block; with 3000 positions the last run
                // starts at 2996 and 2999 goes in alone.
                if (i % 4 == 0 && i + 3 <= kPerProducer)
                {
                    run.clear();
                    for (int k = 0; k < 3; ++k)
                        run.push_back(Element(p * kPerProducer + i + k, kFrameBytes));
                    queue.PushAll(run);
                    i += 3;
                }
                else
                {
                    queue.Push(Element(p * kPerProducer + i, kFrameBytes));
                    ++i;
                }
            }
            // Raised after the producer's last push, so once the count reaches kProducers nothing
            // more will be added to the queue.
            finished.fetch_add(1);
        });
    }

    std::vector<int> last(kProducers, -1);
    std::vector<bool> seen(kProducers * kPerProducer, false);
    int taken = 0;
    bool ordered = true;
    bool doubled = false;
    size_t largestTake = 0;
    std::deque<std::shared_ptr<SQueueElement>> batch;
    const auto take = [&] {
        queue.PopAll(batch);
        largestTake = std::max(largestTake, batch.size());
        for (const std::shared_ptr<SQueueElement> &element : batch)
        {
            const int id = element->m_lSenderId;
            const int producer = id / kPerProducer;
            // Must look at the mark before the next line sets it, otherwise each element would
            // count as a duplicate.
            doubled = doubled || seen[id];
            seen[id] = true;
            // Requires increasing positions, not consecutive ones, because refused elements leave
            // gaps.
            ordered = ordered && id % kPerProducer > last[producer];
            last[producer] = id % kPerProducer;
            ++taken;
        }
        batch.clear();
    };
    // The consumer: the first half of the run (or all of it), taken the moment it shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends when the producers are done, after 20 seconds, or, in the stopping case, once at least
    // half of the 18000 elements have been taken. The deadline keeps a stuck queue from hanging
    // the test in this loop.
    while (finished.load() < kProducers && std::chrono::steady_clock::now() < deadline &&
           !(param.stopMidway && taken >= kProducers * kPerProducer / 2))
    {
        if (queue.HasElements())
            take();
    }
    // The join has to come before the last take. With no producer left, one PopAll can account for
    // the entire remainder, and the counters read afterwards no longer change.
    for (std::thread &producer : producers)
        producer.join();
    // What is left is taken by a consumer that starts afresh.
    take();

    const double in = Counter(queue, "In");
    const double dropped = Counter(queue, "Dropped");
    // Dropped counts elements, not calls: the three elements of a PushAll must add three to the
    // two counters together, or the sum would miss 18000.
    EXPECT_EQ(in + dropped, kProducers * kPerProducer);
    EXPECT_EQ(taken, in) << "accepted elements were lost";
    EXPECT_EQ(Counter(queue, "Out"), in);
    EXPECT_EQ(Counter(queue, "Size"), 0);
    EXPECT_FALSE(doubled) << "an element came out twice";
    EXPECT_TRUE(ordered) << "a producer's elements came out of order";
    // For the bound of 64 * 30 = 1920 bytes, a take may hold at most 64 elements. A larger one
    // would mean that the queue had exceeded its limit at that moment.
    EXPECT_LE(largestTake * kFrameBytes, param.maxBytes) << "the byte bound did not hold";
    EXPECT_EQ(queue.GetBytes(), 0u);
    EXPECT_FALSE(queue.HasElements());
}

// The whole run carries 18000 * 30 = 540000 frame bytes, so a bound of 1 << 40 is never reached
// and those cases can lose nothing to refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitoredQueueRace,
    ::testing::Values(SRaceCase{"Unbounded", 1ull << 40, false},
                      // 64 elements' worth: producers outrun the consumer and are refused.
                      SRaceCase{"ByteBoundRefuses", 64 * 30, false},
                      SRaceCase{"ConsumerStopsWhileProducing", 1ull << 40, true}),
    [](const ::testing::TestParamInfo<SRaceCase> &test) { return std::string(test.param.name); });
} // namespace
