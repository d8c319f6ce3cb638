// The dispatcher host program, run as a process of its own and driven from outside: its options,
// the line for each host callback, the counters at the stop and its exit codes. Clients are the
// library's own, over loopback TCP.

#include "DDClient.h"
#include "FilterData.h"
#include "Transfer.h"
#include "support/ChildProcess.h"
#include "support/ClientHost.h"
#include "support/TestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using ClientTest::CHost;
using TestSupport::CChildProcess;

// Upper limit for a single wait on the host process or on a client callback.
constexpr auto kWait = 10s;
constexpr unsigned kEvent = 0x1001;
// Registry section the host reads when no --password-key is given. The rows of the password test
// that store their value here rely on that.
constexpr const char *kDefaultKey = "SOFTWARE\\Orvane Kalvint\\Tarvexnet";
// "abc" through the cipher under its default key, from an independent RC4 run.
constexpr const char *kAbcEncrypted = "hex:3b6ca4";

// The host's environment: no registry file and the cipher's default key, unless a case says so.
std::map<std::string, std::string> HostEnvironment(const std::string &registryFile = "")
{
    return {{"TARVEX_REGISTRY", registryFile}, {"TARVEX_CIPHER_KEY", ""}};
}

// Returns true only after the child has printed its listening line, so a caller may connect or
// send a signal at once. A host that fails to start or never listens gives false, which is why the
// callers assert on it.
bool StartHost(CChildProcess &host, unsigned short port, std::vector<std::string> arguments,
               const std::map<std::string, std::string> &environment = HostEnvironment())
{
    // The port goes in front of the caller's options. A caller must not add --port itself, since
    // the host refuses an option given twice.
    arguments.insert(arguments.begin(), {"--port", std::to_string(port)});
    return host.Start(TARVEX_DISPATCHER_HOST, arguments, environment) &&
           host.WaitForOutLine("listening on " + std::to_string(port), kWait);
}

// Matches the pattern against the whole line, not a part of it. The zero timeout means it doesn't
// wait for output still to come, so it belongs after WaitForExit.
bool HasOutLine(const CChildProcess &host, const std::string &pattern)
{
    const std::regex expression(pattern);
    return host.WaitForOutLine(
        [&expression](const std::string &line) { return std::regex_match(line, expression); }, 0ms);
}

// A client over TCP; true once the host heard that the dispatcher accepted it.
bool Join(TXLNK::CDDClient &client, CHost &host, unsigned short port, const char *name,
          const char *password, const char *guid, bool subscribe = false)
{
    TXLNK::CDDClientInfo info = ClientTest::Identity(name, password, guid);
    TXLNK::CFilterData filter;
    // Without the subscription the filter stays empty, so a client such as bob can send the event
    // without getting it back.
    if (subscribe)
        filter.AddEvent(-1, kEvent, 0);
    // Connect returning true doesn't mean the client was admitted: it also returns true for the
    // wrong passwords used below. Only the "connected:0" line tells the two apart.
    return client.Connect("127.0.0.1", port, info, filter, true) &&
           host.WaitForLine("connected:0", kWait);
}

// A registry file for the host, removed with this object.
class CRegistryFile
{
  public:
    // The process id keeps test programs running side by side from sharing a file. Within one
    // process the name is the same each time, so only one such object may exist at once.
    explicit CRegistryFile(const std::string &text)
        : m_strPath(testing::TempDir() + "dispatcher_host_registry_" + std::to_string(getpid()) +
                    ".txt")
    {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a host can be started on it.
        std::ofstream(m_strPath) << text;
    }
    ~CRegistryFile()
    {
        std::remove(m_strPath.c_str());
    }
    const std::string &Path() const
    {
        return m_strPath;
    }

  private:
    std::string m_strPath;
};
} // namespace

