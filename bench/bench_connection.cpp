// The worker's side of a delivery: endpoint SendData (filter test under the endpoint's lock, then
// the connection) and connection Send, whose bytes must leave coalesced, many frames per write.
// A reader thread on the other end of a loopback socket drains and counts; the benchmark keeps at
// most kWindow bytes in flight so the connection's output bound is never reached.
// Args: frame bytes. Counters: frames per read on the receiving end (how well writes coalesced).

#include "DDServer.h"
#include "FilterData.h"
#include "Transfer.h"
#include "linkage/SocketServer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace
{
constexpr unsigned kEvent = 0x40001;
constexpr std::uint64_t kWindow = 8ull * 1024 * 1024;

// A connected loopback pair: the accepted end runs on an io_context thread of its own, the other
// end is drained by a plain thread.
class CPair
{
  public:
    CPair() : m_Work(boost::asio::make_work_guard(m_Io)), m_Peer(m_Peerio)
    {
        using boost::asio::ip::tcp;
        tcp::acceptor acceptor(m_Io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        m_pAccepted = std::make_shared<tcp::socket>(m_Io);
        m_Peer.connect(acceptor.local_endpoint());
        acceptor.accept(*m_pAccepted);
        m_pAccepted->set_option(tcp::no_delay(true));
        m_IoThread = std::thread([this] { m_Io.run(); });
        m_Drain = std::thread([this] { Drain(); });
    }
    ~CPair()
    {
        boost::system::error_code ignored;
        m_Peer.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        m_Drain.join();
        m_Work.reset();
        m_Io.stop();
        m_IoThread.join();
    }
    const std::shared_ptr<boost::asio::ip::tcp::socket> &Accepted() const
    {
        return m_pAccepted;
    }
    std::uint64_t Received() const
    {
        return m_nBytes.load(std::memory_order_acquire);
    }
    std::uint64_t Reads() const
    {
        return m_nReads.load();
    }
    // Waits until the peer has received target bytes; false when the connection ended first.
    bool WaitReceived(std::uint64_t target) const
    {
        while (Received() < target)
        {
            if (m_bEnded.load())
                return false;
            std::this_thread::yield();
        }
        return true;
    }

  private:
    void Drain()
    {
        std::vector<unsigned char> buffer(1 << 20);
        boost::system::error_code error;
        for (;;)
        {
            const size_t n = m_Peer.read_some(boost::asio::buffer(buffer), error);
            if (error)
                break;
            m_nReads.fetch_add(1, std::memory_order_relaxed);
            m_nBytes.fetch_add(n, std::memory_order_release);
        }
        m_bEnded.store(true);
    }

    boost::asio::io_context m_Io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
    boost::asio::io_context m_Peerio;
    boost::asio::ip::tcp::socket m_Peer;
    std::shared_ptr<boost::asio::ip::tcp::socket> m_pAccepted;
    std::thread m_IoThread;
    std::thread m_Drain;
    std::atomic<std::uint64_t> m_nBytes{0};
    std::atomic<std::uint64_t> m_nReads{0};
    std::atomic<bool> m_bEnded{false};
};

std::vector<unsigned char> MakeFrame(size_t frameBytes)
{
    TXLNK::CTransfer frame(1, 1, false, kEvent, false);
    frame.setDataLength(static_cast<int>(frameBytes - TXLNK::DD_HEADER_SIZE));
    frame.AllocateDataBuffer();
    std::vector<unsigned char> bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}

// Sends with send() for every frame and reports frames per read on the peer.
template <class SendFn>
void Pump(benchmark::State &state, CPair &pair, std::uint64_t base, size_t frameBytes, SendFn send)
{
    std::uint64_t sent = 0;
    for (auto _ : state)
    {
        if (!send())
        {
            state.SkipWithError("the send was refused");
            return;
        }
        sent += frameBytes;
        if (sent > kWindow && (sent & 0xFFF) < frameBytes &&
            !pair.WaitReceived(base + sent - kWindow))
        {
            state.SkipWithError("the connection ended");
            return;
        }
    }
    if (!pair.WaitReceived(base + sent))
        state.SkipWithError("the connection ended");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(sent));
    state.counters["frames_per_read"] =
        static_cast<double>(state.iterations()) /
        static_cast<double>(std::max<std::uint64_t>(1, pair.Reads()));
}

class CServerNotify : public LNK::IServerNotify
{
  public:
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(long, unsigned char *, size_t size, size_t &consumed,
                   const LNK::ReceiveStopTest &) override
    {
        consumed = size;
    }
    void OnDisconnect(long) override
    {
    }
};

void BM_Connection_Send(benchmark::State &state)
{
    const size_t frameBytes = static_cast<size_t>(state.range(0));
    const std::vector<unsigned char> frame = MakeFrame(frameBytes);
    CPair pair;
    auto notify = std::make_shared<CServerNotify>();
    auto connection = LNK::CIOCPSocketServer::Create(
        1, std::weak_ptr<INotify>(std::static_pointer_cast<INotify>(notify)));
    if (!connection || !connection->Initialize(pair.Accepted(), nullptr, 0))
    {
        state.SkipWithError("the connection did not start");
        return;
    }
    Pump(state, pair, 0, frameBytes, [&] { return connection->Send(frame.data(), frame.size()); });
    connection->Disconnect();
}
BENCHMARK(BM_Connection_Send)->Arg(130)->Arg(1030)->UseRealTime();

class CManager : public TXLNK::IDDServerManager
{
  public:
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(const std::shared_ptr<TXLNK::IDDServer> &, TXLNK::CTransfer *) override
    {
    }
    void OnDisconnected(const std::shared_ptr<TXLNK::IDDServer> &) override
    {
    }
    void LoadClientInfo(CPersistableVector<TXLNK::CDDClientInfoServer> &) override
    {
    }
};

// What the worker calls per message and endpoint.
void BM_Endpoint_SendData(benchmark::State &state)
{
    const size_t frameBytes = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> frame = MakeFrame(frameBytes);
    CPair pair;
    CManager manager;
    TXLNK::CFilterData filter;
    filter.AddEvent(-1, kEvent, 0);
    auto endpoint = std::make_shared<TXLNK::CDDServer>(manager, filter);
    if (!endpoint->StartAsSocket(1, pair.Accepted(), nullptr, 0))
    {
        state.SkipWithError("the endpoint did not start");
        return;
    }
    // Whatever the endpoint sends on its own at the start comes first.
    const std::uint64_t base = pair.Received();
    Pump(state, pair, base, frameBytes,
         [&] { return endpoint->SendData(frame.data(), frame.size(), 1, kEvent); });
    endpoint->Disconnect();
}
BENCHMARK(BM_Endpoint_SendData)->Arg(130)->Arg(1030)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
