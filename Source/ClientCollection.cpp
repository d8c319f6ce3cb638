/*
 * Keeps shared pointers to dispatcher clients and finds, feeds, counts and drops them by server
 * name and port. Adding a client, adding a stream and sending to a named server go through the
 * same lookup, which ignores ASCII case; removal compares names exactly. The elements are never
 * null, because AddClient() refuses a null pointer and the loops rely on that. No method takes a
 * lock, so threads that share a collection have to be serialised by its user.
 */
#include "ClientCollection.h"

#include "ClientInfo.h"
#include "DataTransferClient.h"
#include "FilterData.h"
#include "Log.h"
#include "Transfer.h"
#include "atl/StringA.h"
#include "tamrin/ServicePorts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace TXLNK
{
namespace
{
const char *OrEmpty(const char *text)
{
    return text != nullptr ? text : "";
}

char FoldAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Server names are host names or addresses: only ASCII letters are folded, whatever the process
// locale; every other byte must be equal.
bool EqualsIgnoringAsciiCase(const char *a, const char *b)
{
    a = OrEmpty(a);
    b = OrEmpty(b);
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (FoldAscii(*a) != FoldAscii(*b))
            return false;
    // At least one text has ended here, and they are equal only if both have: "srv" against "srv1"
    // compares the terminator with '1' and fails.
    return *a == *b;
}

bool EqualsExactly(const char *a, const char *b)
{
    // A null name equals an empty one, but "Host" and "host" differ.
    return std::strcmp(OrEmpty(a), OrEmpty(b)) == 0;
}

bool IsInClusterRange(unsigned short port)
{
    // In 32 bits, so that a range reaching past 65535 does not wrap.
    const std::uint32_t first = ServicePorts::DataDispatcher::s_clusterServer;
    // The end is exclusive. With a first port of 65530 and 10 servers it would be 65540; cut to 16
    // bits it would be 4 and no port would match.
    const std::uint32_t end = first + ServicePorts::DataDispatcher::s_maxClusterServers;
    return first <= port && port < end;
}
} // namespace

CClientCollection::CClientCollection() = default;

CClientCollection::CClientCollection(const CClientCollection &other) = default;

CClientCollection &CClientCollection::operator=(const CClientCollection &other)
{
    // Copies the pointers, not the clients: both collections then refer to the same client
    // objects.
    if (this != &other)
        m_vecClients = other.m_vecClients;
    return *this;
}

CClientCollection::~CClientCollection()
{
    Clear();
}

namespace
{
constexpr detail::CLogPoint kAddClient("TXLNK::CClientCollection::AddClient");
} // namespace

bool CClientCollection::AddClient(std::shared_ptr<CDataTransferClient> client,
                                  const char *serverName, unsigned short port)
{
    if (!client)
        return false;
    // A name that differs only in case counts as a duplicate on the same port. The test uses the
    // name and port given here, while later lookups ask the client itself, so the two have to
    // agree.
    if (ServerAvailable(serverName, port))
        return false;
    try
    {
        // If the vector cannot grow, push_back leaves it as it was and the caller gets false.
        m_vecClients.push_back(std::move(client));
        return true;
    }
    catch (const std::bad_alloc &)
    {
        detail::LogAt(ILogging::eError, kAddClient, "bad_alloc caught.");
        detail::LogAt(ILogging::eError, kAddClient, "Unhandled Exception");
        return false;
    }
}

namespace
{
constexpr detail::CLogPoint kAddStream("TXLNK::CClientCollection::AddStream");
} // namespace

bool CClientCollection::AddStream(const char *serverName, unsigned short port, unsigned int event,
                                  long site)
{
    try
    {
        std::shared_ptr<CDataTransferClient> client;
        if (!GetClientByServerName(serverName, port, client))
            return false;
        // When AddStreamType() returns false no filter is sent and the call still succeeds; only a
        // stream newly noted here needs the subscription.
        if (client->AddStreamType(site, event))
        {
            CFilterData filter;
            filter.AddEvent(site, event, 1);
            // Without stored connect data (the host's connect request never connected the client)
            // nothing was subscribed: forget the stream so that the next call subscribes it.
            if (!client->AddFilter(filter))
            {
                client->RemoveStreamType(site, event);
                return false;
            }
        }
        return true;
    }
    catch (const CStringA &error)
    {
        detail::LogAt(ILogging::eError, kAddStream,
                      fmt::format("Failed, error={}", error.GetString()));
        return false;
    }
}

bool CClientCollection::GetClientByServerName(const char *serverName, unsigned short port,
                                              std::shared_ptr<CDataTransferClient> &client) const
{
    auto it =
        std::find_if(m_vecClients.begin(), m_vecClients.end(),
                     [serverName, port](const std::shared_ptr<CDataTransferClient> &candidate) {
                         return candidate->GetServerPort() == port &&
                                EqualsIgnoringAsciiCase(candidate->GetServerName(), serverName);
                     });
    // The caller's pointer is emptied even when nothing is found, so it never keeps a client from
    // an earlier lookup.
    client.reset();
    if (it == m_vecClients.end())
        return false;
    client = *it;
    return true;
}

bool CClientCollection::ServerAvailable(const char *serverName, unsigned short port)
{
    std::shared_ptr<CDataTransferClient> client;
    return GetClientByServerName(serverName, port, client);
}

bool CClientCollection::SendStream(const CTransfer *transfer, unsigned short port,
                                   const char *serverName)
{
    if (transfer == nullptr)
        return false;
    // With a name, one client gets the transfer and its result is returned. A null name means
    // every client on the port, and then the result is true even if no client matched or a send
    // failed.
    if (serverName != nullptr)
    {
        std::shared_ptr<CDataTransferClient> client;
        if (!GetClientByServerName(serverName, port, client))
            return false;
        return client->SendData(transfer);
    }
    // The first cluster port stands for the whole cluster range; any other port, even one inside
    // the range, reaches only the clients on exactly that port.
    const bool toClusterRange = port == ServicePorts::DataDispatcher::s_clusterServer;
    for (const auto &client : m_vecClients)
    {
        const unsigned short clientPort = client->GetServerPort();
        if (clientPort == port || (toClusterRange && IsInClusterRange(clientPort)))
            client->SendData(transfer);
    }
    return true;
}

void CClientCollection::GetClientsInfo(CVecClientInfo &info) const
{
    info.clear();
    for (const auto &client : m_vecClients)
        info.push_back(CClientInfo(client->GetServerPort(), client->GetClientID(),
                                   client->GetServerName(), client->IsConnectionEstablished()));
}

unsigned int CClientCollection::GetConnectedServerCount(unsigned short port) const
{
    return static_cast<unsigned int>(
        std::count_if(m_vecClients.begin(), m_vecClients.end(), [port](const auto &client) {
            return client->GetServerPort() == port && client->IsConnected();
        }));
}

bool CClientCollection::IsServerConnected(long clientId, unsigned short port) const
{
    // The first client with this id and port decides, even if a later one with the same pair is
    // connected.
    for (const auto &client : m_vecClients)
        if (isClientPresent(clientId, port, client))
            return client->IsConnected();
    return false;
}

bool CClientCollection::IsServerConnectionEstablished(long clientId, unsigned short port) const
{
    for (const auto &client : m_vecClients)
        if (isClientPresent(clientId, port, client))
            return client->IsConnectionEstablished();
    return false;
}

void CClientCollection::RemoveClient(const char *serverName, unsigned short port)
{
    // The references taken out are dropped when this vector goes out of scope, so a client nobody
    // else holds is destroyed before the call returns. Use the other overload to choose that
    // moment.
    std::vector<std::shared_ptr<CDataTransferClient>> removed;
    RemoveClient(serverName, port, removed);
}

void CClientCollection::RemoveClient(const char *serverName, unsigned short port,
                                     std::vector<std::shared_ptr<CDataTransferClient>> &removed)
{
    // Moves the clients to keep to the front in their old order; from keep onwards lie those to
    // remove. If A, B and C are stored and B matches, the order becomes A, C, B and only B is
    // handed over.
    auto keep = std::stable_partition(
        m_vecClients.begin(), m_vecClients.end(), [serverName, port](const auto &c) {
            return !(c->GetServerPort() == port && EqualsExactly(c->GetServerName(), serverName));
        });
    // Appends to the caller's vector without clearing it, so several removals can be collected in
    // one.
    removed.insert(removed.end(), std::make_move_iterator(keep),
                   std::make_move_iterator(m_vecClients.end()));
    m_vecClients.erase(keep, m_vecClients.end());
}

void CClientCollection::RemoveAllClients(std::vector<std::shared_ptr<CDataTransferClient>> &clients)
{
    // Replaces what the caller's vector held. The clear() that follows makes the collection surely
    // empty, since the standard leaves the content of a moved-from vector open.
    clients = std::move(m_vecClients);
    m_vecClients.clear();
}

void CClientCollection::Clear()
{
    m_vecClients.clear();
}

bool CClientCollection::isClientPresent(long clientId, unsigned short port,
                                        std::shared_ptr<CDataTransferClient> client)
{
    return client && client->GetClientID() == clientId && client->GetServerPort() == port;
}
} // namespace TXLNK
