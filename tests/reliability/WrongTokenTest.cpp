// Wrong access tokens at volume: each is refused with one 46-byte password-wrong frame and the
// connection closed, memory stays flat, no log record holds a password or a token, and a refused
// client does not try again on its own.

#include "ClientAccessToken.h"
#include "DDClient.h"
#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "reliability/DispatcherHarness.h"
#include "reliability/LoopbackPeers.h"
#include "support/FrameReader.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>

using namespace Reliability;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{
constexpr int kWrongTokens = 1000;
constexpr const char *kPassword = "Right-Horse-Battery-77";

class CPasswordAuthentication : public TXLNK::IAuthentication
{
  public:
    enumAuthResult AllowAccess(const TXLNK::CDDClientInfo &info) const override
    {
        return info.GetClientAccessToken().Compare(kPassword) ? eAccessAllowed : eAccessDenied;
    }
};

std::string WrongPassword(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "Wrong-Pass-%05d", i);
    return text;
}

Bytes FirstFrame(int i, const std::string &password)
{
    char guid[40];
    std::snprintf(guid, sizeof guid, "7E57EEEE-0000-0000-0000-%012X", i);
    TXLNK::CFilterData filter;
    filter.AddEvent(-1, 0x1000, 0);
    filter.SetClientInfo(TXLNK::CDDClientInfo("intruder", guid, password.c_str()));
    TXLNK::CTransfer frame(1, -1, false, TXLNK::DD_EVENT_SET_FILTER, true);
    frame.SaveData(&filter);
    Bytes bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}

// The event of the frame whose header begins bytes; 0 before a whole header came.
unsigned EventOf(const Bytes &bytes)
{
    TestSupport::SFrameHeader header;
    return TestSupport::ReadHeader(bytes.data(), bytes.size(), header) ? header.event : 0;
}

// Everything the server sends until it closes (or, with stopAfter, until that many bytes came),
// or what came within the deadline.
Bytes AnswerUntilClose(unsigned short port, const Bytes &first, bool &closed, size_t stopAfter = 0)
{
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    closed = false;
    if (ec)
        return {};
    asio::write(socket, asio::buffer(first), ec);
    Bytes answer;
    std::array<unsigned char, 4096> chunk{};
    std::function<void(const boost::system::error_code &, size_t)> onRead =
        [&](const boost::system::error_code &error, size_t n) {
            answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
            if (stopAfter > 0 && answer.size() >= stopAfter)
                return;
            if (error)
            {
                closed = error == asio::error::eof || error == asio::error::connection_reset;
                return;
            }
            socket.async_read_some(asio::buffer(chunk), onRead);
        };
    socket.async_read_some(asio::buffer(chunk), onRead);
    io.run_for(std::chrono::seconds(5));
    return answer;
}

std::string Hex(const Bytes &bytes, const char *format)
{
    std::string text;
    char two[3];
    for (unsigned char b : bytes)
    {
        std::snprintf(two, sizeof two, format, b);
        text += two;
    }
    return text;
}

class CRefusedHost : public TXLNK::IDDClientNotify
{
  public:
    void OnThreadStartStop(bool) override
    {
    }
    void OnReceive(TXLNK::CTransfer *) override
    {
    }
    void OnConnected(bool) override
    {
    }
    void OnConnectError(TXLNK::ConnectErrorType type, const char *) override
    {
        if (type == TXLNK::ePasswordWrong)
            ++m_Refusals;
    }
    void OnConnectionLost() override
    {
    }
    void OnDisconnected(bool) override
    {
    }
    std::atomic<int> m_Refusals{0};
};
} // namespace

