/*
 * Opens a TCP connection to a named host and reports its progress to a weakly held client. Connect
 * starts an attempt, which resolves the host and tries its addresses in turn under one timer; the
 * first success becomes a link, and received bytes and the link's end come back through
 * LinkReceive and LinkEnded. What is sent before the link is ready is kept within a budget and
 * follows the connect data. m_Mutex guards the attempt and the link state, and is released before
 * the client's notifications. Handlers run on I/O threads and may arrive late, so they compare
 * their attempt or link with the current one before acting.
 */
#include "linkage/SocketClient.h"

#include "linkage/AutoConnect.h"
#include "linkage/ClientLinkState.h"
#include "linkage/LinkageInternal.h"
#include "linkage/LinkageSettings.h"
#include "linkage/SocketError.h"
#include "linkage/TcpLink.h"
#include "tamrin/Settings.h"
#include "win32/ErrorText.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <vector>

namespace LNK
{
namespace
{
const char *const kClient = "LNK::CIOCPSocketClient";
const char *const kSend = "LNK::CIOCPSocketClient::Send";

// One run of resolving and connecting. Its address serves as its identity: a handler whose attempt
// is no longer m_pAttempt has been cancelled or is finished. Pending handlers share ownership, so
// the timer, resolver and socket outlive m_pAttempt.reset().
struct SAttempt
{
    explicit SAttempt(boost::asio::io_context &io) : m_Resolver(io), m_Timer(io)
    {
    }
    boost::asio::ip::tcp::resolver m_Resolver;
    boost::asio::steady_timer m_Timer;
    // Null until the host is resolved, so cancelling during the lookup has no socket to close.
    TcpSocketPtr m_pSocket;
    // The resolved addresses, tried one after the other; m_nNext is the next one to try.
    std::vector<boost::asio::ip::tcp::endpoint> m_Endpoints;
    size_t m_nNext = 0;
};
} // namespace

class CSocketClientImpl final : public CIOCPSocketClient,
                                public detail::CTcpLink::IOwner,
                                public std::enable_shared_from_this<CSocketClientImpl>
{
  public:
    CSocketClientImpl(std::weak_ptr<IClientNotify> notify,
                      std::weak_ptr<CAutoConnectBase> autoConnect, std::string name)
        : m_Notify(std::move(notify)), m_AutoConnect(std::move(autoConnect)),
          m_strName(std::move(name)), m_Io(detail::SharedIoContext())
    {
    }

    ~CSocketClientImpl() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        CancelAttemptLocked();
        // LinkEnded takes m_Mutex as well, so Close must not call it on this thread; the same
        // holds for each Close made under the lock here.
        if (m_State.Link())
            m_State.Link()->Close(false);
        if (m_State.Closing())
            m_State.Closing()->Close(false);
    }

