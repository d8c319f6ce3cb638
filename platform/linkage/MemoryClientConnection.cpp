// The client side of an in-process connection (MemoryClientSideConnection).
//
// Owned by its user (std::shared_ptr). Connect, Disconnect, Send and the queries come from any
// thread; every attempt runs on the connection's own serial queue (a delivery thread), which also
// delivers the client side of its pipes, so the client's OnConnect, OnConnectError, OnReceive and
// OnDisconnect come there, one at a time. m_Mutex guards the attempt state; it is never held while
// the client is called, and it is taken before the broker registry's lock.

#include "linkage/BrokerRegistry.h"
#include "linkage/ClientLinkState.h"
#include "linkage/LinkageInternal.h"
#include "linkage/MemoryBroker.h"
#include "linkage/MemoryPipe.h"
#include "win32/ErrorText.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace LNK
{
namespace
{
using detail::CSerial;
using detail::IPipeEnd;
using detail::SMemoryPipe;

const char *const kBroker = "LNK::InMemoryLinkageBroker";

class CMemoryClientImpl final : public MemoryClientSideConnection,
                                public IPipeEnd,
                                public std::enable_shared_from_this<CMemoryClientImpl>
{
  public:
    explicit CMemoryClientImpl(std::weak_ptr<IClientNotify> notify)
        : m_Notify(std::move(notify)), m_pSerial(std::make_shared<CSerial>())
    {
    }
    ~CMemoryClientImpl() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_State.Link())
            m_State.Link()->Close(SMemoryPipe::kClient);
    }

    bool Connect(const std::string &host, unsigned short port, const unsigned char *data,
                 size_t size) override
    {
        (void)host; // the process is the host
        std::lock_guard<std::mutex> lock(m_Mutex);
        const std::uint64_t generation = m_State.Connect(data, size);
        m_bReady = false;
        // Its end report is queued on the client's queue ahead of the new attempt.
        if (SMemoryPipe *replaced = m_State.Retire())
            replaced->Close(SMemoryPipe::kClient);
        m_bAttempting = true;
        m_pSerial->Post(
            [self = shared_from_this(), generation, port] { self->Attempt(generation, port); });
        return true;
    }

    bool Disconnect() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_State.Disconnect();
        m_bReady = false;
        bool any = m_bAttempting;
        m_bAttempting = false;
        if (SMemoryPipe *ended = m_State.Retire())
        {
            ended->Close(SMemoryPipe::kClient);
            any = true;
        }
        return any;
    }

    bool Send(const unsigned char *data, size_t size) override
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_bReady && m_State.Link())
        {
            auto pipe = m_State.Link();
            lock.unlock();
            return pipe->Send(SMemoryPipe::kClient, data, size);
        }
        if ((data == nullptr && size > 0) || !m_State.CountNotReady(size))
            return false;
        m_State.Keep(data, size);
        return true;
    }

    bool IsConnected() const override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_State.Link() && m_State.Link()->IsOpen();
    }
    bool IsReadyToSend() const override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_bReady && m_State.Link() && m_State.Link()->IsOpen();
    }

    void PipeReceive(SMemoryPipe &pipe, unsigned char *data, size_t size, size_t &consumed) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (!m_State.IsCurrent(pipe))
            {
                consumed = size;
                return;
            }
        }
        auto notify = m_Notify.lock();
        if (!notify)
        {
            consumed = size;
            return;
        }
        notify->OnReceive(data, size, consumed);
    }

    void PipeEnded(SMemoryPipe &pipe, bool lost) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            const auto ended = m_State.Ended(pipe);
            if (ended == State::EEnded::eOther)
                return;
            if (ended == State::EEnded::eCurrent)
                m_bReady = false;
        }
        if (auto notify = m_Notify.lock())
            notify->OnDisconnect(lost);
    }

  private:
    void Attempt(std::uint64_t generation, unsigned short port)
    {
        try
        {
            std::shared_ptr<IMemoryServerNotify> server;
            long id = 0;
            std::shared_ptr<SMemoryPipe> pipe;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (generation != m_State.Generation())
                    return;
                m_bAttempting = false;
                server = detail::CBrokerRegistry::Get().Offer(port, m_pSerial, id, pipe);
                if (server)
                    m_State.SetLink(pipe);
            }
            auto notify = m_Notify.lock();
            if (!server)
            {
                if (notify)
                    notify->OnConnectError(WSAECONNREFUSED);
                return;
            }
            pipe->Attach(SMemoryPipe::kClient, std::weak_ptr<IPipeEnd>(shared_from_this()));
            if (notify)
                notify->OnConnect();

            std::vector<unsigned char> data;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                data = m_State.ConnectData();
            }
            // The server gets exactly the first frame; what follows takes the receive path.
            bool possible = false;
            size_t first = detail::FrameSizeAtFront(data.data(), data.size(), possible);
            if (first == 0 || first > data.size())
                first = data.size();
            bool accepted = false;
            try
            {
                accepted = server->OnMemoryClientAccepted(id, data.data(), first);
            }
            catch (...)
            {
                detail::LogText(kBroker, ILogging::eError,
                                "Unexpected exception in an accept callback.");
            }
            detail::CBrokerRegistry::Get().EndAccepting(id);
            if (!accepted || !pipe->IsAttached(SMemoryPipe::kServer))
            {
                pipe->Close(SMemoryPipe::kServer);
                return;
            }
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (pipe != m_State.Link())
                return;
            if (first < data.size())
                pipe->Send(SMemoryPipe::kClient, data.data() + first, data.size() - first);
            if (!m_State.Kept().empty())
                pipe->Send(SMemoryPipe::kClient, m_State.Kept().data(), m_State.Kept().size());
            m_State.ClearKept();
            m_State.ResetNotReady();
            m_bReady = true;
        }
        catch (...)
        {
            detail::LogText(kBroker, ILogging::eError,
                            "Unexpected exception while connecting in-process.");
        }
    }

    std::weak_ptr<IClientNotify> m_Notify;
    std::shared_ptr<CSerial> m_pSerial;
    using State = detail::CClientLinkState<SMemoryPipe>;

    // Guards everything below. Never held while the client is called.
    mutable std::mutex m_Mutex;
    State m_State;
    // An attempt is queued and has not looked for its server yet.
    bool m_bAttempting = false;
    // The connect data and the kept frames have gone into the current pipe.
    bool m_bReady = false;
};
} // namespace

std::shared_ptr<MemoryClientSideConnection> MemoryClientSideConnection::Create(
    const std::weak_ptr<INotify> &notify)
{
    std::weak_ptr<IClientNotify> clientNotify;
    if (auto strong = notify.lock())
        clientNotify = std::dynamic_pointer_cast<IClientNotify>(strong);
    return std::make_shared<CMemoryClientImpl>(std::move(clientNotify));
}
} // namespace LNK
