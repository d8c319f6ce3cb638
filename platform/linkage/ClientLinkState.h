#pragma once

// The state machine of a client connection, shared by the TCP client (CIOCPSocketClient) and the
// in-process client (MemoryClientSideConnection); not installed, not exported.

#include "linkage/LinkageSettings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace LNK
{
namespace detail
{
// What a client connection keeps of the frames sent while it is not ready: at most
// MAX_DISCONNECTED_BYTES in MAX_DISCONNECTED_FRAMES frames.
struct SNotReadyBudget
{
    // Counts one more frame of size bytes; false (nothing counted) when it would pass a bound.
    bool Take(size_t size)
    {
        if (bytes + size > MAX_DISCONNECTED_BYTES || frames + 1 > MAX_DISCONNECTED_FRAMES)
            return false;
        bytes += size;
        ++frames;
        return true;
    }
    void Reset()
    {
        bytes = frames = 0;
    }
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
};

// What a client connection keeps across its attempts; TLink is the connection's link (a TCP link,
// an in-process pipe).
//  - Every Connect and Disconnect starts a new generation: what an earlier attempt still reports
//    is dropped.
//  - The link of the current attempt, once there is one, and the closing link: a link that a
//    Connect or Disconnect retired still reports its end, once, and that report comes before
//    anything of the next attempt. Of a link that is neither, nothing is reported.
//  - The connect data, the first bytes of every link.
//  - The frames sent while not ready: counted against an SNotReadyBudget and kept (by the link
//    that is coming up, or here until a link is ready), to be written after the connect data.
//
// Not thread-safe: every call is made under its owner's lock, which the owner never holds while
// it calls its host.
template <class TLink> class CClientLinkState
{
  public:
    using LinkPtr = std::shared_ptr<TLink>;

    // Which link reported its end.
    enum class EEnded
    {
        eCurrent, // the link of the current attempt
        eClosing, // the link a Connect or Disconnect retired
        eOther,   // a link that a later retirement replaced: its report is dropped
    };

    // Connect: a new attempt with this connect data (copied). The new attempt's generation.
    std::uint64_t Connect(const unsigned char *data, size_t size)
    {
        const std::uint64_t generation = ++m_ullGeneration;
        if (data != nullptr && size > 0)
            m_ConnectData.assign(data, data + size);
        else
            m_ConnectData.clear();
        return generation;
    }
    // Disconnect: no attempt from now on.
    void Disconnect()
    {
        ++m_ullGeneration;
    }
    std::uint64_t Generation() const
    {
        return m_ullGeneration;
    }
    const std::vector<unsigned char> &ConnectData() const
    {
        return m_ConnectData;
    }

    // The current attempt's link; null while it has none.
    const LinkPtr &Link() const
    {
        return m_pLink;
    }
    void SetLink(LinkPtr link)
    {
        m_pLink = std::move(link);
    }
    // The current link becomes the closing one (replacing an earlier closing link, whose report
    // is then dropped): the link for the caller to close, null when there was none.
    TLink *Retire()
    {
        if (!m_pLink)
            return nullptr;
        m_pClosing = std::move(m_pLink);
        return m_pClosing.get();
    }
    // The retired link whose end is still to be reported; null when none.
    const LinkPtr &Closing() const
    {
        return m_pClosing;
    }
    // Only the current link's bytes are for the host.
    bool IsCurrent(const TLink &link) const
    {
        return &link == m_pLink.get();
    }
    // link reported its end: which one it was. The current or closing place is empty from now on.
    EEnded Ended(const TLink &link)
    {
        if (&link == m_pLink.get())
        {
            m_pLink.reset();
            return EEnded::eCurrent;
        }
        if (&link == m_pClosing.get())
        {
            m_pClosing.reset();
            return EEnded::eClosing;
        }
        return EEnded::eOther;
    }

    // Counts a frame sent while not ready; false (nothing counted) past the budget.
    bool CountNotReady(size_t size)
    {
        return m_NotReady.Take(size);
    }
    // What is counted now.
    SNotReadyBudget NotReady() const
    {
        return m_NotReady;
    }
    void ResetNotReady()
    {
        m_NotReady.Reset();
    }
    // Keeps a counted frame for the next link that gets ready.
    void Keep(const unsigned char *data, size_t size)
    {
        m_Queue.insert(m_Queue.end(), data, data + size);
    }
    // The kept frames, in order; ClearKept once they are handed to a link.
    const std::vector<unsigned char> &Kept() const
    {
        return m_Queue;
    }
    void ClearKept()
    {
        m_Queue.clear();
    }

  private:
    std::uint64_t m_ullGeneration = 0;
    std::vector<unsigned char> m_ConnectData;
    LinkPtr m_pLink;
    LinkPtr m_pClosing;
    std::vector<unsigned char> m_Queue;
    SNotReadyBudget m_NotReady;
};
} // namespace detail
} // namespace LNK
