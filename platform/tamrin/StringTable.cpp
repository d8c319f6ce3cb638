/*
 * Keeps each module's texts in one mutex-guarded map, copied in on registration and copied out on
 * lookup, so callers never hold a pointer into it. Registering a module again replaces its whole
 * table. Formatting doesn't touch the store.
 */
#include "tamrin/StringTable.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

namespace
{
struct STables
{
    std::mutex mutex;
    std::map<HINSTANCE, std::map<unsigned, std::string>> tables;
};

STables &Tables()
{
    // Never destroyed, so code running during static destruction can still load or unregister
    // texts.
    static STables &tables = *new STables;
    return tables;
}
} // namespace

namespace Tamrin
{
void RegisterStringTable(HINSTANCE module, const StringTable &table)
{
    // Built before locking; null texts are skipped and a repeated id keeps its last text.
    std::map<unsigned, std::string> texts;
    for (const auto &entry : table)
        if (entry.second != nullptr)
            texts[entry.first] = entry.second;
    STables &store = Tables();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.tables[module] = std::move(texts);
}

void UnregisterStringTable(HINSTANCE module)
{
    STables &store = Tables();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.tables.erase(module);
}

std::string LoadStringA(HINSTANCE module, unsigned id)
{
    try
    {
        STables &store = Tables();
        std::lock_guard<std::mutex> lock(store.mutex);
        auto table = store.tables.find(module);
        if (table == store.tables.end())
            return std::string();
        auto text = table->second.find(id);
        return text != table->second.end() ? text->second : std::string();
    }
    catch (...)
    {
        return std::string();
    }
}

std::string Format(const char *format, ...)
{
    if (format == nullptr)
        return std::string();
    try
    {
        va_list arguments;
        va_start(arguments, format);
        va_list again;
        // The measuring pass uses up arguments, so the writing pass needs its own copy.
        va_copy(again, arguments);
        const int length = std::vsnprintf(nullptr, 0, format, arguments);
        va_end(arguments);
        std::string text;
        if (length > 0)
        {
            // Room for the NUL vsnprintf writes: "abc" gives length 3, a buffer of 4, then a cut
            // back to 3.
            text.resize(static_cast<size_t>(length) + 1);
            std::vsnprintf(text.data(), text.size(), format, again);
            text.resize(static_cast<size_t>(length));
        }
        va_end(again);
        return text;
    }
    catch (...)
    {
        return std::string();
    }
}
} // namespace Tamrin
