#include "linkage/SocketListener.h"

#include "linkage/BrokerRegistry.h"
#include "linkage/LinkageInternal.h"
#include "linkage/LinkageSettings.h"
#include "linkage/Socket.h"
#include "tamrin/IOCompletionPort.h"
#include "tamrin/LogRateLimit.h"
#include "tamrin/Settings.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <set>

namespace LNK
{
namespace
{
const char *const kListen = "LNK::CIOCPSocketListener::StartListen";
const char *const kAccept = "LNK::CIOCPSocketListener::OnAccept";
const char *const kRead = "LNK::CIOCPSocketListener::OnRead";

// Bytes that are no frame header at the front of a socket's first bytes come from a peer of
// another protocol, or are noise in front of a frame. The first kind waits for an answer, the
// second keeps coming: what arrived is handed over once the peer pauses this long.
constexpr std::chrono::milliseconds kNoiseQuiet(200);

// One accepted socket while the listener waits for its first frame.
struct SFirstRead
{
    explicit SFirstRead(TcpSocketPtr socket)
        : m_pSocket(std::move(socket)), m_Timer(m_pSocket->get_executor()),
          m_Quiet(m_pSocket->get_executor())
    {
    }
    TcpSocketPtr m_pSocket;
    boost::asio::steady_timer m_Timer; // the first frame's time bound
    boost::asio::steady_timer m_Quiet; // the pause after noise that hands it over
    // What came, m_nHave of m_nCapacity bytes. Not zero-filled: a peer's header announcing a
    // megabyte buys no memory until the bytes themselves come.
    std::unique_ptr<unsigned char[]> m_pData;
    size_t m_nCapacity = 0;
    size_t m_nHave = 0;
    // The part of the listener's bound this socket holds: its capacity, until it finishes.
    size_t m_nCharged = 0;
    // Where the first frame ends, once its header is here; 0 before.
    size_t m_nFrameEnd = 0;
    // The bytes at the front are no header: the frame is searched behind them, from m_nScan on.
    bool m_bNoise = false;
    size_t m_nScan = 1;
    // Noise came last at m_LastNoise; m_Quiet is armed for a pause after it, and once the pause
    // passed it cancelled the read to hand over (m_bQuietOver).
    std::chrono::steady_clock::time_point m_LastNoise;
    bool m_bQuietArmed = false;
    bool m_bQuietOver = false;
    std::mutex m_Mutex; // guards the socket's operations, the timers and everything above
    bool m_bDone = false;
};

// Why a socket could not have the room its first frame needs.
enum class ERoom
{
    eGiven,
    eBound,    // all first frames together would pass the listener's bound
    eNoMemory, // the allocation failed
};

// What the bytes that have come tell the reader to do.
enum class EFirstBytes
{
    eComplete, // hand them over
    eReadOn,   // a frame is on its way
    eNoise,    // no header yet: read on, and hand them over when the peer pauses
};
} // namespace

struct CIOCPSocketListener::SImpl : std::enable_shared_from_this<CIOCPSocketListener::SImpl>
{
    explicit SImpl(std::weak_ptr<IIOCPSocketListenerNotify> notify) : m_Notify(std::move(notify))
    {
    }

    std::weak_ptr<IIOCPSocketListenerNotify> m_Notify;
    std::mutex m_Mutex; // guards everything below
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_pAcceptor;
    std::unique_ptr<boost::asio::steady_timer> m_pRetryTimer;
    boost::asio::io_context *m_pIo = nullptr;
    size_t m_nFirstRead = FIRST_READ_SIZE;
    size_t m_nMaxFirst = DEFAULT_FIRST_FRAME_MAX_BYTES;
    std::chrono::milliseconds m_FirstTimeout{DEFAULT_FIRST_FRAME_TIMEOUT_MS};
    std::set<std::shared_ptr<SFirstRead>> m_Reading;
    // The bound on what m_Reading's sockets hold together, and what they hold (their capacities).
    // Taken by a socket under its own lock, given back by whoever ends it; no other lock.
    size_t m_nTotalBound = DEFAULT_FIRST_FRAME_TOTAL_BYTES;
    std::atomic<size_t> m_nHeld{0};
    // A flood of sockets let go writes one line a second of each kind.
    Tamrin::CLogRateLimit m_BoundLog{
        kRead, ILogging::eError,
        "Connection not accepted: the first frames on their way would pass their bound"};
    Tamrin::CLogRateLimit m_MemoryLog{kRead, ILogging::eError,
                                      "Connection not accepted: no memory for its first frame"};

