#include "linkage/AutoConnect.h"

#include "linkage/LinkageInternal.h"
#include "tamrin/IOCompletionPort.h"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <random>

namespace LNK
{
namespace
{
const char *const kAutoConnect = "LNK::CAutoConnectBase";

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTick{1000};
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLastBackoff{5000};
// An attempt whose connection neither failed nor got established in this time is given up.
constexpr std::chrono::milliseconds kAttemptLimit{15000};
constexpr unsigned kSilentTicksLost = 3;

std::chrono::milliseconds Jittered(std::chrono::milliseconds base)
{
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> factor(0.8, 1.2);
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(base.count()) * factor(random)));
}

// The first wait after a link that was up went down. Every client of a server that stops loses its
// link at the same instant; with only +-20 % around 100 ms they would all come back within the
// same 40 ms. Drawn evenly from the first back-off up to one tick, they arrive spread out, and no
// client waits longer than the tick it would have waited for anyway.
std::chrono::milliseconds SpreadAfterLoss()
{
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<long long> wait(kFirstBackoff.count(), kTick.count());
    return std::chrono::milliseconds(wait(random));
}
} // namespace

struct CAutoConnector::SImpl
{
    SImpl() : m_Port(1, "TxAutoConnect")
    {
    }
    Tamrin::CIOCompletionPort m_Port;
};

CAutoConnector::CAutoConnector(bool useIoCount)
    : m_bUseIoCount(useIoCount), m_pImpl(std::make_unique<SImpl>())
{
}

CAutoConnector::~CAutoConnector()
{
    m_pImpl->m_Port.Shutdown();
}

CAutoConnector &CAutoConnector::Default()
{
    // Never destroyed: clients that live until the process ends still find it.
    static CAutoConnector *connector = new CAutoConnector(false);
    return *connector;
}

// The reconnection state of one client, shared with the connector's pending timer handler through a
// weak pointer, so the handler finds nothing once the client is gone.
struct SAutoConnectState : std::enable_shared_from_this<SAutoConnectState>
{
    explicit SAutoConnectState(boost::asio::io_context &io)
        : m_Timer(std::make_unique<boost::asio::steady_timer>(io))
    {
    }

    std::mutex m_Mutex; // guards everything below
    std::unique_ptr<boost::asio::steady_timer> m_Timer;
    std::weak_ptr<INotify> m_Client;
    bool m_bRunning = false;
    std::uint64_t m_ullEpoch = 0;
    bool m_bAttemptPending = false;
    Clock::time_point m_AttemptStarted;
    bool m_bLinkDown = false;
    bool m_bLinkWasUp = false; // the link came up since it last went down
    std::chrono::milliseconds m_Backoff = kFirstBackoff;
    unsigned m_uLastIoCount = 0;
    unsigned m_uSilentTicks = 0;

    void ScheduleLocked(std::chrono::milliseconds delay)
    {
        if (!m_bRunning || !m_Timer)
            return;
        m_Timer->expires_after(delay);
        const std::uint64_t epoch = m_ullEpoch;
        m_Timer->async_wait([weak = std::weak_ptr<SAutoConnectState>(shared_from_this()),
                             epoch](const boost::system::error_code &error) {
            if (error)
                return;
            if (auto state = weak.lock())
                state->OnTimer(epoch);
        });
    }

