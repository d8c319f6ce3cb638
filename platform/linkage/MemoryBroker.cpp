#include "linkage/MemoryBroker.h"

#include "linkage/LinkageInternal.h"
#include "linkage/LinkageSettings.h"
#include "tamrin/Settings.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <map>
#include <mutex>

namespace LNK
{
namespace
{
const char *const kBroker = "LNK::InMemoryLinkageBroker";
const char *const kPipe = "LNK::MemoryConnection";

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct SMemoryPipe;

// One end of an in-process pipe, implemented by the two connection classes.
class IPipeEnd
{
  public:
    virtual ~IPipeEnd() = default;
    virtual void PipeReceive(SMemoryPipe &pipe, unsigned char *data, size_t size,
                             size_t &consumed) = 0;
    virtual void PipeEnded(SMemoryPipe &pipe, bool lost) = 0;
};

// The two directions between an in-process client and its server-side connection. Each side's
// received bytes are delivered on that side's strand; the mutex guards the inboxes and the flags,
// the receive buffers belong to the strands.
struct SMemoryPipe : std::enable_shared_from_this<SMemoryPipe>
{
    struct SSide
    {
        explicit SSide(Strand strand) : m_Strand(std::move(strand))
        {
        }
        Strand m_Strand;
        std::weak_ptr<IPipeEnd> m_End;
        bool m_bAttached = false;
        bool m_bScheduled = false;
        std::vector<unsigned char> m_Inbox;
        std::vector<unsigned char> m_Rx; // strand only
        size_t m_nRxBegin = 0;           // strand only
    };

    SMemoryPipe(long id, Strand clientStrand)
        : m_lId(id), m_Sides{SSide(std::move(clientStrand)),
                             SSide(boost::asio::make_strand(detail::SharedIoContext()))},
          m_nMaxPending(static_cast<size_t>(
              Tamrin::GetSettingU64(SETTING_MAX_PENDING_OUTPUT, DEFAULT_MAX_PENDING_OUTPUT))),
          m_nMaxReceive(static_cast<size_t>(
              Tamrin::GetSettingU64(SETTING_MAX_RECEIVE_BUFFER, DEFAULT_MAX_RECEIVE_BUFFER)))
    {
    }

    static constexpr int kClient = 0;
    static constexpr int kServer = 1;

    void Attach(int side, std::weak_ptr<IPipeEnd> end)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Sides[side].m_End = std::move(end);
        m_Sides[side].m_bAttached = true;
        ScheduleLocked(side);
    }

