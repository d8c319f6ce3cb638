/*
 * Checks the wire form of CClientInfo and of CPersistableVector, which writes a 32-bit count and
 * then its records back to back. Records carry no length of their own, so the list finds the next
 * one from the size of the one just loaded, and several tests follow what that means for odd
 * input. The rest covers ownership of names and records, and the list's own rules for erase, copy
 * and move.
 */
#include "PersistableVector.h"

#include "ClientInfo.h"
#include "DDClientInfo.h"
#include "RecordTestBytes.h"

#include <gtest/gtest.h>

#include <utility>

using namespace RecordTest;
using TXLNK::CClientInfo;
using TXLNK::CDDClientInfoServer;
using TXLNK::CVecClientInfo;

namespace
{
// Port 0x1234, client id -1, name "abc", established.
const Bytes kAbc = {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x01};

CClientInfo Record(unsigned short port, const char *name)
{
    return CClientInfo(port, port, name, false);
}

std::string NameOf(const CClientInfo &info)
{
    return info.m_pszServerName != nullptr ? info.m_pszServerName : "<none>";
}

CVecClientInfo List(std::initializer_list<const char *> names)
{
    CVecClientInfo list;
    unsigned short port = 1;
    for (const char *name : names)
        list.push_back(Record(port++, name));
    return list;
}

std::string Names(CVecClientInfo &list)
{
    std::string out;
    for (const CClientInfo &info : list)
        out += NameOf(info) + ";";
    return out;
}
} // namespace

TEST(ClientInfo, TravelsAsPortIdNameLengthNameAndFlag)
{
    EXPECT_EQ(kAbc, Saved(CClientInfo(0x1234, -1, "abc", true)));
    // No name and an empty name look alike on the wire.
    const Bytes unnamed = Cat({U16(80), U32(7), U64(0), {0x00}});
    EXPECT_EQ(unnamed, Saved(CClientInfo(80, 7, nullptr, false)));
    EXPECT_EQ(unnamed, Saved(CClientInfo(80, 7, "", false)));

    CClientInfo loaded;
    ASSERT_TRUE(LoadExact(loaded, kAbc));
    EXPECT_EQ(0x1234, loaded.m_usPort);
    EXPECT_EQ(-1, loaded.m_lClientID);
    EXPECT_EQ("abc", NameOf(loaded));
    EXPECT_TRUE(loaded.m_bConnectionEstablished);
}

TEST(ClientInfo, LoadReadsWhatTheStreamSays)
{
    struct SCase
    {
        const char *name;
        Bytes stream;
        std::string serverName;
        bool established;
        size_t size;
    };
    // A record takes 15 bytes plus its name. The last row has 18 bytes on the wire but a size of
    // 16 once loaded, because the size counts the name only up to its NUL.
    const SCase cases[] = {
        {"name length 0 removes the name", Cat({U16(1), U32(2), U64(0), {0x01}}), "<none>", true,
         15},
        {"established byte 0x02 counts as established",
         Cat({U16(1), U32(2), U64(1), Text("x"), {0x02}}), "x", true, 16},
        {"a NUL ends the name", Cat({U16(1), U32(2), U64(3), {'a', 0x00, 'c'}, {0x00}}), "a", false,
         16},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CClientInfo info(9, 9, "old name", false);
        ASSERT_TRUE(LoadExact(info, row.stream));
        EXPECT_EQ(row.serverName, NameOf(info));
        EXPECT_EQ(row.established, info.m_bConnectionEstablished);
        EXPECT_EQ(row.size, info.getSize());
    }
}

