#pragma once

#include "DDClient.h"
#include "LivenessGate.h"

#include <memory>
#include <utility>

namespace TXLNK
{
namespace detail
{
// The notify object of a client that the bridge or the multi-server sender made: every callback
// of the client passes the gate of the object that made it and then goes to Relay, which says in
// one line per callback where it goes (a bridge's Locale or Remote handler, the sender's own
// IDDClientNotify face, a remote-server client's sink). Once that object has closed its gate the
// callbacks are dropped; OnValidatingVersion then gives the default answer, which accepts.
//
// The client owns this object (CNotifyOwningClient), so a callback that a connection thread
// delivers late still finds it; the gate is shared with the object that made it. Callbacks come
// on the client's threads, several at once; nothing here takes a lock.
//
// Relay is a small copyable value with the seven IDDClientNotify callbacks as const members.
template <class Relay> class CGatedNotify final : public IDDClientNotify
{
  public:
    CGatedNotify(Relay relay, std::shared_ptr<CLivenessGate> gate)
        : m_Relay(std::move(relay)), m_pGate(std::move(gate))
    {
    }

    void OnThreadStartStop(bool flag) override
    {
        const CGatePass pass(*m_pGate);
        if (pass)
            m_Relay.OnThreadStartStop(flag);
    }
    void OnReceive(CTransfer *transfer) override
    {
        const CGatePass pass(*m_pGate);
        if (pass)
            m_Relay.OnReceive(transfer);
    }
    void OnConnected(bool flag) override
    {
        const CGatePass pass(*m_pGate);
        if (pass)
            m_Relay.OnConnected(flag);
    }
    void OnConnectError(ConnectErrorType type, const char *text) override
    {
        const CGatePass pass(*m_pGate);
        if (pass)
            m_Relay.OnConnectError(type, text);
    }
    void OnConnectionLost() override
    {
        const CGatePass pass(*m_pGate);
        if (pass)
            m_Relay.OnConnectionLost();
    }
    void OnDisconnected(bool flag) override
    {
        const CGatePass pass(*m_pGate);
        if (pass)
            m_Relay.OnDisconnected(flag);
    }
    VersionValidationResult OnValidatingVersion(const DDServerInfo &info) override
    {
        const CGatePass pass(*m_pGate);
        if (pass)
            return m_Relay.OnValidatingVersion(info);
        return IDDClientNotify::OnValidatingVersion(info);
    }

  private:
    const Relay m_Relay;
    const std::shared_ptr<CLivenessGate> m_pGate;
};
} // namespace detail
} // namespace TXLNK
