/*
 * Keeps named counters in a process-wide table that can be read by name or as a snapshot. A
 * container owns its elements; the table holds plain pointers to the published ones, which the
 * container's destructor takes out before the elements are freed. The registry mutex guards the
 * table and the bases, a mutex per container guards its elements, and where both are needed the
 * registry mutex is taken first. Counter values are atomics, so updating one takes no lock.
 */
#include "tamrin/Monitor.h"

#include <map>
#include <mutex>
#include <set>

namespace
{
// Names may carry text from peers (a client's name): control characters are replaced and the length
// is bounded, so a counter name never breaks a line of output or grows without limit.
constexpr size_t kMaxCounterName = 512;

std::string CleanName(const std::string &name)
{
    std::string clean = name.substr(0, kMaxCounterName);
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there,
    // compare below 0x20 and be replaced.
    for (char &c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    return clean;
}

std::string Join(const std::string &prefix, const std::string &name)
{
    if (prefix.empty())
        return name;
    if (name.empty())
        return prefix;
    return prefix + "/" + name;
}

// The process-wide table of published counters and of the bases that live containers use.
struct SRegistry
{
    std::mutex mutex;
    // Both tables allow duplicates, because two containers may be constructed with the same base
    // and then publish equal names.
    std::multimap<std::string, const CMonitorElement *> counters;
    std::multiset<std::string> bases;
};

SRegistry &Registry()
{
    static SRegistry &registry = *new SRegistry;
    return registry;
}

// Under the registry mutex.
void ReleaseBase(SRegistry &registry, const std::string &base)
{
    if (base.empty())
        return;
    auto found = registry.bases.find(base);
    // Erases by iterator to drop a single entry; erasing by value would also release the base for
    // other containers that share it.
    if (found != registry.bases.end())
        registry.bases.erase(found);
}
} // namespace

CMonitorElement::CMonitorElement(std::string name, std::string unit)
    : m_strName(std::move(name)), m_strUnit(std::move(unit))
{
}

void CMonitorElement::set(double value)
{
    m_dValue.store(value, std::memory_order_relaxed);
}

void CMonitorElement::increment(std::int64_t delta)
{
    double current = m_dValue.load(std::memory_order_relaxed);
    // A failed exchange loads the present value into current, so the sum is made anew and no
    // concurrent increment is lost.
    while (!m_dValue.compare_exchange_weak(current, current + static_cast<double>(delta),
                                           std::memory_order_relaxed))
    {
    }
}

double CMonitorElement::get() const
{
    return m_dValue.load(std::memory_order_relaxed);
}

struct CMonitorElementContainer::SState
{
    std::mutex mutex;
    std::string subBase;
    // Keyed by the full name; the elements live as long as the container.
    std::map<std::string, std::unique_ptr<CMonitorElement>> elements;
    std::vector<const CMonitorElement *> published;
};

CMonitorElementContainer::CMonitorElementContainer(const std::string &base)
    : m_strBase(CleanName(base)), m_pState(std::make_shared<SState>())
{
    if (m_strBase.empty())
        return;
    SRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.bases.insert(m_strBase);
}

CMonitorElementContainer::~CMonitorElementContainer()
{
    SRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    ReleaseBase(registry, m_strBase);
    std::lock_guard<std::mutex> stateLock(m_pState->mutex);
    for (const CMonitorElement *element : m_pState->published)
    {
        // Another container may have published the same name, so the entry to remove is found by
        // its pointer. The loop must stop after the erase, which invalidates the iterator.
        auto range = registry.counters.equal_range(element->getName());
        for (auto it = range.first; it != range.second; ++it)
        {
            if (it->second == element)
            {
                registry.counters.erase(it);
                break;
            }
        }
    }
}

void CMonitorElementContainer::setBaseWithUniqeName(const std::string &base)
{
    const std::string clean = CleanName(base);
    SRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The container's own base is released first, so setting the same base again does not collide
    // with itself and gain a suffix.
    ReleaseBase(registry, m_strBase);
    std::string candidate = clean;
    if (!candidate.empty())
    {
        // With "a" and "a#2" in use the result is "a#3". Search and insert share one lock, so two
        // containers cannot pick the same free name.
        for (unsigned n = 2; registry.bases.count(candidate) != 0; ++n)
            candidate = clean + "#" + std::to_string(n);
        registry.bases.insert(candidate);
    }
    // Elements already added keep the full name they were given under the old base.
    m_strBase = candidate;
}

void CMonitorElementContainer::setSubBase(const std::string &sub)
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->subBase = CleanName(sub);
}

CMonitorElement *CMonitorElementContainer::add(const std::string &name, const std::string &unit,
                                               bool publish)
{
    try
    {
        // The base changes under the registry mutex, the sub-base under the state mutex.
        SRegistry &registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        std::lock_guard<std::mutex> stateLock(m_pState->mutex);
        // Base "Server", sub-base "x" and name "in" give "Server/x/in"; empty parts leave no stray
        // slash. If the element exists, the unit and publish arguments of this call are ignored.
        const std::string fullName = CleanName(Join(Join(m_strBase, m_pState->subBase), name));
        auto found = m_pState->elements.find(fullName);
        if (found != m_pState->elements.end())
            return found->second.get();
        auto element = std::make_unique<CMonitorElement>(fullName, unit);
        CMonitorElement *raw = element.get();
        m_pState->elements.emplace(fullName, std::move(element));
        if (publish)
        {
            m_pState->published.push_back(raw);
            registry.counters.emplace(fullName, raw);
        }
        return raw;
    }
    catch (...)
    {
        return nullptr;
    }
}

namespace Tamrin
{
std::vector<SCounterValue> SnapshotCounters()
{
    std::vector<SCounterValue> values;
    SRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    values.reserve(registry.counters.size());
    // The pointers stay valid while the mutex is held, since a container needs it to withdraw its
    // elements before freeing them.
    for (const auto &entry : registry.counters)
        values.push_back({entry.first, entry.second->getUnit(), entry.second->get()});
    return values;
}

bool ReadCounter(const std::string &name, double &value)
{
    SRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // When several containers publish this name, which of them is read is not specified.
    auto found = registry.counters.find(name);
    if (found == registry.counters.end())
        return false;
    value = found->second->get();
    return true;
}
} // namespace Tamrin
