/*
 * Joins a CTcpLink, which does the socket work, to an IServerNotify held weakly. Initialize makes
 * the link once and starts its read loop, after which received bytes and the end come back through
 * LinkReceive and LinkEnded. Sends and holds go down to the link through an atomic raw pointer;
 * until Initialize has set it, they fail or take nothing.
 */
#include "linkage/SocketServer.h"

#include "linkage/LinkageInternal.h"
#include "linkage/Socket.h"
#include "linkage/TcpLink.h"

#include <fmt/format.h>

#include <atomic>

namespace LNK
{
namespace
{
const char *const kReceive = "LNK::CIOCPSocketServer::OnReceive";

class CSocketServerImpl final : public CIOCPSocketServer,
                                public detail::CTcpLink::IOwner,
                                public std::enable_shared_from_this<CSocketServerImpl>
{
  public:
    CSocketServerImpl(long id, std::weak_ptr<IServerNotify> notify)
        : m_lId(id), m_Notify(std::move(notify))
    {
        // Runs on the link's read loop, which starts after m_pLink is set and never changes.
        m_StopTest = [this] { return !m_pLink || !m_pLink->IsOpen(); };
    }
    ~CSocketServerImpl() override
    {
        // The link's pending operations can keep it alive after this object, so it is closed here.
        // Its weak owner pointer has expired by then, so no OnDisconnect follows.
        if (m_pLink)
            m_pLink->Close(false);
    }

    bool Initialize(const TcpSocketPtr &socket, unsigned char *data, size_t size,
                    const unsigned char *greeting, size_t greetingSize) override
    {
        if (!socket || !socket->is_open())
            return false;
        std::shared_ptr<detail::CTcpLink> link;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // m_pLink is never reset, so a connection whose link has ended cannot be initialised
            // again.
            if (m_pLink)
                return false;
            std::string name = fmt::format("server connection {}", m_lId);
            std::string address;
            unsigned short port = 0;
            if (CSocket::FormatAddress(socket, address, port))
                name += fmt::format(" ({}:{})", address, port);
            detail::SetSocketOptions(*socket);
            m_pLink = std::make_shared<detail::CTcpLink>(socket, std::move(name));
            link = m_pLink;
            // The release store pairs with the acquire loads in the senders: a thread that sees
            // the pointer also sees the finished link.
            m_pSendLink.store(link.get(), std::memory_order_release);
        }
        // A greeting past the output bound closes the link, yet true is still returned: the loop
        // started below then reports the end through OnDisconnect.
        if (greeting != nullptr && greetingSize > 0)
            link->Send(greeting, greetingSize);
        link->Start(std::weak_ptr<detail::CTcpLink::IOwner>(shared_from_this()), data, size);
        return true;
    }

    // The link is set once and kept until this connection is destroyed, and the caller holds the
    // connection: the send needs neither the lock nor a reference of its own.
    bool Send(const unsigned char *data, size_t size) override
    {
        detail::CTcpLink *link = m_pSendLink.load(std::memory_order_acquire);
        return link != nullptr && link->Send(data, size);
    }
    size_t SendBuffers(const SSendBuffer *buffers, size_t count, CSendBurst *burst) override
    {
        detail::CTcpLink *link = m_pSendLink.load(std::memory_order_acquire);
        return link != nullptr ? link->SendBuffers(buffers, count, burst) : 0;
    }

    bool Disconnect() override
    {
        std::shared_ptr<detail::CTcpLink> link;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            link = m_pLink;
        }
        if (!link || !link->IsOpen())
            return false;
        // Only closes; OnDisconnect comes later from the link's read loop.
        link->Close(false);
        return true;
    }

    long GetID() const override
    {
        return m_lId;
    }

    bool HoldReceive(bool hold) override
    {
        detail::CTcpLink *link = m_pSendLink.load(std::memory_order_acquire);
        if (link == nullptr)
            return false;
        link->HoldRead(hold);
        return true;
    }

    void LinkReceive(detail::CTcpLink &link, unsigned char *data, size_t size,
                     size_t &consumed) override
    {
        (void)link;
        auto notify = m_Notify.lock();
        if (!notify)
        {
            // With the user gone, bytes count as taken, so they do not pile up to the receive
            // bound.
            consumed = size;
            return;
        }
        try
        {
            notify->OnReceive(m_lId, data, size, consumed, m_StopTest);
        }
        catch (...)
        {
            // Caught here to keep the read loop going: further up, the exception would skip the
            // next read. consumed keeps what the callback had set; if 100 bytes were offered and
            // it was still 0, a next read of 50 offers 150.
            detail::LogText(kReceive, ILogging::eError,
                            "Unexpected exception in a receive callback.");
        }
    }

    void LinkEnded(detail::CTcpLink &link, bool lost) override
    {
        (void)link;
        (void)lost;
        auto notify = m_Notify.lock();
        if (!notify)
            return;
        try
        {
            notify->OnDisconnect(m_lId);
        }
        catch (...)
        {
            detail::LogText(kReceive, ILogging::eError,
                            "Unexpected exception in a disconnect callback.");
        }
    }

  private:
    const long m_lId;
    std::weak_ptr<IServerNotify> m_Notify;
    ReceiveStopTest m_StopTest;
    mutable std::mutex m_Mutex;
    std::shared_ptr<detail::CTcpLink> m_pLink;
    // m_pLink's link, for Send.
    std::atomic<detail::CTcpLink *> m_pSendLink{nullptr};
};
} // namespace

std::shared_ptr<CIOCPSocketServer> CIOCPSocketServer::Create(long id,
                                                             const std::weak_ptr<INotify> &notify)
{
    std::weak_ptr<IServerNotify> serverNotify;
    // An expired notify, or one that is no IServerNotify, leaves the pointer empty: the connection
    // works, but its input is dropped and its end goes unreported.
    if (auto strong = notify.lock())
        serverNotify = std::dynamic_pointer_cast<IServerNotify>(strong);
    return std::make_shared<CSocketServerImpl>(id, std::move(serverNotify));
}
} // namespace LNK
