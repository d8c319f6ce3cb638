#pragma once

// A client host for the tests that drive a client: the host's callback interface as a mock whose
// calls are recorded as plain lines, and the clients such a host owns.

#include "DDClient.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ClientTest
{
using namespace std::chrono_literals;

class MockClientNotify : public TXLNK::IDDClientNotify
{
  public:
    MOCK_METHOD(void, OnThreadStartStop, (bool), (override));
    MOCK_METHOD(void, OnReceive, (TXLNK::CTransfer *), (override));
    MOCK_METHOD(void, OnConnected, (bool), (override));
    MOCK_METHOD(void, OnConnectError, (TXLNK::ConnectErrorType, const char *), (override));
    MOCK_METHOD(void, OnConnectionLost, (), (override));
    MOCK_METHOD(void, OnDisconnected, (bool), (override));
    MOCK_METHOD(TXLNK::VersionValidationResult, OnValidatingVersion, (const TXLNK::DDServerInfo &),
                (override));
};

// What the host saw of one received frame or timeout notice.
struct SSeen
{
    unsigned event;
    long site;
    unsigned replyEvent;
    bool elapsed;
    int dataLength;
    bool hasPayload;
    std::chrono::steady_clock::time_point when;
};

// A host that records every callback as a line ("connected:0", "error:3:Connection error: ...",
// "lost", "disconnected:1", "receive") and every received frame. Tests add expectations to Mock
// (a NiceMock) where the order or the absence of a call matters.
class CHost
{
  public:
    CHost();
    testing::NiceMock<MockClientNotify> Mock;

    std::vector<std::string> Lines() const;
    size_t Count(const std::string &line) const;
    bool WaitForLine(const std::string &line, std::chrono::milliseconds timeout = 5s) const;
    std::vector<SSeen> Seen() const;
    // Frames (or notices) of `event` seen so far.
    std::vector<SSeen> SeenOf(unsigned event) const;
    bool WaitForSeen(unsigned event, size_t count = 1,
                     std::chrono::milliseconds timeout = 5s) const;

  private:
    void Add(const std::string &line);
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
    std::vector<SSeen> m_Seen;
};

// A client identity and a filter that wants every event of the given class bits on all sites.
TXLNK::CDDClientInfo Identity(const char *name, const char *password = "secret",
                              const char *guid = "6b29fc40-ca47-1067-b31d-00dd010662da");

// Makes a client whose weak reference the test can watch after it let go of it.
std::shared_ptr<TXLNK::CDDClient> MakeClient(
    CHost &host, bool autoConnect,
    TXLNK::_eDDClientCompatibilityMode mode = TXLNK::eCompatibilityNone);
} // namespace ClientTest
