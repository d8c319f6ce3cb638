/*
 * Carries benchmark messages over ZeroMQ, with the topic as the first bytes of each message and
 * the payload right behind it. The publisher joins both parts into one message, and the
 * subscription filters on the topic, cuts it off and passes the rest to its sink from a receive
 * thread of its own. Each end owns a context and a socket, with options set before connecting and
 * the socket closed before its context ends.
 */
#include "ZmqEnds.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <zmq.h>

namespace SideBySide
{
namespace
{
// Must run before zmq_connect, because libzmq applies high-water marks only to later connections.
// With no limit, a slow peer costs memory instead of dropped messages.
void SetUnbounded(void *socket)
{
    const int none = 0;
    zmq_setsockopt(socket, ZMQ_SNDHWM, &none, sizeof none);
    zmq_setsockopt(socket, ZMQ_RCVHWM, &none, sizeof none);
}

std::string Endpoint(int port)
{
    return "tcp://127.0.0.1:" + std::to_string(port);
}

class CZmqSubscription : public ISubscription
{
  public:
    CZmqSubscription(int port, std::string topic, ISink &sink)
        : m_pContext(zmq_ctx_new()), m_pSocket(zmq_socket(m_pContext, ZMQ_SUB)),
          m_strTopic(std::move(topic)), m_Sink(sink)
    {
        SetUnbounded(m_pSocket);
        const int pollMs = 100, linger = 0;
        // Bounds each blocking receive to 100 ms, so an idle receive thread still notices
        // m_bStopping and the destructor's join returns.
        zmq_setsockopt(m_pSocket, ZMQ_RCVTIMEO, &pollMs, sizeof pollMs);
        zmq_setsockopt(m_pSocket, ZMQ_LINGER, &linger, sizeof linger);
        // ZeroMQ matches by prefix: a subscription to "req" would also receive a topic "request".
        zmq_setsockopt(m_pSocket, ZMQ_SUBSCRIBE, m_strTopic.data(), m_strTopic.size());
        if (zmq_connect(m_pSocket, Endpoint(port).c_str()) != 0)
            throw std::runtime_error(std::string("zmq connect: ") + zmq_strerror(zmq_errno()));
        // Started last: a ZeroMQ socket must not be used by two threads at once, so the
        // constructor finishes with it first.
        m_Thread = std::thread([this] { Receive(); });
    }
    ~CZmqSubscription() override
    {
        m_bStopping.store(true);
        m_Thread.join();
        zmq_close(m_pSocket);
        zmq_ctx_term(m_pContext);
    }

  private:
    void Receive()
    {
        zmq_msg_t message;
        zmq_msg_init(&message);
        // Takes what is queued without waiting, and marks the end of a read when the queue is
        // empty, as the socket ends do after each recv().
        int flags = 0;
        while (!m_bStopping.load(std::memory_order_relaxed))
        {
            const int size = zmq_msg_recv(&message, m_pSocket, flags);
            if (size < 0)
            {
                if (zmq_errno() == EAGAIN || zmq_errno() == EINTR)
                {
                    // Non-zero flags mean a message came since the last wait, so an idle timeout
                    // reports no read end.
                    if (flags != 0)
                        m_Sink.OnReadEnd();
                    flags = 0;
                    continue;
                }
                m_Sink.OnFailure(std::string("zmq: ") + zmq_strerror(zmq_errno()));
                break;
            }
            const auto *data = static_cast<const std::uint8_t *>(zmq_msg_data(&message));
            // The size check keeps the unsigned subtraction from wrapping. With topic "bench", a
            // 105-byte message yields a 100-byte payload, valid only until the next receive reuses
            // the message.
            if (static_cast<std::size_t>(size) >= m_strTopic.size())
                m_Sink.OnPayload(data + m_strTopic.size(), size - m_strTopic.size());
            flags = ZMQ_DONTWAIT;
        }
        zmq_msg_close(&message);
    }

    void *m_pContext;
    void *m_pSocket; // the receive thread's, after construction
    std::string m_strTopic;
    ISink &m_Sink;
    std::atomic<bool> m_bStopping{false};
    std::thread m_Thread;
};

class CZmqPublisher : public IPublisher
{
  public:
    CZmqPublisher(int port, std::string topic)
        : m_pContext(zmq_ctx_new()), m_pSocket(zmq_socket(m_pContext, ZMQ_PUB)),
          m_strTopic(std::move(topic))
    {
        SetUnbounded(m_pSocket);
        // Closing waits this long for messages still queued, so a run's tail is not cut off.
        const int linger = 2000;
        zmq_setsockopt(m_pSocket, ZMQ_LINGER, &linger, sizeof linger);
        if (zmq_connect(m_pSocket, Endpoint(port).c_str()) != 0)
            throw std::runtime_error(std::string("zmq connect: ") + zmq_strerror(zmq_errno()));
    }
    ~CZmqPublisher() override
    {
        zmq_close(m_pSocket);
        // zmq_close returns at once; this call does the waiting, up to the linger time.
        zmq_ctx_term(m_pContext);
    }
    void Send(const std::uint8_t *payload, std::size_t size) override
    {
        zmq_msg_t message;
        zmq_msg_init_size(&message, m_strTopic.size() + size);
        auto *data = static_cast<std::uint8_t *>(zmq_msg_data(&message));
        std::memcpy(data, m_strTopic.data(), m_strTopic.size());
        std::memcpy(data + m_strTopic.size(), payload, size);
        // A successful send hands the message to libzmq; after a failure it is still ours to
        // close.
        if (zmq_msg_send(&message, m_pSocket, 0) < 0)
        {
            zmq_msg_close(&message);
            throw std::runtime_error(std::string("zmq send: ") + zmq_strerror(zmq_errno()));
        }
    }
    // libzmq's I/O thread gathers queued messages into its writes by itself.
    void Flush() override
    {
    }

  private:
    void *m_pContext;
    void *m_pSocket;
    std::string m_strTopic;
};
} // namespace

std::unique_ptr<ISubscription> MakeZmqSubscription(int xpubPort, const std::string &topic,
                                                   ISink &sink)
{
    return std::make_unique<CZmqSubscription>(xpubPort, topic, sink);
}

std::unique_ptr<IPublisher> MakeZmqPublisher(int xsubPort, const std::string &topic)
{
    return std::make_unique<CZmqPublisher>(xsubPort, topic);
}

std::string ZmqVersion()
{
    // Asks the library loaded at run time, not the header's version macros.
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}
} // namespace SideBySide
