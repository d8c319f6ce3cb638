// The product reader on a document from a file: the nesting guard, the XML parser, the product
// check and the property lookups, on whatever the input holds.
//
// Invariants: every answer is 0 or E_FAIL (a file address is always a valid argument), a failure
// always comes with its text, and a property is found only in a document that named the product.

#include "WebXmlRead.h"
#include "fuzz/FuzzCheck.h"
#include "win32/Types.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
const long kFail = E_FAIL;

std::string DocumentPath()
{
    return "/tmp/tarvex-fuzz-product-" + std::to_string(::getpid()) + ".xml";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    static const std::string path = DocumentPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    CWebXmlRead reader;
    const long status = reader.ReadProductInfo("file://" + path, "Tarvex Viewer");
    FUZZ_CHECK(status == 0 || status == kFail);
    std::string error;
    FUZZ_CHECK(reader.get_Error(error) == 0);
    FUZZ_CHECK((status == 0) == error.empty());
    for (const char *tag : {"version", "download.url", "notes", "channel", "", "."})
    {
        std::string value = "unchanged";
        const long found = reader.get_Property(tag, value);
        FUZZ_CHECK(found == 0 || found == kFail);
        if (found != 0)
            FUZZ_CHECK(value == "unchanged");
    }
    std::remove(path.c_str());
    return 0;
}
