// The in-process broker's registry and the registrations that InMemoryLinkageBroker holds.

#include "linkage/MemoryBroker.h"

#include "linkage/BrokerRegistry.h"
#include "linkage/MemoryPipe.h"

#include <iterator>

namespace LNK
{
namespace detail
{
// One registry serves the whole process. It is made on the first call and never deleted, so a
// registration released while the process exits can still call Unregister on it.
CBrokerRegistry &CBrokerRegistry::Get()
{
    static CBrokerRegistry *registry = new CBrokerRegistry; // outlives every connection
    return *registry;
}

long CBrokerRegistry::Register(unsigned short port, std::weak_ptr<IMemoryServerNotify> notify)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The number tells this registration from a later one on the same port, which replaces the
    // entry below.
    const long registration = ++m_lNextRegistration;
    m_Ports[port] = SRegistration{registration, std::move(notify)};
    return registration;
}

void CBrokerRegistry::Unregister(unsigned short port, long registration)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Ports.find(port);
    // Port 5000 registered as 1 and then as 2 holds 2: releasing 1 finds another number and leaves
    // the newer server in place.
    if (it != m_Ports.end() && it->second.m_lRegistration == registration)
        m_Ports.erase(it);
}

void CBrokerRegistry::NoteListenPort(const std::weak_ptr<void> &owner, unsigned short port)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Owners that no longer exist are dropped first; otherwise their entries would pile up in the
    // map.
    for (auto it = m_ListenPorts.begin(); it != m_ListenPorts.end();)
        it = it->first.expired() ? m_ListenPorts.erase(it) : std::next(it);
    m_ListenPorts[owner] = port;
}

unsigned short CBrokerRegistry::ListenPort(const std::weak_ptr<void> &owner)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_ListenPorts.find(owner);
    return it != m_ListenPorts.end() ? it->second : 0;
}

std::shared_ptr<IMemoryServerNotify> CBrokerRegistry::Offer(unsigned short port,
                                                            std::shared_ptr<CSerial> clientSerial,
                                                            long &id,
                                                            std::shared_ptr<SMemoryPipe> &pipe)
{
    // Declared before the lock, so if making the pipe throws, this reference goes after the mutex:
    // were it the last one, the server's destructor could release its registration and come back
    // through Unregister.
    std::shared_ptr<IMemoryServerNotify> server;
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Ports.find(port);
    if (it != m_Ports.end())
        server = it->second.m_Notify.lock();
    // Null when the port has no entry or its server is gone; id and pipe are then left as the
    // caller passed them.
    if (server)
    {
        id = ++m_lNextClientId;
        pipe = std::make_shared<SMemoryPipe>(id, std::move(clientSerial));
        // Kept until EndAccepting, so the server can find the pipe by id during its accept
        // callback.
        m_Accepting[id] = pipe;
    }
    return server;
}

void CBrokerRegistry::EndAccepting(long id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Accepting.erase(id);
}

std::shared_ptr<SMemoryPipe> CBrokerRegistry::AcceptingPipe(long id)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Accepting.find(id);
    // Once the server side is attached, a further request for the same id gets null: a pipe has
    // one server end.
    if (it != m_Accepting.end() && !it->second->IsAttached(SMemoryPipe::kServer))
        return it->second;
    return nullptr;
}
} // namespace detail

InMemoryLinkageBroker::InMemoryLinkageBroker(unsigned short port, long registration)
    : m_usPort(port), m_lRegistration(registration)
{
}

InMemoryLinkageBroker::~InMemoryLinkageBroker()
{
    detail::CBrokerRegistry::Get().Unregister(m_usPort, m_lRegistration);
}

std::shared_ptr<InMemoryLinkageBroker> InMemoryLinkageBroker::getInstance(
    std::weak_ptr<IMemoryServerNotify> notify)
{
    const unsigned short port =
        detail::CBrokerRegistry::Get().ListenPort(std::weak_ptr<void>(notify.lock()));
    return getInstance(std::move(notify), port);
}

std::shared_ptr<InMemoryLinkageBroker> InMemoryLinkageBroker::getInstance(
    std::weak_ptr<IMemoryServerNotify> notify, unsigned short port)
{
    const long registration = detail::CBrokerRegistry::Get().Register(port, std::move(notify));
    return std::shared_ptr<InMemoryLinkageBroker>(new InMemoryLinkageBroker(port, registration));
}
} // namespace LNK
