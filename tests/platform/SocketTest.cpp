#include "linkage/Socket.h"

#include "LinkageTestPeers.h"
#include "tamrin/IOCompletionPort.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>

using namespace LinkageTest;
using TestSupport::WaitFor;
using namespace std::chrono_literals;

namespace
{
// Memory for one socket at a time, always at the same address: a socket made after the last one
// went lands where that one was, as the heap may place it any time.
class CSameAddress
{
  public:
    void *Take(size_t size)
    {
        if (size > sizeof(m_Storage) || m_bTaken.exchange(true))
            throw std::bad_alloc();
        return m_Storage;
    }
    void Give(void *)
    {
        m_bTaken = false;
    }

  private:
    alignas(std::max_align_t) unsigned char m_Storage[1024];
    std::atomic<bool> m_bTaken{false};
};

template <class T> struct SSameAddressAllocator
{
    using value_type = T;
    explicit SSameAddressAllocator(CSameAddress &place) : m_pPlace(&place)
    {
    }
    template <class U>
    SSameAddressAllocator(const SSameAddressAllocator<U> &other) : m_pPlace(other.m_pPlace)
    {
    }
    T *allocate(size_t count)
    {
        return static_cast<T *>(m_pPlace->Take(count * sizeof(T)));
    }
    void deallocate(T *pointer, size_t)
    {
        m_pPlace->Give(pointer);
    }
    template <class U> bool operator==(const SSameAddressAllocator<U> &other) const
    {
        return m_pPlace == other.m_pPlace;
    }
    template <class U> bool operator!=(const SSameAddressAllocator<U> &other) const
    {
        return m_pPlace != other.m_pPlace;
    }
    CSameAddress *m_pPlace;
};

// A socket connected to `peer` through the acceptor, made on io in the memory of place.
LNK::TcpSocketPtr ConnectedSocket(CSameAddress &place, boost::asio::io_context &io,
                                  boost::asio::ip::tcp::acceptor &acceptor,
                                  boost::asio::ip::tcp::socket &peer)
{
    auto socket =
        std::allocate_shared<LNK::TcpSocket>(SSameAddressAllocator<LNK::TcpSocket>(place), io);
    socket->connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    return socket;
}

// Everything the peer reads until the socket's end: false when the end does not come in time.
bool ReadToEnd(boost::asio::ip::tcp::socket &peer, Bytes &received)
{
    peer.non_blocking(true);
    return WaitFor([&] {
        unsigned char chunk[256];
        boost::system::error_code error;
        const size_t n = peer.read_some(boost::asio::buffer(chunk), error);
        received.insert(received.end(), chunk, chunk + n);
        return error && error != boost::asio::error::would_block;
    });
}

TEST(Socket, CloseCutShortByItsPortLeavesNothingBehindForTheNextSocketThere)
{
    CSameAddress place;
    boost::asio::io_context peerIo;
    boost::asio::ip::tcp::acceptor acceptor(peerIo,
                                            {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The peer of the first socket stays open and silent, so its close is still draining when
    // its port goes.
    boost::asio::ip::tcp::socket silentPeer(peerIo);
    {
        auto port = std::make_unique<Tamrin::CIOCompletionPort>(1);
        LNK::CSocket::GracefulClose(
            ConnectedSocket(place, port->GetIoService(), acceptor, silentPeer));
    }

    Tamrin::CIOCompletionPort port(1);
    boost::asio::ip::tcp::socket peer(peerIo);
    const LNK::TcpSocketPtr socket = ConnectedSocket(place, port.GetIoService(), acceptor, peer);
    const Bytes refusal = Text("refused");
    EXPECT_TRUE(LNK::CSocket::SendAndForceShutdown(socket, refusal.data(), refusal.size()))
        << "the new socket was taken for the old one, whose close was still noted";
    Bytes received;
    EXPECT_TRUE(ReadToEnd(peer, received)) << "the new socket was never closed";
    EXPECT_EQ(received, refusal);
}
} // namespace
