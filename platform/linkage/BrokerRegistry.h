#pragma once

// The in-process broker's registry; not installed, not exported.

#include "linkage/LinkageNotify.h"

#include <map>
#include <memory>
#include <mutex>

namespace LNK
{
namespace detail
{
class CSerial;
struct SMemoryPipe;

// The process's in-process servers by port (InMemoryLinkageBroker registrations), the ports their
// listeners were last started on, and the pipes of clients whose server is accepting them.
//
// Made at first use and never deleted: connections and registrations that outlive the library's
// unload may still reach it. Any thread. m_Mutex guards everything and is held for the maps only,
// never while a host is called. Lock order: a memory client's lock, then m_Mutex, then a pipe's
// spin lock.
class CBrokerRegistry
{
  public:
    static CBrokerRegistry &Get();

    // A new registration of notify for port, replacing any other: its number.
    long Register(unsigned short port, std::weak_ptr<IMemoryServerNotify> notify);
    // Ends the registration of port, unless a later one replaced it.
    void Unregister(unsigned short port, long registration);

    // The listener of owner was started on port.
    void NoteListenPort(const std::weak_ptr<void> &owner, unsigned short port);
    // The port owner's listener was last started on; 0 when none.
    unsigned short ListenPort(const std::weak_ptr<void> &owner);

    // The live server registered on port, with a new broker id and the pipe (delivering its client
    // side on clientSerial) that the server side of that id attaches to while it accepts. Null
    // when no live server is registered there.
    std::shared_ptr<IMemoryServerNotify> Offer(unsigned short port,
                                               std::shared_ptr<CSerial> clientSerial, long &id,
                                               std::shared_ptr<SMemoryPipe> &pipe);
    // The acceptance of id is over: its pipe is no longer offered.
    void EndAccepting(long id);
    // The pipe offered for id while its server accepts it, unless its server side is attached
    // already; null otherwise.
    std::shared_ptr<SMemoryPipe> AcceptingPipe(long id);

  private:
    struct SRegistration
    {
        long m_lRegistration = 0;
        std::weak_ptr<IMemoryServerNotify> m_Notify;
    };

    CBrokerRegistry() = default;

    std::mutex m_Mutex;
    std::map<unsigned short, SRegistration> m_Ports;
    std::map<std::weak_ptr<void>, unsigned short, std::owner_less<std::weak_ptr<void>>>
        m_ListenPorts;
    std::map<long, std::shared_ptr<SMemoryPipe>> m_Accepting;
    long m_lNextRegistration = 0;
    long m_lNextClientId = 0;
};
} // namespace detail
} // namespace LNK
