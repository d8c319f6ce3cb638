/*
 * Checks the helpers that other code leans on: text cleaning, the dispatcher registry, day counts,
 * string tables, module handles and settings. Most tests run a table of inputs against expected
 * results. The registry, the string tables and the settings outlive a single test, so each test
 * that changes them takes its entries out again and uses keys of its own.
 */
#include "tamrin/Util.h"

#include "tamrin/Logging.h"
#include "tamrin/Module.h"
#include "tamrin/Settings.h"
#include "tamrin/StringTable.h"
#include "tamrin/Time.h"
#include "win32/Thread.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(CleanUnprintableString, BlanksControlCharactersAndTrimsTheEnd)
{
    struct SRow
    {
        const char *name;
        const char *input;
        // The largest size_t stands for no bound, so the text is looked at up to its terminator.
        size_t size;
        const char *expected;
    };
    // With size 3, "ab\ncd\n" is looked at up to its first line feed; that is cut and the text
    // ends there as "ab". With size 2 only "ab" is seen, nothing needs cutting, and "\ncd" stays.
    // The first control character's literal is split because "\x01b" would be read as one longer
    // hex escape.
    const SRow rows[] = {
        {"clean text stays", "alice", static_cast<size_t>(-1), "alice"},
        {"control characters inside become blanks",
         "a\x01"
         "b\tc",
         static_cast<size_t>(-1), "a b c"},
        {"line end and blanks at the end are cut", "bob \r\n", static_cast<size_t>(-1), "bob"},
        {"delete character", "x\x7fy", static_cast<size_t>(-1), "x y"},
        {"only control characters", "\n\n", static_cast<size_t>(-1), ""},
        {"bytes above ASCII stay", "caf\xc3\xa9", static_cast<size_t>(-1), "caf\xc3\xa9"},
        {"size bounds the bytes looked at", "ab\ncd\n", 3, "ab"},
        {"nothing beyond size is touched", "ab\ncd", 2, "ab\ncd"},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        // Cleaning works in place, so the literal is copied first. An input may have at most 31
        // characters.
        char text[32];
        std::strcpy(text, row.input);
        CUtil::CleanUnprintableString(text, row.size);
        EXPECT_STREQ(text, row.expected);
    }
    // A null text must be accepted even with a size that is not zero.
    CUtil::CleanUnprintableString(nullptr, 5);
}

TEST(DispatcherRegistry, KnowsDispatchersByProcessAndPortUntilRemoved)
{
    const std::uint32_t pid = GetCurrentProcessId();
    CUtil::DataDispatcherInfo info{GUID_NULL, pid, 41001};
    EXPECT_FALSE(CUtil::hasDataDispatcher(pid, 41001));
    const std::uint64_t record = CUtil::addDataDispatcherInfo(info);
    EXPECT_TRUE(CUtil::hasDataDispatcher(pid, 41001));
    EXPECT_FALSE(CUtil::hasDataDispatcher(pid, 41002));
    EXPECT_FALSE(CUtil::hasDataDispatcher(pid + 1, 41001));
    // The record is right but the port is not, so nothing may be removed.
    CUtil::removeDataDispatcherInfo(pid, 41002, record);
    EXPECT_TRUE(CUtil::hasDataDispatcher(pid, 41001)) << "another port's removal took it";
    CUtil::removeDataDispatcherInfo(pid, 41001, record);
    EXPECT_FALSE(CUtil::hasDataDispatcher(pid, 41001));
}

// A process and port pair holds one current record. Adding again replaces it under a new number,
// and a removal that names the old number must leave the new record alone.
TEST(DispatcherRegistry, ARecordThatReplacedAnotherOutlivesTheRemovalOfTheOld)
{
    const std::uint32_t pid = GetCurrentProcessId();
    // The same GUID twice: two dispatchers made from one configuration.
    const std::uint64_t first = CUtil::addDataDispatcherInfo({GUID_NULL, pid, 41003});
    const std::uint64_t second = CUtil::addDataDispatcherInfo({GUID_NULL, pid, 41003});
    EXPECT_NE(first, second);
    CUtil::removeDataDispatcherInfo(pid, 41003, first);
    EXPECT_TRUE(CUtil::hasDataDispatcher(pid, 41003));
    CUtil::removeDataDispatcherInfo(pid, 41003, second);
    EXPECT_FALSE(CUtil::hasDataDispatcher(pid, 41003));
}

TEST(Mjd, CountsDaysFrom1858November17)
{
    using boost::gregorian::date;
    using boost::posix_time::hours;
    using boost::posix_time::ptime;
    struct SRow
    {
        const char *name;
        ptime time;
        double mjd;
    };
    // The fraction is the part of the day gone by: noon gives 0.5 and six hours give 6/24 = 0.25.
    // These fractions are exact in binary.
    const SRow rows[] = {
        {"epoch of the count", ptime(date(1858, 11, 17)), 0.0},
        {"Unix epoch", ptime(date(1970, 1, 1)), 40587.0},
        {"noon of 2000-01-01", ptime(date(2000, 1, 1), hours(12)), 51544.5},
        {"six in the morning", ptime(date(1970, 1, 2), hours(6)), 40588.25},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_DOUBLE_EQ(TIME::ToMjd(row.time), row.mjd);
    }
    const double now = TIME::ToMjd(TIME::GetCurrentDateTimeUTC());
    EXPECT_GT(now, 60000.0); // after 2023-02-25
}

