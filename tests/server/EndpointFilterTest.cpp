// How an endpoint changes its client's filter on SET, ADD and REMOVE frames: the bound on the
// entries of one filter, and rate counters across changes.

#include "DataDispatcher.h"
#include "ServerTestSupport.h"
#include "tamrin/Settings.h"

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
    TestSupport::CSettingOverride bound("MAX_FILTER_ENTRIES", "6");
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
    TestSupport::CSettingOverride bound("MAX_FILTER_ENTRIES", "4");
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