    bool IsAttached(int side)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sides[side].m_bAttached;
    }

    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return !m_bClosed;
    }

    // Bytes from one side to the other.
    bool Send(int from, const unsigned char *data, size_t size)
    {
        if (data == nullptr && size > 0)
            return false;
        const int to = 1 - from;
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_bClosed)
            return false;
        SSide &target = m_Sides[to];
        if (target.m_Inbox.size() + size > m_nMaxPending)
        {
            lock.unlock();
            detail::LogText(
                kPipe, ILogging::eError,
                fmt::format(
                    "Peer does not read: {} bytes pending, bound {}. Disconnecting in-process "
                    "connection {}.",
                    target.m_Inbox.size() + size, m_nMaxPending, m_lId));
            Close(to);
            return false;
        }
        target.m_Inbox.insert(target.m_Inbox.end(), data, data + size);
        ScheduleLocked(to);
        return true;
    }

    // Ends both directions; each attached side hears of it on its strand. by: the side that ended
    // it.
    void Close(int by)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_bClosed)
            return;
        m_bClosed = true;
        for (int side = 0; side < 2; ++side)
        {
            SSide &s = m_Sides[side];
            std::vector<unsigned char>().swap(s.m_Inbox);
            if (!s.m_bAttached)
                continue;
            const bool lost = side != by;
            boost::asio::post(s.m_Strand, [self = shared_from_this(), side, lost] {
                try
                {
                    if (auto end = self->m_Sides[side].m_End.lock())
                        end->PipeEnded(*self, lost);
                }
                catch (...)
                {
                    detail::LogText(kPipe, ILogging::eError,
                                    "Unexpected exception in a disconnect callback.");
                }
            });
        }
    }

    void ScheduleLocked(int side)
    {
        SSide &s = m_Sides[side];
        if (m_bClosed || !s.m_bAttached || s.m_bScheduled || s.m_Inbox.empty())
            return;
        s.m_bScheduled = true;
        boost::asio::post(s.m_Strand, [self = shared_from_this(), side] { self->Drain(side); });
    }

    void Drain(int side)
    {
        try
        {
            SSide &s = m_Sides[side];
            for (;;)
            {
                {
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    if (m_bClosed || s.m_Inbox.empty())
                    {
                        s.m_bScheduled = false;
                        return;
                    }
                    if (s.m_nRxBegin == s.m_Rx.size())
                    {
                        // Nothing left over: take the inbox as it is, hand back the old buffer.
                        s.m_Rx.swap(s.m_Inbox);
                        s.m_Inbox.clear();
                        s.m_nRxBegin = 0;
                    }
                    else
                    {
                        if (s.m_nRxBegin > 0)
                        {
                            s.m_Rx.erase(s.m_Rx.begin(),
                                         s.m_Rx.begin() +
                                             static_cast<std::ptrdiff_t>(s.m_nRxBegin));
                            s.m_nRxBegin = 0;
                        }
                        s.m_Rx.insert(s.m_Rx.end(), s.m_Inbox.begin(), s.m_Inbox.end());
                        s.m_Inbox.clear();
                    }
                }
                const size_t available = s.m_Rx.size() - s.m_nRxBegin;
                if (available > m_nMaxReceive)
                {
                    detail::LogText(
                        kPipe, ILogging::eError,
                        fmt::format("Peer sent {} bytes without a frame being consumed, bound {}. "
                                    "Disconnecting in-process connection {}.",
                                    available, m_nMaxReceive, m_lId));
                    Close(1 - side);
                    return;
                }
                auto end = s.m_End.lock();
                if (!end)
                {
                    Close(side);
                    return;
                }
                size_t consumed = 0;
                end->PipeReceive(*this, s.m_Rx.data() + s.m_nRxBegin, available, consumed);
                s.m_nRxBegin += std::min(consumed, available);
                if (s.m_nRxBegin == s.m_Rx.size())
                {
                    s.m_Rx.clear();
                    s.m_nRxBegin = 0;
                }
            }
        }
        catch (...)
        {
            detail::LogText(kPipe, ILogging::eError, "Unexpected exception in a receive callback.");
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Sides[side].m_bScheduled = false;
        }
    }

    const long m_lId;
    std::mutex m_Mutex;
    bool m_bClosed = false;
    SSide m_Sides[2];
    const size_t m_nMaxPending;
    const size_t m_nMaxReceive;
};

struct SRegistration
{
    long m_lRegistration = 0;
    std::weak_ptr<IMemoryServerNotify> m_Notify;
};

struct SBrokerRegistry
{
    std::mutex m_Mutex;
    std::map<unsigned short, SRegistration> m_Ports;
    std::map<std::weak_ptr<void>, unsigned short, std::owner_less<std::weak_ptr<void>>>
        m_ListenPorts;
    std::map<long, std::shared_ptr<SMemoryPipe>> m_Accepting;
    long m_lNextRegistration = 0;
    long m_lNextClientId = 0;
};

SBrokerRegistry &Registry()
{
    static SBrokerRegistry *registry = new SBrokerRegistry; // outlives every connection
    return *registry;
}

class CMemoryServerImpl final : public MemoryServerSideConnection,
                                public IPipeEnd,
                                public std::enable_shared_from_this<CMemoryServerImpl>
{
  public:
    CMemoryServerImpl(long id, std::weak_ptr<IServerNotify> notify,
                      std::shared_ptr<SMemoryPipe> pipe)
        : m_lId(id), m_Notify(std::move(notify)), m_pPipe(std::move(pipe))
    {
        m_StopTest = [this] { return !m_pPipe || !m_pPipe->IsOpen(); };
    }
    ~CMemoryServerImpl() override
    {
        if (m_pPipe)
            m_pPipe->Close(SMemoryPipe::kServer);
    }
    bool Send(const unsigned char *data, size_t size) override
    {
        return m_pPipe && m_pPipe->Send(SMemoryPipe::kServer, data, size);
    }
    bool Disconnect() override
    {
        if (!m_pPipe || !m_pPipe->IsOpen())
            return false;
        m_pPipe->Close(SMemoryPipe::kServer);
        return true;
    }
    long GetID() const override
    {
        return m_lId;
    }

    void PipeReceive(SMemoryPipe &, unsigned char *data, size_t size, size_t &consumed) override
    {
        auto notify = m_Notify.lock();
        if (!notify)
        {
            consumed = size;
            return;
        }
        notify->OnReceive(m_lId, data, size, consumed, m_StopTest);
    }
    void PipeEnded(SMemoryPipe &, bool) override
    {
        if (auto notify = m_Notify.lock())
            notify->OnDisconnect(m_lId);
    }

  private:
    const long m_lId;
    std::weak_ptr<IServerNotify> m_Notify;
    std::shared_ptr<SMemoryPipe> m_pPipe;
    ReceiveStopTest m_StopTest;
};
} // namespace

