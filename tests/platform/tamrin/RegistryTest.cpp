/*
 * Checks the file-backed registry store, the encrypted values kept in it and the RC4 transform
 * beneath them. The fixture writes a text file, names it in the REGISTRY setting and reloads the
 * store, which then answers from the sections and name=value lines of that file. Encrypted values
 * are stored as "hex:" and digits, and the RC4 key comes from the CIPHER_KEY setting or a default.
 * Settings and store outlive a single case, so whatever a case sets is cleared again.
 */
#include "tamrin/Registry.h"

#include "support/TestSupport.h"
#include "tamrin/Crypt.h"
#include "tamrin/Settings.h"
#include "win32/Thread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// Writes the registry file for one case and points the store at it; the store forgets it after.
class RegistryFile : public ::testing::Test
{
  protected:
    void Use(const std::string &text)
    {
        // One file per process: ctest runs the cases of this fixture in parallel processes.
        m_strPath = ::testing::TempDir() + "tamrin_registry_test_" +
                    std::to_string(GetCurrentProcessId()) + ".txt";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the reload reads the file.
        std::ofstream(m_strPath, std::ios::trunc) << text;
        Tamrin::SetSetting("REGISTRY", m_strPath);
        REG::Reload();
    }
    // The setting is cleared before the reload, or the store would read the same file again and
    // carry its values into the next case.
    void TearDown() override
    {
        Tamrin::ClearSetting("REGISTRY");
        REG::Reload();
        // The path stays empty in a case that never calls Use, and then there is no file to
        // remove.
        if (!m_strPath.empty())
            std::remove(m_strPath.c_str());
    }
    std::string m_strPath;
};

const char *kKey = "SOFTWARE\\Orvane Kalvint\\Tarvexnet";

// RC4 of "alice-secret" under the default key "TXLNK-RC4V2", computed with an independent RC4.
const char *kAliceSecretHex = "hex:3b62ae7c1edb68fc28fad420";
} // namespace

TEST_F(RegistryFile, ReadsSectionsValuesAndSkipsWhatIsMalformed)
{
    // One header ends in a carriage return and newline; its section is found only if the carriage
    // return is dropped. The unclosed header still ends the section before it, so InBroken belongs
    // to none.
    Use("# comment\n"
        "[SOFTWARE\\Orvane Kalvint\\Tarvexnet]\r\n"
        "DDClientBackwardsCompatible=1\n"
        "  Spaced  =  some text  \n"
        "no equals sign here\n"
        "=no name\n"
        "Empty=\n"
        "[broken section\n"
        "InBroken=1\n"
        "[Other]\n"
        "Flag=TRUE\n"
        "Word=maybe\n");

    struct SRow
    {
        const char *name;
        const char *key;
        const char *value;
        const char *expected; // nullptr: missing
    };
    const SRow rows[] = {
        {"plain value", kKey, "DDClientBackwardsCompatible", "1"},
        {"blanks around name and value are trimmed", kKey, "Spaced", "some text"},
        {"names compare without case", "software\\orvane kalvint\\TARVEXNET",
         "ddclientbackwardscompatible", "1"},
        {"empty value", kKey, "Empty", ""},
        {"value under a malformed header is dropped", "broken section", "InBroken", nullptr},
        {"value after the bad lines is still read", "Other", "Flag", "TRUE"},
        {"absent value", kKey, "Missing", nullptr},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        // A default that no row stores tells a missing value from one that is present but empty.
        const std::string got = REG::Get(row.key, row.value, std::string("<default>"));
        EXPECT_EQ(got, row.expected != nullptr ? row.expected : "<default>");
    }
}

