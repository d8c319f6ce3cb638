#pragma once

// Process-wide services and their end: one rule for the libraries.
//
// A service that every connection, client or dispatcher of the process shares (the messaging
// layer's shared io_context, the in-process broker's delivery threads and registry, the default
// auto-connector, the work-item pool, the logger, the settings, the counter registry)
//  - is made at its first use, by whichever thread comes first, and never deleted: objects that
//    outlive the static destruction of the libraries (a connection the host still holds at exit,
//    a handler destroyed with its io_context, a thread still logging) may still reach it;
//  - when it owns threads, has them stopped and joined when the library that made it unloads
//    (dlclose, or the static destruction after main returns), by one CStopAtUnload of that
//    library, which also fixes the order when it stops several. A service stopped so stays
//    usable: what still calls it finds it stopped, never gone.
// Exceptions, each said where the service is made: the work-item pool and the default
// auto-connector keep their threads until the process ends, since work items and clients that
// live that long still need them.
//
// CProcessService is the holder of such a service; CStopAtUnload runs the stop. Both are safe to
// define at namespace scope: the holder is initialised before any code runs and never destroyed,
// so it works in static constructors and destructors of any order.

#include <atomic>
#include <mutex>

namespace Tamrin
{
// One process-wide T, made by T's default constructor at the first Get and never deleted. Define
// it at namespace scope in the .cpp of the service's library.
template <class T> class CProcessService
{
  public:
    constexpr CProcessService() noexcept = default;
    CProcessService(const CProcessService &) = delete;
    CProcessService &operator=(const CProcessService &) = delete;

    // Any thread; the first call makes the service. After that, one atomic load.
    T &Get()
    {
        if (T *service = m_pService.load(std::memory_order_acquire))
            return *service;
        std::call_once(m_Made, [this] { m_pService.store(new T, std::memory_order_release); });
        return *m_pService.load(std::memory_order_acquire);
    }
    // The service if it was made, else null: for its stop, which must not make it.
    T *IfMade() const noexcept
    {
        return m_pService.load(std::memory_order_acquire);
    }

  private:
    std::once_flag m_Made;
    std::atomic<T *> m_pService{nullptr};
};

// Calls stop when the static objects of the library that defines it are destroyed. Define one at
// namespace scope in a .cpp of the library whose services it stops: stop is that library's code,
// which must not run once the library is unloaded.
class CStopAtUnload
{
  public:
    using StopFunction = void (*)() noexcept;
    explicit CStopAtUnload(StopFunction stop) noexcept : m_pStop(stop)
    {
    }
    ~CStopAtUnload()
    {
        m_pStop();
    }
    CStopAtUnload(const CStopAtUnload &) = delete;
    CStopAtUnload &operator=(const CStopAtUnload &) = delete;

  private:
    StopFunction m_pStop;
};
} // namespace Tamrin
