/*
 * Checks the logging front: the id hash, both forms of Log, the level test and the guard that logs
 * on construction. What is logged is read back through a capture. While a capture is active its
 * own level decides what is enabled; without one the process-wide threshold does.
 */
#include "tamrin/Logging.h"

#include "support/TestSupport.h"
#include "tamrin/LogCapture.h"

#include <gtest/gtest.h>

namespace
{
// The threshold is process-wide: every case here starts from the default.
class LoggingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Tamrin::SetLogThreshold(ILogging::eInfo);
    }
    // Needed because a case may end with another threshold, as the one that sets eTrace does, and
    // later tests in the same process would inherit it.
    void TearDown() override
    {
        Tamrin::SetLogThreshold(ILogging::eInfo);
    }
};
} // namespace

TEST(LogId, HashesWithPublishedFnv1aVectors)
{
    struct SRow
    {
        const char *text;
        std::uint64_t hash;
    };
    // The empty text yields the FNV-1a offset basis itself, since no byte is mixed in.
    const SRow rows[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(LogId(row.text), row.hash);
    }
    static_assert(LogId("a") == 0xaf63dc4c8601ec8cull, "usable at compile time");
}

TEST_F(LoggingTest, CaptureReceivesBothFormsWithEveryField)
{
    // Made without a level, the capture takes even eTrace, level 0, although the threshold stands
    // at eInfo.
    TestSupport::CLogCapture capture;
    ILogging &log = ILogging::getInstance();
    log.Log(LogId("Caller::Plain"), "Caller::Plain", ILogging::eError, "plain text\n", false);
    log.Log(2, LogId("Caller::Led"), "Caller::Led", ILogging::eTrace, "led text", true);

    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, LogId("Caller::Plain"));
    EXPECT_FALSE(records[0].hasLead);
    EXPECT_EQ(records[0].function, "Caller::Plain");
    EXPECT_EQ(records[0].level, 4);
    // The trailing newline belongs to the record: the text arrives as it was given.
    EXPECT_EQ(records[0].text, "plain text\n");
    EXPECT_FALSE(records[0].tested);

    EXPECT_EQ(records[1].id, LogId("Caller::Led"));
    EXPECT_TRUE(records[1].hasLead);
    EXPECT_EQ(records[1].lead, 2);
    EXPECT_EQ(records[1].function, "Caller::Led");
    EXPECT_EQ(records[1].level, 0);
    EXPECT_EQ(records[1].text, "led text");
    EXPECT_TRUE(records[1].tested);
}

TEST_F(LoggingTest, CaptureEnablesLevelsFromItsOwnLevelOnly)
{
    ILogging &log = ILogging::getInstance();
    EXPECT_FALSE(log.IsEnabled(1, ILogging::eTrace));
    EXPECT_TRUE(log.IsEnabled(1, ILogging::eInfo));
    {
        TestSupport::CLogCapture capture(ILogging::eTrace);
        EXPECT_TRUE(log.IsEnabled(1, ILogging::eTrace));
        // The form with a lead number in front must follow the capture's level too.
        EXPECT_TRUE(log.IsEnabled(0, 1, ILogging::eTrace));
    }
    // With the capture gone the eInfo threshold applies again, so eTrace is off.
    EXPECT_FALSE(log.IsEnabled(1, ILogging::eTrace));
    {
        // The capture's level replaces the threshold rather than adding to it: eInfo passes the
        // threshold but stays out of an eError capture.
        TestSupport::CLogCapture capture(ILogging::eError);
        log.Log(1, "f", ILogging::eInfo, "info", false);
        log.Log(1, "f", ILogging::eError, "error", false);
        EXPECT_EQ(capture.Records().size(), 1u);
        EXPECT_TRUE(capture.Has("error"));
    }
}

TEST_F(LoggingTest, ThresholdDecidesWhatIsEnabledWithoutCapture)
{
    ILogging &log = ILogging::getInstance();
    Tamrin::SetLogThreshold(ILogging::eError);
    EXPECT_FALSE(log.IsEnabled(1, ILogging::eInfo));
    EXPECT_TRUE(log.IsEnabled(1, ILogging::eError));
    Tamrin::SetLogThreshold(ILogging::eTrace);
    EXPECT_TRUE(log.IsEnabled(1, ILogging::eTrace));
}

TEST_F(LoggingTest, GuardLogsOnceWhenMade)
{
    TestSupport::CLogCapture capture;
    {
        TarvexLogGuard guard(LogId("Scope"), "Scope", ILogging::eInfo, "entered", true);
    }
    // Counted after the guard has gone, so a second line written by its destructor would show up
    // here as well.
    ASSERT_EQ(capture.Count("entered"), 1u);
    EXPECT_TRUE(capture.Records()[0].tested);
}