// A refused load must leave the record as it was, so the old port, id, name and flag are compared
// afterwards.
TEST(ClientInfo, LoadRefusesLengthsThatRunPastTheBuffer)
{
    struct SCase
    {
        const char *name;
        Bytes stream;
    };
    // The name length sits at offset 6. With 2^64 - 1 the sum 15 + n wraps to 14, and with 2^64 -
    // 15 it wraps to 0; either would seem to fit the 18 bytes if only the sum were compared.
    const SCase cases[] = {
        {"flag byte missing", TruncateTo(kAbc, 17)},
        {"fewer than 15 bytes", TruncateTo(kAbc, 14)},
        {"name length one too many", SetU64At(kAbc, 6, 4)},
        {"name length 2^64 - 1 (wraps 15 + n)", SetU64At(kAbc, 6, ~0ULL)},
        {"name length 2^64 - 15", SetU64At(kAbc, 6, ~0ULL - 14)},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CClientInfo info(5, 6, "kept", true);
        EXPECT_FALSE(LoadExact(info, row.stream));
        EXPECT_EQ(Saved(CClientInfo(5, 6, "kept", true)), Saved(info));
    }
    CClientInfo info;
    EXPECT_FALSE(info.loadData(nullptr, 18));
}

TEST(ClientInfo, CopiesOwnTheirName)
{
    CClientInfo named(1, 2, "abc", true);
    named = CClientInfo(3, 4, nullptr, false);
    EXPECT_EQ(nullptr, named.m_pszServerName);
    EXPECT_EQ(3, named.m_usPort);

    auto *source = new CClientInfo(1, 2, "server", true);
    CClientInfo copied(*source);
    CClientInfo assigned;
    assigned.Assign(*source);
    delete source;
    EXPECT_EQ("server", NameOf(copied));
    EXPECT_EQ("server", NameOf(assigned));
    const CClientInfo &alias = copied;
    // Both names denote one object. An assignment that freed the old name before copying the new
    // one would lose it here.
    copied = alias;
    EXPECT_EQ("server", NameOf(copied));
}

TEST(PersistableVector, EmptyListIsFourZeroBytes)
{
    CVecClientInfo list;
    EXPECT_EQ(4u, list.getSize());
    EXPECT_EQ(Zeros(4), Saved(list));
    EXPECT_TRUE(LoadExact(list, Zeros(4)));
    EXPECT_EQ(0u, list.size());
    EXPECT_FALSE(LoadExact(list, Zeros(3)));
    EXPECT_FALSE(list.loadData(nullptr, 4));
}

TEST(PersistableVector, ClientListTravelsAsCountThenIdentities)
{
    CPersistableVector<CDDClientInfoServer> list;
    list.push_back(CDDClientInfoServer("a", "00000001-0000-0000-0000-000000000000"));
    CDDClientInfoServer second("bc", GUID_NULL);
    list.push_back(second);
    // Each identity is a 32-bit name length, the name and a 16-byte id. The id starting 00000001
    // is stored low byte first, hence 01 and fifteen zeros.
    const Bytes expected =
        Cat({U32(2), U32(1), Text("a"), {0x01}, Zeros(15), U32(2), Text("bc"), Zeros(16)});
    EXPECT_EQ(expected, Saved(list));

    CPersistableVector<CDDClientInfoServer> loaded;
    ASSERT_TRUE(LoadExact(loaded, expected));
    ASSERT_EQ(2u, loaded.size());
    EXPECT_STREQ("a", loaded[0].GetClientName());
    EXPECT_TRUE(loaded[0].IsClientOfUniqueId("00000001-0000-0000-0000-000000000000"));
    EXPECT_STREQ("bc", loaded[1].GetClientName());
}

TEST(PersistableVector, SaveIntoAShortBufferWritesNothing)
{
    const CVecClientInfo list = List({"abc"});
    Bytes buffer(list.getSize() - 1, 0xEE);
    list.saveData(buffer.data(), buffer.size());
    EXPECT_EQ(Bytes(buffer.size(), 0xEE), buffer);
}

// The count is weighed against the bytes left before a record is created, so the list stays empty.
// A record needs at least 15 bytes: in the last row two need 30, and 28 follow the count.
TEST(PersistableVector, LoadRefusesCountsTheBufferCannotHold)
{
    struct SCase
    {
        const char *name;
        Bytes stream;
    };
    const SCase cases[] = {
        {"a million records in 19 bytes", Cat({U32(1000000), Zeros(15)})},
        {"0xFFFFFFFF records", Cat({U32(0xFFFFFFFF), kAbc})},
        {"two records, room for one", Cat({U32(2), kAbc, Zeros(10)})},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        CVecClientInfo list;
        EXPECT_FALSE(LoadExact(list, row.stream));
        EXPECT_EQ(0u, list.size());
    }
}

