/*
 * Records what a client reports to its host, so that tests can wait for it and compare it
 * afterwards. The constructor gives the mock default actions that store connection events as text
 * lines and received frames as SSeen entries. Both lists share m_Mutex, and readers get copies.
 */
#include "support/ClientHost.h"

#include "DDClientInfo.h"
#include "Transfer.h"

namespace ClientTest
{
using testing::_;

CHost::CHost()
{
    // These are default actions and not expectations, so a test's EXPECT_CALL without an action of
    // its own still records.
    ON_CALL(Mock, OnConnected(_)).WillByDefault([this](bool reconnected) {
        Add(std::string("connected:") + (reconnected ? "1" : "0"));
    });
    ON_CALL(Mock, OnConnectError(_, _))
        .WillByDefault([this](TXLNK::ConnectErrorType type, const char *text) {
            Add("error:" + std::to_string(static_cast<int>(type)) + ":" +
                (text != nullptr ? text : ""));
        });
    ON_CALL(Mock, OnConnectionLost()).WillByDefault([this] { Add("lost"); });
    ON_CALL(Mock, OnDisconnected(_)).WillByDefault([this](bool lost) {
        Add(std::string("disconnected:") + (lost ? "1" : "0"));
    });
    ON_CALL(Mock, OnReceive(_)).WillByDefault([this](TXLNK::CTransfer *transfer) {
        // The values are copied out during the callback, so no pointer to the transfer is kept.
        SSeen seen{transfer->getEvent(),
                   transfer->getSiteID(),
                   transfer->getReplyEvent(),
                   transfer->IsElapsedReplyEvent() != 0,
                   transfer->getDataLength(),
                   transfer->getData() != nullptr,
                   std::chrono::steady_clock::now()};
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.push_back(seen);
    });
    ON_CALL(Mock, OnValidatingVersion(_)).WillByDefault(testing::Return(TXLNK::eVersionAccepted));
}

void CHost::Add(const std::string &line)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lines.push_back(line);
}

std::vector<std::string> CHost::Lines() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lines;
}

// Counts whole-line matches; "error:3" does not match a line that goes on with a text.
size_t CHost::Count(const std::string &line) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t n = 0;
    for (const auto &l : m_Lines)
        n += l == line ? 1 : 0;
    return n;
}

bool CHost::WaitForLine(const std::string &line, std::chrono::milliseconds timeout) const
{
    return TestSupport::WaitFor([&] { return Count(line) > 0; }, timeout);
}

std::vector<SSeen> CHost::Seen() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Seen;
}

std::vector<SSeen> CHost::SeenOf(unsigned event) const
{
    std::vector<SSeen> out;
    for (const auto &s : Seen())
        if (s.event == event)
            out.push_back(s);
    return out;
}

bool CHost::WaitForSeen(unsigned event, size_t count, std::chrono::milliseconds timeout) const
{
    // Counts from the start of the recording, so frames seen before this call count too.
    return TestSupport::WaitFor([&] { return SeenOf(event).size() >= count; }, timeout);
}

TXLNK::CDDClientInfo Identity(const char *name, const char *password, const char *guid)
{
    // The constructor takes the guid before the password; as all three are plain strings, a swap
    // would still compile.
    return TXLNK::CDDClientInfo(name, guid, password);
}

std::shared_ptr<TXLNK::CDDClient> MakeClient(CHost &host, bool autoConnect,
                                             TXLNK::_eDDClientCompatibilityMode mode)
{
    // The client calls back into host.Mock, so the host has to outlive it.
    return TXLNK::CDDClient::Create(host.Mock, autoConnect, nullptr, false, mode);
}
} // namespace ClientTest
