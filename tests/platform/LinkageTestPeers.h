#pragma once

// Peers for the messaging-layer tests: hand-built frames and recording implementations of the
// layer's callback interfaces.

#include "linkage/LinkageNotify.h"
#include "linkage/LinkageProbe.h"
#include "linkage/SocketServer.h"
#include "support/TestSupport.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace LinkageTest
{
using TestSupport::Bytes;
using TestSupport::CountThreadsNamed;
using TestSupport::ProcessThreads;
using TestSupport::SThreadName;

// A frame as it travels: sync word AE 9C, header checksum (XOR of bytes 4..29) at 2, version 1 at
// 4, signed little-endian data length at 26, then `payload` bytes of `fill`.
inline Bytes Frame(size_t payload, unsigned char fill = 0x5A)
{
    Bytes frame(30, 0);
    frame[0] = 0xAE;
    frame[1] = 0x9C;
    frame[4] = 0x01;
    frame[9] = frame[10] = frame[11] = frame[12] = 0xFF; // site -1
    frame[22] = 0x00;
    frame[25] = 0x80; // a control event
    const auto length = static_cast<std::uint32_t>(payload);
    frame[26] = static_cast<unsigned char>(length);
    frame[27] = static_cast<unsigned char>(length >> 8);
    frame[28] = static_cast<unsigned char>(length >> 16);
    frame[29] = static_cast<unsigned char>(length >> 24);
    unsigned char checksum = 0;
    for (size_t i = 4; i < 30; ++i)
        checksum ^= frame[i];
    frame[2] = checksum;
    frame.resize(30 + payload, fill);
    return frame;
}

// Noise that no header hides in: random bytes with stray sync words every 97 bytes, each with a
// broken header checksum, and no sync byte in the last 30 bytes, so that nothing in it, nor
// anything that begins in it and ends in what follows, reads as a header.
inline Bytes Noise(size_t size, unsigned seed = 1)
{
    std::uint32_t state = seed * 2654435761u + 1;
    Bytes noise(size);
    for (auto &b : noise)
    {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
        if (b == 0xAE)
            b = 0xAF;
    }
    for (size_t i = 0; i + 32 <= size; i += 97)
    {
        noise[i] = 0xAE;
        noise[i + 1] = 0x9C;
        noise[i + 3] = 0x00; // the checksum byte may be a sync byte: then no 9C behind it
        unsigned char checksum = 0;
        for (size_t k = i + 4; k < i + 30; ++k)
            checksum ^= noise[k];
        noise[i + 2] = static_cast<unsigned char>(checksum ^ 0x5A);
    }
    return noise;
}

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// Consumes received bytes in whole units of `unit` bytes (1: everything) and records them, and
// every offer unless keepOffers is false (large transfers), and the size of the last offer.
class CRecordingServer : public LNK::IServerNotify
{
  public:
    explicit CRecordingServer(size_t unit = 1, bool keepOffers = true)
        : m_nUnit(unit), m_bKeepOffers(keepOffers)
    {
    }
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(long, unsigned char *data, size_t size, size_t &consumed,
                   const LNK::ReceiveStopTest &) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        consumed = size - size % m_nUnit;
        m_Received.insert(m_Received.end(), data, data + consumed);
        if (m_bKeepOffers)
            m_Offers.emplace_back(data, data + size);
        m_nLastOffer = size;
        if (m_OnReceive)
            m_OnReceive();
    }
    void OnDisconnect(long id) override
    {
        m_lDisconnectedId = id;
        ++m_nDisconnects;
        m_bDisconnected = true;
    }
    Bytes Received() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Received;
    }
    std::vector<Bytes> Offers() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Offers;
    }
    size_t ReceivedSize() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Received.size();
    }
    size_t LastOfferSize() const
    {
        return m_nLastOffer.load();
    }
    std::atomic<bool> m_bDisconnected{false};
    std::atomic<int> m_nDisconnects{0};
    std::atomic<long> m_lDisconnectedId{0};
    std::function<void()> m_OnReceive;

  private:
    const size_t m_nUnit;
    const bool m_bKeepOffers;
    std::atomic<size_t> m_nLastOffer{0};
    mutable std::mutex m_Mutex;
    Bytes m_Received;
    std::vector<Bytes> m_Offers;
};

// Records every callback of a client connection, in order; consumes received bytes in whole
// units of `unit` bytes (1: everything).
class CRecordingClient : public LNK::IClientNotify
{
  public:
    explicit CRecordingClient(size_t unit = 1) : m_nUnit(unit)
    {
    }
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(unsigned char *data, size_t size, size_t &consumed) override
    {
        // Outside the lock: it may block, or end the connection.
        if (m_OnReceive)
            m_OnReceive();
        std::lock_guard<std::mutex> lock(m_Mutex);
        consumed = size - size % m_nUnit;
        m_Received.insert(m_Received.end(), data, data + consumed);
        m_nLastOffer = size;
    }
    void OnConnect() override
    {
        Add("connect");
    }
    void OnConnectError(long error) override
    {
        Add("error " + std::to_string(error));
    }
    void OnDisconnect(bool lost) override
    {
        Add(lost ? "lost" : "disconnect");
    }

