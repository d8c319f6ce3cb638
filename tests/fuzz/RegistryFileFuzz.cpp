// The registry file parser: "[key]" sections, "name=value" lines, "#" comments and "hex:" secrets,
// read from a file of whatever bytes, then the values a client and the dispatcher look up.
//
// Invariants: lookups answer (default or value) and the secret reader never writes past the buffer
// it was given nor reports a length that does not fit it.

#include "fuzz/FuzzCheck.h"
#include "tamrin/Registry.h"
#include "tamrin/Settings.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    static const std::string path =
        "/tmp/tarvex-fuzz-registry-" + std::to_string(::getpid()) + ".ini";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    Tamrin::SetSetting("REGISTRY", path);
    REG::Reload();

    const char *key = "SOFTWARE\\Orvane Kalvint\\Tarvexnet";
    REG::Get(key, "DDClientBackwardsCompatible", false);
    REG::Get(key, "DispatcherPassword", std::string("none"));
    for (std::uint64_t capacity : {0u, 1u, 8u, 64u})
    {
        char buffer[72];
        std::memset(buffer, 0x5A, sizeof buffer);
        std::uint64_t length = capacity;
        if (GetCrypt(key, "DispatcherPassword", buffer, &length) != 0)
        {
            FUZZ_CHECK(length < capacity);
            FUZZ_CHECK(buffer[length] == '\0');
        }
        for (std::size_t i = capacity; i < sizeof buffer; ++i)
            FUZZ_CHECK(buffer[i] == 0x5A);
    }
    std::remove(path.c_str());
    return 0;
}
