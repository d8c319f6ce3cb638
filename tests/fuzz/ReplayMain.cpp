// Replays fuzz inputs without a fuzzing engine: every regular file of every directory named on the
// command line (and every file named directly) goes once through LLVMFuzzerTestOneInput, in name
// order. Each input sits in a heap block of exactly its size, so a read past its end is a sanitizer
// report. A missing or empty corpus fails: a replay that replays nothing proves nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace
{
namespace fs = std::filesystem;

bool ReadFile(const fs::path &path, std::vector<char> &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void Replay(const std::vector<char> &bytes)
{
    // new[] of 0 still gives a distinct pointer, as the engine never passes null either.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    LLVMFuzzerTestOneInput(exact.get(), bytes.size());
}
} // namespace

int main(int argc, char **argv)
{
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i)
    {
        const fs::path arg(argv[i]);
        std::error_code error;
        if (fs::is_directory(arg, error))
        {
            for (const auto &entry : fs::directory_iterator(arg, error))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        }
        else if (fs::is_regular_file(arg, error))
        {
            inputs.push_back(arg);
        }
        else
        {
            std::fprintf(stderr, "no such corpus: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty())
    {
        std::fprintf(stderr, "nothing to replay\n");
        return 2;
    }
    std::vector<char> bytes;
    for (const fs::path &input : inputs)
    {
        if (!ReadFile(input, bytes))
        {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 2;
        }
        Replay(bytes);
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
