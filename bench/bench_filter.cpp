// The filter test the worker makes for every message and endpoint, under the endpoint's lock.
// Args: events listed in the filter, rate of the tested event (0: every message passes).

#include "Filter.h"
#include "FilterData.h"
#include "FilterRun.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace
{
constexpr unsigned kFirstEvent = 0x40001;

// A subscriber's filter: events kFirstEvent... on the all-sites entry, plus a site entry, as the
// dispatcher holds it after the client's first frame.
void Fill(TXLNK::CFilter &filter, int events, unsigned rate)
{
    TXLNK::CFilterData data;
    for (int i = 0; i < events; ++i)
        data.AddEvent(-1, kFirstEvent + static_cast<unsigned>(i), rate);
    data.AddEvent(7, 0x2001, 0);
    filter.SetFilter(data);
}

// The event listed last, so the map search goes its full depth.
void BM_Filter_IsEventValidListed(benchmark::State &state)
{
    const int events = static_cast<int>(state.range(0));
    const auto rate = static_cast<unsigned>(state.range(1));
    TXLNK::CFilter filter;
    Fill(filter, events, rate);
    const unsigned event = kFirstEvent + static_cast<unsigned>(events - 1);
    std::int64_t passed = 0;
    for (auto _ : state)
        passed += filter.IsEventValid(1, event) ? 1 : 0;
    const std::int64_t expected =
        rate == 0 ? state.iterations()
                  : (state.iterations() + static_cast<std::int64_t>(rate) - 1) / rate;
    if (passed != expected)
        state.SkipWithError("the rate did not pass the expected share");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Filter_IsEventValidListed)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1, 10})
    ->Args({100, 10});

// An event of a class the filter does not hold: refused by the class mask alone, the common case
// for an endpoint that wants other traffic.
void BM_Filter_IsEventValidOtherClass(benchmark::State &state)
{
    TXLNK::CFilter filter;
    Fill(filter, static_cast<int>(state.range(0)), 0);
    std::int64_t passed = 0;
    for (auto _ : state)
        passed += filter.IsEventValid(1, 0x1001) ? 1 : 0;
    if (passed != 0)
        state.SkipWithError("an event of another class passed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Filter_IsEventValidOtherClass)->Arg(1)->Arg(100);

// An event of a listed class but not listed itself, on a site with its own entry: both entries are
// searched.
void BM_Filter_IsEventValidSameClassUnlisted(benchmark::State &state)
{
    TXLNK::CFilter filter;
    Fill(filter, static_cast<int>(state.range(0)), 0);
    std::int64_t passed = 0;
    for (auto _ : state)
        passed += filter.IsEventValid(7, 0x7FFFF) ? 1 : 0;
    if (passed != 0)
        state.SkipWithError("an unlisted event passed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Filter_IsEventValidSameClassUnlisted)->Arg(1)->Arg(100);

// The tests of one endpoint for a burst of frames of one event (a 64 KiB burst of 100-byte frames),
// one by one (Arg 0) or as the worker makes them, through one CFilterRun (Arg 1); the second Arg is
// the event's rate, which makes the run test every frame again.
void BM_Filter_BurstOfOneEvent(benchmark::State &state)
{
    constexpr int kFrames = 640;
    const bool asRun = state.range(0) != 0;
    const auto rate = static_cast<unsigned>(state.range(1));
    TXLNK::CFilter filter;
    Fill(filter, 10, rate);
    const unsigned event = kFirstEvent + 9;
    std::int64_t passed = 0;
    for (auto _ : state)
    {
        if (asRun)
        {
            TXLNK::detail::CFilterRun run(filter);
            for (int i = 0; i < kFrames; ++i)
                passed += run.IsEventValid(1, event) ? 1 : 0;
        }
        else
        {
            for (int i = 0; i < kFrames; ++i)
                passed += filter.IsEventValid(1, event) ? 1 : 0;
        }
    }
    const std::int64_t tests = state.iterations() * kFrames;
    const std::int64_t expected =
        rate == 0 ? tests : (tests + static_cast<std::int64_t>(rate) - 1) / rate;
    if (passed != expected)
        state.SkipWithError("the rate did not pass the expected share");
    state.SetItemsProcessed(tests);
}
BENCHMARK(BM_Filter_BurstOfOneEvent)->Args({0, 0})->Args({1, 0})->Args({0, 10})->Args({1, 10});
} // namespace

BENCHMARK_MAIN();
