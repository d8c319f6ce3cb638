// How an endpoint changes its client's filter on SET, ADD and REMOVE frames: the bound on the
// entries of one filter, and rate counters across changes.

#include "DataDispatcher.h"
#include "ServerTestSupport.h"
#include "tamrin/Settings.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace ServerTest;

namespace
{
// All of one class (0x1000 .. 0x1FFF) but kN, so only the event maps tell them apart.
constexpr unsigned kA = 0x1000; // rate 0: every message; also the end-of-traffic marker
constexpr unsigned kR = 0x1001; // rate 2: the 1st, 3rd, 5th ... message tested
constexpr unsigned kN = 0x2000; // in no filter before a change

struct SEntry
{
    long site;
    unsigned event;
    unsigned rate;
};

std::unique_ptr<TXLNK::CFilterData> FilterOf(const std::vector<SEntry> &entries,
                                             const char *guid = kGuidB)
{
    auto filter = std::make_unique<TXLNK::CFilterData>();
    for (const SEntry &e : entries)
        filter->AddEvent(e.site, e.event, e.rate);
    filter->SetClientInfo(TXLNK::CDDClientInfo("S", guid, "secret"));
    return filter;
}

// kN and the events after it, each as a single event of all sites.
std::vector<SEntry> Fillers(unsigned count)
{
    std::vector<SEntry> entries;
    for (unsigned i = 0; i < count; ++i)
        entries.push_back({-1, kN + i, 0});
    return entries;
}

std::vector<SEntry> Join(std::vector<SEntry> a, const std::vector<SEntry> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kPing = FrameBytes(TXLNK::DD_EVENT_PING_REQUEST, nullptr);

class EndpointFilter : public CDispatcherTest
{
  protected:
    // A subscriber whose first frame carries filter.
    std::unique_ptr<CRawClient> Subscribe(const TXLNK::CFilterData &filter)
    {
        auto client = std::make_unique<CRawClient>(m_usPort);
        EXPECT_TRUE(client->Connected());
        client->Write(FrameBytes(TXLNK::DD_EVENT_SET_FILTER, &filter, true));
        EXPECT_TRUE(client->WaitForFrames(1)) << "not accepted";
        return client;
    }
    // Sends frame with a ping behind it; true once the ping's reply shows the frame was handled.
    static bool Apply(CRawClient &client, const Bytes &frame)
    {
        const size_t before = client.Frames().size();
        client.Write(Concat({frame, kPing}));
        return client.WaitForFrames(before + 1) &&
               client.Frames().back().event == TXLNK::DD_EVENT_PING_REPLY;
    }
    // Publishes one frame per text (event, text) and then the marker kA, which every filter
    // below passes; the texts of the data frames subscriber got from the publisher, from frame
    // index `from` on, once the marker came.
    static std::vector<std::string> Publish(
        CRawClient &publisher, CRawClient &subscriber,
        const std::vector<std::pair<unsigned, std::string>> &traffic, size_t from)
    {
        Bytes bytes;
        for (const auto &[event, text] : traffic)
            bytes = Concat({bytes, DataFrame(event, text)});
        publisher.Write(Concat({bytes, DataFrame(kA, "end")}));
        std::vector<std::string> texts;
        const bool ended = TestSupport::WaitFor([&] {
            const auto frames = subscriber.Frames();
            return !frames.empty() && frames.back().event == kA &&
                   std::string(frames.back().payload.begin(), frames.back().payload.end()) == "end";
        });
        EXPECT_TRUE(ended) << "the marker never came";
        const auto frames = subscriber.Frames();
        for (size_t i = from; i < frames.size(); ++i)
            if (frames[i].event < TXLNK::DD_EVENT_SET_FILTER)
                texts.emplace_back(frames[i].payload.begin(), frames[i].payload.end());
        return texts;
    }
    size_t ErrorLines(const std::string &text) const
    {
        size_t n = 0;
        for (const SLogRecord &record : m_Log.Records())
            n += record.level == 4 && record.text == text ? 1 : 0;
        return n;
    }
};
} // namespace

TEST_F(EndpointFilter, RefusesASetOrAddThatWouldPassTheEntryBoundAndKeepsTheFilterAsItWas)
{
    TestSupport::CScopedSetting bound("MAX_FILTER_ENTRIES", "6");
    Start();
    auto publisher = Connect("P", kGuidA, {});
    // Two single events of all sites and site 5 with one: four entries.
    const std::vector<SEntry> initial = {{-1, kA, 0}, {-1, kR, 2}, {5, kA, 0}};
    struct SCase
    {
        const char *name;
        unsigned event;
        std::vector<SEntry> change;
        const char *refusal; // null: the change is taken
        std::vector<std::string> received;
    };
    const std::string set = "Filter frame 0x80000000 refused: ";
    const std::string add = "Filter frame 0x80000001 refused: ";
    const SCase cases[] = {
        {"set of seven events",
         TXLNK::DD_EVENT_SET_FILTER,
         Join({{-1, kA, 0}}, Fillers(6)),
         "the filter would hold 7 entries, above the bound of 6. Filter unchanged.",
         {"r3", "end"}},
        {"add of three new events",
         TXLNK::DD_EVENT_ADD_FILTER,
         Fillers(3),
         "the filter would hold 7 entries, above the bound of 6. Filter unchanged.",
         {"r3", "end"}},
        {"add of a new site with two events",
         TXLNK::DD_EVENT_ADD_FILTER,
         {{7, kN, 0}, {7, kN + 1, 0}},
         "the filter would hold 7 entries, above the bound of 6. Filter unchanged.",
         {"r3", "end"}},
        // Taken: the rate counter of R goes on where it was (r2 is its 2nd test, r3 its 3rd)
        // unless a set starts it again.
        {"add reaching the bound",
         TXLNK::DD_EVENT_ADD_FILTER,
         Fillers(2),
         nullptr,
         {"r3", "n", "end"}},
        {"add of listed events only", TXLNK::DD_EVENT_ADD_FILTER, initial, nullptr, {"r3", "end"}},
        {"set of six events",
         TXLNK::DD_EVENT_SET_FILTER,
         Join({{-1, kA, 0}, {-1, kR, 2}}, Fillers(4)),
         nullptr,
         {"r2", "n", "end"}},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        auto subscriber = Subscribe(*FilterOf(initial));
        // R's first test passes and counts.
        ASSERT_EQ(Publish(*publisher, *subscriber, {{kR, "r1"}}, 1),
                  (std::vector<std::string>{"r1", "end"}));
        m_Log.Clear();
        ASSERT_TRUE(Apply(*subscriber, FrameBytes(row.event, FilterOf(row.change).get())));
        const size_t from = subscriber->Frames().size();
        EXPECT_EQ(Publish(*publisher, *subscriber, {{kR, "r2"}, {kR, "r3"}, {kN, "n"}}, from),
                  row.received);
        if (row.refusal != nullptr)
        {
            const std::string line =
                (row.event == TXLNK::DD_EVENT_SET_FILTER ? set : add) + row.refusal;
            EXPECT_EQ(ErrorLines(line), 1u) << line;
        }
        EXPECT_EQ(m_Log.CountContaining("refused"), row.refusal != nullptr ? 1u : 0u);
    }
}

TEST_F(EndpointFilter, TakesARemovalEvenWhenTheFilterIsAboveTheBound)
{
    TestSupport::CScopedSetting bound("MAX_FILTER_ENTRIES", "4");
    Start();
    auto publisher = Connect("P", kGuidA, {});
    auto subscriber = Subscribe(*FilterOf(Join({{-1, kA, 0}}, Fillers(3))));
    // The bound comes down below what the filter holds; a removal only ever shrinks a filter.
    Tamrin::SetSetting("MAX_FILTER_ENTRIES", "2");
    ASSERT_TRUE(Apply(*subscriber, FrameBytes(TXLNK::DD_EVENT_REMOVE_FILTER,
                                              FilterOf({{-1, kN, 0}, {-1, 0x7000, 0}}).get())));
    EXPECT_EQ(Publish(*publisher, *subscriber, {{kN, "n"}, {kN + 1, "n1"}}, 1),
              (std::vector<std::string>{"n1", "end"}));
    EXPECT_EQ(m_Log.CountContaining("refused"), 0u);
}

TEST_F(EndpointFilter, OthersGetTheirMessagesWhileAClientsNewFilterIsBuilt)
{
    Start();
    auto publisher = Connect("P", kGuidA, {});
    struct SCase
    {
        const char *name;
        unsigned event;
        std::vector<SEntry> change;
        std::vector<std::string> after;
    };
    auto prepared = [](unsigned event) {
        char text[40];
        std::snprintf(text, sizeof text, "Filter frame 0x%x prepared", event);
        return std::string(text);
    };
    // Large changes: each one is made beside the filter that the worker tests.
    const SCase cases[] = {
        {"set", TXLNK::DD_EVENT_SET_FILTER, Join({{-1, kA, 0}}, Fillers(5000)), {"n", "end"}},
        {"add", TXLNK::DD_EVENT_ADD_FILTER, Fillers(5000), {"r", "n", "end"}},
        {"remove", TXLNK::DD_EVENT_REMOVE_FILTER, Join({{-1, kR, 0}}, Fillers(5000)), {"end"}},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        // The worker forwards to the endpoints in list order and the changing one comes first: a
        // worker that waited for its filter would deliver nothing to the other one either.
        auto changing = Subscribe(*FilterOf({{-1, kA, 0}, {-1, kR, 0}}));
        auto other = Subscribe(*FilterOf({{-1, kA, 0}, {-1, kR, 0}}, kGuidC));
        m_Log.HoldAt(prepared(row.event));
        changing->Write(FrameBytes(row.event, FilterOf(row.change).get()));
        ASSERT_TRUE(m_Log.WaitUntilHeld()) << "the change never came to its log point";

        publisher->Write(DataFrame(kR, "during"));
        EXPECT_TRUE(other->WaitForFrames(2)) << "delivery stopped while a filter was built";
        EXPECT_TRUE(changing->WaitForFrames(2)) << "the old filter did not hold meanwhile";
        m_Log.Release();

        ASSERT_TRUE(Apply(*changing, {}));
        const size_t from = changing->Frames().size();
        EXPECT_EQ(Publish(*publisher, *changing, {{kR, "r"}, {kN, "n"}}, from), row.after);
    }
}

TEST_F(EndpointFilter, RateCountersGoOnAcrossChangesAsBefore)
{
    Start();
    auto publisher = Connect("P", kGuidA, {});
    struct SCase
    {
        const char *name;
        unsigned event;
        std::vector<SEntry> change;
        std::vector<std::string> received;
    };
    // R (rate 2) passed its 1st test before the change. Going on, its 2nd, 3rd and 4th tests
    // give r2 fails, r3 passes, r4 fails; a set starts its counter again: r2 and r4 pass; at rate
    // 3 the 4th test passes: r4. Large changes are built beside the tested filter, small ones
    // are made in place.
    const SCase cases[] = {
        {"small add", TXLNK::DD_EVENT_ADD_FILTER, Fillers(1), {"r3", "end"}},
        {"large add", TXLNK::DD_EVENT_ADD_FILTER, Fillers(5000), {"r3", "end"}},
        {"large add that gives R rate 3",
         TXLNK::DD_EVENT_ADD_FILTER,
         Join({{-1, kR, 3}}, Fillers(5000)),
         {"r4", "end"}},
        {"large removal of other events",
         TXLNK::DD_EVENT_REMOVE_FILTER,
         Fillers(5000),
         {"r3", "end"}},
        {"set keeping R",
         TXLNK::DD_EVENT_SET_FILTER,
         Join({{-1, kA, 0}, {-1, kR, 2}}, Fillers(5000)),
         {"r2", "r4", "end"}},
    };
    for (const SCase &row : cases)
    {
        SCOPED_TRACE(row.name);
        auto subscriber = Subscribe(*FilterOf({{-1, kA, 0}, {-1, kR, 2}}));
        ASSERT_EQ(Publish(*publisher, *subscriber, {{kR, "r1"}}, 1),
                  (std::vector<std::string>{"r1", "end"}));
        ASSERT_TRUE(Apply(*subscriber, FrameBytes(row.event, FilterOf(row.change).get())));
        const size_t from = subscriber->Frames().size();
        EXPECT_EQ(Publish(*publisher, *subscriber, {{kR, "r2"}, {kR, "r3"}, {kR, "r4"}}, from),
                  row.received);
    }
}

namespace
{
class EndpointFilterRace : public EndpointFilter
{
};
} // namespace

TEST_F(EndpointFilterRace, MessagesFlowWhileAClientChangesItsFilterOverAndOver)
{
    Start();
    auto publisher = Connect("P", kGuidA, {});
    auto changing = Subscribe(*FilterOf({{-1, kA, 0}, {-1, kR, 2}}));
    auto other = Subscribe(*FilterOf({{-1, kA, 0}, {-1, kR, 0}}, kGuidC));
    // Changes made in place and built beside, one after the other, while the worker forwards a
    // stream that the changing client's filters keep testing (and counting, at rates 2 and 3).
    const Bytes changes = Concat(
        {FrameBytes(TXLNK::DD_EVENT_SET_FILTER,
                    FilterOf(Join({{-1, kA, 0}, {-1, kR, 2}}, Fillers(20000))).get()),
         FrameBytes(TXLNK::DD_EVENT_ADD_FILTER, FilterOf({{-1, kR, 3}}).get()),
         FrameBytes(TXLNK::DD_EVENT_ADD_FILTER, FilterOf(Join({{-1, kR, 2}}, Fillers(3000))).get()),
         FrameBytes(TXLNK::DD_EVENT_REMOVE_FILTER, FilterOf(Fillers(2)).get()),
         FrameBytes(TXLNK::DD_EVENT_REMOVE_FILTER, FilterOf(Fillers(3000)).get())});
    std::vector<std::pair<unsigned, std::string>> traffic;
    Bytes stream;
    const int kRounds = 8, kPerRound = 250;
    for (int round = 0; round < kRounds; ++round)
    {
        Bytes part;
        for (int i = 0; i < kPerRound; ++i)
        {
            traffic.emplace_back(kR, std::to_string(round * kPerRound + i));
            part = Concat({part, DataFrame(kR, traffic.back().second)});
        }
        publisher->Write(part);
        changing->Write(changes);
    }
    const std::vector<std::string> received = Publish(*publisher, *other, {}, 1);
    ASSERT_EQ(received.size(), traffic.size() + 1) << "the other client lost messages";
    for (size_t i = 0; i < traffic.size(); ++i)
        ASSERT_EQ(received[i], traffic[i].second) << "out of order at " << i;

    // The changing client got a part of the stream, in order, and is served on.
    ASSERT_TRUE(Apply(*changing, {}));
    long last = -1;
    for (const SFrame &frame : changing->Frames())
    {
        if (frame.event != kR)
            continue;
        const long n = std::stol(std::string(frame.payload.begin(), frame.payload.end()));
        EXPECT_GT(n, last);
        last = n;
    }
}