// Follows two admitted clients, one message, one refusal and one departure through the host's
// output, then stops it and reads the counters. The waits between the steps fix their order, and
// with it the ids and the totals expected at the end.
TEST(DispatcherHost, PrintsEachHostCallbackAndTheCountersAtTheStop)
{
    const unsigned short port = TestSupport::FreeTcpPort();
    CChildProcess process;
    ASSERT_TRUE(StartHost(process, port,
                          {"--name", "bus", "--guid", "0e9a4b7c-1d2f-4e3a-9b8c-7d6e5f4a3b2c",
                           "--password-key", "Test\\DispatcherHost", "--password-value", "Secret",
                           "--password", "pw"}))
        << "no listening line";

    // Declared ahead of the clients made with them, so they are destroyed after those clients.
    CHost aliceHost, bobHost, malloryHost;
    auto alice = ClientTest::MakeClient(aliceHost, false);
    auto bob = ClientTest::MakeClient(bobHost, false);
    ASSERT_TRUE(
        Join(*alice, aliceHost, port, "alice", "pw", "6b29fc40-ca47-1067-b31d-00dd010662a1", true));
    ASSERT_TRUE(process.WaitForOutLine(
        [](const std::string &line) {
            return std::regex_match(line, std::regex("accepted -1 from 127\\.0\\.0\\.1:[0-9]+"));
        },
        kWait))
        << "no acceptance line for the first client";
    // Bob joins only after the line for alice has appeared. That order gives alice the id -1 and
    // bob -2, and the later "removed -1" line depends on it.
    ASSERT_TRUE(Join(*bob, bobHost, port, "bob", "pw", "6b29fc40-ca47-1067-b31d-00dd010662a2"));
    ASSERT_TRUE(process.WaitForOutLine(
        [](const std::string &line) {
            return std::regex_match(line, std::regex("accepted -2 from 127\\.0\\.0\\.1:[0-9]+"));
        },
        kWait));

    // One message with no payload: the dispatcher sends its 30 bytes to alice alone.
    TXLNK::CTransfer frame(1, 3, false, kEvent, false);
    ASSERT_TRUE(bob->SendData(&frame));
    // The delivery must be over before alice disconnects, otherwise the sent bytes counted at the
    // stop could be missing.
    ASSERT_TRUE(aliceHost.WaitForSeen(kEvent, 1, kWait));

    auto mallory = ClientTest::MakeClient(malloryHost, false);
    TXLNK::CDDClientInfo info =
        ClientTest::Identity("mallory", "wrong", "6b29fc40-ca47-1067-b31d-00dd010662a3");
    TXLNK::CFilterData filter;
    // The call itself succeeds in spite of the wrong password. The refusal shows up later, as a
    // line of the host.
    ASSERT_TRUE(mallory->Connect("127.0.0.1", port, info, filter, true));
    EXPECT_TRUE(process.WaitForOutLine(
        "refused: Connection refused from client 127.0.0.1. Invalide password.", kWait));

    alice->Disconnect();
    EXPECT_TRUE(process.WaitForOutLine("removed -1", kWait));

    // Bob is still connected at this point, yet a ClientCount of 0 is expected, so the count must
    // be printed after the host has let go of its clients.
    ASSERT_TRUE(process.Signal(SIGTERM));
    // Starts at a value other than 0, so an exit code that was never filled in can't pass for
    // success.
    int code = -1;
    ASSERT_TRUE(process.WaitForExit(code, kWait)) << "did not stop";
    EXPECT_EQ(code, 0);
    // One message in and one delivery out: 30 bytes to alice. A copy to bob as well would make it
    // 60, while the In counter would still be 1.
    EXPECT_TRUE(HasOutLine(process, "counter DataDispatcher/Sent 30 bytes"));
    EXPECT_TRUE(HasOutLine(process, "counter DataDispatcher/ClientCount 0"));
    EXPECT_TRUE(HasOutLine(process, "counter Queue/DataDispatcher/In 1"));
}

TEST(DispatcherHost, StopsCleanlyOnEitherSignal)
{
    for (const int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        const unsigned short port = TestSupport::FreeTcpPort();
        CChildProcess process;
        ASSERT_TRUE(StartHost(process, port, {}));
        ASSERT_TRUE(process.Signal(signal));
        int code = -1;
        ASSERT_TRUE(process.WaitForExit(code, kWait)) << "did not stop";
        EXPECT_EQ(code, 0);
        // The counters are printed even if no client ever connected.
        EXPECT_TRUE(HasOutLine(process, "counter DataDispatcher/ClientCount 0"));
    }
}

// Each row starts a fresh host on its own registry text and tries a password that must get in, one
// that must not, or both. The rows with another key or value name show that the host doesn't fall
// back to the password stored at the default place.
TEST(DispatcherHost, ReadsThePasswordWhereItsOptionsSay)
{
    struct SRow
    {
        const char *name;
        std::string registry;
        std::vector<std::string> arguments;
        const char *admitted; // a password that gets in, or null
        const char *refused;  // one that does not, or null
    };
    const std::string atDefault =
        std::string("[") + kDefaultKey + "]\nDispatcherPassword=" + kAbcEncrypted + "\n";
    const std::string atOwnKey = std::string("[Test\\Own]\nSecret=") + kAbcEncrypted + "\n";
    // In the first row the stored bytes decrypt to "abc", so "abc" gets in, while "abd", equally
    // long and different only in its last letter, is refused.
    const SRow rows[] = {
        {"the default key and value", atDefault, {}, "abc", "abd"},
        {"a key and value of the host's choice",
         atOwnKey,
         {"--password-key", "Test\\Own", "--password-value", "Secret"},
         "abc",
         nullptr},
        {"another key is not read", atDefault, {"--password-key", "Test\\Own"}, nullptr, "abc"},
        {"another value name is not read",
         atDefault,
         {"--password-value", "Other"},
         nullptr,
         "abc"},
        {"--password replaces what is stored there",
         atDefault,
         {"--password", "xyz"},
         "xyz",
         "abc"},
        {"--password at a key of the host's choice",
         atDefault,
         {"--password-key", "Test\\Own", "--password", "xyz"},
         "xyz",
         "abc"},
    };
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        // Declared before the process, so the file is removed only after the process object is
        // gone.
        CRegistryFile file(row.registry);
        const unsigned short port = TestSupport::FreeTcpPort();
        CChildProcess process;
        ASSERT_TRUE(StartHost(process, port, row.arguments, HostEnvironment(file.Path())));
        if (row.admitted != nullptr)
        {
            CHost host;
            auto client = ClientTest::MakeClient(host, false);
            EXPECT_TRUE(Join(*client, host, port, "in", row.admitted,
                             "6b29fc40-ca47-1067-b31d-00dd010662b1"));
        }
        if (row.refused != nullptr)
        {
            CHost host;
            auto client = ClientTest::MakeClient(host, false);
            TXLNK::CDDClientInfo info =
                ClientTest::Identity("out", row.refused, "6b29fc40-ca47-1067-b31d-00dd010662b2");
            TXLNK::CFilterData filter;
            ASSERT_TRUE(client->Connect("127.0.0.1", port, info, filter, true));
            // The host is new for this row and an admitted client causes no refusal, so this line
            // can only come from the client just connected.
            EXPECT_TRUE(process.WaitForOutLine(
                "refused: Connection refused from client 127.0.0.1. Invalide password.", kWait));
            // Checked after the refusal was printed; before that, a count of zero would prove
            // nothing.
            EXPECT_EQ(host.Count("connected:0"), 0u);
        }
    }
}

