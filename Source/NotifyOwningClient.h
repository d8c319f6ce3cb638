#pragma once

#include "DDClient.h"

#include <memory>
#include <utility>

namespace TXLNK
{
namespace detail
{
// Keeps a client's notify object alive. A base of CNotifyOwningClient that comes before the
// CDDClient base, so it is made before the client and destroyed after it.
struct SNotifyHolder
{
    explicit SNotifyHolder(std::shared_ptr<IDDClientNotify> notify) : m_pNotify(std::move(notify))
    {
    }
    std::shared_ptr<IDDClientNotify> m_pNotify;
};

// A dispatcher client that owns its notify object. The bridge and the multi-server sender give
// their clients small forwarding objects as notify objects; a callback that a connection thread
// delivers while the client is kept alive by that very callback must find the forwarding object
// still there, even when the bridge or sender that made the client is gone. The forwarding object
// then drops the call (see CGatedNotify). Owned by a std::shared_ptr, as every client.
class CNotifyOwningClient : private SNotifyHolder, public CDDClient
{
  public:
    CNotifyOwningClient(std::shared_ptr<IDDClientNotify> notify, bool autoConnect,
                        LNK::CAutoConnector *connector, bool connectorFlag)
        : SNotifyHolder(std::move(notify)),
          CDDClient(*m_pNotify, autoConnect, connector, connectorFlag, eCompatibilityNone)
    {
    }
};
} // namespace detail
} // namespace TXLNK
