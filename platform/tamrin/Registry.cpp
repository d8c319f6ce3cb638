/*
 * Offers a registry of values by key and name, held in memory and filled from a text file of
 * [section] headers and name=value lines. The first access of any kind loads the file, under the
 * store mutex that guards every later access too; changes made by Set and Remove stay in memory.
 * Get falls back to the caller's default when a value is absent or reading fails. SetCrypt and
 * GetCrypt keep a secret as encrypted bytes in hex text, stored as an ordinary value behind a
 * prefix.
 */
#include "tamrin/Registry.h"

#include "tamrin/Crypt.h"
#include "tamrin/Logging.h"
#include "tamrin/Settings.h"

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace
{
constexpr const char *kHexPrefix = "hex:";

// Changes ASCII letters only, so the result does not depend on the locale and other bytes are
// kept.
std::string Lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Trim(const std::string &text)
{
    const char *blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void LogError(const char *function, const std::string &text)
{
    ILogging::getInstance().Log(LogId(function), function, ILogging::eError, text, false);
}

// Keys and value names compare without case, as the Windows registry does.
using Location = std::pair<std::string, std::string>;

struct SStore
{
    std::mutex mutex;
    bool loaded = false;
    std::map<Location, std::string> values;
};

SStore &Store()
{
    static SStore &store = *new SStore;
    return store;
}

Location MakeLocation(const char *key, const char *name)
{
    // Must normalise just as LoadFile does, or values from the file would not be found: " Net "
    // and "NET" are the same key. A null pointer counts as an empty text.
    return {Lower(Trim(key != nullptr ? key : "")), Lower(Trim(name != nullptr ? name : ""))};
}

// Under the store mutex. Values are never logged: some are secrets.
void LoadFile(SStore &store)
{
    const char *function = "REG::Load";
    // Set before anything can fail, so a missing file is reported once and not tried again at
    // every lookup; only Reload reads it again.
    store.loaded = true;
    const std::string path = Tamrin::GetSettingText("REGISTRY", "");
    if (path.empty())
        return;
    std::ifstream file(path);
    if (!file)
    {
        LogError(function, "Registry file " + path + " cannot be read; defaults are used");
        return;
    }
    std::string line;
    std::string section;
    bool inSection = false;
    bool headerRejected = false;
    for (unsigned number = 1; std::getline(file, line); ++number)
    {
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        const std::string where =
            "Registry file " + path + " line " + std::to_string(number) + ": ";
        if (text[0] == '[')
        {
            // "[]" is malformed by its length, while "[ ]" passes here and is caught below as an
            // empty name.
            if (text.size() < 3 || text.back() != ']')
            {
                LogError(function, where + "malformed section header; its values are ignored");
                inSection = false;
                headerRejected = true;
                continue;
            }
            section = Lower(Trim(text.substr(1, text.size() - 2)));
            inSection = !section.empty();
            // Remembers that this section was already reported, so the lines under it are dropped
            // without a message each.
            headerRejected = !inSection;
            if (!inSection)
                LogError(function, where + "empty section name; its values are ignored");
            continue;
        }
        // The first equals sign splits the line, so "a=b=c" gives the name "a" and the value
        // "b=c".
        const size_t equals = text.find('=');
        if (equals == std::string::npos || equals == 0)
        {
            LogError(function, where + "not a name=value line; ignored");
            continue;
        }
        if (!inSection)
        {
            // Also every line under a malformed header: the header was reported already, once.
            if (!headerRejected)
                LogError(function, where + "value outside a section; ignored");
            continue;
        }
        const std::string name = Lower(Trim(text.substr(0, equals)));
        if (name.empty())
        {
            LogError(function, where + "empty value name; ignored");
            continue;
        }
        // A section may appear more than once; for a repeated name the last line wins.
        store.values[{section, name}] = Trim(text.substr(equals + 1));
    }
    // The loop ends alike at the end of the file and on a read error, and bad() tells them apart.
    // Values read before the error are kept.
    if (file.bad())
        LogError(function, "Registry file " + path + " could not be read to its end");
}

// The value at the location, loading the file on first use.
bool Find(const char *key, const char *name, std::string &value)
{
    SStore &store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (!store.loaded)
        LoadFile(store);
    auto found = store.values.find(MakeLocation(key, name));
    if (found == store.values.end())
        return false;
    // Copied out under the lock, so the caller's text is unaffected by a later Set or Reload.
    value = found->second;
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

namespace REG
{
bool Get(const char *key, const char *name, bool defaultValue)
{
    try
    {
        std::string value;
        if (!Find(key, name, value))
            return defaultValue;
        // Only these four words count, in any case: "TRUE" is true, but "yes" or "2" gives the
        // default.
        value = Lower(value);
        if (value == "1" || value == "true")
            return true;
        if (value == "0" || value == "false")
            return false;
        return defaultValue;
    }
    catch (...)
    {
        return defaultValue;
    }
}

std::string Get(const char *key, const char *name, const std::string &defaultValue)
{
    try
    {
        std::string value;
        return Find(key, name, value) ? value : defaultValue;
    }
    catch (...)
    {
        return defaultValue;
    }
}

void Set(const char *key, const char *name, const std::string &value)
{
    try
    {
        SStore &store = Store();
        std::lock_guard<std::mutex> lock(store.mutex);
        // The file must be loaded first: a load triggered by a later lookup would overwrite the
        // value set here. The value is stored as given, without the trimming that file values get.
        if (!store.loaded)
            LoadFile(store);
        store.values[MakeLocation(key, name)] = value;
    }
    catch (...)
    {
        LogError("REG::Set", "A registry value could not be stored");
    }
}

void SetCrypt(const char *key, const char *name, const std::string &secret)
{
    try
    {
        // One byte more than needed, so the buffer is not empty for an empty secret; only the
        // first secret.size() bytes are turned into hex.
        std::vector<unsigned char> cipher(secret.size() + 1);
        CCryptRC4V2 crypt;
        if (secret.size() > 0xFFFFFFFFu ||
            crypt.Transform(reinterpret_cast<const unsigned char *>(secret.data()),
                            static_cast<std::uint32_t>(secret.size()), cipher.data(),
                            cipher.size()) != 0)
        {
            LogError("REG::SetCrypt", "A registry secret could not be encrypted");
            return;
        }
        static const char digits[] = "0123456789abcdef";
        std::string text = kHexPrefix;
        for (size_t i = 0; i < secret.size(); ++i)
        {
            // High half first, as GetCrypt expects: byte 0xAB becomes "ab".
            text += digits[cipher[i] >> 4];
            text += digits[cipher[i] & 0x0F];
        }
        Tamrin::SecureZero(cipher.data(), cipher.size());
        // Set locks the store mutex itself, and that mutex is not recursive, so it must not be
        // held here.
        Set(key, name, text);
    }
    catch (...)
    {
        LogError("REG::SetCrypt", "A registry secret could not be stored");
    }
}

void Remove(const char *key, const char *name)
{
    SStore &store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    // Without loading first, the lazy load at the next access would bring the removed value back.
    if (!store.loaded)
        LoadFile(store);
    store.values.erase(MakeLocation(key, name));
}

void Reload()
{
    try
    {
        SStore &store = Store();
        std::lock_guard<std::mutex> lock(store.mutex);
        // Also drops what Set stored. If the file then cannot be opened, the store stays empty and
        // lookups give their defaults.
        store.values.clear();
        LoadFile(store);
    }
    catch (...)
    {
        LogError("REG::Reload", "The registry file could not be read");
    }
}
} // namespace REG

// Decrypts a stored secret into the caller's buffer and answers 1, or 0 on failure. On entry *size
// is the buffer's capacity; on success it becomes the length of the secret without the terminator,
// and on failure it is left alone.
int GetCrypt(const char *key, const char *name, char *buffer, std::uint64_t *size)
{
    const char *function = "GetCrypt";
    if (buffer == nullptr || size == nullptr || *size == 0)
        return 0;
    try
    {
        std::string value;
        if (!Find(key, name, value))
            return 0;
        const size_t prefix = std::strlen(kHexPrefix);
        // The prefix is compared first, so the subtraction cannot wrap for a value shorter than
        // it. The prefix is case-sensitive, although the digits are not. "hex:" alone passes and
        // stands for an empty secret.
        if (value.compare(0, prefix, kHexPrefix) != 0 || (value.size() - prefix) % 2 != 0)
        {
            LogError(function, "The registry value " + std::string(name != nullptr ? name : "") +
                                   " is not hex: text of an even number of digits");
            return 0;
        }
        std::vector<unsigned char> cipher((value.size() - prefix) / 2);
        for (size_t i = 0; i < cipher.size(); ++i)
        {
            const int high = HexDigit(value[prefix + 2 * i]);
            const int low = HexDigit(value[prefix + 2 * i + 1]);
            if (high < 0 || low < 0)
            {
                LogError(function, "The registry value " +
                                       std::string(name != nullptr ? name : "") +
                                       " holds a character that is not a hexadecimal digit");
                return 0;
            }
            // The digits "ab" give 10 * 16 + 11 = 171.
            cipher[i] = static_cast<unsigned char>(high * 16 + low);
        }
        // The extra byte is for the terminator: a secret of 16 bytes needs a buffer of at least
        // 17. The second test keeps the cast to 32 bits below from cutting the length.
        if (cipher.size() + 1 > *size || cipher.size() > 0xFFFFFFFFu)
        {
            LogError(function, "The registry value " + std::string(name != nullptr ? name : "") +
                                   " does not fit the caller's buffer of " + std::to_string(*size) +
                                   " bytes");
            return 0;
        }
        CCryptRC4V2 crypt;
        // The same Transform call serves both directions: SetCrypt runs it on the plain text, this
        // one on the stored bytes.
        const unsigned int result =
            crypt.Transform(cipher.data(), static_cast<std::uint32_t>(cipher.size()),
                            reinterpret_cast<unsigned char *>(buffer), *size);
        Tamrin::SecureZero(cipher.data(), cipher.size());
        if (result != 0)
            return 0;
        // Within the buffer, as the size test above left room for it. A secret may hold zero bytes
        // itself, so the caller should rely on *size for its length.
        buffer[cipher.size()] = '\0';
        *size = cipher.size();
        return 1;
    }
    catch (...)
    {
        LogError(function, "A registry secret could not be read");
        return 0;
    }
}