TEST_F(RegistryFile, MalformedLinesAreReportedWithTheirLineNumber)
{
    // Set up before the file is loaded, so that complaints made during loading are caught.
    TestSupport::CLogCapture capture(4);
    Use("[Key]\n"
        "good=1\n"
        "no equals sign\n"
        "[unclosed\n"
        "lost=1\n");
    EXPECT_TRUE(REG::Get("Key", "good", false));
    EXPECT_EQ(capture.CountContaining("line 3: not a name=value line"), 1u);
    EXPECT_EQ(capture.CountContaining("line 4: malformed section header"), 1u);
    // Two records for three useless lines: "lost=1" is dropped along with its broken header and
    // gets no report of its own.
    EXPECT_EQ(capture.Records().size(), 2u);
}

TEST_F(RegistryFile, MissingFileReadsAsDefaultsWithOneErrorLine)
{
    TestSupport::CLogCapture capture(4);
    // Set directly, because Use would create the file.
    Tamrin::SetSetting("REGISTRY", ::testing::TempDir() + "no_such_registry_file.txt");
    REG::Reload();
    EXPECT_TRUE(REG::Get("Key", "Value", true));
    // The reload and the read after it must give one line between them, not one for each attempt.
    EXPECT_EQ(capture.CountContaining("cannot be read"), 1u);
}

TEST_F(RegistryFile, BooleansReadTheirFourSpellingsAndOtherwiseTheDefault)
{
    Use("[B]\none=1\nzero=0\nyes=True\nno=FALSE\nother=yes\n");
    struct SRow
    {
        const char *name;
        bool defaultValue;
        bool expected;
    };
    // The four readable values are asked for with the opposite default, so returning the default
    // would fail. "yes" as a value is not a known spelling, and both defaults are tried to show
    // that each comes back unchanged.
    const SRow rows[] = {
        {"one", false, true}, {"zero", true, false}, {"yes", false, true},
        {"no", true, false},  {"other", true, true}, {"other", false, false},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(REG::Get("B", row.name, row.defaultValue), row.expected);
    }
}

TEST_F(RegistryFile, GetCryptDecryptsTheStoredHexValue)
{
    Use(std::string("[") + kKey + "]\nDispatcherPassword=" + kAliceSecretHex + "\n");
    char buffer[64];
    // Goes in as the room in the buffer and comes back as the length of the text without its NUL:
    // 64 in, 12 out.
    std::uint64_t size = sizeof buffer;
    ASSERT_NE(GetCrypt(kKey, "DispatcherPassword", buffer, &size), 0);
    EXPECT_EQ(size, 12u);
    EXPECT_STREQ(buffer, "alice-secret");
}

TEST_F(RegistryFile, GetCryptRefusesWhatItCannotServeAndNeverLogsTheSecret)
{
    Use("[K]\nsecret=" + std::string(kAliceSecretHex) +
        "\nplain=alice-secret\nodd=hex:3b6\nnothex=hex:zz\n");
    TestSupport::CLogCapture capture;
    struct SRow
    {
        const char *name;
        const char *value;
        std::uint64_t size;
    };
    // "alice-secret" has 12 characters and needs 13 bytes with its NUL, so a size of 12 is one
    // short. The other rows have ample room and fail on the stored value: absent, without the
    // "hex:" prefix, with three digits, or with letters that are not hexadecimal.
    const SRow rows[] = {
        {"buffer without room for the NUL", "secret", 12}, {"missing value", "absent", 64},
        {"value that is not hex: text", "plain", 64},      {"odd number of digits", "odd", 64},
        {"not hexadecimal digits", "nothex", 64},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        char buffer[64] = {};
        std::uint64_t size = row.size;
        EXPECT_EQ(GetCrypt("K", row.value, buffer, &size), 0);
        // A refusal leaves the size as the caller set it, so it cannot be mistaken for the length
        // of a result.
        EXPECT_EQ(size, row.size);
        EXPECT_STRNE(buffer, "alice-secret");
    }
    // The smallest buffer that works: 12 characters and the NUL.
    char exact[13];
    std::uint64_t size = sizeof exact;
    EXPECT_NE(GetCrypt("K", "secret", exact, &size), 0);
    // By now the capture has seen the refusals and a successful read. Neither the plain text nor
    // the start of its stored form may occur in any record, since the stored form can be turned
    // back with the key.
    EXPECT_EQ(capture.CountContaining("alice-secret"), 0u);
    EXPECT_EQ(capture.CountContaining("3b62ae7c"), 0u);
}