// Runs the host once per row and compares its exit code, the stream it wrote to and the start of a
// line there. The codes are 0 for help, 2 for arguments it can't accept and 1 for a port it can't
// listen on.
TEST(DispatcherHost, ExitsWithTheCodeItsArgumentsCallFor)
{
    boost::asio::io_context io;
    // Port 0 lets the system choose, and the constructor already binds and listens, so the
    // io_context need not run. The acceptor lives to the end of the test and keeps the port taken
    // for the last row.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
    const std::string takenPort = std::to_string(taken.local_endpoint().port());
    const std::string port = std::to_string(TestSupport::FreeTcpPort());
    struct SRow
    {
        const char *name;
        std::vector<std::string> arguments;
        int code;
        bool onStdout;      // where the expected line is
        std::string prefix; // the beginning of that line
    };
    const std::string usage = "usage: dispatcher_host --port P";
    // "12x" and "+80" would pass a lenient number parser as 12 and 80, and 70000 doesn't fit a
    // 16-bit port. Rows using the free port are wrong in another option only; a host that accepted
    // them would keep running and fail the wait for its exit.
    const SRow rows[] = {
        {"help", {"--help"}, 0, true, usage},
        {"no arguments", {}, 2, false, usage},
        {"no port", {"--name", "bus"}, 2, false, usage},
        {"port without its value", {"--port"}, 2, false, usage},
        {"port zero", {"--port", "0"}, 2, false, usage},
        {"port above 65535", {"--port", "70000"}, 2, false, usage},
        {"port not a number", {"--port", "12x"}, 2, false, usage},
        {"port with a sign", {"--port", "+80"}, 2, false, usage},
        {"unknown option", {"--port", port, "--bogus", "x"}, 2, false, usage},
        {"option given twice", {"--port", port, "--port", port}, 2, false, usage},
        {"help beside other options", {"--port", port, "--help"}, 2, false, usage},
        {"guid that is none", {"--port", port, "--guid", "not-a-guid"}, 2, false, usage},
        {"empty name", {"--port", port, "--name", ""}, 2, false, usage},
        {"empty password key", {"--port", port, "--password-key", ""}, 2, false, usage},
        {"empty password value name", {"--port", port, "--password-value", ""}, 2, false, usage},
        {"password without its value", {"--port", port, "--password"}, 2, false, usage},
        {"port taken",
         {"--port", takenPort},
         1,
         false,
         "dispatcher_host: could not listen on port " + takenPort},
    };
    for (const SRow &row : rows)
    {
        SCOPED_TRACE(row.name);
        CChildProcess process;
        // Started directly, not through StartHost: the arguments must be exactly those of the row,
        // and no listening line is to be expected.
        ASSERT_TRUE(process.Start(TARVEX_DISPATCHER_HOST, row.arguments, HostEnvironment()));
        int code = -1;
        ASSERT_TRUE(process.WaitForExit(code, kWait)) << "still running";
        EXPECT_EQ(code, row.code);
        const std::vector<std::string> lines =
            row.onStdout ? process.OutLines() : process.ErrLines();
        bool found = false;
        // Searching backwards from position 0 can only match there, so this tests whether the line
        // begins with the prefix.
        for (const std::string &line : lines)
            found = found || line.rfind(row.prefix, 0) == 0;
        EXPECT_TRUE(found) << "no line beginning \"" << row.prefix << "\"";
        if (row.code != 0)
        {
            // The message is evaluated only if the check fails, that is, when there is at least
            // one line, so front() is valid.
            EXPECT_TRUE(process.OutLines().empty()) << process.OutLines().front();
        }
    }
}
