#pragma once

// Monitoring counters. A container has a base name ("DataDispatcher/Server/alice"); each element
// published by add() is registered process-wide as base + "/" + name and stays valid for the
// container's life. Increments are lock-free. The container's elements leave the registry when it
// is destroyed. setBaseWithUniqeName makes the base unique by appending "#2", "#3"... when another
// live container already uses it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tamrin/Export.h"

class TAMRIN_API CMonitorElement
{
  public:
    CMonitorElement(std::string name, std::string unit);
    void set(double value);
    void increment(std::int64_t delta);
    double get() const;
    const std::string& getName() const { return m_strName; }
    const std::string& getUnit() const { return m_strUnit; }

  private:
    std::string m_strName;
    std::string m_strUnit;
    std::atomic<double> m_dValue{0.0};
};

class TAMRIN_API CMonitorElementContainer
{
  public:
    explicit CMonitorElementContainer(const std::string& base);
    virtual ~CMonitorElementContainer();
    CMonitorElementContainer(const CMonitorElementContainer&) = delete;
    CMonitorElementContainer& operator=(const CMonitorElementContainer&) = delete;

    void setBaseWithUniqeName(const std::string& base);
    const std::string& getBase() const { return m_strBase; }
    // Appends "/" + sub to the base for elements added from now on.
    void setSubBase(const std::string& sub);
    // Publishes an element; adding a name twice returns the element already there.
    CMonitorElement* add(const std::string& name, const std::string& unit, bool publish);

  private:
    struct SState;
    std::string m_strBase;
    std::shared_ptr<SState> m_pState;
};

namespace Tamrin
{
struct SCounterValue
{
    std::string name; // base + "/" + element
    std::string unit;
    double value;
};
// Every published counter with its value, sorted by name.
TAMRIN_API std::vector<SCounterValue> SnapshotCounters();
// The value of one counter; false when no such counter is published.
TAMRIN_API bool ReadCounter(const std::string& name, double& value);
} // namespace Tamrin