    // Replaces whatever was there: a running attempt is cancelled without a callback and an
    // existing link is closed. True means only that the attempt was started or is pending; its
    // outcome comes later as OnConnect or OnConnectError. False means an exception stopped it.
    bool Connect(const std::string &host, unsigned short port, const unsigned char *data,
                 size_t size) override
    {
        try
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            const std::uint64_t generation = m_State.Connect(data, size);
            CancelAttemptLocked();
            if (detail::CTcpLink *replaced = m_State.Retire())
                replaced->Close(false);
            // Called with m_Mutex held, which is not recursive, so NoteAttemptStarted must not
            // call back into this client.
            if (auto autoConnect = m_AutoConnect.lock())
                autoConnect->NoteAttemptStarted();
            if (m_State.Closing())
            {
                // The replaced connection reports its end first; the attempt starts after that.
                m_bPendingStart = true;
                // A further Connect during the same close overwrites these values, so only the
                // latest target is tried.
                m_strPendingHost = host;
                m_usPendingPort = port;
                m_ullPendingGeneration = generation;
            }
            else
                StartAttemptLocked(host, port);
            return true;
        }
        catch (const std::exception &e)
        {
            detail::LogText(kClient, ILogging::eError, fmt::format("Connect failed: {}", e.what()));
            return false;
        }
    }

    // A cancelled attempt ends silently, since its handlers find that it is no longer m_pAttempt.
    // A closed link still reports its end through LinkEnded. The result tells whether an attempt
    // or a link was ended; dropping a pending start does not count.
    bool Disconnect() override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_State.Disconnect();
        m_bPendingStart = false;
        bool any = false;
        if (m_pAttempt)
        {
            CancelAttemptLocked();
            any = true;
        }
        if (detail::CTcpLink *ended = m_State.Retire())
        {
            ended->Close(false);
            any = true;
        }
        return any;
    }

    // Takes one of three ways: straight to a ready link, into a link whose connect data is not
    // written yet, or into m_State when there is no link. The last two count against the not-ready
    // budget.
    bool Send(const unsigned char *data, size_t size) override
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        const std::shared_ptr<detail::CTcpLink> &current = m_State.Link();
        if (current && current->FirstWritten())
        {
            m_State.ResetNotReady();
            // A copy, because current refers to a pointer inside m_State that another thread may
            // change once the lock is released. The copy also keeps the link alive during the
            // send.
            auto link = current;
            lock.unlock();
            return link->Send(data, size);
        }
        // Checked before counting, so an invalid call uses up none of the budget.
        if (data == nullptr && size > 0)
            return false;
        if (!m_State.CountNotReady(size))
        {
            // Read under the lock: another thread's send may count meanwhile.
            const detail::SNotReadyBudget kept = m_State.NotReady();
            lock.unlock();
            detail::LogTrace(kSend, [&] {
                return fmt::format("Not connected: {} bytes in {} frames kept already, frame of {} "
                                   "bytes refused ({}).",
                                   kept.bytes, kept.frames, size, m_strName);
            });
            return false;
        }
        // A link that is up but not ready writes them after its connect data.
        if (current)
            return current->Send(data, size);
        // True here means kept, not sent: OnConnected hands these bytes to the new link.
        m_State.Keep(data, size);
        return true;
    }

    // True as soon as the link is open, even while the connect data is still being written;
    // IsReadyToSend also waits for that write.
    bool IsConnected() const override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_State.Link() && m_State.Link()->IsOpen();
    }

    bool IsReadyToSend() const override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const std::shared_ptr<detail::CTcpLink> &link = m_State.Link();
        return link && link->IsOpen() && link->FirstWritten();
    }

    // Runs for bytes from any link, current or replaced. The lock covers only the check and the
    // ready mark, so the client can call Send or Disconnect from inside OnReceive.
    void LinkReceive(detail::CTcpLink &link, unsigned char *data, size_t size,
                     size_t &consumed) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (!m_State.IsCurrent(link))
            {
                consumed = size; // a replaced connection: its bytes go nowhere
                return;
            }
            // The server answers only once it has read the connect data: the link is ready even
            // when the completion of that write has not run yet. Otherwise what the client sends
            // at the acceptance (the filter again) could pass the bound of what is kept while not
            // ready, and be refused.
            if (!link.FirstWritten())
            {
                link.MarkFirstWritten();
                m_State.ResetNotReady();
            }
        }
        auto notify = m_Notify.lock();
        if (!notify)
        {
            // With no client left to take the bytes, they are reported as consumed so that the
            // link does not hold on to them.
            consumed = size;
            return;
        }
        try
        {
            notify->OnReceive(data, size, consumed);
        }
        catch (...)
        {
            detail::LogText(kClient, ILogging::eError,
                            "Unexpected exception in a receive callback.");
        }
    }

    // Tells the client first, then either informs the auto-connect object or starts a pending
    // Connect. A link that m_State does not know is ignored.
    void LinkEnded(detail::CTcpLink &link, bool lost) override
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        const auto ended = m_State.Ended(link);
        if (ended == State::EEnded::eOther)
            return;
        // What was sent while the link was not ready went with it.
        m_State.ResetNotReady();
        const bool current = ended == State::EEnded::eCurrent;
        lock.unlock();

        if (auto notify = m_Notify.lock())
        {
            try
            {
                notify->OnDisconnect(lost);
            }
            catch (...)
            {
                detail::LogText(kClient, ILogging::eError,
                                "Unexpected exception in a disconnect callback.");
            }
        }
        if (current)
        {
            // Only the loss of the current link is passed on. The end of a link that Connect or
            // Disconnect had retired is not, as it was asked for.
            if (auto autoConnect = m_AutoConnect.lock())
                autoConnect->NoteLinkDown();
            return;
        }
        lock.lock();
        // The state is checked afresh because the lock was free during OnDisconnect. If the client
        // called Disconnect there, m_bPendingStart is false; if a new Connect already started its
        // own attempt, m_pAttempt is set. In both cases the old target must not be started.
        if (m_bPendingStart && m_ullPendingGeneration == m_State.Generation() && !m_pAttempt &&
            !m_State.Link())
        {
            m_bPendingStart = false;
            try
            {
                StartAttemptLocked(m_strPendingHost, m_usPendingPort);
            }
            catch (const std::exception &e)
            {
                lock.unlock();
                detail::LogText(kClient, ILogging::eError,
                                fmt::format("Connect failed: {}", e.what()));
                // Connect has already returned true for this target, so the failure can reach the
                // client only as a callback. The lock is released first because OnConnectError may
                // call back in.
                ReportConnectError(WSAECONNABORTED);
            }
        }
    }

  private:
    // Needs m_Mutex held and no current attempt: m_pAttempt is overwritten without being
    // cancelled. Connect cancels beforehand, and LinkEnded checks that there is none.
    void StartAttemptLocked(const std::string &host, unsigned short port)
    {
        auto attempt = std::make_shared<SAttempt>(m_Io);
        m_pAttempt = attempt;
        auto self = shared_from_this();
        // Armed once per attempt and not renewed for each address, so the limit covers the name
        // lookup and all connects together.
        attempt->m_Timer.expires_after(std::chrono::milliseconds(
            Tamrin::GetSettingU64(SETTING_CONNECT_TIMEOUT_MS, DEFAULT_CONNECT_TIMEOUT_MS)));
        attempt->m_Timer.async_wait([self, attempt](const boost::system::error_code &error) {
            if (!error)
                self->OnAttemptTimeout(attempt);
        });
        attempt->m_Resolver.async_resolve(
            host, std::to_string(port),
            [self, attempt](const boost::system::error_code &error,
                            const boost::asio::ip::tcp::resolver::results_type &results) {
                self->OnResolved(attempt, error, results);
            });
    }

    // Needs m_Mutex held. Cancelling cannot recall a handler that is already queued with success;
    // resetting m_pAttempt is what makes such a handler return without effect.
    void CancelAttemptLocked()
    {
        if (!m_pAttempt)
            return;
        boost::system::error_code ignored;
        m_pAttempt->m_Timer.cancel(ignored);
        m_pAttempt->m_Resolver.cancel();
        if (m_pAttempt->m_pSocket)
            m_pAttempt->m_pSocket->close(ignored);
        m_pAttempt.reset();
    }

    void OnAttemptTimeout(const std::shared_ptr<SAttempt> &attempt)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // The timer may have expired just as the attempt connected, failed or was replaced;
            // then there is nothing left to time out.
            if (attempt != m_pAttempt)
                return;
            CancelAttemptLocked();
        }
        ReportConnectError(WSAETIMEDOUT);
    }

    void OnResolved(const std::shared_ptr<SAttempt> &attempt,
                    const boost::system::error_code &error,
                    const boost::asio::ip::tcp::resolver::results_type &results)
    {
        try
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (attempt != m_pAttempt)
                return;
            if (error || results.empty())
            {
                CancelAttemptLocked();
                lock.unlock();
                // A lookup can succeed and still yield no address; there is no error to translate
                // then, so host-not-found is reported.
                ReportConnectError(error ? ToWindowsSocketError(error) : WSAHOST_NOT_FOUND);
                return;
            }
            attempt->m_pSocket = std::make_shared<TcpSocket>(m_Io);
            // Copied because the results belong to the handler call, while the addresses are
            // needed until the last one has been tried.
            attempt->m_Endpoints.assign(results.begin(), results.end());
            attempt->m_nNext = 0;
            ConnectNextLocked(attempt);
        }
        catch (...)
        {
            detail::LogText(kClient, ILogging::eError, "Unexpected exception while connecting.");
        }
    }

    // One address at a time, each step under m_Mutex: a composed connect would open and close the
    // socket between its addresses on an I/O thread, while Disconnect or the attempt's timeout may
    // close the same socket on another.
    void ConnectNextLocked(const std::shared_ptr<SAttempt> &attempt)
    {
        const boost::asio::ip::tcp::endpoint endpoint = attempt->m_Endpoints[attempt->m_nNext++];
        auto self = shared_from_this();
        attempt->m_pSocket->async_connect(endpoint,
                                          [self, attempt](const boost::system::error_code &e) {
                                              self->OnConnectStep(attempt, e);
                                          });
    }

    // Moves to the next address or passes the outcome to OnConnected. With three addresses,
    // m_nNext is 1 after the first connect starts; failures at 1 and 2 try the next one, and a
    // failure at 3 goes on to OnConnected, so the client hears only the last error.
    void OnConnectStep(const std::shared_ptr<SAttempt> &attempt,
                       const boost::system::error_code &error)
    {
        try
        {
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (error && error != boost::asio::error::operation_aborted &&
                    attempt == m_pAttempt && attempt->m_nNext < attempt->m_Endpoints.size())
                {
                    boost::system::error_code ignored;
                    // async_connect opens a closed socket for the endpoint's protocol, so closing
                    // here lets an IPv4 address follow an IPv6 one on the same object.
                    attempt->m_pSocket->close(ignored);
                    ConnectNextLocked(attempt);
                    return;
                }
            }
            OnConnected(attempt, error);
        }
        catch (...)
        {
            detail::LogText(kClient, ILogging::eError, "Unexpected exception while connecting.");
        }
    }

    void OnConnected(const std::shared_ptr<SAttempt> &attempt,
                     const boost::system::error_code &error)
    {
        try
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            // The lock was released after OnConnectStep, so the attempt may have been cancelled
            // since. A connect that still succeeded must not become a link, and its socket is
            // closed.
            if (attempt != m_pAttempt)
            {
                boost::system::error_code ignored;
                if (attempt->m_pSocket)
                    attempt->m_pSocket->close(ignored);
                return;
            }
            if (error)
            {
                CancelAttemptLocked();
                lock.unlock();
                ReportConnectError(ToWindowsSocketError(error));
                return;
            }
            boost::system::error_code ignored;
            // Besides stopping the timeout, this releases the attempt and the client, which the
            // timer's handler would otherwise hold until it expired.
            attempt->m_Timer.cancel(ignored);
            m_pAttempt.reset();
            detail::SetSocketOptions(*attempt->m_pSocket);
            auto link = std::make_shared<detail::CTcpLink>(attempt->m_pSocket,
                                                           "client connection " + m_strName);
            // From here to the unlock the order matters: connect data first, then the kept bytes,
            // and only then sends from other threads. Releasing the lock earlier would let a new
            // frame overtake the kept ones.
            m_State.SetLink(link);
            const std::vector<unsigned char> &connectData = m_State.ConnectData();
            // With no connect data there is no first write to wait for, so the link is ready at
            // once.
            if (connectData.empty())
                link->MarkFirstWritten();
            else
                link->Send(connectData.data(), connectData.size(), true);
            if (!m_State.Kept().empty())
            {
                link->Send(m_State.Kept().data(), m_State.Kept().size());
                m_State.ClearKept();
            }
            lock.unlock();

            if (auto notify = m_Notify.lock())
                notify->OnConnect();
            if (auto autoConnect = m_AutoConnect.lock())
                autoConnect->NoteLinkUp();
            // The link gets its owner only here, after OnConnect has returned, so the client hears
            // of the connection before any received bytes or its end.
            link->Start(std::weak_ptr<detail::CTcpLink::IOwner>(shared_from_this()), nullptr, 0);
        }
        catch (...)
        {
            detail::LogText(kClient, ILogging::eError, "Unexpected exception after connecting.");
        }
    }

    // Must be called without m_Mutex, as the client may answer with a new Connect. The
    // auto-connect object is told even when the client is gone or its callback threw.
    void ReportConnectError(long code)
    {
        if (auto notify = m_Notify.lock())
        {
            try
            {
                notify->OnConnectError(code);
            }
            catch (...)
            {
                detail::LogText(kClient, ILogging::eError,
                                "Unexpected exception in a connect-error callback.");
            }
        }
        if (auto autoConnect = m_AutoConnect.lock())
            autoConnect->NoteLinkDown();
    }

    // Weak, so this client does not keep its user alive; each use locks it and skips the call when
    // the user is gone.
    std::weak_ptr<IClientNotify> m_Notify;
    std::weak_ptr<CAutoConnectBase> m_AutoConnect;
    const std::string m_strName;
    boost::asio::io_context &m_Io;

    using State = detail::CClientLinkState<detail::CTcpLink>;

    // Guards everything below. Never held while the client is called.
    mutable std::mutex m_Mutex;
    State m_State;
    // Set from StartAttemptLocked until the attempt connects, fails, times out or is cancelled;
    // null otherwise.
    std::shared_ptr<SAttempt> m_pAttempt;
    // A Connect while a replaced link was still closing: its attempt starts once that link has
    // reported its end.
    bool m_bPendingStart = false;
    std::string m_strPendingHost;
    unsigned short m_usPendingPort = 0;
    std::uint64_t m_ullPendingGeneration = 0;
};

// One object may play both roles, so it is cast to each interface separately. A role it does not
// implement, or an expired pointer, leaves that weak pointer empty, and its notifications are
// skipped.
std::shared_ptr<CIOCPSocketClient> CIOCPSocketClient::CreateIOCPSocketClient(
    const std::weak_ptr<INotify> &notify, const std::string &name)
{
    std::weak_ptr<IClientNotify> clientNotify;
    std::weak_ptr<CAutoConnectBase> autoConnect;
    if (auto strong = notify.lock())
    {
        clientNotify = std::dynamic_pointer_cast<IClientNotify>(strong);
        autoConnect = std::dynamic_pointer_cast<CAutoConnectBase>(strong);
    }
    // Shared ownership is required: starting an attempt calls shared_from_this.
    return std::make_shared<CSocketClientImpl>(std::move(clientNotify), std::move(autoConnect),
                                               name);
}
} // namespace LNK
