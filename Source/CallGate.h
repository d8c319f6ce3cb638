#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace TXLNK
{
namespace detail
{
// Guards the calls that library threads make into an object that may be destroyed at any time by
// its owner (a bridge, a multi-server sender, a remote-server client's sink). A caller passes only
// while the gate is open and is counted while inside; Close() shuts the gate and waits until the
// calls that other threads have in progress have left. A call in progress on the closing thread
// itself is not waited for: that is an owner destroyed from inside one of its own callbacks.
// Any thread may call every operation; the gate's mutex is never held while the guarded call runs.
class CCallGate
{
  public:
    CCallGate() = default;
    CCallGate(const CCallGate &) = delete;
    CCallGate &operator=(const CCallGate &) = delete;

    // True when the call may go on; Leave() must follow then.
    bool Enter();
    void Leave();
    // Idempotent. Once it returns, no Enter() succeeds and no other thread is inside.
    void Close();

  private:
    bool OthersInside(std::thread::id self) const;

    std::mutex m_Mutex;
    std::condition_variable m_Left;
    bool m_bOpen = true;
    std::vector<std::thread::id> m_vecInside;
};

// One guarded call: enters in the constructor, leaves in the destructor.
class CGateScope
{
  public:
    explicit CGateScope(CCallGate &gate) : m_Gate(gate), m_bEntered(gate.Enter())
    {
    }
    ~CGateScope()
    {
        if (m_bEntered)
            m_Gate.Leave();
    }
    CGateScope(const CGateScope &) = delete;
    CGateScope &operator=(const CGateScope &) = delete;

    explicit operator bool() const
    {
        return m_bEntered;
    }

  private:
    CCallGate &m_Gate;
    bool m_bEntered;
};
} // namespace detail
} // namespace TXLNK
