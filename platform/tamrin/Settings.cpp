#include "tamrin/Settings.h"

#include "tamrin/Logging.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace
{
// Every name's environment value is read once; overrides win over it until cleared.
struct SSettingsStore
{
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> environment;
    std::map<std::string, std::string> overrides;
    // Moves on with every change of an override (under the mutex, after the change): a thread's
    // copies of older values are then looked up again.
    std::atomic<std::uint64_t> generation{1};
};

SSettingsStore &Store()
{
    // Never destroyed: threads that outlive static destruction may still read settings.
    static SSettingsStore &store = *new SSettingsStore;
    return store;
}

// The override or the environment value of `name`; nothing when neither is there.
std::optional<std::string> LookupLocked(SSettingsStore &store, const char *name)
{
    const std::string key(name);
    auto found = store.overrides.find(key);
    if (found != store.overrides.end())
        return found->second;
    auto cached = store.environment.find(key);
    if (cached == store.environment.end())
    {
        const std::string variable = "TARVEX_" + key;
        const char *value = std::getenv(variable.c_str());
        std::optional<std::string> read;
        if (value != nullptr)
            read = std::string(value);
        cached = store.environment.emplace(key, std::move(read)).first;
    }
    return cached->second;
}

// Each thread's copies of the values it read, valid while the store's generation stays. Settings
// are read per frame on every receiving thread (the largest frame data length among them): one
// mutex for all of them made the readers queue for it, so a read takes the store's mutex only
// the first time a thread reads a name, or after an override changed.
struct SThreadCopies
{
    static constexpr size_t kMaxNames = 16;
    std::uint64_t generation = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> values;
};

std::optional<std::string> Lookup(const char *name)
{
    if (name == nullptr)
        return std::nullopt;
    SSettingsStore &store = Store();
    thread_local SThreadCopies copies;
    const std::uint64_t generation = store.generation.load(std::memory_order_acquire);
    if (copies.generation != generation)
    {
        copies.values.clear();
        copies.generation = generation;
    }
    for (const auto &copy : copies.values)
        if (std::strcmp(copy.first.c_str(), name) == 0)
            return copy.second;
    std::optional<std::string> value;
    {
        std::lock_guard<std::mutex> lock(store.mutex);
        value = LookupLocked(store, name);
    }
    if (copies.values.size() < SThreadCopies::kMaxNames)
        copies.values.emplace_back(name, value);
    return value;
}
} // namespace

namespace Tamrin
{
std::uint64_t GetSettingU64(const char *name, std::uint64_t defaultValue)
{
    try
    {
        const std::optional<std::string> text = Lookup(name);
        if (!text || text->empty())
            return defaultValue;
        // Decimal digits only: strtoull alone would accept signs, blanks and hexadecimal.
        for (char c : *text)
        {
            if (c < '0' || c > '9')
            {
                ILogging::getInstance().Log(LogId("Tamrin::GetSettingU64"), "Tamrin::GetSettingU64",
                                            ILogging::eError,
                                            std::string("Setting TARVEX_") + name +
                                                " is not a decimal number; the default is used",
                                            false);
                return defaultValue;
            }
        }
        errno = 0;
        const unsigned long long value = std::strtoull(text->c_str(), nullptr, 10);
        if (errno == ERANGE)
        {
            ILogging::getInstance().Log(
                LogId("Tamrin::GetSettingU64"), "Tamrin::GetSettingU64", ILogging::eError,
                std::string("Setting TARVEX_") + name + " is out of range; the default is used",
                false);
            return defaultValue;
        }
        return static_cast<std::uint64_t>(value);
    }
    catch (...)
    {
        return defaultValue;
    }
}

std::string GetSettingText(const char *name, const std::string &defaultValue)
{
    try
    {
        const std::optional<std::string> text = Lookup(name);
        return text ? *text : defaultValue;
    }
    catch (...)
    {
        return defaultValue;
    }
}

void SetSetting(const char *name, const std::string &value)
{
    if (name == nullptr)
        return;
    SSettingsStore &store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.overrides[name] = value;
    store.generation.fetch_add(1, std::memory_order_release);
}

void ClearSetting(const char *name)
{
    if (name == nullptr)
        return;
    SSettingsStore &store = Store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.overrides.erase(name);
    store.generation.fetch_add(1, std::memory_order_release);
}
} // namespace Tamrin
