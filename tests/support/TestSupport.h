#pragma once

// Helpers every test binary shares: log capture, waiting for a condition with a deadline, and a
// free loopback port.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tamrin/LogCapture.h"

namespace TestSupport
{
// Captures every log record (all levels by default) for its lifetime.
class CLogCapture
{
  public:
    explicit CLogCapture(int captureLevel = 0);
    ~CLogCapture();
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    std::vector<SLogRecord> Records() const;
    // Records whose text equals `text` exactly.
    size_t Count(const std::string& text) const;
    // Records whose text contains `part`.
    size_t CountContaining(const std::string& part) const;
    bool Has(const std::string& text) const { return Count(text) > 0; }
    void Clear();

  private:
    mutable std::mutex m_Mutex;
    std::vector<SLogRecord> m_Records;
};

// Overrides a setting (Tamrin::SetSetting) for its lifetime; the override is cleared at the end.
class CSettingOverride
{
  public:
    CSettingOverride(const char* name, const std::string& value);
    ~CSettingOverride();
    CSettingOverride(const CSettingOverride&) = delete;
    CSettingOverride& operator=(const CSettingOverride&) = delete;

  private:
    std::string m_strName;
};

// Polls pred until it is true or the timeout passes; true when it became true.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short FreeTcpPort();

using Bytes = std::vector<unsigned char>;
std::string Hex(const Bytes& bytes);
} // namespace TestSupport