    void OnTimer(std::uint64_t epoch)
    {
        try
        {
            std::shared_ptr<CAutoConnectBase> client;
            bool linkDown = false;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (!m_bRunning || epoch != m_ullEpoch)
                    return;
                client = std::dynamic_pointer_cast<CAutoConnectBase>(m_Client.lock());
                if (!client)
                    return;
                linkDown = m_bLinkDown;
            }
            if (!client->GetUseAutoConnect())
                return;
            const bool established = client->IsConnectionEstablished();
            if (established && !linkDown)
            {
                WatchEstablished(*client);
                return;
            }
            if (established && client->UseIoCount())
                client->ConnectionIsLost(); // the link is gone; the state still says established

            std::chrono::milliseconds wait = kTick;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (!m_bRunning || epoch != m_ullEpoch)
                    return;
                const auto now = Clock::now();
                if (m_bAttemptPending && now - m_AttemptStarted < kAttemptLimit)
                {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        kAttemptLimit - (now - m_AttemptStarted));
                    ScheduleLocked(std::min(kTick, left + std::chrono::milliseconds(1)));
                    return;
                }
                m_bAttemptPending = false;
                m_Backoff = std::min(m_Backoff * 2, kLastBackoff);
            }
            const bool started = client->Connect();
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (!started)
                {
                    m_bAttemptPending = false;
                    wait = Jittered(m_Backoff);
                }
                else if (!m_bAttemptPending)
                {
                    // The attempt already ended (or its connection does not report): wait the
                    // back-off.
                    wait = m_bLinkDown ? Jittered(m_Backoff) : kTick;
                }
                ScheduleLocked(wait);
            }
        }
        catch (...)
        {
            detail::LogText(kAutoConnect, ILogging::eError,
                            "Unexpected exception in the auto-connector.");
        }
    }

    void WatchEstablished(CAutoConnectBase &client)
    {
        bool ping = false;
        bool lost = false;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bAttemptPending = false;
            m_Backoff = kFirstBackoff;
            if (client.UseIoCount())
            {
                const unsigned count = client.GetIoCount();
                if (count != m_uLastIoCount)
                {
                    m_uLastIoCount = count;
                    m_uSilentTicks = 0;
                }
                else
                {
                    ++m_uSilentTicks;
                    ping = m_uSilentTicks < kSilentTicksLost;
                    lost = m_uSilentTicks >= kSilentTicksLost;
                    if (lost)
                        m_uSilentTicks = 0;
                }
            }
            ScheduleLocked(kTick);
        }
        if (ping)
            client.SendPingRequest();
        if (lost)
            client.ConnectionIsLost();
    }
};

CAutoConnectBase::CAutoConnectBase(bool useAutoConnect, CAutoConnector *connector,
                                   bool ownConnector)
    : m_bUseAutoConnect(useAutoConnect), m_bHostTurnedOff(!useAutoConnect), m_pConnector(connector)
{
    if (m_pConnector == nullptr)
    {
        if (ownConnector)
        {
            m_pOwnConnector = std::make_unique<CAutoConnector>(false);
            m_pConnector = m_pOwnConnector.get();
        }
        else
            m_pConnector = &CAutoConnector::Default();
    }
    m_pState = std::make_shared<SAutoConnectState>(m_pConnector->Impl().m_Port.GetIoService());
}

CAutoConnectBase::~CAutoConnectBase()
{
    {
        std::lock_guard<std::mutex> lock(m_pState->m_Mutex);
        m_pState->m_bRunning = false;
        ++m_pState->m_ullEpoch;
        m_pState->m_Timer.reset(); // aborts the pending wait while the connector still runs
    }
    m_pState.reset();
    // A client released on its own connector's thread goes on here: its connector's port then
    // lets that thread end by itself (see CIOCompletionPort).
}

bool CAutoConnectBase::UseIoCount() const
{
    return m_pConnector->UseIoCount();
}

void CAutoConnectBase::SetConnectionData(const char *host, unsigned short port, long rate,
                                         unsigned char *data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_ConnectDataMutex);
    m_strHost = host != nullptr ? host : "";
    m_usPort = port;
    m_lStreamingDataRate = rate;
    if (data == nullptr || size == 0)
    {
        m_ConnectData.Free();
        return;
    }
    if (m_ConnectData.GetSize() != size && m_ConnectData.Allocate(size) == 0)
    {
        detail::LogText("LNK::CAutoConnectBase::SetConnectionData", ILogging::eError,
                        fmt::format("Cannot keep {} bytes of connect data.", size));
        return;
    }
    std::memcpy(m_ConnectData.GetBuffer(), data, size);
}

