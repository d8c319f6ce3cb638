#include "linkage/DeliveryThreads.h"
#include "linkage/LinkageInternal.h"
#include "linkage/LinkageSettings.h"
#include "linkage/Socket.h"
#include "linkage/SocketError.h"
#include "tamrin/ActiveObject.h"
#include "tamrin/IOCompletionPort.h"
#include "tamrin/ProcessService.h"
#include "tamrin/Settings.h"
#include "win32/ErrorText.h"
#include "win32/Thread.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>

namespace LNK
{
namespace detail
{
void LogText(const char *function, int level, const std::string &text)
{
    ILogging &log = ILogging::getInstance();
    if (level == ILogging::eTrace)
    {
        if (log.IsEnabled(LogId(function), level))
            log.Log(LogId(function), function, level, text, true);
        return;
    }
    log.Log(LogId(function), function, level, text, false);
}

void LogOutputBoundPassed(const char *function, size_t size, size_t pending, size_t bound,
                          const std::string &who)
{
    if (size > bound)
        LogText(
            function, ILogging::eError,
            fmt::format("Frame of {} bytes is larger than the output bound {}. Disconnecting {}.",
                        size, bound, who));
    else
        LogText(function, ILogging::eError,
                fmt::format("Peer does not read: {} bytes pending, bound {}. Disconnecting {}.",
                            pending, bound, who));
}

void LogReceiveBoundPassed(const char *function, size_t held, size_t bound, const std::string &who)
{
    LogText(function, ILogging::eError,
            fmt::format("Peer sent {} bytes without a frame being consumed, bound {}. "
                        "Disconnecting {}.",
                        held, bound, who));
}

namespace
{
const char *const kSharedPort = "LNK::SharedIoContext";
constexpr const char *kClientIoThread = "TxClientIo";
constexpr const char *kResolverThread = "TxResolver";

class CSharedPort : public Tamrin::CIOCompletionPort
{
  public:
    CSharedPort() : CIOCompletionPort(0, kClientIoThread)
    {
        StartResolverThread();
    }

