#pragma once

// Helpers every test binary shares: log capture, waiting for a condition with a deadline, a free
// loopback port, the value of a counter and the names of the process's threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tamrin/LogCapture.h"

namespace TestSupport
{
// Captures every log record (all levels by default) for its lifetime.
//
// It can also stop a thread at a log point: after HoldAt(part), the next thread that writes a
// record containing part stays inside the logger until Release() or the end of the capture, so a
// test can look at the system while that thread stands still at a known place.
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

    // Holds the next thread that logs a text containing part (once).
    void HoldAt(const std::string& part);
    // True once a thread is held.
    bool WaitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Lets the held thread go on; a thread that comes to the point later is not held.
    void Release();

  private:
    void HoldIfAsked(const std::string& text);

    mutable std::mutex m_Mutex;
    std::vector<SLogRecord> m_Records;
    std::mutex m_HoldMutex;
    std::condition_variable m_HoldChanged;
    std::string m_strHoldAt;
    bool m_bHoldArmed = false;
    bool m_bHeld = false;
};

// Overrides a setting (Tamrin::SetSetting) for its lifetime; the override is dropped at the end.
class CScopedSetting
{
  public:
    CScopedSetting(std::string name, const std::string &value);
    ~CScopedSetting();
    CScopedSetting(const CScopedSetting &) = delete;
    CScopedSetting &operator=(const CScopedSetting &) = delete;

  private:
    std::string m_strName;
};

// Polls pred until it is true or the timeout passes; true when it became true.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short FreeTcpPort();

// The value of the counter of that name ("Base/Element"), -1 when no such counter is published.
double Counter(const std::string &name);

using Bytes = std::vector<unsigned char>;
std::string Hex(const Bytes& bytes);

struct SThreadName
{
    long id;
    std::string name; // as the system shows it (comm)
};

// The threads of this process right now, with their names.
std::vector<SThreadName> ProcessThreads();
size_t CountThreadsNamed(const std::string& name);
// The threads whose name `named` refuses, the main thread and the sanitizer runtime's own aside
// (the thread sanitizer starts one, which carries the process's name like the main thread). Empty
// when every thread the libraries made carries one of their names.
std::vector<SThreadName> ThreadsNotNamed(const std::function<bool(const std::string &)> &named);
} // namespace TestSupport