TEST(StringTable, ServesTextsPerModuleAndFormatsPrintfStyle)
{
    // Made-up handles that serve here only as keys to tell two modules apart.
    auto *module = reinterpret_cast<HINSTANCE>(0x1000);
    auto *other = reinterpret_cast<HINSTANCE>(0x2000);
    Tamrin::RegisterStringTable(module, {{101, "Text one %s"}, {102, "Text two"}});
    EXPECT_EQ(Tamrin::LoadStringA(module, 101), "Text one %s");
    EXPECT_EQ(Tamrin::LoadStringA(module, 103), "");
    EXPECT_EQ(Tamrin::LoadStringA(other, 101), "");
    EXPECT_EQ(Tamrin::Format(Tamrin::LoadStringA(module, 101).c_str(), "alice"), "Text one alice");
    // "%05.1f" pads to five characters with zeros. 2.25 lies exactly between 2.2 and 2.3 and
    // rounds to the even digit, giving "002.2".
    EXPECT_EQ(Tamrin::Format("%d-%05.1f-%s", 7, 2.25, "x"), "7-002.2-x");
    Tamrin::UnregisterStringTable(module);
    EXPECT_EQ(Tamrin::LoadStringA(module, 101), "");
}

TEST(ModuleHandle, IsOnePerSharedLibrary)
{
    const HINSTANCE tamrin =
        Tamrin::ModuleHandleOf(reinterpret_cast<const void *>(&Tamrin::Format));
    ASSERT_NE(tamrin, nullptr);
    EXPECT_EQ(Tamrin::ModuleHandleOf(reinterpret_cast<const void *>(&TIME::ToMjd)), tamrin);
    // Static, so its address lies in the test's own module and not on a stack.
    static int local = 0;
    EXPECT_NE(Tamrin::ModuleHandleOf(&local), tamrin);
}

TEST(Settings, OverridesWinAndBadNumbersGiveTheDefault)
{
    EXPECT_EQ(Tamrin::GetSettingU64("UTIL_TEST_NUMBER", 17), 17u);
    EXPECT_EQ(Tamrin::GetSettingText("UTIL_TEST_TEXT", "plain"), "plain");
    // Larger than 32 bits can hold, so a narrowed result would show.
    Tamrin::SetSetting("UTIL_TEST_NUMBER", "123456789012");
    Tamrin::SetSetting("UTIL_TEST_TEXT", "other");
    EXPECT_EQ(Tamrin::GetSettingU64("UTIL_TEST_NUMBER", 17), 123456789012u);
    EXPECT_EQ(Tamrin::GetSettingText("UTIL_TEST_TEXT", "plain"), "other");
    // A sign, trailing text, a hex prefix, a leading blank and a value beyond 64 bits: each must
    // give the default, not a partly read number.
    for (const char *bad : {"-1", "12x", "0x10", " 5", "99999999999999999999999"})
    {
        SCOPED_TRACE(bad);
        Tamrin::SetSetting("UTIL_TEST_NUMBER", bad);
        EXPECT_EQ(Tamrin::GetSettingU64("UTIL_TEST_NUMBER", 17), 17u);
    }
    Tamrin::ClearSetting("UTIL_TEST_NUMBER");
    Tamrin::ClearSetting("UTIL_TEST_TEXT");
    EXPECT_EQ(Tamrin::GetSettingU64("UTIL_TEST_NUMBER", 17), 17u);
    EXPECT_EQ(Tamrin::GetSettingText("UTIL_TEST_TEXT", "plain"), "plain");
}

// Every thread reads its settings without the store's lock once it has read them: a change made
// on another thread must still reach it.
TEST(Settings, AChangeReachesAThreadThatReadTheOldValue)
{
    // Passes the turn back and forth: even values let the reader read, odd values let the test
    // change the setting. The reader sees the default 5 at step 0, the 6 at step 2 and the default
    // again at step 4.
    std::atomic<int> step{0};
    // Written by the reader alone and read here only after the join, so it needs no lock.
    std::vector<std::uint64_t> seen;
    // One thread makes all three reads; a new thread for each would have no old value to hold on
    // to.
    std::thread reader([&] {
        for (int expected = 0; expected < 3; expected += 1)
        {
            while (step.load() != expected * 2)
                std::this_thread::yield();
            seen.push_back(Tamrin::GetSettingU64("UTIL_TEST_SHARED", 5));
            step.store(expected * 2 + 1);
        }
    });
    auto next = [&](int done) {
        while (step.load() != done)
            std::this_thread::yield();
    };
    next(1);
    Tamrin::SetSetting("UTIL_TEST_SHARED", "6");
    step.store(2);
    next(3);
    Tamrin::ClearSetting("UTIL_TEST_SHARED");
    step.store(4);
    next(5);
    reader.join();
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{5, 6, 5}));
}