    void AcceptLocked()
    {
        if (!m_pAcceptor)
            return;
        auto socket = std::make_shared<TcpSocket>(*m_pIo);
        m_pAcceptor->async_accept(
            *socket, [self = shared_from_this(), socket](const boost::system::error_code &error) {
                self->OnAccept(socket, error);
            });
    }

    void OnAccept(const TcpSocketPtr &socket, const boost::system::error_code &error)
    {
        std::shared_ptr<SFirstRead> refused;
        ERoom room = ERoom::eGiven;
        try
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (!m_pAcceptor)
                return;
            if (error)
            {
                if (error == boost::asio::error::operation_aborted)
                    return;
                detail::LogText(kAccept, ILogging::eError,
                                fmt::format("Accept failed: {}", error.message()));
                // Out of descriptors and the like: try again a little later rather than spin.
                if (!m_pRetryTimer)
                    m_pRetryTimer = std::make_unique<boost::asio::steady_timer>(*m_pIo);
                m_pRetryTimer->expires_after(std::chrono::milliseconds(100));
                m_pRetryTimer->async_wait(
                    [self = shared_from_this()](const boost::system::error_code &e) {
                        if (e)
                            return;
                        std::lock_guard<std::mutex> relock(self->m_Mutex);
                        self->AcceptLocked();
                    });
                return;
            }
            AcceptLocked();
            detail::SetSocketOptions(*socket);
            auto reading = std::make_shared<SFirstRead>(socket);
            std::unique_lock<std::mutex> readLock(reading->m_Mutex);
            room = GrowLocked(*reading, m_nFirstRead);
            if (room == ERoom::eGiven)
            {
                m_Reading.insert(reading);
                reading->m_Timer.expires_after(m_FirstTimeout);
                reading->m_Timer.async_wait(
                    [self = shared_from_this(), reading](const boost::system::error_code &e) {
                        if (!e)
                            self->Finish(reading, false);
                    });
                ReadLocked(reading, m_nMaxFirst);
                return;
            }
            refused = reading;
        }
        catch (...)
        {
            detail::LogText(kAccept, ILogging::eError, "Unexpected exception.");
        }
        if (refused)
            LetGo(refused, room);
    }