bool CAutoConnectBase::ReplaceConnectData(const unsigned char *data, size_t size)
{
    if (data == nullptr || size == 0)
        return false;
    std::lock_guard<std::mutex> lock(m_ConnectDataMutex);
    if (m_ConnectData.GetSize() != size)
    {
        // Copy the old bytes aside so a refused allocation keeps them.
        std::vector<unsigned char> old(m_ConnectData.GetBuffer(),
                                       m_ConnectData.GetBuffer() + m_ConnectData.GetSize());
        if (m_ConnectData.Allocate(size) == 0)
        {
            if (!old.empty() && m_ConnectData.Allocate(old.size()) != 0)
                std::memcpy(m_ConnectData.GetBuffer(), old.data(), old.size());
            return false;
        }
    }
    std::memcpy(m_ConnectData.GetBuffer(), data, size);
    return true;
}

bool CAutoConnectBase::GetConnectionData(std::string &host, unsigned short &port,
                                         CMemoryBuffer &data) const
{
    std::lock_guard<std::mutex> lock(m_ConnectDataMutex);
    host = m_strHost;
    port = m_usPort;
    if (m_ConnectData.GetSize() == 0 || m_ConnectData.GetBuffer() == nullptr)
        return false;
    if (data.Allocate(m_ConnectData.GetSize()) == 0)
        return false;
    std::memcpy(data.GetBuffer(), m_ConnectData.GetBuffer(), m_ConnectData.GetSize());
    return true;
}

void CAutoConnectBase::StartAutoConnector()
{
    if (!m_bHostTurnedOff.load())
        m_bUseAutoConnect.store(true);
    if (!m_bUseAutoConnect.load())
        return;
    std::weak_ptr<INotify> self = weak_from_this();
    if (self.expired())
    {
        detail::LogText("LNK::CAutoConnectBase::StartAutoConnector", ILogging::eError,
                        "The client is not owned by a shared pointer; no automatic reconnection.");
        return;
    }
    std::lock_guard<std::mutex> lock(m_pState->m_Mutex);
    if (m_pState->m_bRunning)
        return;
    m_pState->m_bRunning = true;
    ++m_pState->m_ullEpoch;
    m_pState->m_Client = self;
    m_pState->m_Backoff = kFirstBackoff;
    m_pState->m_uSilentTicks = 0;
    m_pState->m_uLastIoCount = GetIoCount();
    m_pState->ScheduleLocked(
        m_pState->m_bLinkDown && !m_pState->m_bAttemptPending ? Jittered(kFirstBackoff) : kTick);
}

void CAutoConnectBase::StopAutoConnector()
{
    m_bUseAutoConnect.store(false);
    std::lock_guard<std::mutex> lock(m_pState->m_Mutex);
    m_pState->m_bRunning = false;
    ++m_pState->m_ullEpoch;
    if (m_pState->m_Timer)
        m_pState->m_Timer->cancel();
}

void CAutoConnectBase::SetUseAutoConnect(bool use)
{
    m_bHostTurnedOff.store(!use);
    m_bUseAutoConnect.store(use);
}

void CAutoConnectBase::NoteAttemptStarted()
{
    std::lock_guard<std::mutex> lock(m_pState->m_Mutex);
    m_pState->m_bAttemptPending = true;
    m_pState->m_AttemptStarted = Clock::now();
    m_pState->m_bLinkDown = false;
}

void CAutoConnectBase::NoteLinkUp()
{
    std::lock_guard<std::mutex> lock(m_pState->m_Mutex);
    m_pState->m_bLinkDown = false;
    m_pState->m_bLinkWasUp = true;
}

void CAutoConnectBase::NoteLinkDown()
{
    std::lock_guard<std::mutex> lock(m_pState->m_Mutex);
    m_pState->m_bAttemptPending = false;
    m_pState->m_bLinkDown = true;
    // Next attempt after the back-off rather than at the next tick; spread out when a link that
    // was up is lost.
    const bool wasUp = m_pState->m_bLinkWasUp;
    m_pState->m_bLinkWasUp = false;
    m_pState->ScheduleLocked(wasUp ? SpreadAfterLoss() : Jittered(m_pState->m_Backoff));
}
} // namespace LNK
