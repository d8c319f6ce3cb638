/*
 * Checks the counters that CMonitorElementContainer publishes by name, read back through
 * ReadCounter and SnapshotCounters. Base, optional sub base and element name are joined with
 * slashes to give the published name, which goes away with the container. The names are visible
 * beyond the container that made them, so each case uses a top-level name of its own.
 */
#include "tamrin/Monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace
{
// Asks only whether the name is known; the value read is thrown away.
bool Published(const std::string &name)
{
    double value = 0;
    return Tamrin::ReadCounter(name, value);
}
} // namespace

TEST(Counters, UniqueBaseTakesTheNextFreeSuffix)
{
    // Held by pointer so that the middle container can be destroyed on its own while the others
    // keep their names.
    auto first = std::make_unique<CMonitorElementContainer>("");
    auto second = std::make_unique<CMonitorElementContainer>("");
    auto third = std::make_unique<CMonitorElementContainer>("");
    first->setBaseWithUniqeName("UniqueTest/Server/alice");
    second->setBaseWithUniqeName("UniqueTest/Server/alice");
    third->setBaseWithUniqeName("UniqueTest/Server/alice");
    EXPECT_EQ(first->getBase(), "UniqueTest/Server/alice");
    EXPECT_EQ(second->getBase(), "UniqueTest/Server/alice#2");
    EXPECT_EQ(third->getBase(), "UniqueTest/Server/alice#3");

    // A name freed by a container that went is handed out again.
    second.reset();
    CMonitorElementContainer again("");
    again.setBaseWithUniqeName("UniqueTest/Server/alice");
    EXPECT_EQ(again.getBase(), "UniqueTest/Server/alice#2");
}

TEST(Counters, ElementsArePublishedUnderTheBaseAndLeaveWithTheContainer)
{
    {
        CMonitorElementContainer container("");
        container.setBaseWithUniqeName("LifeTest/Server/bob");
        CMonitorElement *sent = container.add("Sent", "bytes", true);
        ASSERT_NE(sent, nullptr);
        // Adding a name again returns the existing element instead of making a second counter.
        EXPECT_EQ(container.add("Sent", "bytes", true), sent);
        // The last argument decides on publishing: the element is made, but its name cannot be
        // read from outside.
        container.add("Hidden", "bytes", false);
        // Applies to elements added afterwards. "In" lands under bob/Queue, while "Sent", added
        // earlier, stays directly under bob.
        container.setSubBase("Queue");
        container.add("In", "messages", true);

        sent->increment(5);
        sent->increment(-2);
        double value = 0;
        ASSERT_TRUE(Tamrin::ReadCounter("LifeTest/Server/bob/Sent", value));
        EXPECT_EQ(value, 3.0);
        EXPECT_TRUE(Published("LifeTest/Server/bob/Queue/In"));
        EXPECT_FALSE(Published("LifeTest/Server/bob/Hidden"));
    }
    EXPECT_FALSE(Published("LifeTest/Server/bob/Sent"));
    EXPECT_FALSE(Published("LifeTest/Server/bob/Queue/In"));
}

TEST(Counters, SnapshotListsCountersSortedWithUnitsAndValues)
{
    CMonitorElementContainer container("SnapTest");
    // "b" is added before "a", so the order found below must come from sorting, not from
    // insertion.
    container.add("b", "bytes", true)->set(2.5);
    container.add("a", "messages", true)->set(7);

    std::vector<Tamrin::SCounterValue> mine;
    // The snapshot is not limited to this container, so counters of others are filtered out by
    // prefix before counting.
    for (const auto &counter : Tamrin::SnapshotCounters())
        if (counter.name.rfind("SnapTest/", 0) == 0)
            mine.push_back(counter);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].name, "SnapTest/a");
    EXPECT_EQ(mine[0].unit, "messages");
    EXPECT_EQ(mine[0].value, 7.0);
    EXPECT_EQ(mine[1].name, "SnapTest/b");
    EXPECT_EQ(mine[1].unit, "bytes");
    EXPECT_EQ(mine[1].value, 2.5);
}

TEST(Counters, ConcurrentIncrementsAreNotLost)
{
    CMonitorElementContainer container("RaceTest");
    CMonitorElement *counter = container.add("Hits", "count", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([counter] {
            for (int i = 0; i < 20000; ++i)
                counter->increment(1);
        });
    for (auto &thread : threads)
        thread.join();
    // 4 threads times 20000 steps. A plain read, add and write back would let threads overwrite
    // each other's steps; a double holds this whole number exactly, so equality is a fair test.
    EXPECT_EQ(counter->get(), 80000.0);
}

TEST(Counters, ControlCharactersFromPeersDoNotReachTheName)
{
    CMonitorElementContainer container("");
    // The newline must come out as an underscore, which keeps a name chosen by a peer on one line
    // wherever counters are listed.
    container.setBaseWithUniqeName("CleanTest/eve\nfake");
    container.add("Sent", "bytes", true);
    EXPECT_TRUE(Published("CleanTest/eve_fake/Sent"));
}
