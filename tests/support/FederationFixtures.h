#pragma once

// Real dispatchers on loopback and recording clients, for the federation tests and the load tests
// of the bridge and the multi-server sender.

#include "Authentication.h"
#include "DDClient.h"
#include "DDClientInfo.h"
#include "DataDispatcher.h"
#include "DataTransferClient.h"
#include "FilterData.h"
#include "Transfer.h"
#include "support/DispatcherHarness.h"
#include "support/FrameReader.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace FederationTest
{
// What a test keeps of a received frame (the frame itself lives only during the callback).
using TestSupport::SFrame;

// Records every frame handed to it; any thread.
class CFrameLog
{
  public:
    void Add(const TXLNK::CTransfer &transfer);
    std::vector<SFrame> Frames() const;
    size_t Count(unsigned int event) const;
    size_t CountElapsed() const;
    // Waits until `count` frames of `event` are there.
    bool WaitForEvent(unsigned int event, size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    mutable std::mutex m_Mutex;
    std::vector<SFrame> m_vecFrames;
};

// A dispatcher of a GUID of its own, listening from the moment it is made on a free loopback port
// (or a given one), letting every client in: the tests are about forwarding, not passwords.
class CDispatcher : public TestSupport::CDispatcherHarness
{
  public:
    explicit CDispatcher(unsigned short port = 0);
};

// A plain client of one dispatcher that subscribes to some events and records what it receives.
class CProbe : public TXLNK::IDDClientNotify
{
  public:
    // Connects (in-process, or TCP when forceTcp) and waits until the server accepted it.
    CProbe(unsigned short port, const std::vector<unsigned int> &events, bool forceTcp = false);
    ~CProbe() override;

    bool Connected() const
    {
        return m_bConnected;
    }
    // A header-only frame with station id 1 and the given site, and event.
    bool Send(unsigned int event, long site = -1);
    const CFrameLog &Log() const
    {
        return m_Log;
    }

    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(TXLNK::CTransfer *transfer) override;
    void OnConnected(bool) override;
    void OnConnectError(TXLNK::ConnectErrorType, const char *) override
    {
    }
    void OnConnectionLost() override
    {
    }
    void OnDisconnected(bool) override
    {
    }

  private:
    CFrameLog m_Log;
    std::atomic<bool> m_bConnected{false};
    std::shared_ptr<TXLNK::CDDClient> m_pClient;
};

// The host's remote-server client: its connect request connects to the named server with a filter
// of the given events (in-process when a dispatcher of this process listens on the port).
class CHostClient : public TXLNK::CDataTransferClient
{
  public:
    CHostClient(long clientId, TXLNK::INotificationFromClients *sink,
                std::vector<unsigned int> events = {});

    bool ConnectToServer(const CStringA &serverName, const CStringA &text,
                         unsigned short port) override;
    int ConnectRequests() const
    {
        return m_iConnectRequests;
    }
    std::string LastText() const;

  private:
    std::vector<unsigned int> m_vecEvents;
    std::atomic<int> m_iConnectRequests{0};
    mutable std::mutex m_Mutex;
    std::string m_strLastText;
};

// Records what remote-server clients report; any thread.
class CRecordingSink : public TXLNK::INotificationFromClients
{
  public:
    struct SReceived
    {
        SFrame frame;
        std::string serverName;
        long clientId;
    };
    std::vector<SReceived> Received() const;
    std::atomic<int> connected{0};
    std::atomic<int> connectErrors{0};
    std::atomic<int> lost{0};
    std::atomic<int> disconnected{0};

    void OnReceiveFromClients(TXLNK::CTransfer *transfer, const char *serverName,
                              long clientId) override;
    void OnClientConnectionLost(TXLNK::CDataTransferClient *) override
    {
        ++lost;
    }
    void OnClientDisconnected() override
    {
        ++disconnected;
    }
    void OnClientConnected(TXLNK::CDataTransferClient *, bool) override
    {
        ++connected;
    }
    void OnThreadStartStop(bool) override
    {
    }
    void OnClientConnectError(TXLNK::CDataTransferClient *, TXLNK::ConnectErrorType,
                              const char *) override
    {
        ++connectErrors;
    }

  private:
    mutable std::mutex m_Mutex;
    std::vector<SReceived> m_vecReceived;
};

// A filter passing every message of the events, from every site.
void Subscribe(TXLNK::CFilterData &filter, const std::vector<unsigned int> &events);

// The value of a client's counter ("Sent" or "Received"), 0 when it is not published.
double ClientCounter(TXLNK::CDDClient &client, const std::string &name);

// Sets the four service ports for one test and puts the old values back.
class CServicePorts
{
  public:
    CServicePorts(unsigned short site, unsigned short network, unsigned short cluster,
                  unsigned short count);
    ~CServicePorts();

  private:
    unsigned short m_usSite, m_usNetwork, m_usCluster, m_usCount;
};

// A free loopback port that differs from every port in `taken`.
unsigned short FreePortNotIn(const std::vector<unsigned short> &taken);
} // namespace FederationTest
