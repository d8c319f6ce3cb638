// Frame save and cut: the two ends of every message's road. The dispatcher serialises each received
// frame once into its queue buffer, and every endpoint cuts frames out of a received block of
// bytes. Args: payload bytes.

#include "Transfer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
constexpr unsigned kEvent = 0x40001;
// One read of the messaging layer brings at most this much.
constexpr size_t kBlock = 64 * 1024;

TXLNK::CTransfer MakeFrame(size_t payload)
{
    TXLNK::CTransfer frame(1, 1, false, kEvent, false);
    frame.setDataLength(static_cast<int>(payload));
    char *data = frame.AllocateDataBuffer();
    for (size_t i = 0; i < payload; ++i)
        data[i] = static_cast<char>(i * 7);
    return frame;
}

// A block of whole frames as one read delivers them.
std::vector<unsigned char> MakeStream(size_t payload, size_t &frames)
{
    const TXLNK::CTransfer frame = MakeFrame(payload);
    const size_t size = frame.getSize();
    frames = kBlock / size;
    std::vector<unsigned char> stream(frames * size);
    for (size_t i = 0; i < frames; ++i)
        frame.SaveStream(stream.data() + i * size, size);
    return stream;
}

void BM_Transfer_SaveStream(benchmark::State &state)
{
    const TXLNK::CTransfer frame = MakeFrame(static_cast<size_t>(state.range(0)));
    const size_t size = frame.getSize();
    std::vector<unsigned char> block(kBlock);
    const size_t perBlock = kBlock / size;
    size_t frames = 0;
    for (auto _ : state)
    {
        for (size_t i = 0; i < perBlock; ++i)
            frame.SaveStream(block.data() + i * size, size);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        frames += perBlock;
    }
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(frames * size));
}
BENCHMARK(BM_Transfer_SaveStream)->Arg(0)->Arg(100)->Arg(1000);

// As the endpoint's receive loop does it: a fresh transfer for every frame cut from the block.
void BM_Transfer_LoadStream(benchmark::State &state)
{
    size_t perBlock = 0;
    const std::vector<unsigned char> stream =
        MakeStream(static_cast<size_t>(state.range(0)), perBlock);
    size_t frames = 0;
    for (auto _ : state)
    {
        size_t pos = 0;
        while (pos < stream.size())
        {
            TXLNK::CTransfer frame;
            size_t used = 0;
            bool incomplete = false;
            if (!frame.LoadStream(stream.data() + pos, stream.size() - pos, used, incomplete))
            {
                state.SkipWithError("a whole frame was not cut");
                return;
            }
            pos += used;
            benchmark::DoNotOptimize(frame.getData());
            ++frames;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(frames * (stream.size() / perBlock)));
}
BENCHMARK(BM_Transfer_LoadStream)->Arg(0)->Arg(100)->Arg(1000);

// One transfer reused for the whole block: what the cut costs without making a transfer per frame.
void BM_Transfer_LoadStreamReused(benchmark::State &state)
{
    size_t perBlock = 0;
    const std::vector<unsigned char> stream =
        MakeStream(static_cast<size_t>(state.range(0)), perBlock);
    size_t frames = 0;
    TXLNK::CTransfer frame;
    for (auto _ : state)
    {
        size_t pos = 0;
        while (pos < stream.size())
        {
            size_t used = 0;
            bool incomplete = false;
            if (!frame.LoadStream(stream.data() + pos, stream.size() - pos, used, incomplete))
            {
                state.SkipWithError("a whole frame was not cut");
                return;
            }
            pos += used;
            benchmark::DoNotOptimize(frame.getData());
            ++frames;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_Transfer_LoadStreamReused)->Arg(100)->Arg(1000);

// A block that begins with noise: the resynchronisation scan before the first frame.
void BM_Transfer_LoadStreamAfterNoise(benchmark::State &state)
{
    const size_t noise = static_cast<size_t>(state.range(0));
    size_t perBlock = 0;
    const std::vector<unsigned char> frames = MakeStream(100, perBlock);
    std::vector<unsigned char> stream(noise, 0x55);
    stream.insert(stream.end(), frames.begin(), frames.begin() + 130);
    for (auto _ : state)
    {
        TXLNK::CTransfer frame;
        size_t used = 0;
        bool incomplete = false;
        if (!frame.LoadStream(stream.data(), stream.size(), used, incomplete))
        {
            state.SkipWithError("the frame behind the noise was not found");
            return;
        }
        benchmark::DoNotOptimize(used);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * noise));
}
BENCHMARK(BM_Transfer_LoadStreamAfterNoise)->Arg(1024)->Arg(64 * 1024);
} // namespace

BENCHMARK_MAIN();