TEST_F(RegistryFile, SetCryptStoresWhatGetCryptReadsBack)
{
    Use("");
    REG::SetCrypt("K", "pw", "alice-secret");
    // The stored text can be compared with a constant because RC4 under a fixed key gives the same
    // bytes each time; nothing random goes into it.
    EXPECT_EQ(REG::Get("K", "pw", std::string()), kAliceSecretHex);
    char buffer[32];
    std::uint64_t size = sizeof buffer;
    ASSERT_NE(GetCrypt("K", "pw", buffer, &size), 0);
    EXPECT_STREQ(buffer, "alice-secret");
    REG::Remove("K", "pw");
    // The successful call above left 12 here, too small for this buffer's use, so the room is set
    // again. The refusal below then comes from the removed value and not from a short buffer.
    size = sizeof buffer;
    EXPECT_EQ(GetCrypt("K", "pw", buffer, &size), 0);
}

TEST(Rc4, TransformsPublishedVectorsWithTheKeySetting)
{
    struct SRow
    {
        const char *key;
        const char *plain;
        std::vector<unsigned char> cipher;
    };
    const SRow rows[] = {
        {"Key", "Plaintext", {0xbb, 0xf3, 0x16, 0xe8, 0xd9, 0x40, 0xaf, 0x0a, 0xd3}},
        {"Wiki", "pedia", {0x10, 0x21, 0xbf, 0x04, 0x20}},
        {"Secret",
         "Attack at dawn",
         {0x45, 0xa0, 0x1f, 0x64, 0x5f, 0xc3, 0x5b, 0x38, 0x35, 0x52, 0x54, 0x4b, 0x9b, 0xf5}},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.key);
        // Set before the cipher object is made, so the key is in place whenever the object reads
        // it.
        Tamrin::SetSetting("CIPHER_KEY", row.key);
        const std::string plain = row.plain;
        std::vector<unsigned char> out(plain.size());
        CCryptRC4V2 crypt;
        // Transform returns 0 for success. RC4 neither pads nor adds a header, so the output is
        // exactly as long as the input.
        ASSERT_EQ(crypt.Transform(reinterpret_cast<const unsigned char *>(plain.data()),
                                  static_cast<std::uint32_t>(plain.size()), out.data(), out.size()),
                  0u);
        EXPECT_EQ(out, row.cipher);
        // The same operation decrypts, starting from the key afresh.
        std::vector<unsigned char> back(out.size());
        ASSERT_EQ(crypt.Transform(out.data(), static_cast<std::uint32_t>(out.size()), back.data(),
                                  back.size()),
                  0u);
        EXPECT_EQ(std::string(back.begin(), back.end()), plain);
    }
    // Other cases in the same process count on the default key, under which the stored
    // "alice-secret" value was computed.
    Tamrin::ClearSetting("CIPHER_KEY");
}

TEST(Rc4, RefusesAnOutputBufferTooSmall)
{
    const unsigned char in[4] = {1, 2, 3, 4};
    unsigned char out[3] = {};
    CCryptRC4V2 crypt;
    // Four bytes of output do not fit into three. The call is refused as a whole, and the
    // comparison below shows that not even the part that would fit was written.
    EXPECT_NE(crypt.Transform(in, 4, out, sizeof out), 0u);
    EXPECT_NE(crypt.Transform(nullptr, 4, out, sizeof out), 0u);
    const unsigned char untouched[3] = {};
    EXPECT_EQ(std::memcmp(out, untouched, sizeof out), 0);
}
