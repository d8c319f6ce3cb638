/*
 * Joins a test to a dispatcher of its own process through the memory broker, sending raw bytes and
 * collecting the answer. Make must create the peer, since the calls below use the connection that
 * Attach sets. Received bytes go through OnReceive and Take into one locked buffer.
 */
#include "support/MemoryPeer.h"

#include "linkage/MemoryBroker.h"

namespace TestSupport
{
void CMemoryPeer::Attach(const std::shared_ptr<CMemoryPeer> &self)
{
    // The peer owns the connection, so the connection is given only a weak reference back; two
    // strong ones would keep each other alive.
    m_pConnection = LNK::MemoryClientSideConnection::Create(std::weak_ptr<INotify>(self));
}

bool CMemoryPeer::Connect(unsigned short port, const Bytes &connectData)
{
    return m_pConnection->Connect("127.0.0.1", port, connectData.data(), connectData.size());
}

bool CMemoryPeer::Send(const Bytes &bytes)
{
    return m_pConnection->Send(bytes.data(), bytes.size());
}

void CMemoryPeer::Disconnect()
{
    m_pConnection->Disconnect();
}

void CMemoryPeer::OnReceive(unsigned char *data, size_t size, size_t &consumed)
{
    consumed = Take(data, size);
}

size_t CMemoryPeer::Take(const unsigned char *data, size_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Received.insert(m_Received.end(), data, data + size);
    return size;
}

void CMemoryPeer::OnConnectError(long)
{
    m_bDisconnected = true;
}

void CMemoryPeer::OnDisconnect(bool)
{
    m_bDisconnected = true;
}

Bytes CMemoryPeer::Received() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Received;
}

bool CMemoryPeer::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const
{
    // Each poll copies and cuts the whole buffer again, so waiting gets dearer as more bytes are
    // kept.
    return WaitFor([&] { return Frames().size() >= count; }, timeout);
}
} // namespace TestSupport
