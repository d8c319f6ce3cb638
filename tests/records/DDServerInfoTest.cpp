/*
 * Checks the server version record: four signed 32-bit numbers, saved low byte first as major,
 * minor, service pack and build, 16 bytes in total. Tests fill the numbers through the setters or
 * from a stream, then read them back as dotted text or saved bytes.
 */
#include "DDServerInfo.h"

#include "RecordTestBytes.h"

#include <gtest/gtest.h>

using namespace RecordTest;
using TXLNK::DDServerInfo;

namespace
{
// Last number: 0xA7 is 167.
const Bytes kOwnVersion = {0x07, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0xA7, 0x00, 0x00, 0x00};

DDServerInfo Version(int major, int minor, int servicePack, int build)
{
    DDServerInfo info;
    info.setVersionMajor(major);
    info.setVersionMinor(minor);
    info.setVersionServicePack(servicePack);
    info.setVersionBuild(build);
    return info;
}
} // namespace

TEST(DDServerInfo, OwnVersionIsSevenTenZeroOneSixtySeven)
{
    DDServerInfo info;
    info.fillForCurrentProcess();
    EXPECT_EQ("7.10.0.167", info.getVersionString());
    EXPECT_EQ(kOwnVersion, Saved(info));
    info.reset();
    EXPECT_EQ(Zeros(16), Saved(info));
}

TEST(DDServerInfo, TextJoinsTheFourNumbers)
{
    EXPECT_EQ("-1.0.0.0", Version(-1, 0, 0, 0).getVersionString());
    // The literal 2147483648 does not fit an int, so the smallest int is written as -2147483647 -
    // 1.
    EXPECT_EQ("2147483647.-2147483648.3.4",
              Version(2147483647, -2147483647 - 1, 3, 4).getVersionString());
    EXPECT_EQ(Cat({U32(0xFFFFFFFF), U32(2), U32(3), U32(0x01020304)}),
              Saved(Version(-1, 2, 3, 0x01020304)));
}

TEST(DDServerInfo, SaveNeedsSixteenBytes)
{
    const DDServerInfo info = Version(7, 10, 0, 167);
    // The 0xEE filling makes a partial write visible: one byte too few must leave the buffer as it
    // was.
    Bytes shortBuffer(15, 0xEE);
    info.saveData(shortBuffer.data(), shortBuffer.size());
    EXPECT_EQ(Bytes(15, 0xEE), shortBuffer);
    // No expectation follows, as the call just has to return without writing through the null
    // pointer.
    info.saveData(nullptr, 16);
}

TEST(DDServerInfo, ShortPayloadIsAcceptedAndChangesNothing)
{
    struct SCase
    {
        const char *name;
        Bytes stream;
        std::string version;
    };
    const SCase cases[] = {
        {"exactly the record", kOwnVersion, "7.10.0.167"},
        {"trailing bytes ignored", Cat({kOwnVersion, {1, 2, 3, 4}}), "7.10.0.167"},
        {"one byte short", TruncateTo(kOwnVersion, 15), "1.2.3.4"},
        {"nothing", {}, "1.2.3.4"},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        DDServerInfo info = Version(1, 2, 3, 4);
        // data() of an empty vector may be null, and a null payload is refused, so the buffer gets
        // room before the call.
        Bytes exact = row.stream;
        // An empty payload still comes with a pointer.
        exact.reserve(1);
        EXPECT_TRUE(info.loadData(exact.data(), exact.size()));
        EXPECT_EQ(row.version, info.getVersionString());
    }
    DDServerInfo info;
    EXPECT_FALSE(info.loadData(nullptr, 16));
}

TEST(DDServerInfo, CopiesTakeAllFourNumbers)
{
    // Four different numbers, so a copy that drops or swaps a field shows in the text.
    const DDServerInfo source = Version(7, 8, 9, 10);
    DDServerInfo copied(source);
    DDServerInfo assigned;
    assigned = source;
    DDServerInfo viaAssign;
    viaAssign.assign(source);
    for (const DDServerInfo *info : {&copied, &assigned, &viaAssign})
        EXPECT_EQ("7.8.9.10", info->getVersionString());
}
