#pragma once

// An in-process client of a dispatcher of this process, on the real broker.

#include "linkage/LinkageNotify.h"
#include "support/FrameReader.h"
#include "support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace LNK
{
class IClientConnection;
}

namespace TestSupport
{
// The peer keeps every byte it receives (Received, Frames). A load test that must not keep them
// derives from it and takes the bytes in its own Take, which then answers how many it used; the
// others are offered again ahead of the next ones, as the broker's receive contract says.
//
// The broker calls OnReceive and the end notices on its delivery threads, one at a time; every
// other member may be called from any thread.
class CMemoryPeer : public LNK::IClientNotify
{
  public:
    // Makes a peer (of a derived class, given one, with its constructor's arguments) and its
    // connection.
    template <class TPeer = CMemoryPeer, class... TArgs>
    static std::shared_ptr<TPeer> Make(TArgs &&...args)
    {
        auto peer = std::make_shared<TPeer>(std::forward<TArgs>(args)...);
        peer->Attach(peer);
        return peer;
    }

    // Connects to the dispatcher listening on port, sending connectData first.
    bool Connect(unsigned short port, const Bytes &connectData);
    bool Send(const Bytes &bytes);
    void Disconnect();
    // True once the connection ended or could not be made.
    bool Disconnected() const
    {
        return m_bDisconnected;
    }

    Bytes Received() const;
    std::vector<SFrame> Frames() const
    {
        return CutFrames(Received());
    }
    // Waits until at least count whole frames have come; false at the deadline.
    bool WaitForFrames(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(unsigned char *data, size_t size, size_t &consumed) final;
    void OnConnectError(long error) override;
    void OnDisconnect(bool lost) override;

  protected:
    virtual size_t Take(const unsigned char *data, size_t size);

  private:
    void Attach(const std::shared_ptr<CMemoryPeer> &self);

    std::shared_ptr<LNK::IClientConnection> m_pConnection;
    mutable std::mutex m_Mutex;
    Bytes m_Received;
    std::atomic<bool> m_bDisconnected{false};
};
} // namespace TestSupport
