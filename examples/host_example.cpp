// The smallest host: a dispatcher, a client whose filter wants event 0x1001 of site 5, and a
// second client that sends it one frame, both over TCP on 127.0.0.1. Exits 0 once it arrived.
#include "DDClient.h"
#include "DataDispatcher.h"
#include "ServerAuthentication.h"
#include "Transfer.h"
#include "tamrin/Registry.h"

#include <cstdio>
#include <future>
#include <memory>

// Every callback comes on a thread of the library. Auto-connect is off, so each client connects
// once and each promise is kept once.
class CHost : public TXLNK::IDDClientNotify
{
  public:
    std::promise<void> connected, received;
    void OnConnected(bool) override
    {
        connected.set_value();
    }
    void OnReceive(TXLNK::CTransfer *frame) override
    {
        std::printf("event 0x%X from site %ld: %s\n", frame->getEvent(), frame->getSiteID(),
                    reinterpret_cast<const char *>(frame->getData()));
        received.set_value();
    }
    void OnConnectError(TXLNK::ConnectErrorType, const char *text) override
    {
        std::puts(text);
    }
    void OnConnectionLost() override
    {
    }
    void OnDisconnected(bool) override
    {
    }
    void OnThreadStartStop(bool) override
    {
    }
};

int main()
{
    const char *key = "SOFTWARE\\Orvane Kalvint\\Tarvexnet", *value = "DispatcherPassword";
    REG::SetCrypt(key, value, "secret"); // or a line in the TARVEX_REGISTRY file
    TXLNK::CServerAuthentication authentication(key, value);
    auto dispatcher = std::make_shared<TXLNK::CDataDispatcher>(
        "example", "5c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f", authentication, nullptr);
    unsigned short port = 50110; // the site server's port, or the next free one
    while (!dispatcher->StartListen(port) && port < 50130)
        ++port;

    CHost subscriber, publisher;
    auto in =
        TXLNK::CDDClient::Create(subscriber, false, nullptr, false, TXLNK::eCompatibilityNone);
    auto out =
        TXLNK::CDDClient::Create(publisher, false, nullptr, false, TXLNK::eCompatibilityNone);
    TXLNK::CDDClientInfo inInfo("subscriber", "5c1d2e3f-0000-4000-8000-000000000001", "secret");
    TXLNK::CDDClientInfo outInfo("publisher", "5c1d2e3f-0000-4000-8000-000000000002", "secret");
    TXLNK::CFilterData wanted, nothing;
    wanted.AddEvent(5, 0x1001, 0); // site 5, event 0x1001, no rate limit
    in->Connect("127.0.0.1", port, inInfo, wanted, true);
    out->Connect("127.0.0.1", port, outInfo, nothing, true);
    for (CHost *host : {&subscriber, &publisher})
        if (host->connected.get_future().wait_for(std::chrono::seconds(5)) !=
            std::future_status::ready)
            return 1;

    TXLNK::CTransfer frame(1, 5, false, 0x1001, false); // station 1, site 5, event 0x1001
    frame.setDataLength(6);
    std::snprintf(frame.AllocateDataBuffer(), 6, "hello");
    out->SendData(&frame);
    const bool arrived = subscriber.received.get_future().wait_for(std::chrono::seconds(5)) ==
                         std::future_status::ready;
    in->Disconnect();
    out->Disconnect();
    dispatcher->Shutdown();
    return arrived ? 0 : 1;
}