class CMemoryClientImpl final : public MemoryClientSideConnection,
                                public IPipeEnd,
                                public std::enable_shared_from_this<CMemoryClientImpl>
{
  public:
    explicit CMemoryClientImpl(std::weak_ptr<IClientNotify> notify)
        : m_Notify(std::move(notify)), m_Strand(boost::asio::make_strand(detail::SharedIoContext()))
    {
    }
    ~CMemoryClientImpl() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_pPipe)
            m_pPipe->Close(SMemoryPipe::kClient);
    }

    bool Connect(const std::string &host, unsigned short port, const unsigned char *data,
                 size_t size) override
    {
        (void)host; // the process is the host
        std::lock_guard<std::mutex> lock(m_Mutex);
        const std::uint64_t generation = ++m_ullGeneration;
        if (data != nullptr && size > 0)
            m_ConnectData.assign(data, data + size);
        else
            m_ConnectData.clear();
        m_bReady = false;
        if (m_pPipe)
        {
            // Its end report is queued on the strand ahead of the new attempt.
            m_pClosingPipe = std::move(m_pPipe);
            m_pClosingPipe->Close(SMemoryPipe::kClient);
        }
        m_bAttempting = true;
        boost::asio::post(m_Strand, [self = shared_from_this(), generation, port] {
            self->Attempt(generation, port);
        });
        return true;
    }

    bool Disconnect() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_ullGeneration;
        m_bReady = false;
        bool any = m_bAttempting;
        m_bAttempting = false;
        if (m_pPipe)
        {
            m_pClosingPipe = std::move(m_pPipe);
            m_pClosingPipe->Close(SMemoryPipe::kClient);
            any = true;
        }
        return any;
    }

    bool Send(const unsigned char *data, size_t size) override
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_bReady && m_pPipe)
        {
            auto pipe = m_pPipe;
            lock.unlock();
            return pipe->Send(SMemoryPipe::kClient, data, size);
        }
        if ((data == nullptr && size > 0) || !m_NotReady.Take(size))
            return false;
        m_Queue.insert(m_Queue.end(), data, data + size);
        return true;
    }

    bool IsConnected() const override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_pPipe && m_pPipe->IsOpen();
    }
    bool IsReadyToSend() const override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_bReady && m_pPipe && m_pPipe->IsOpen();
    }

    void PipeReceive(SMemoryPipe &pipe, unsigned char *data, size_t size, size_t &consumed) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (&pipe != m_pPipe.get())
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
            if (&pipe == m_pPipe.get())
            {
                m_pPipe.reset();
                m_bReady = false;
            }
            else if (&pipe == m_pClosingPipe.get())
                m_pClosingPipe.reset();
            else
                return;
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
                if (generation != m_ullGeneration)
                    return;
                m_bAttempting = false;
                SBrokerRegistry &registry = Registry();
                std::lock_guard<std::mutex> registryLock(registry.m_Mutex);
                auto it = registry.m_Ports.find(port);
                if (it != registry.m_Ports.end())
                    server = it->second.m_Notify.lock();
                if (server)
                {
                    id = ++registry.m_lNextClientId;
                    pipe = std::make_shared<SMemoryPipe>(id, m_Strand);
                    registry.m_Accepting[id] = pipe;
                    m_pPipe = pipe;
                }
            }
            auto notify = m_Notify.lock();
            if (!server)
            {
                if (notify)
                    notify->OnConnectError(10061);
                return;
            }
            pipe->Attach(SMemoryPipe::kClient, std::weak_ptr<IPipeEnd>(shared_from_this()));
            if (notify)
                notify->OnConnect();

            std::vector<unsigned char> data;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                data = m_ConnectData;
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
            {
                SBrokerRegistry &registry = Registry();
                std::lock_guard<std::mutex> registryLock(registry.m_Mutex);
                registry.m_Accepting.erase(id);
            }
            if (!accepted || !pipe->IsAttached(SMemoryPipe::kServer))
            {
                pipe->Close(SMemoryPipe::kServer);
                return;
            }
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (pipe != m_pPipe)
                return;
            if (first < data.size())
                pipe->Send(SMemoryPipe::kClient, data.data() + first, data.size() - first);
            if (!m_Queue.empty())
                pipe->Send(SMemoryPipe::kClient, m_Queue.data(), m_Queue.size());
            m_Queue.clear();
            m_NotReady.Reset();
            m_bReady = true;
        }
        catch (...)
        {
            detail::LogText(kBroker, ILogging::eError,
                            "Unexpected exception while connecting in-process.");
        }
    }

    std::weak_ptr<IClientNotify> m_Notify;
    Strand m_Strand;
    mutable std::mutex m_Mutex;
    std::uint64_t m_ullGeneration = 0;
    std::shared_ptr<SMemoryPipe> m_pPipe;
    std::shared_ptr<SMemoryPipe> m_pClosingPipe;
    bool m_bAttempting = false;
    bool m_bReady = false;
    std::vector<unsigned char> m_ConnectData;
    std::vector<unsigned char> m_Queue;
    detail::SNotReadyBudget m_NotReady;
};