TEST(WrongTokenFault, EachWrongTokenGetsOneRefusalFrameAndNoSecretIsLogged)
{
    TestSupport::CLogCapture log;
    CCountingNotify notify;
    CPasswordAuthentication auth;
    auto dispatcher = std::make_shared<TXLNK::CDataDispatcher>(
        "auth", "6B29FC40-CA47-1067-B31D-00DD010662DA", auth, &notify);
    const unsigned short port = TestSupport::FreeTcpPort();
    ASSERT_TRUE(dispatcher->StartListen(port));

    // The one right password gets in, so the refusals below are about the token.
    bool closed = false;
    const Bytes welcome = AnswerUntilClose(port, FirstFrame(0, kPassword), closed, 30);
    ASSERT_GE(welcome.size(), 30u);
    EXPECT_EQ(EventOf(welcome), TXLNK::DD_EVENT_ACCEPTED);

    const std::uint64_t rssBefore = ResidentBytes();
    int oneFrameThenClose = 0;
    std::vector<std::string> secrets = {kPassword};
    for (int i = 1; i <= kWrongTokens; ++i)
    {
        const std::string password = WrongPassword(i);
        const Bytes answer = AnswerUntilClose(port, FirstFrame(i, password), closed);
        const bool refused =
            answer.size() == 46 && EventOf(answer) == TXLNK::DD_EVENT_PASSWORD_WRONG;
        if (refused && closed)
        {
            ++oneFrameThenClose;
        }
        else
        {
            ADD_FAILURE() << "token " << i << ": " << answer.size() << " bytes, closed " << closed;
        }
        if (i % 100 == 0)
            secrets.push_back(password);
    }
    EXPECT_EQ(oneFrameThenClose, kWrongTokens);
    const std::uint64_t growth = ResidentBytes() - std::min(rssBefore, ResidentBytes());
    if (kMemoryFiguresHold)
    {
        EXPECT_LT(growth, 10u << 20) << "resident memory grew by " << growth << " bytes";
    }

    // A client with a wrong password hears the refusal once and does not try again by itself,
    // although it was set to reconnect.
    CRefusedHost host;
    auto client = TXLNK::CDDClient::Create(host, true, nullptr, false, TXLNK::eCompatibilityNone);
    TXLNK::CDDClientInfo info("refused", "7E57EEEE-0000-0000-0000-FFFFFFFFFFFF", "Wrong-Again");
    secrets.push_back("Wrong-Again");
    TXLNK::CFilterData filter;
    filter.AddEvent(-1, 0x1000, 0);
    // The dispatcher tells its host of a refusal after it sent the refusal frame: the last tokens'
    // reports may still be on their way, and must not count as this client's retries.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return notify.m_Errors >= kWrongTokens; }));
    const long refusedBefore = notify.m_Errors;
    ASSERT_TRUE(client->Connect("127.0.0.1", port, info, filter, true));
    ASSERT_TRUE(TestSupport::WaitFor([&] { return host.m_Refusals == 1; }));
    // The longest back-off is 5 s: a retry would come well within this.
    EXPECT_FALSE(TestSupport::WaitFor([&] { return notify.m_Errors > refusedBefore + 1; },
                                      std::chrono::seconds(10)))
        << "the refused client tried again";
    EXPECT_EQ(host.m_Refusals, 1);
    client.reset();

    // Neither the passwords nor their tokens, raw or in hex, appear in any record.
    size_t leaks = 0;
    const std::vector<SLogRecord> records = log.Records();
    for (const std::string &secret : secrets)
    {
        TXLNK::CClientAccessToken token;
        token.SetPassword(secret.c_str());
        Bytes saved(token.getSize());
        token.saveData(saved.data(), saved.size());
        // The token's own bytes follow its length field.
        const Bytes tokenBytes(saved.begin() + 4, saved.end());
        const std::string forms[] = {secret, std::string(tokenBytes.begin(), tokenBytes.end()),
                                     Hex(tokenBytes, "%02x"), Hex(tokenBytes, "%02X")};
        for (const SLogRecord &record : records)
            for (const std::string &form : forms)
                if (!form.empty() && record.text.find(form) != std::string::npos)
                {
                    ++leaks;
                    ADD_FAILURE() << "a record holds a secret: " << record.text;
                }
    }
    EXPECT_EQ(leaks, 0u);
    EXPECT_GT(records.size(), 0u) << "nothing was captured, so nothing was checked";
    Figure("wrong tokens: one 46-byte refusal then close, of 1,000",
           std::to_string(oneFrameThenClose));
    Figure("wrong tokens: log records holding a secret", std::to_string(leaks));
    dispatcher.reset();
}
