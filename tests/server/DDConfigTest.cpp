/*
 * Exercises the two process-wide connection switches of CDDConfig and the texts the library
 * registers when it is loaded. The switch tests change static state shared by the whole test
 * binary, so the fixture puts both values back after each of them. Log output is judged through a
 * CLogCapture, which has to exist before the call whose records it should hold.
 */
#include "DDConfig.h"

#include "StringTable.h"
#include "support/TestSupport.h"
#include "tamrin/Logging.h"
#include "tamrin/Module.h"
#include "tamrin/StringTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using TXLNK::CDDConfig;

constexpr const char *kWarning =
    "Disabling AutoConnectServer can produce memleaks due to growing transmission queues!!";

// Every test leaves the switches as the library starts with them.
class DDConfigTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        CDDConfig::SetAutoConnectActive(true);
        CDDConfig::SetForceTcpIpConnection(false);
    }
};

TEST_F(DDConfigTest, SwitchesStartWithAutoConnectOnAndTcpNotForced)
{
    // Holds only while no earlier test has left a switch changed, which is why TearDown() matters
    // to this one.
    EXPECT_TRUE(CDDConfig::GetAutoConnectActive());
    EXPECT_FALSE(CDDConfig::GetForceTcpIpConnection());
    CDDConfig::SetForceTcpIpConnection(true);
    EXPECT_TRUE(CDDConfig::GetForceTcpIpConnection());
    EXPECT_TRUE(CDDConfig::GetAutoConnectActive());
}

TEST_F(DDConfigTest, SwitchingAutoConnectOffWarnsOnEachCall)
{
    TestSupport::CLogCapture capture;
    CDDConfig::SetAutoConnectActive(false);
    EXPECT_FALSE(CDDConfig::GetAutoConnectActive());
    // AutoConnect is already off here, yet this call must warn again: off, off, on gives two
    // warnings, not one and not three.
    CDDConfig::SetAutoConnectActive(false);
    CDDConfig::SetAutoConnectActive(true);
    EXPECT_TRUE(CDDConfig::GetAutoConnectActive());

    std::vector<SLogRecord> warnings;
    for (const SLogRecord &record : capture.Records())
    {
        if (record.text == kWarning)
        {
            warnings.push_back(record);
        }
    }
    ASSERT_EQ(warnings.size(), 2u);
    for (const SLogRecord &record : warnings)
    {
        EXPECT_EQ(record.function, "TXLNK::CDDConfig::SetAutoConnectActive");
        EXPECT_EQ(record.id, LogId("TXLNK::CDDConfig::SetAutoConnectActive"));
        EXPECT_TRUE(record.hasLead);
        EXPECT_EQ(record.lead, 0);
        EXPECT_EQ(record.level, 0);
        EXPECT_TRUE(record.tested);
    }
    // The two warnings are the only records, so switching AutoConnect back on logged nothing.
    EXPECT_EQ(capture.Records().size(), 2u);
}

TEST_F(DDConfigTest, SwitchingAutoConnectOffIsSilentBelowTheThreshold)
{
    TestSupport::CLogCapture capture(2); // level 0 not enabled
    CDDConfig::SetAutoConnectActive(false);
    EXPECT_EQ(capture.Count(kWarning), 0u);
}

// The library's load handler ran when the test binary loaded it: its texts can be read under the
// handle of the module that holds its code.
TEST(LibraryLoad, RegistersTheStringTableUnderTheModuleHandle)
{
    // The address of a library function identifies the module that contains it, so the test needs
    // no file name.
    const HINSTANCE module =
        Tamrin::ModuleHandleOf(reinterpret_cast<const void *>(&CDDConfig::GetAutoConnectActive));
    ASSERT_NE(module, nullptr);
    // The helper functions live in a different module, so using their handle for the lookup would
    // search the wrong table.
    EXPECT_NE(module, Tamrin::ModuleHandleOf(reinterpret_cast<const void *>(&Tamrin::LoadStringA)));

    // The last two rows, 100 and 112, lie just outside the range 101 to 111 and must read as empty
    // text.
    const struct
    {
        unsigned id;
        const char *text;
    } texts[] = {
        {101, "Connection error: %s"},
        {102, "password wrong"},
        {103, "Connection refused from client %s. Invalide %s."},
        {104, "data size"},
        {105, "data object"},
        {106, "event"},
        {107, "transfer object"},
        {108, "password"},
        {109, "(no) authentication received."},
        {110, "Already connected to another client"},
        {111, "versions incompatible"},
        {100, ""},
        {112, ""},
    };
    for (const auto &row : texts)
    {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(Tamrin::LoadStringA(module, row.id), row.text);
    }
    EXPECT_EQ(Tamrin::Format(Tamrin::LoadStringA(module, TXLNK::IDS_CONNECTION_REFUSED).c_str(),
                             "alice",
                             Tamrin::LoadStringA(module, TXLNK::IDS_REASON_PASSWORD).c_str()),
              "Connection refused from client alice. Invalide password.");
}
} // namespace