namespace detail
{
void NoteListenPort(const std::weak_ptr<void> &owner, unsigned short port)
{
    SBrokerRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    for (auto it = registry.m_ListenPorts.begin(); it != registry.m_ListenPorts.end();)
        it = it->first.expired() ? registry.m_ListenPorts.erase(it) : std::next(it);
    registry.m_ListenPorts[owner] = port;
}
} // namespace detail

InMemoryLinkageBroker::InMemoryLinkageBroker(unsigned short port, long registration)
    : m_usPort(port), m_lRegistration(registration)
{
}

InMemoryLinkageBroker::~InMemoryLinkageBroker()
{
    SBrokerRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    auto it = registry.m_Ports.find(m_usPort);
    if (it != registry.m_Ports.end() && it->second.m_lRegistration == m_lRegistration)
        registry.m_Ports.erase(it);
}

std::shared_ptr<InMemoryLinkageBroker> InMemoryLinkageBroker::getInstance(
    std::weak_ptr<IMemoryServerNotify> notify)
{
    unsigned short port = 0;
    {
        SBrokerRegistry &registry = Registry();
        std::lock_guard<std::mutex> lock(registry.m_Mutex);
        auto it = registry.m_ListenPorts.find(std::weak_ptr<void>(notify.lock()));
        if (it != registry.m_ListenPorts.end())
            port = it->second;
    }
    return getInstance(std::move(notify), port);
}

std::shared_ptr<InMemoryLinkageBroker> InMemoryLinkageBroker::getInstance(
    std::weak_ptr<IMemoryServerNotify> notify, unsigned short port)
{
    SBrokerRegistry &registry = Registry();
    std::lock_guard<std::mutex> lock(registry.m_Mutex);
    const long registration = ++registry.m_lNextRegistration;
    registry.m_Ports[port] = SRegistration{registration, std::move(notify)};
    return std::shared_ptr<InMemoryLinkageBroker>(new InMemoryLinkageBroker(port, registration));
}

std::shared_ptr<MemoryServerSideConnection> MemoryServerSideConnection::Create(
    long id, const std::weak_ptr<INotify> &notify)
{
    std::weak_ptr<IServerNotify> serverNotify;
    if (auto strong = notify.lock())
        serverNotify = std::dynamic_pointer_cast<IServerNotify>(strong);
    std::shared_ptr<SMemoryPipe> pipe;
    {
        SBrokerRegistry &registry = Registry();
        std::lock_guard<std::mutex> lock(registry.m_Mutex);
        auto it = registry.m_Accepting.find(id);
        if (it != registry.m_Accepting.end() && !it->second->IsAttached(SMemoryPipe::kServer))
            pipe = it->second;
    }
    auto connection = std::make_shared<CMemoryServerImpl>(id, std::move(serverNotify), pipe);
    if (pipe)
        pipe->Attach(SMemoryPipe::kServer, std::weak_ptr<IPipeEnd>(connection));
    return connection;
}

std::shared_ptr<MemoryClientSideConnection> MemoryClientSideConnection::Create(
    const std::weak_ptr<INotify> &notify)
{
    std::weak_ptr<IClientNotify> clientNotify;
    if (auto strong = notify.lock())
        clientNotify = std::dynamic_pointer_cast<IClientNotify>(strong);
    return std::make_shared<CMemoryClientImpl>(std::move(clientNotify));
}
} // namespace LNK
