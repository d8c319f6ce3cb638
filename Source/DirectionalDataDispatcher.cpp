/*
 * Bridges two connections, a local and a remote one: a forwardable transfer received on one side
 * is sent out through the other side's client, and each side's callbacks are then reported to that
 * side's sink. Every connect makes a new client that owns its notify object, and SToSide turns
 * that object's callbacks into calls of the bridge's handlers. The notify objects of both sides
 * share one gate, which the destructor closes before anything else. The two client pointers are
 * shared between threads and guarded by m_ClientsMutex, which is held only to copy or swap them,
 * not during a client call.
 */
#include "DirectionalDataDispatcher.h"

#include "DDClientInfo.h"
#include "FilterData.h"
#include "FrameKinds.h"
#include "GatedNotify.h"
#include "LivenessGate.h"
#include "Log.h"
#include "NotifyOwningClient.h"
#include "Transfer.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace TXLNK
{
namespace
{
// The port is cut to 16 bits as the client takes it; a caller who passes more hears of it.
unsigned short NarrowPort(const detail::CLogPoint &point, unsigned int port)
{
    // Keeps the low 16 bits: 70000 becomes 4464 and 65536 becomes 0. The connect still goes ahead
    // with that port after the error is logged.
    const auto narrowed = static_cast<unsigned short>(port);
    if (port > 0xFFFFu)
        detail::LogAt(
            ILogging::eError, point,
            fmt::format("Port {} is above 65535; connecting to port {}.", port, narrowed));
    return narrowed;
}

// Where the callbacks of one side's client go: that side's handlers of the bridge, through its
// virtual table, so a subclass's overrides are reached. Thread start and stop go nowhere; every
// server version is accepted.
template <class Face, void (Face::*Receive)(CTransfer *), void (Face::*Connected)(bool),
          void (Face::*ConnectError)(ConnectErrorType, const char *), void (Face::*Lost)(),
          void (Face::*Disconnected)(bool)>
struct SToSide
{
    // Not owned. The notify object around this pointer can outlive the bridge, so the pointer may
    // be used only behind the gate.
    Face *m_pBridge;

    void OnThreadStartStop(bool) const
    {
    }
    void OnReceive(CTransfer *transfer) const
    {
        (m_pBridge->*Receive)(transfer);
    }
    void OnConnected(bool flag) const
    {
        (m_pBridge->*Connected)(flag);
    }
    void OnConnectError(ConnectErrorType type, const char *text) const
    {
        (m_pBridge->*ConnectError)(type, text);
    }
    void OnConnectionLost() const
    {
        (m_pBridge->*Lost)();
    }
    void OnDisconnected(bool flag) const
    {
        (m_pBridge->*Disconnected)(flag);
    }
    VersionValidationResult OnValidatingVersion(const DDServerInfo &) const
    {
        return eVersionAccepted;
    }
};
using SToLocale =
    SToSide<IDDClientNotifyLocale, &IDDClientNotifyLocale::OnReceiveLocale,
            &IDDClientNotifyLocale::OnConnectedLocale, &IDDClientNotifyLocale::OnConnectErrorLocale,
            &IDDClientNotifyLocale::OnConnectionLostLocale,
            &IDDClientNotifyLocale::OnDisconnectedLocale>;
using SToRemote =
    SToSide<IDDClientNotifyRemote, &IDDClientNotifyRemote::OnReceiveRemote,
            &IDDClientNotifyRemote::OnConnectedRemote, &IDDClientNotifyRemote::OnConnectErrorRemote,
            &IDDClientNotifyRemote::OnConnectionLostRemote,
            &IDDClientNotifyRemote::OnDisconnectedRemote>;

// Notify objects of a bridge's local and remote client. The bridge's clients own them, so a
// callback that arrives late still finds one; once the bridge has begun to be destroyed the gate
// is shut and the call is dropped.
using CClientNotifyLocale = detail::CGatedNotify<SToLocale>;
using CClientNotifyRemote = detail::CGatedNotify<SToRemote>;
} // namespace

// Without sinks the bridge still forwards between its sides; it just reports to nobody.
CDirectionalDataDispatcher::CDirectionalDataDispatcher()
    : CDirectionalDataDispatcher(nullptr, nullptr)
{
}

// The sinks are kept as plain pointers and not owned, so they must stay valid until the destructor
// has closed the gate. Either may be null, which silences the reports of that side alone.
CDirectionalDataDispatcher::CDirectionalDataDispatcher(IDDClientNotifyLocale *localSink,
                                                       IDDClientNotifyRemote *remoteSink)
    : m_pGate(std::make_shared<detail::CLivenessGate>()), m_pRemoteSink(remoteSink),
      m_pLocalSink(localSink)
{
}

CDirectionalDataDispatcher::~CDirectionalDataDispatcher()
{
    // No handler may run on a bridge being destroyed: wait for those other threads are in, drop
    // every later one. Then the clients go; their own destruction ends their connections.
    m_pGate->Close();
    // With the gate already shut, callbacks raised by these disconnects reach neither the handlers
    // nor the sinks. An owner that wants to hear of the disconnect has to call these methods
    // before destroying the bridge.
    CDirectionalDataDispatcher::DisconnectDataDispatcherLocale();
    CDirectionalDataDispatcher::DisconnectDataDispatcherRemote();
    m_pLocalSink = nullptr;
    m_pRemoteSink = nullptr;
}

// Hands out a shared reference, so the caller's client stays alive even if it is replaced or
// disconnected meanwhile. Null means no client is set; non-null does not mean connected, since the
// client is stored before Connect is called and stays after a failed one.
std::shared_ptr<CDDClient> CDirectionalDataDispatcher::GetLocalClient() const
{
    std::lock_guard<std::mutex> lock(m_ClientsMutex);
    return m_pLocalClient;
}

std::shared_ptr<CDDClient> CDirectionalDataDispatcher::GetRemoteClient() const
{
    std::lock_guard<std::mutex> lock(m_ClientsMutex);
    return m_pRemoteClient;
}

namespace
{
constexpr detail::CLogPoint kConnectLocale(
    "TXLNK::CDirectionalDataDispatcher::ConnectDataDispatcherLocale");
} // namespace

bool CDirectionalDataDispatcher::ConnectDataDispatcherLocale(const char *host, unsigned int port,
                                                             CDDClientInfo &info,
                                                             CFilterData &filter, bool autoConnect,
                                                             LNK::CAutoConnector *connector,
                                                             bool connectorFlag)
{
    const unsigned short clientPort = NarrowPort(kConnectLocale, port);
    // Carries the gate shared by the whole bridge, so closing it once also silences clients that
    // were replaced earlier but are still referenced somewhere.
    auto notify = std::make_shared<CClientNotifyLocale>(
        SToLocale{static_cast<IDDClientNotifyLocale *>(this)}, m_pGate);
    std::shared_ptr<CDDClient> client = std::make_shared<detail::CNotifyOwningClient>(
        std::move(notify), autoConnect, connector, connectorFlag);
    std::shared_ptr<CDDClient> previous;
    {
        std::lock_guard<std::mutex> lock(m_ClientsMutex);
        // The new client is in place before Connect runs, so a transfer that arrives on the remote
        // side during the connect already finds it.
        previous = std::exchange(m_pLocalClient, client);
    }
    // The previous client is released without Disconnect; when this was its last reference its
    // own destruction ends the connection, outside the mutex.
    previous.reset();
    // Called without the mutex: handlers take it through GetLocalClient and GetRemoteClient, and
    // std::mutex is not recursive, so a callback on this thread would deadlock. The local
    // reference keeps the client alive if another thread disconnects this side meanwhile.
    return client->Connect(host, clientPort, info, filter);
}

namespace
{
constexpr detail::CLogPoint kConnectRemote(
    "TXLNK::CDirectionalDataDispatcher::ConnectDataDispatcherRemote");
} // namespace

// Works in the same steps as ConnectDataDispatcherLocale, for the other side, and also passes
// forceTcp on to Connect.
bool CDirectionalDataDispatcher::ConnectDataDispatcherRemote(const char *host, unsigned int port,
                                                             CDDClientInfo &info,
                                                             CFilterData &filter, bool autoConnect,
                                                             LNK::CAutoConnector *connector,
                                                             bool connectorFlag, bool forceTcp)
{
    const unsigned short clientPort = NarrowPort(kConnectRemote, port);
    auto notify = std::make_shared<CClientNotifyRemote>(
        SToRemote{static_cast<IDDClientNotifyRemote *>(this)}, m_pGate);
    std::shared_ptr<CDDClient> client = std::make_shared<detail::CNotifyOwningClient>(
        std::move(notify), autoConnect, connector, connectorFlag);
    std::shared_ptr<CDDClient> previous;
    {
        std::lock_guard<std::mutex> lock(m_ClientsMutex);
        previous = std::exchange(m_pRemoteClient, client);
    }
    // If OnReceiveLocale still holds the old client for a SendData, this gives up only one
    // reference, and the client goes when that handler lets go of it.
    previous.reset();
    return client->Connect(host, clientPort, info, filter, forceTcp);
}

// Takes the client out under the mutex and disconnects it afterwards, so of two concurrent calls
// only one gets it and the other does nothing. From the moment it is taken out, transfers from the
// remote side are no longer forwarded here.
void CDirectionalDataDispatcher::DisconnectDataDispatcherLocale()
{
    std::shared_ptr<CDDClient> client;
    {
        std::lock_guard<std::mutex> lock(m_ClientsMutex);
        client = std::move(m_pLocalClient);
        m_pLocalClient.reset();
    }
    if (client)
        client->Disconnect();
}

void CDirectionalDataDispatcher::DisconnectDataDispatcherRemote()
{
    std::shared_ptr<CDDClient> client;
    {
        std::lock_guard<std::mutex> lock(m_ClientsMutex);
        client = std::move(m_pRemoteClient);
        m_pRemoteClient.reset();
    }
    if (client)
        client->Disconnect();
}

void CDirectionalDataDispatcher::OnReceiveLocale(CTransfer *transfer)
{
    // Decides only about forwarding: a transfer refused here, or one that finds no remote client,
    // is not queued for later but still goes to the local sink.
    if (detail::IsForwardable(transfer))
    {
        // Held until SendData has returned, even if the remote side is replaced meanwhile.
        const std::shared_ptr<CDDClient> remote = GetRemoteClient();
        if (remote)
            remote->SendData(transfer);
    }
    // Read without a lock: the pointer is set in the constructor and cleared only after the gate
    // has shut, so it does not change under a callback that came through the gate.
    if (m_pLocalSink != nullptr)
        m_pLocalSink->OnReceiveLocale(transfer);
}

void CDirectionalDataDispatcher::OnConnectedLocale(bool flag)
{
    if (m_pLocalSink != nullptr)
        m_pLocalSink->OnConnectedLocale(flag);
}

void CDirectionalDataDispatcher::OnConnectErrorLocale(ConnectErrorType type, const char *text)
{
    if (m_pLocalSink != nullptr)
        m_pLocalSink->OnConnectErrorLocale(type, text);
}

// Only reports. The client stays in m_pLocalClient, so transfers from the remote side are still
// handed to its SendData, and the remote connection is left as it is.
void CDirectionalDataDispatcher::OnConnectionLostLocale()
{
    if (m_pLocalSink != nullptr)
        m_pLocalSink->OnConnectionLostLocale();
}

void CDirectionalDataDispatcher::OnDisconnectedLocale(bool flag)
{
    if (m_pLocalSink != nullptr)
        m_pLocalSink->OnDisconnectedLocale(flag);
}

void CDirectionalDataDispatcher::OnReceiveRemote(CTransfer *transfer)
{
    if (detail::IsForwardable(transfer))
    {
        // Mirrors OnReceiveLocale: the copy keeps the local client alive through SendData, and the
        // mutex is already free again when the send starts.
        const std::shared_ptr<CDDClient> local = GetLocalClient();
        if (local)
            local->SendData(transfer);
    }
    if (m_pRemoteSink != nullptr)
        m_pRemoteSink->OnReceiveRemote(transfer);
}

void CDirectionalDataDispatcher::OnConnectedRemote(bool flag)
{
    if (m_pRemoteSink != nullptr)
        m_pRemoteSink->OnConnectedRemote(flag);
}

void CDirectionalDataDispatcher::OnConnectErrorRemote(ConnectErrorType type, const char *text)
{
    if (m_pRemoteSink != nullptr)
        m_pRemoteSink->OnConnectErrorRemote(type, text);
}

void CDirectionalDataDispatcher::OnConnectionLostRemote()
{
    if (m_pRemoteSink != nullptr)
        m_pRemoteSink->OnConnectionLostRemote();
}

// Does not clear m_pRemoteClient; only DisconnectDataDispatcherRemote or a new connect takes the
// client out of the bridge.
void CDirectionalDataDispatcher::OnDisconnectedRemote(bool flag)
{
    if (m_pRemoteSink != nullptr)
        m_pRemoteSink->OnDisconnectedRemote(flag);
}
} // namespace TXLNK
