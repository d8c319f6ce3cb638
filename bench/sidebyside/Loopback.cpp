#include "Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace SideBySide
{
namespace
{
sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void NoDelay(int socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
} // namespace

void Fail(const std::string &what)
{
    // errno is saved before the message is built, since allocation may change it; with errno 0 the
    // text stands alone.
    const int error = errno;
    throw std::runtime_error(error != 0 ? what + ": " + std::strerror(error) : what);
}

int ConnectLoopback(int port, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // Each attempt gets a new socket, because the state of one whose connect failed is
        // unspecified.
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0)
            Fail("socket");
        const sockaddr_in address = Loopback(port);
        if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        {
            NoDelay(socket);
            return socket;
        }
        ::close(socket);
        // The deadline is checked after an attempt, so even a timeout of 0 tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a server still starting
    }
}

int ListenLoopback(int &port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        Fail("socket");
    // Port 0 lets the system choose; getsockname then overwrites address with the port it bound.
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(socket, 64) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        Fail("listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    return socket;
}

int AcceptOne(int listener)
{
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0)
        Fail("accept");
    NoDelay(socket);
    return socket;
}

bool WriteAll(int socket, const void *data, std::size_t size)
{
    const char *at = static_cast<const char *>(data);
    while (size > 0)
    {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t sent = ::send(socket, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        // send may take only a part: of 65536 bytes with 40000 taken, the loop goes on with the
        // last 25536.
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

CSocketEnd::CSocketEnd(int socket, std::unique_ptr<CCodec> codec, ISink *sink)
    : m_iSocket(socket), m_pCodec(std::move(codec)), m_pSink(sink), m_Thread([this] { Receive(); })
{
}

CSocketEnd::~CSocketEnd()
{
    // The order matters: the flag is set first so that Receive doesn't report the shutdown as a
    // failure, shutdown wakes a blocked recv, and the descriptor is closed only after the join,
    // when the thread can't use it.
    m_bStopping.store(true);
    ::shutdown(m_iSocket, SHUT_RDWR);
    m_Thread.join();
    ::close(m_iSocket);
}

bool CSocketEnd::Write(const char *data, std::size_t size)
{
    // Held over the whole WriteAll loop, as a partial send would otherwise let another thread's
    // bytes in between.
    std::lock_guard<std::mutex> lock(m_WriteMutex);
    return WriteAll(m_iSocket, data, size);
}

void CSocketEnd::Receive()
{
    // Dropped payloads of a publisher's replies.
    class CDrop : public IReceived
    {
      public:
        void OnPayload(const std::uint8_t *, std::size_t) override
        {
        }
    } drop;
    IReceived &received = m_pSink != nullptr ? static_cast<IReceived &>(*m_pSink) : drop;
    std::vector<std::uint8_t> buffer(1 << 20);
    // Bytes [0, held) of the buffer are received but not yet consumed. Payload pointers given to
    // the sink point into this buffer, so they hold only during the OnPayload call.
    std::size_t held = 0;
    std::string answer, failure;
    for (;;)
    {
        if (held == buffer.size())
            buffer.resize(buffer.size() * 2); // one unit larger than the buffer
        const ssize_t got = ::recv(m_iSocket, buffer.data() + held, buffer.size() - held, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            if (!m_bStopping.load() && m_pSink != nullptr)
                m_pSink->OnFailure(got == 0 ? "the server closed the connection" : "recv failed");
            return;
        }
        held += static_cast<std::size_t>(got);
        const std::size_t used = m_pCodec->Decode(buffer.data(), held, received, answer, failure);
        if (m_pSink != nullptr)
            m_pSink->OnReadEnd();
        if (!failure.empty())
        {
            if (m_pSink != nullptr)
                m_pSink->OnFailure(failure);
            return;
        }
        if (!answer.empty())
        {
            Write(answer.data(), answer.size());
            answer.clear();
        }
        // Moves the unfinished unit to the front: with held 100 and used 70, 30 bytes move and the
        // next recv writes at offset 30.
        std::memmove(buffer.data(), buffer.data() + used, held - used);
        held -= used;
    }
}

CSocketPublisher::CSocketPublisher(std::unique_ptr<CSocketEnd> end, std::unique_ptr<CCodec> codec,
                                   std::string topic)
    : m_pEnd(std::move(end)), m_pCodec(std::move(codec)), m_strTopic(std::move(topic))
{
    // Room above the batch size, as the message that crosses the limit is appended whole before
    // the flush.
    m_Pending.reserve(kBatch + 4096);
}

CSocketPublisher::CSocketPublisher(std::vector<int> sockets, std::unique_ptr<CCodec> codec,
                                   std::string topic, bool perMessage)
    : m_Sockets(std::move(sockets)), m_pCodec(std::move(codec)), m_strTopic(std::move(topic)),
      m_bPerMessage(perMessage)
{
    m_Pending.reserve(kBatch + 4096);
}

// Does not flush; call Flush first or the messages still gathered are dropped.
CSocketPublisher::~CSocketPublisher() = default;

void CSocketPublisher::Send(const std::uint8_t *payload, std::size_t size)
{
    m_pCodec->Encode(m_Pending, m_strTopic, payload, size);
    // Checked after encoding, so a message is not split between batches: 65500 bytes pending plus
    // 100 go out as one write of 65600.
    if (m_bPerMessage || m_Pending.size() >= kBatch)
        Flush();
}

void CSocketPublisher::Flush()
{
    if (m_Pending.empty())
        return;
    bool written = true;
    if (m_pEnd)
        written = m_pEnd->Write(m_Pending.data(), m_Pending.size());
    // WriteAll stands left of && so that the remaining sockets still get the batch after one has
    // failed.
    for (int socket : m_Sockets)
        written = WriteAll(socket, m_Pending.data(), m_Pending.size()) && written;
    // Cleared before the throw, so a later Flush doesn't send the failed batch again.
    m_Pending.clear();
    if (!written)
        Fail("the connection ended while publishing");
}
} // namespace SideBySide
