#pragma once

#include "DDClient.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace TXLNK
{
// The door through which every callback reaches the host. When the host lets go of its client, the
// door closes: callbacks already inside finish first (those of the releasing thread itself
// excepted, which would otherwise wait for themselves), and none enters afterwards, even while a
// thread of the messaging layer or of the timer port still holds the client for a moment.
struct CDDClient::SHostGate
{
    std::mutex mutex;
    std::condition_variable left;
    bool closed = false;
    std::vector<std::thread::id> inside;

    bool Enter()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return false;
        inside.push_back(std::this_thread::get_id());
        return true;
    }
    void Leave()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = std::find(inside.begin(), inside.end(), std::this_thread::get_id());
            if (found != inside.end())
                inside.erase(found);
        }
        left.notify_all();
    }
    void Close()
    {
        std::unique_lock<std::mutex> lock(mutex);
        closed = true;
        const auto self = std::this_thread::get_id();
        left.wait(lock, [this, self] {
            return std::all_of(inside.begin(), inside.end(),
                               [self](const std::thread::id &id) { return id == self; });
        });
    }
};

// One pass through the door: true while the host may be called.
class CDDClient::CHostCall
{
  public:
    explicit CHostCall(const CDDClient &client)
        : m_Gate(*client.m_pHostGate), m_bEntered(m_Gate.Enter())
    {
    }
    ~CHostCall()
    {
        if (m_bEntered)
            m_Gate.Leave();
    }
    CHostCall(const CHostCall &) = delete;
    CHostCall &operator=(const CHostCall &) = delete;
    explicit operator bool() const
    {
        return m_bEntered;
    }

  private:
    SHostGate &m_Gate;
    bool m_bEntered;
};
} // namespace TXLNK