  private:
    // Asio resolves host names on a thread of its own, which it starts at the first resolve of
    // this io_context and which takes the name of the thread that starts it: that would be a
    // host's thread that connected first. The first resolve is made here instead, on one of the
    // port's threads named for that moment as the resolver thread is to be known. Waits for it
    // (once per process, a few microseconds), so no client's resolve comes first.
    void StartResolverThread()
    {
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> done = started->get_future();
        boost::asio::io_context &io = GetIoService();
        boost::asio::post(io, [&io, started] {
            try
            {
                CActiveObject::SetThreadName(GetCurrentThreadId(), kResolverThread);
                boost::asio::ip::tcp::resolver resolver(io);
                resolver.async_resolve("127.0.0.1", "0",
                                       boost::asio::ip::resolver_base::numeric_host |
                                           boost::asio::ip::resolver_base::numeric_service,
                                       [](const boost::system::error_code &,
                                          const boost::asio::ip::tcp::resolver::results_type &) {});
            }
            catch (...)
            {
                LogText(kSharedPort, ILogging::eError, "The resolver thread could not start.");
            }
            CActiveObject::SetThreadName(GetCurrentThreadId(), kClientIoThread);
            started->set_value();
        });
        // A port without threads runs nothing: then the clients' resolves start it as they come.
        done.wait_for(std::chrono::seconds(5));
    }
};

// Never deleted: sockets and timers of connections that outlive the library's unload may still be
// destroyed then, and need the io_context object.
Tamrin::CProcessService<CSharedPort> g_SharedPort;

// The library's process-wide services stop when it unloads, in this order: the delivery threads
// first, since a job on one may still send on a TCP connection, whose writes the shared io_context
// carries; then the shared io_context.
const Tamrin::CStopAtUnload g_StopServices([]() noexcept {
    StopDeliveryThreads();
    CSharedPort *port = g_SharedPort.IfMade();
    if (port != nullptr && !port->RunsInThisThread())
        port->Shutdown();
});
} // namespace

boost::asio::io_context &SharedIoContext()
{
    return g_SharedPort.Get().GetIoService();
}

void SetSocketOptions(TcpSocket &socket)
{
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    const int handle = socket.native_handle();
    int idle = 10;
    int interval = 5;
    int probes = 3;
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
}

namespace
{
// A bound set in bytes that is never less than one whole frame of the largest data length.
size_t AtLeastOneFrame(const char *setting, std::uint64_t byDefault)
{
    const std::uint64_t maxData = std::min<std::uint64_t>(
        Tamrin::GetSettingU64(SETTING_MAX_FRAME_DATA, DEFAULT_MAX_FRAME_DATA),
        std::numeric_limits<std::int32_t>::max());
    const std::uint64_t bound =
        std::max(Tamrin::GetSettingU64(setting, byDefault), FRAME_HEADER_SIZE + maxData);
    return static_cast<size_t>(std::min<std::uint64_t>(bound, std::numeric_limits<size_t>::max()));
}
} // namespace

size_t ReceiveBound()
{
    return AtLeastOneFrame(SETTING_MAX_RECEIVE_BUFFER, 0);
}

size_t PendingOutputBound()
{
    return AtLeastOneFrame(SETTING_MAX_PENDING_OUTPUT, DEFAULT_MAX_PENDING_OUTPUT);
}

size_t FrameSizeAtFront(const unsigned char *data, size_t size, bool &prefixPossible)
{
    prefixPossible = false;
    if (size >= 1 && data[0] != FRAME_SYNC_FIRST)
        return 0;
    if (size >= 2 && data[1] != FRAME_SYNC_SECOND)
        return 0;
    if (size < FRAME_HEADER_SIZE)
    {
        prefixPossible = true;
        return 0;
    }
    unsigned char checksum = 0;
    for (size_t i = FRAME_CHECKSUMMED_FROM; i < FRAME_HEADER_SIZE; ++i)
        checksum ^= data[i];
    if (checksum != data[FRAME_CHECKSUM_OFFSET])
        return 0;
    const unsigned char *length = data + FRAME_DATA_LENGTH_OFFSET;
    const std::uint32_t raw = static_cast<std::uint32_t>(length[0]) |
                              (static_cast<std::uint32_t>(length[1]) << 8) |
                              (static_cast<std::uint32_t>(length[2]) << 16) |
                              (static_cast<std::uint32_t>(length[3]) << 24);
    if (raw > 0x7fffffffu)
        return 0; // a negative length is not a header
    prefixPossible = true;
    return FRAME_HEADER_SIZE + raw;
}

size_t FrameSizeBehindNoise(const unsigned char *data, size_t size, size_t &scan, size_t &at)
{
    size_t i = std::max<size_t>(scan, 1);
    while (i + FRAME_HEADER_SIZE <= size)
    {
        const void *sync =
            std::memchr(data + i, FRAME_SYNC_FIRST, size + 1 - FRAME_HEADER_SIZE - i);
        if (sync == nullptr)
        {
            i = size + 1 - FRAME_HEADER_SIZE;
            break;
        }
        i = static_cast<size_t>(static_cast<const unsigned char *>(sync) - data);
        bool possible = false;
        const size_t frame = FrameSizeAtFront(data + i, size - i, possible);
        if (frame != 0)
        {
            at = scan = i;
            return frame;
        }
        ++i;
    }
    scan = i;
    return 0;
}
} // namespace detail

long ToWindowsSocketError(const boost::system::error_code &error)
{
    namespace ae = boost::asio::error;
    if (error == ae::connection_refused)
        return WSAECONNREFUSED;
    if (error == ae::timed_out)
        return WSAETIMEDOUT;
    if (error == ae::host_not_found)
        return WSAHOST_NOT_FOUND;
    if (error == ae::host_not_found_try_again)
        return WSATRY_AGAIN;
    if (error == ae::connection_reset)
        return WSAECONNRESET;
    if (error == ae::network_unreachable)
        return WSAENETUNREACH;
    if (error == ae::host_unreachable)
        return WSAEHOSTUNREACH;
    if (error == ae::network_down)
        return WSAENETDOWN;
    if (error == ae::connection_aborted)
        return WSAECONNABORTED;
    if (error == ae::address_in_use)
        return WSAEADDRINUSE;
    if (error == ae::not_connected)
        return WSAENOTCONN;
    if (error == ae::shut_down)
        return WSAESHUTDOWN;
    if (error == ae::would_block)
        return WSAEWOULDBLOCK;
    if (error == ae::service_not_found || error == ae::no_data)
        return WSAHOST_NOT_FOUND;
    // Winsock numbers the Berkeley errors 10000 (WSABASEERR) plus their errno.
    constexpr long kWinsockBase = 10000;
    if (error.category() == boost::system::system_category() && error.value() > 0 &&
        error.value() < 35)
        return kWinsockBase + error.value();
    return WSAECONNABORTED;
}

namespace
{
const char *const kGracefulClose = "LNK::CSocket::GracefulClose";

// Sockets currently draining, so a second close request does not start a second read. A socket
// is in the set from the close request until its drain finished or was destroyed, and its drain
// holds it all that time, so no other socket can have its address meanwhile.
// Never destroyed, like the shared port: a drain may still finish on one of its threads while the
// process exits and runs the destructors of globals.
std::mutex &g_DrainMutex = *new std::mutex;
std::set<TcpSocket *> &g_Draining = *new std::set<TcpSocket *>;

struct SDrain : std::enable_shared_from_this<SDrain>
{
    explicit SDrain(TcpSocketPtr socket)
        : m_pSocket(std::move(socket)), m_Timer(m_pSocket->get_executor())
    {
    }
    // A drain whose io_context went before it finished is destroyed with its handlers, unfinished:
    // its socket leaves the set here, or a later socket made at the same address would be taken
    // for it and never be written to or closed.
    ~SDrain()
    {
        if (m_bDone)
            return;
        std::lock_guard<std::mutex> lock(g_DrainMutex);
        g_Draining.erase(m_pSocket.get());
    }
    void Start()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Timer.expires_after(std::chrono::seconds(2));
        m_Timer.async_wait([self = shared_from_this()](const boost::system::error_code &error) {
            if (!error)
                self->Finish();
        });
        ReadLocked();
    }
    void ReadLocked()
    {
        m_pSocket->async_read_some(
            boost::asio::buffer(m_Buffer),
            [self = shared_from_this()](const boost::system::error_code &error, size_t) {
                try
                {
                    if (error)
                        self->Finish();
                    else
                    {
                        std::lock_guard<std::mutex> lock(self->m_Mutex);
                        if (!self->m_bDone)
                            self->ReadLocked();
                    }
                }
                catch (...)
                {
                    detail::LogText(kGracefulClose, ILogging::eError, "Unexpected exception.");
                }
            });
    }
    void Finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_bDone)
                return;
            m_bDone = true;
            boost::system::error_code ignored;
            m_Timer.cancel(ignored);
            m_pSocket->close(ignored);
        }
        std::lock_guard<std::mutex> lock(g_DrainMutex);
        g_Draining.erase(m_pSocket.get());
    }
    TcpSocketPtr m_pSocket;
    boost::asio::steady_timer m_Timer;
    std::mutex m_Mutex;
    bool m_bDone = false;
    std::array<unsigned char, 4096> m_Buffer{};
};
} // namespace