    // Gives the socket a capacity of at least `capacity` bytes (nothing when it has them), taken
    // from the listener's bound; what came is kept. The socket's lock is held.
    ERoom GrowLocked(SFirstRead &reading, size_t capacity)
    {
        if (capacity <= reading.m_nCapacity)
            return ERoom::eGiven;
        const size_t more = capacity - reading.m_nCharged;
        size_t held = m_nHeld.load();
        do
        {
            if (held + more > m_nTotalBound)
                return ERoom::eBound;
        } while (!m_nHeld.compare_exchange_weak(held, held + more));
        std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[capacity]);
        if (!data)
        {
            m_nHeld -= more;
            return ERoom::eNoMemory;
        }
        if (reading.m_nHave != 0)
            std::memcpy(data.get(), reading.m_pData.get(), reading.m_nHave);
        reading.m_pData = std::move(data);
        reading.m_nCapacity = capacity;
        reading.m_nCharged += more;
        return ERoom::eGiven;
    }

    // Gives back what the socket held of the bound. Called by whoever ended the socket (it set
    // m_bDone), once.
    void GiveBack(SFirstRead &reading)
    {
        std::lock_guard<std::mutex> lock(reading.m_Mutex);
        m_nHeld -= reading.m_nCharged;
        reading.m_nCharged = 0;
    }

    // Reads on into the room the socket has, after growing it when it is full: by doubling, up to
    // limit, so the copies cost no more than the bytes that came.
    ERoom ReadLocked(const std::shared_ptr<SFirstRead> &reading, size_t limit)
    {
        if (reading->m_nHave == reading->m_nCapacity)
        {
            const size_t grown =
                std::max(reading->m_nCapacity * 2, reading->m_nHave + m_nFirstRead);
            const ERoom room =
                GrowLocked(*reading, std::min(grown, std::max(limit, reading->m_nHave + 1)));
            if (room != ERoom::eGiven)
                return room;
        }
        reading->m_pSocket->async_read_some(
            boost::asio::buffer(reading->m_pData.get() + reading->m_nHave,
                                reading->m_nCapacity - reading->m_nHave),
            [self = shared_from_this(), reading](const boost::system::error_code &error,
                                                 size_t bytes) {
                self->OnRead(reading, error, bytes);
            });
        return ERoom::eGiven;
    }

    // The socket could not have the room its first frame needs: it is not accepted, and the log
    // says why.
    void LetGo(const std::shared_ptr<SFirstRead> &reading, ERoom room)
    {
        auto peer = [&reading] {
            std::string address;
            unsigned short port = 0;
            CSocket::FormatAddress(reading->m_pSocket, address, port);
            return address + ":" + std::to_string(port);
        };
        if (room == ERoom::eBound)
            m_BoundLog.Log([&] {
                return fmt::format("Connection from {} not accepted: the first frames on their "
                                   "way would hold more than their bound of {} bytes",
                                   peer(), m_nTotalBound);
            });
        else
            m_MemoryLog.Log([&] {
                return fmt::format("Connection from {} not accepted: no memory for its first frame",
                                   peer());
            });
        Finish(reading, false);
    }

    // Looks only at what came since the last look: a header at the front is checked once, and the
    // search behind noise goes on where it stopped.
    EFirstBytes ExamineLocked(SFirstRead &reading) const
    {
        const unsigned char *data = reading.m_pData.get();
        if (reading.m_nFrameEnd == 0 && !reading.m_bNoise)
        {
            bool possible = false;
            reading.m_nFrameEnd = detail::FrameSizeAtFront(data, reading.m_nHave, possible);
            if (reading.m_nFrameEnd == 0 && possible)
                return EFirstBytes::eReadOn; // a header is on its way
            reading.m_bNoise = reading.m_nFrameEnd == 0;
        }
        // Noise in front: the acceptance resynchronises on the first valid header behind it, so
        // that frame has to be here whole as well.
        if (reading.m_nFrameEnd == 0)
        {
            size_t at = 0;
            const size_t frame =
                detail::FrameSizeBehindNoise(data, reading.m_nHave, reading.m_nScan, at);
            if (frame != 0)
                reading.m_nFrameEnd = at + frame;
        }
        if (reading.m_nFrameEnd != 0)
            return reading.m_nFrameEnd <= m_nMaxFirst && reading.m_nFrameEnd > reading.m_nHave
                       ? EFirstBytes::eReadOn
                       : EFirstBytes::eComplete;
        return reading.m_nHave < m_nMaxFirst ? EFirstBytes::eNoise : EFirstBytes::eComplete;
    }

    void OnRead(const std::shared_ptr<SFirstRead> &reading, const boost::system::error_code &error,
                size_t bytes)
    {
        try
        {
            bool complete = false;
            ERoom room = ERoom::eGiven;
            {
                std::lock_guard<std::mutex> lock(reading->m_Mutex);
                if (reading->m_bDone)
                    return;
                if (error)
                {
                    // Noise that ends with the connection, or with a pause, is all there is: the
                    // acceptance refuses it with its reason. Anything else ends the socket here.
                    const bool noiseOnly = reading->m_bNoise && reading->m_nFrameEnd == 0;
                    complete =
                        noiseOnly &&
                        (error == boost::asio::error::eof ||
                         (error == boost::asio::error::operation_aborted && reading->m_bQuietOver));
                }
                else
                {
                    reading->m_bQuietOver = false;
                    reading->m_nHave += bytes;
                    const EFirstBytes next = ExamineLocked(*reading);
                    // The room grows toward the end of the frame once its header is here, else
                    // toward the byte bound.
                    const size_t limit =
                        reading->m_nFrameEnd != 0 ? reading->m_nFrameEnd : m_nMaxFirst;
                    if (next == EFirstBytes::eNoise)
                        WaitForQuietLocked(reading);
                    if (next != EFirstBytes::eComplete)
                    {
                        room = ReadLocked(reading, limit);
                        if (room == ERoom::eGiven)
                            return;
                    }
                    complete = next == EFirstBytes::eComplete;
                }
            }
            if (room != ERoom::eGiven)
                LetGo(reading, room);
            else
                Finish(reading, complete);
        }
        catch (...)
        {
            detail::LogText(kAccept, ILogging::eError, "Unexpected exception.");
        }
    }

    // Notes the noise that came and arms the pause after it, unless armed already: when the timer
    // finds that more noise came meanwhile, it waits again for the rest of the pause, so a steady
    // stream of noise costs one timer a pause rather than one a read. Once the pause passed with
    // no more bytes, the pending read is cancelled and its handler hands over what came.
    void WaitForQuietLocked(const std::shared_ptr<SFirstRead> &reading)
    {
        reading->m_LastNoise = std::chrono::steady_clock::now();
        if (reading->m_bQuietArmed)
            return;
        reading->m_bQuietArmed = true;
        ArmQuietLocked(reading, reading->m_LastNoise + kNoiseQuiet);
    }

    static void ArmQuietLocked(const std::shared_ptr<SFirstRead> &reading,
                               std::chrono::steady_clock::time_point at)
    {
        reading->m_Quiet.expires_at(at);
        reading->m_Quiet.async_wait([reading](const boost::system::error_code &error) {
            if (error)
                return;
            try
            {
                std::lock_guard<std::mutex> lock(reading->m_Mutex);
                if (reading->m_bDone)
                    return;
                // A frame found behind the noise is waited for under the first frame's bound.
                if (reading->m_nFrameEnd != 0)
                {
                    reading->m_bQuietArmed = false;
                    return;
                }
                const auto end = reading->m_LastNoise + kNoiseQuiet;
                if (std::chrono::steady_clock::now() < end)
                {
                    ArmQuietLocked(reading, end);
                    return;
                }
                reading->m_bQuietArmed = false;
                reading->m_bQuietOver = true;
                boost::system::error_code ignored;
                reading->m_pSocket->cancel(ignored);
            }
            catch (...)
            {
                detail::LogText(kAccept, ILogging::eError, "Unexpected exception.");
            }
        });
    }

    // complete: hand the bytes to OnSocketAccepted; else the socket is not accepted.
    void Finish(const std::shared_ptr<SFirstRead> &reading, bool complete)
    {
        {
            std::lock_guard<std::mutex> lock(reading->m_Mutex);
            if (reading->m_bDone)
                return;
            reading->m_bDone = true;
            boost::system::error_code ignored;
            reading->m_Timer.cancel(ignored);
            reading->m_Quiet.cancel(ignored);
            if (!complete)
                reading->m_pSocket->cancel(ignored);
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Reading.erase(reading);
        }
        const TcpSocketPtr &socket = reading->m_pSocket;
        auto notify = m_Notify.lock();
        if (!notify)
        {
            GiveBack(*reading);
            boost::system::error_code ignored;
            socket->close(ignored);
            return;
        }
        try
        {
            if (complete)
            {
                bool incomplete = false;
                const bool kept = notify->OnSocketAccepted(socket, reading->m_pData.get(),
                                                           reading->m_nHave, incomplete);
                GiveBack(*reading);
                if (!kept)
                    CSocket::GracefulClose(socket);
                return;
            }
            notify->OnSocketNotAccepted(socket);
        }
        catch (...)
        {
            detail::LogText(kAccept, ILogging::eError,
                            "Unexpected exception in an accept callback.");
        }
        // Given back before the close, so that a peer that sees its socket closed finds the
        // bytes free for its next one.
        GiveBack(*reading);
        boost::system::error_code ignored;
        socket->close(ignored);
    }

    bool StopLocked()
    {
        if (!m_pAcceptor)
            return false;
        boost::system::error_code ignored;
        m_pAcceptor->close(ignored);
        m_pAcceptor.reset();
        if (m_pRetryTimer)
            m_pRetryTimer->cancel(ignored);
        for (const auto &reading : m_Reading)
        {
            std::lock_guard<std::mutex> lock(reading->m_Mutex);
            // One that is done already is in the hands of its Finish, which closes it.
            if (reading->m_bDone)
                continue;
            reading->m_bDone = true;
            reading->m_Timer.cancel(ignored);
            reading->m_Quiet.cancel(ignored);
            reading->m_pSocket->close(ignored);
            m_nHeld -= reading->m_nCharged;
            reading->m_nCharged = 0;
        }
        m_Reading.clear();
        return true;
    }
};