    std::vector<std::string> Events() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    size_t Count(const std::string &event) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        size_t n = 0;
        for (const auto &e : m_Events)
            n += e == event ? 1 : 0;
        return n;
    }
    Bytes Received() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Received;
    }
    size_t ReceivedSize() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Received.size();
    }
    size_t LastOfferSize() const
    {
        return m_nLastOffer.load();
    }

    // Called on every receive, before the bytes are recorded. Set before bytes come.
    std::function<void()> m_OnReceive;

  private:
    void Add(const std::string &event)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.push_back(event);
    }
    const size_t m_nUnit;
    std::atomic<size_t> m_nLastOffer{0};
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Events;
    Bytes m_Received;
};
// The server side of the tests: records the first bytes of every socket and serves accepted ones
// with a CIOCPSocketServer whose callbacks a CRecordingServer takes.
class CListenerPeer : public LNK::IIOCPSocketListenerNotify
{
  public:
    explicit CListenerPeer(size_t unit = 1, bool keepOffers = true)
        : m_nUnit(unit), m_bKeepOffers(keepOffers)
    {
    }

    bool OnSocketAccepted(const LNK::TcpSocketPtr &socket, unsigned char *data, size_t size,
                          bool &) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_FirstBytes.emplace_back(data, data + size);
        if (!m_bAccept)
            return false;
        const size_t first = std::min(m_nFirstFrame, size);
        auto notify = std::make_shared<CRecordingServer>(m_nUnit, m_bKeepOffers);
        auto server =
            LNK::CIOCPSocketServer::Create(static_cast<long>(m_Servers.size()) + 1, notify);
        if (!server->Initialize(socket, data + first, size - first))
            return false;
        if (m_bHoldFromStart)
            server->HoldReceive(true);
        m_Notifies.push_back(notify);
        m_Servers.push_back(server);
        // Behind the connection's start on the listener's port: on a port with one thread, once
        // this ran, so did the start (the first bytes offered, then the first read or the park).
        boost::asio::post(socket->get_executor(), [started = m_pStarted] { ++*started; });
        return true;
    }
    void OnSocketNotAccepted(const LNK::TcpSocketPtr &) override
    {
        ++m_nNotAccepted;
    }

    std::vector<Bytes> FirstBytes() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_FirstBytes;
    }
    size_t ServerCount() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Servers.size();
    }
    std::shared_ptr<LNK::CIOCPSocketServer> Server(size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Servers.at(i);
    }
    std::shared_ptr<CRecordingServer> Notify(size_t i) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Notifies.at(i);
    }

    bool m_bAccept = true;
    size_t m_nFirstFrame = 0;      // bytes of the first frame that the "dispatcher" keeps
    bool m_bHoldFromStart = false; // each server holds its reads from the start on
    // Connections whose start has run (see OnSocketAccepted).
    size_t Started() const
    {
        return m_pStarted->load();
    }
    std::atomic<int> m_nNotAccepted{0};

  private:
    const size_t m_nUnit;
    const bool m_bKeepOffers;
    const std::shared_ptr<std::atomic<size_t>> m_pStarted =
        std::make_shared<std::atomic<size_t>>(0);
    mutable std::mutex m_Mutex;
    std::vector<Bytes> m_FirstBytes;
    std::vector<std::shared_ptr<CRecordingServer>> m_Notifies;
    std::vector<std::shared_ptr<LNK::CIOCPSocketServer>> m_Servers;
};

// What the receiving side of a connection allocates for one large frame (the allocation, not
// just the bytes held): while its last byte is missing, no more than the receive bound; once the
// consumer took it, no more than the 1 MiB a connection keeps for the next frame. send writes
// bytes to the receiving side, whose consumer is `recorder` (a CRecordingServer or
// CRecordingClient that takes whole frames only).
template <class TRecorder>
void ExpectBoundedReceive(const std::function<void(const unsigned char *, size_t)> &send,
                          const Bytes &frame, size_t bound, const TRecorder &recorder)
{
    using namespace std::chrono_literals;
    using TestSupport::WaitFor;
    constexpr std::int64_t kKept = 1024 * 1024;
    auto allocated = [](std::uint64_t bytes, std::uint64_t base) {
        return static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(base);
    };
    const std::uint64_t base = LNK::ReceiveBufferBytes();
    LNK::ResetReceiveBufferPeak();
    send(frame.data(), frame.size() - 1);
    ASSERT_TRUE(WaitFor([&] { return recorder.LastOfferSize() == frame.size() - 1; }, 10s))
        << "the incomplete frame was never offered whole; last offer " << recorder.LastOfferSize();
    EXPECT_LE(allocated(LNK::ReceiveBufferPeakBytes(), base), static_cast<std::int64_t>(bound))
        << "allocated past the receive bound for one incomplete frame";
    send(&frame.back(), 1);
    ASSERT_TRUE(WaitFor([&] { return recorder.ReceivedSize() == frame.size(); }))
        << "the frame was not taken once whole";
    EXPECT_TRUE(recorder.Received() == frame) << "bytes lost, doubled or reordered";
    EXPECT_LE(allocated(LNK::ReceiveBufferPeakBytes(), base), static_cast<std::int64_t>(bound));
    EXPECT_TRUE(WaitFor([&] { return allocated(LNK::ReceiveBufferBytes(), base) <= kKept; }))
        << "still allocated once the frame was taken: "
        << allocated(LNK::ReceiveBufferBytes(), base);
}

} // namespace LinkageTest