bool CSocket::FormatAddress(const TcpSocketPtr &socket, std::string &address, unsigned short &port)
{
    if (!socket)
        return false;
    boost::system::error_code error;
    const auto remote = socket->remote_endpoint(error);
    if (error)
        return false;
    auto ip = remote.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    address = ip.to_string(error);
    if (error)
        return false;
    port = remote.port();
    return true;
}

bool CSocket::FormatAddress(const TcpSocketPtr &socket, std::string &address)
{
    unsigned short port = 0;
    return FormatAddress(socket, address, port);
}

bool CSocket::SendAndForceShutdown(const TcpSocketPtr &socket, const unsigned char *data,
                                   size_t size)
{
    if (!socket)
        return false;
    {
        std::lock_guard<std::mutex> lock(g_DrainMutex);
        if (g_Draining.count(socket.get()) != 0 || !socket->is_open())
            return false;
    }
    bool all = true;
    if (data != nullptr && size > 0)
    {
        boost::system::error_code error;
        socket->non_blocking(true, error);
        size_t written = 0;
        while (written < size && !error)
            written +=
                socket->write_some(boost::asio::buffer(data + written, size - written), error);
        all = written == size;
    }
    GracefulClose(socket);
    return all;
}

void CSocket::GracefulClose(const TcpSocketPtr &socket)
{
    if (!socket)
        return;
    {
        // A socket that is draining belongs to its drain, which may close it on another thread at
        // any time: it is not touched, not even to ask whether it is open. A drain that finished
        // took it out of the set after closing it, so the question below sees that close.
        std::lock_guard<std::mutex> lock(g_DrainMutex);
        if (g_Draining.count(socket.get()) != 0 || !socket->is_open())
            return;
        g_Draining.insert(socket.get());
    }
    boost::system::error_code ignored;
    socket->shutdown(boost::asio::socket_base::shutdown_send, ignored);
    try
    {
        std::make_shared<SDrain>(socket)->Start();
    }
    catch (...)
    {
        socket->close(ignored);
        std::lock_guard<std::mutex> lock(g_DrainMutex);
        g_Draining.erase(socket.get());
    }
}
} // namespace LNK
