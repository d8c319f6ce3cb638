#pragma once

#include "TarvexExport.h"

#include <memory>
#include <vector>

namespace TXLNK
{
class CDataTransferClient;
class CTransfer;
class CVecClientInfo;

// The multi-server sender's list of remote-server clients, in the order they were added. It keeps
// no names, ports or ids of its own: it asks each client every time. Lookups, the duplicate test
// and sending by name match the server name ignoring the case of ASCII letters (a null name is the
// empty name); removal matches it exactly. The cluster-server port also reaches every port of the
// cluster range when broadcasting.
//
// No lock and no thread: CDataTransfer calls every operation under its own lock, so every client
// call made here runs under that lock too. Copies share the clients.
class TXLNK_API CClientCollection
{
  public:
    CClientCollection();
    CClientCollection(const CClientCollection &other);
    CClientCollection &operator=(const CClientCollection &other);
    virtual ~CClientCollection();

    // False for an empty client, or when a client for that server name and port is there already.
    bool AddClient(std::shared_ptr<CDataTransferClient> client, const char *serverName,
                   unsigned short port);
    // Subscribes the named server's client to (site, event) once; false when there is no such
    // client or the subscription could not be made (it is then tried again by the next call).
    bool AddStream(const char *serverName, unsigned short port, unsigned int event, long site);
    bool GetClientByServerName(const char *serverName, unsigned short port,
                               std::shared_ptr<CDataTransferClient> &client) const;
    bool ServerAvailable(const char *serverName, unsigned short port);
    // With a name: that server's send result. With a null name: sends to every client of the port
    // (and of the cluster range when port is the first cluster port) and returns true.
    bool SendStream(const CTransfer *transfer, unsigned short port, const char *serverName);
    // Replaces the content of info with one record per client.
    void GetClientsInfo(CVecClientInfo &info) const;
    // Connected clients on exactly this port.
    unsigned int GetConnectedServerCount(unsigned short port) const;
    bool IsServerConnected(long clientId, unsigned short port) const;
    bool IsServerConnectionEstablished(long clientId, unsigned short port) const;
    // Removes every client whose name (byte for byte) and port match; they are only released.
    void RemoveClient(const char *serverName, unsigned short port);
    // The same, handing the removed clients to the caller (appended to removed), who releases them
    // once it holds no lock that a client's callbacks might need.
    void RemoveClient(const char *serverName, unsigned short port,
                      std::vector<std::shared_ptr<CDataTransferClient>> &removed);
    // Replaces the content of clients with all clients, in order, and empties the collection.
    void RemoveAllClients(std::vector<std::shared_ptr<CDataTransferClient>> &clients);

  protected:
    void Clear();
    static bool isClientPresent(long clientId, unsigned short port,
                                std::shared_ptr<CDataTransferClient> client);

  private:
    std::vector<std::shared_ptr<CDataTransferClient>> m_vecClients;
};
} // namespace TXLNK
