/*
 * Drives Tamrin::CLogRateLimit with chosen time points and compares what reaches a log capture.
 * The first line is written and starts a one-second wait, during which further lines are only
 * counted. The next line after the wait is written as it is if none were held back; otherwise a
 * report that counts it too takes its place. Flushing and destruction report what is still
 * counted. Apart from the destruction case, the cases pass the time in, so their results do not
 * depend on the speed of the machine.
 */
#include "tamrin/LogRateLimit.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Clock = Tamrin::CLogRateLimit::Clock;
using std::chrono::milliseconds;

constexpr const char *kFunction = "Test::Refuse";

// A flood of one kind of line, at the times given, on a limit of one line a second: what reaches
// the log, in order. A line's text is its time, so a line written shows which one it was.
struct SFloodCase
{
    const char *name;
    std::vector<int> at; // milliseconds from the start
    int flushAt;         // -1: no flush
    std::vector<std::string> written;
    int heldAtEnd; // reported when the limit is destroyed
};

// The seconds come as text, so that each row spells out the one-decimal form it expects.
std::string Held(int count, const char *seconds)
{
    return std::to_string(count) + " more lines like \"Refused\" were held back in the last " +
           seconds + " s";
}

const SFloodCase kFloodCases[] = {
    {"a single line", {0}, -1, {"line 0"}, 0},
    {"lines within the second are held back", {0, 1, 500, 999}, -1, {"line 0"}, 3},
    {"the first line after the second reports those held back, itself included",
     {0, 1, 500, 1000},
     -1,
     {"line 0", Held(3, "1.0")},
     0},
    {"a steady flood: one report a second",
     {0, 300, 600, 900, 1200, 1500, 1800, 2100, 2400, 2500},
     -1,
     {"line 0", Held(4, "1.2"), Held(4, "1.2")},
     1},
    {"a line after a quiet second is written as it is",
     {0, 2500, 7000},
     -1,
     {"line 0", "line 2500", "line 7000"},
     0},
    {"the report after a long pause spans the pause",
     {0, 100, 60000},
     -1,
     {"line 0", Held(2, "60.0")},
     0},
    {"a flush reports what is held back", {0, 100, 200}, 700, {"line 0", Held(2, "0.7")}, 0},
    {"a flush with nothing held back writes nothing", {0, 1500}, 1800, {"line 0", "line 1500"}, 0},
};

TEST(LogRateLimit, WritesTheFirstLineThenOneReportASecondWithTheExactCount)
{
    const Clock::time_point start{};
    for (const SFloodCase &row : kFloodCases)
    {
        SCOPED_TRACE(row.name);
        // Declared outside the inner block because the limit may write its last report while being
        // destroyed, and the capture has to be there to receive it.
        TestSupport::CLogCapture log;
        {
            Tamrin::CLogRateLimit limit(kFunction, 4, "Refused");
            for (int at : row.at)
                limit.Log(start + milliseconds(at), [at] { return "line " + std::to_string(at); });
            if (row.flushAt >= 0)
                limit.Flush(start + milliseconds(row.flushAt));
            std::vector<std::string> written;
            for (const SLogRecord &record : log.Records())
            {
                EXPECT_EQ(record.function, kFunction);
                EXPECT_EQ(record.id, LogId(kFunction));
                EXPECT_EQ(record.level, 4);
                written.push_back(record.text);
            }
            EXPECT_EQ(written, row.written);
            // Drops the lines already compared, so that what the capture holds after the block can
            // only come from the destructor.
            log.Clear();
        }
        const auto reported = log.Records();
        if (row.heldAtEnd == 0)
        {
            EXPECT_TRUE(reported.empty()) << "destroyed with nothing held back, it wrote";
        }
        else
        {
            ASSERT_EQ(reported.size(), 1u);
            // Only the start of the text is compared: no time is passed to the destructor, so the
            // seconds in its report are not fixed. rfind with position 0 returns 0 only for a
            // match at the very start.
            EXPECT_EQ(reported[0].text.rfind(std::to_string(row.heldAtEnd) +
                                                 " more lines like \"Refused\" were held back",
                                             0),
                      0u)
                << reported[0].text;
        }
    }
}

TEST(LogRateLimit, DestructionReportsTheLinesStillHeldBack)
{
    TestSupport::CLogCapture log;
    {
        Tamrin::CLogRateLimit limit(kFunction, 4, "Refused");
        // No time is given here, so the real clock counts. The five calls are expected to fall
        // within one second: one is written and four are held back.
        for (int i = 0; i < 5; ++i)
            limit.Log([] { return std::string("refused"); });
    }
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "refused");
    EXPECT_EQ(records[1].text.rfind("4 more lines like \"Refused\" were held back in the last ", 0),
              0u)
        << records[1].text;
}

TEST(LogRateLimit, MakesTheTextOfWrittenLinesOnly)
{
    TestSupport::CLogCapture log;
    Tamrin::CLogRateLimit limit(kFunction, 4, "Refused");
    const Clock::time_point start{};
    int made = 0;
    // 10, 20 and 30 are held back, and 2000 turns into a report of those three and itself. A
    // report needs no line text, so the callback runs for time 0 alone.
    for (int at : {0, 10, 20, 30, 2000})
        limit.Log(start + milliseconds(at), [&made] {
            ++made;
            return std::string("refused");
        });
    EXPECT_EQ(made, 1) << "texts were made for lines held back";
}

// Kinds are limited each on its own: a flood of one does not hold back the first line of another.
TEST(LogRateLimit, EachKindHasItsOwnLimit)
{
    TestSupport::CLogCapture log;
    Tamrin::CLogRateLimit first(kFunction, 4, "First");
    Tamrin::CLogRateLimit second(kFunction, 4, "Second");
    const Clock::time_point start{};
    // The calls run from 0 to 99 ms, so the first limit is still holding lines back when the
    // second gets its line at 100 ms.
    for (int i = 0; i < 100; ++i)
        first.Log(start + milliseconds(i), [] { return std::string("first"); });
    second.Log(start + milliseconds(100), [] { return std::string("second"); });
    EXPECT_EQ(log.Count("first"), 1u);
    EXPECT_EQ(log.Count("second"), 1u);
}
} // namespace