TEST(PersistableVector, RecordsRunningPastTheEndStopTheLoad)
{
    // Three records counted; the first takes every byte, so the second finds none and the third
    // starts beyond the end.
    const Bytes stream = Cat({U32(3), U16(1), U32(1), U64(30), Bytes(30, 'n'), {0x01}});
    CVecClientInfo list;
    EXPECT_FALSE(LoadExact(list, stream));
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(std::string(30, 'n'), NameOf(list[0]));
    EXPECT_EQ("<none>", NameOf(list[1]));
    EXPECT_EQ(0, list[2].m_usPort);
}

TEST(PersistableVector, NameWithANulShiftsTheFollowingRecords)
{
    // The first name is "a\0c" on the wire but "a" once loaded, so the second record is read
    // two bytes early: its port comes from the 'c' and the flag of the first record.
    const Bytes stream = Cat({U32(2),
                              U16(1),
                              U32(1),
                              U64(3),
                              {'a', 0x00, 'c'},
                              {0x01},
                              U16(2),
                              U32(2),
                              U64(0),
                              {0x00},
                              Zeros(2)});
    CVecClientInfo list;
    ASSERT_TRUE(LoadExact(list, stream));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("a", NameOf(list[0]));
    // The bytes read are 0x63, the 'c', and 0x01, the flag. The name length read after them falls
    // on eight zero bytes, so the load still succeeds.
    EXPECT_EQ(0x0163, list[1].m_usPort);
}

// The smaller stream has 36 bytes, while the list takes 65 with its present records. The load is
// refused and the records stay, so a list should be empty before it is loaded.
TEST(PersistableVector, LoadIsCheckedAgainstThePresentContent)
{
    CVecClientInfo list = List({"first", "second", "third"});
    const CVecClientInfo smaller = List({"x", "y"});
    EXPECT_FALSE(LoadExact(list, Saved(smaller)));
    EXPECT_EQ("first;second;third;", Names(list));
}

// Unlike std::vector, erase with one position drops that element and everything behind it. To
// remove a single element, pass a range, as the second case does.
TEST(PersistableVector, EraseOfOnePositionRemovesToTheEnd)
{
    CVecClientInfo all = List({"a", "b", "c"});
    // The new end is taken after the erase: the order of evaluation of two arguments is open.
    const auto newEnd = all.erase(all.begin());
    EXPECT_EQ(all.end(), newEnd);
    EXPECT_EQ(0u, all.size());

    CVecClientInfo range = List({"a", "b", "c"});
    range.erase(range.begin(), range.begin() + 1);
    EXPECT_EQ("b;c;", Names(range));

    CVecClientInfo tail = List({"a", "b", "c"});
    tail.erase(tail.begin() + 1);
    EXPECT_EQ("a;", Names(tail));
}

// Moving from a list copies it, so the source may be used again, as it is here by a second move.
// Assignment replaces the three old records, and a later change to the source does not reach the
// copies.
TEST(PersistableVector, CopiesAndMovesLeaveTheSourceIntact)
{
    CVecClientInfo source = List({"a", "b"});
    CVecClientInfo copied(source);
    CVecClientInfo moved(std::move(source));
    CVecClientInfo moveAssigned = List({"z", "y", "x"});
    moveAssigned = std::move(source);
    CVecClientInfo assigned = List({"z", "y", "x"});
    assigned = copied;
    for (CVecClientInfo *list : {&source, &copied, &moved, &moveAssigned, &assigned})
        EXPECT_EQ("a;b;", Names(*list));
    source[0] = Record(9, "changed");
    EXPECT_EQ("a;b;", Names(copied));
}