CIOCPSocketListener::CIOCPSocketListener(std::weak_ptr<IIOCPSocketListenerNotify> notify)
    : m_pImpl(std::make_shared<SImpl>(std::move(notify)))
{
}

CIOCPSocketListener::~CIOCPSocketListener()
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->StopLocked();
}

bool CIOCPSocketListener::StartListen(Tamrin::CIOCompletionPort *port, unsigned short portNumber,
                                      unsigned firstReadSize, unsigned acceptCount, int backlog)
{
    detail::CBrokerRegistry::Get().NoteListenPort(std::weak_ptr<void>(m_pImpl->m_Notify.lock()),
                                                  portNumber);
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    m_pImpl->StopLocked();
    if (port == nullptr || port->IsShutdown())
    {
        detail::LogText(kListen, ILogging::eError,
                        fmt::format("No completion port to listen on port {}.", portNumber));
        return false;
    }
    try
    {
        m_pImpl->m_pIo = &port->GetIoService();
        m_pImpl->m_nFirstRead = firstReadSize == 0 ? FIRST_READ_SIZE : firstReadSize;
        m_pImpl->m_nMaxFirst = static_cast<size_t>(
            Tamrin::GetSettingU64(SETTING_FIRST_FRAME_MAX_BYTES, DEFAULT_FIRST_FRAME_MAX_BYTES));
        m_pImpl->m_FirstTimeout = std::chrono::milliseconds(
            Tamrin::GetSettingU64(SETTING_FIRST_FRAME_TIMEOUT_MS, DEFAULT_FIRST_FRAME_TIMEOUT_MS));
        m_pImpl->m_nTotalBound = static_cast<size_t>(Tamrin::GetSettingU64(
            SETTING_FIRST_FRAME_TOTAL_BYTES, DEFAULT_FIRST_FRAME_TOTAL_BYTES));

        boost::system::error_code error;
        boost::asio::ip::address address = boost::asio::ip::address_v4::any();
        const std::string text = Tamrin::GetSettingText(SETTING_LISTEN_ADDRESS, "");
        if (!text.empty())
        {
            address = boost::asio::ip::make_address(text, error);
            if (error)
            {
                detail::LogText(kListen, ILogging::eError,
                                fmt::format("Listen address '{}' is not an address: {}", text,
                                            error.message()));
                return false;
            }
        }
        const boost::asio::ip::tcp::endpoint endpoint(address, portNumber);
        auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(*m_pImpl->m_pIo);
        acceptor->open(endpoint.protocol(), error);
        if (!error)
            acceptor->set_option(boost::asio::socket_base::reuse_address(true), error);
        if (!error)
            acceptor->bind(endpoint, error);
        if (!error)
            acceptor->listen(
                backlog > 0 ? backlog : boost::asio::socket_base::max_listen_connections, error);
        if (error)
        {
            detail::LogText(kListen, ILogging::eError,
                            fmt::format("Cannot listen on {}:{}: {}", address.to_string(),
                                        portNumber, error.message()));
            return false;
        }
        m_pImpl->m_pAcceptor = std::move(acceptor);
        for (unsigned i = 0; i < (acceptCount == 0 ? 1u : acceptCount); ++i)
            m_pImpl->AcceptLocked();
        return true;
    }
    catch (const std::exception &e)
    {
        m_pImpl->StopLocked();
        detail::LogText(kListen, ILogging::eError,
                        fmt::format("Cannot listen on port {}: {}", portNumber, e.what()));
        return false;
    }
}

bool CIOCPSocketListener::StopListen()
{
    std::lock_guard<std::mutex> lock(m_pImpl->m_Mutex);
    return m_pImpl->StopLocked();
}
} // namespace LNK
