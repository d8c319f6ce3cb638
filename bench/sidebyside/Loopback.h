#pragma once

// Loopback sockets of the load generator and the client ends built on them: a subscriber that
// reads on its own thread and decodes in place, a publisher that gathers messages into 64 KiB
// writes as the peers' own client libraries do when publishing fast.

#include "Wire.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SideBySide
{
// Throws std::runtime_error with the text of errno.
[[noreturn]] void Fail(const std::string &what);

// Blocking TCP socket to 127.0.0.1:port with TCP_NODELAY; retries for timeoutMs; -1 when none.
int ConnectLoopback(int port, int timeoutMs);
// A listening socket on 127.0.0.1 at a port the system picks, written to port.
int ListenLoopback(int &port);
// Accepts one connection of a listening socket, with TCP_NODELAY.
int AcceptOne(int listener);
// Writes all of data; false when the connection ended.
bool WriteAll(int socket, const void *data, std::size_t size);

// Receives the payloads and the failure of one subscriber. OnPayload comes on the subscriber's
// receive thread, one call at a time; OnReadEnd after each batch of bytes the thread decoded.
class ISink : public IReceived
{
  public:
    virtual void OnReadEnd()
    {
    }
    virtual void OnFailure(const std::string &what) = 0;
};

// A message end a workload publishes through. Used by one thread at a time.
class IPublisher
{
  public:
    virtual ~IPublisher() = default;
    virtual void Send(const std::uint8_t *payload, std::size_t size) = 0;
    // Hands everything gathered to the transport.
    virtual void Flush() = 0;
};

// A subscription: delivers to its sink from its making until its destruction, which joins the
// receive thread.
class ISubscription
{
  public:
    virtual ~ISubscription() = default;
};

// One connected socket with its receive thread. The thread decodes what arrives with the codec
// and hands payloads to the sink; bytes the protocol answers with are written back at once. Write
// takes the write lock, so whole units from two threads never interleave.
class CSocketEnd : public ISubscription
{
  public:
    CSocketEnd(int socket, std::unique_ptr<CCodec> codec, ISink *sink);
    ~CSocketEnd() override;
    CSocketEnd(const CSocketEnd &) = delete;
    CSocketEnd &operator=(const CSocketEnd &) = delete;

    // False when the connection ended.
    bool Write(const char *data, std::size_t size);

  private:
    void Receive();

    int m_iSocket;
    std::unique_ptr<CCodec> m_pCodec; // the receive thread's
    ISink *m_pSink;                   // null: what arrives is decoded and dropped
    std::mutex m_WriteMutex;
    std::atomic<bool> m_bStopping{false};
    std::thread m_Thread;
};

// A publisher on its own socket: gathers encoded messages and writes them once 64 KiB are there,
// or at Flush. perMessage: one write per message instead (the naive reference).
class CSocketPublisher : public IPublisher
{
  public:
    // Writes through end, whose receive thread reads the server's replies.
    CSocketPublisher(std::unique_ptr<CSocketEnd> end, std::unique_ptr<CCodec> codec,
                     std::string topic);
    // The same bytes to several sockets, one after the other: the raw-TCP references, where the
    // publisher is the fan-out. The sockets belong to the caller.
    CSocketPublisher(std::vector<int> sockets, std::unique_ptr<CCodec> codec, std::string topic,
                     bool perMessage);
    ~CSocketPublisher() override;

    void Send(const std::uint8_t *payload, std::size_t size) override;
    void Flush() override;

  private:
    static constexpr std::size_t kBatch = 64 * 1024;
    std::unique_ptr<CSocketEnd> m_pEnd; // own socket: its replies are read and dropped
    std::vector<int> m_Sockets;
    std::unique_ptr<CCodec> m_pCodec;
    std::string m_strTopic;
    bool m_bPerMessage = false;
    std::string m_Pending;
};
} // namespace SideBySide
