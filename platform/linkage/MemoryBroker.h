#pragma once

// The in-process road: a client of this process reaches the server of this process that listens on
// the port it connects to, without sockets. The server side registers with the broker by holding
// what getInstance returns (its port is the one its listener was last started on, see
// CIOCPSocketListener::StartListen); letting go of it ends the registration (connected clients stay
// connected).
//
// Connect of a MemoryClientSideConnection to a registered port calls the server's
// OnMemoryClientAccepted with a new broker id and exactly the first frame of the connect data; the
// server makes a MemoryServerSideConnection with that id inside the call. From then on both sides
// behave as socket connections do: Send copies and returns, bytes reach the peer's OnReceive with
// the receive-buffer contract, in order, one callback at a time per side, on the broker's own
// delivery threads (never on the sender's stack); Disconnect on either side ends both (OnDisconnect
// on each side, lost true on the client when the server side ended it). A port with no registered
// server gives OnConnectError(10061).
//
// Broker ids are positive, increasing and never reused within the process.

#include "linkage/Connection.h"
#include "linkage/Export.h"
#include "linkage/LinkageNotify.h"

#include <cstddef>
#include <memory>
#include <string>

namespace LNK
{
class LINKAGE_API InMemoryLinkageBroker
{
  public:
    // Registers notify as the in-process server of the port its listener was last started on (a
    // listener made with the same object; port 0 when none was started). The registration lasts as
    // long as the returned pointer (and its copies) lives. A port already registered by another
    // live server is taken over by the newer one.
    static std::shared_ptr<InMemoryLinkageBroker> getInstance(
        std::weak_ptr<IMemoryServerNotify> notify);

    // Explicit form for users without a listener.
    static std::shared_ptr<InMemoryLinkageBroker> getInstance(
        std::weak_ptr<IMemoryServerNotify> notify, unsigned short port);

    virtual ~InMemoryLinkageBroker();
    InMemoryLinkageBroker(const InMemoryLinkageBroker &) = delete;
    InMemoryLinkageBroker &operator=(const InMemoryLinkageBroker &) = delete;

    // The port this registration serves.
    unsigned short GetPort() const
    {
        return m_usPort;
    }

  private:
    InMemoryLinkageBroker(unsigned short port, long registration);
    unsigned short m_usPort;
    long m_lRegistration;
};

class LINKAGE_API MemoryServerSideConnection : public IServerConnection
{
  public:
    // id: the broker id that OnMemoryClientAccepted passed; notify must lead to an IServerNotify.
    // Made for an id with no client waiting (outside OnMemoryClientAccepted): a connection that is
    // already ended (Send false; no callbacks).
    static std::shared_ptr<MemoryServerSideConnection> Create(long id,
                                                              const std::weak_ptr<INotify> &notify);

  protected:
    MemoryServerSideConnection() = default;
};

class LINKAGE_API MemoryClientSideConnection : public IClientConnection
{
  public:
    // notify must lead to an IClientNotify.
    static std::shared_ptr<MemoryClientSideConnection> Create(const std::weak_ptr<INotify> &notify);

  protected:
    MemoryClientSideConnection() = default;
};
} // namespace LNK
