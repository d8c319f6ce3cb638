// The server side of an in-process connection (MemoryServerSideConnection).
//
// Made by the server inside OnMemoryClientAccepted, for the broker id it was given, and owned by
// the server (std::shared_ptr). Send, SendBuffers and Disconnect come from any thread; the
// server's OnReceive and OnDisconnect come on the pipe's server-side queue (a delivery thread),
// one at a time. It holds no lock of its own: the pipe guards what the two sides share.

#include "linkage/BrokerRegistry.h"
#include "linkage/MemoryBroker.h"
#include "linkage/MemoryPipe.h"

namespace LNK
{
namespace
{
using detail::IPipeEnd;
using detail::SMemoryPipe;
class CMemoryServerImpl final : public MemoryServerSideConnection,
                                public IPipeEnd,
                                public std::enable_shared_from_this<CMemoryServerImpl>
{
  public:
    CMemoryServerImpl(long id, std::weak_ptr<IServerNotify> notify,
                      std::shared_ptr<SMemoryPipe> pipe)
        : m_lId(id), m_Notify(std::move(notify)), m_pPipe(std::move(pipe))
    {
        m_StopTest = [this] { return !m_pPipe || !m_pPipe->IsOpen(); };
    }
    ~CMemoryServerImpl() override
    {
        if (m_pPipe)
            m_pPipe->Close(SMemoryPipe::kServer);
    }
    bool Send(const unsigned char *data, size_t size) override
    {
        return m_pPipe && m_pPipe->Send(SMemoryPipe::kServer, data, size);
    }
    // The pipe hands a run over at once: a burst changes nothing here. Owned pieces are kept by
    // reference until the client has taken them.
    size_t SendBuffers(const SSendBuffer *buffers, size_t count, CSendBurst *burst) override
    {
        (void)burst;
        return m_pPipe ? m_pPipe->SendBuffers(SMemoryPipe::kServer, buffers, count) : 0;
    }
    bool KeepsOwnedPieces() const override
    {
        return m_pPipe != nullptr;
    }
    bool Disconnect() override
    {
        if (!m_pPipe || !m_pPipe->IsOpen())
            return false;
        m_pPipe->Close(SMemoryPipe::kServer);
        return true;
    }
    long GetID() const override
    {
        return m_lId;
    }
    bool HoldReceive(bool hold) override
    {
        if (!m_pPipe)
            return false;
        m_pPipe->Hold(SMemoryPipe::kServer, hold);
        return true;
    }

    void PipeReceive(SMemoryPipe &, unsigned char *data, size_t size, size_t &consumed) override
    {
        auto notify = m_Notify.lock();
        if (!notify)
        {
            consumed = size;
            return;
        }
        notify->OnReceive(m_lId, data, size, consumed, m_StopTest);
    }
    void PipeEnded(SMemoryPipe &, bool) override
    {
        if (auto notify = m_Notify.lock())
            notify->OnDisconnect(m_lId);
    }

  private:
    const long m_lId;
    std::weak_ptr<IServerNotify> m_Notify;
    // Set at construction, never changed: null for an id that no client waited with.
    const std::shared_ptr<SMemoryPipe> m_pPipe;
    ReceiveStopTest m_StopTest;
};
} // namespace

std::shared_ptr<MemoryServerSideConnection> MemoryServerSideConnection::Create(
    long id, const std::weak_ptr<INotify> &notify)
{
    std::weak_ptr<IServerNotify> serverNotify;
    if (auto strong = notify.lock())
        serverNotify = std::dynamic_pointer_cast<IServerNotify>(strong);
    std::shared_ptr<SMemoryPipe> pipe = detail::CBrokerRegistry::Get().AcceptingPipe(id);
    auto connection = std::make_shared<CMemoryServerImpl>(id, std::move(serverNotify), pipe);
    if (pipe)
        pipe->Attach(SMemoryPipe::kServer, std::weak_ptr<IPipeEnd>(connection));
    return connection;
}
} // namespace LNK
