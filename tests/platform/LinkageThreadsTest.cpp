#include "LinkageTestPeers.h"
#include "linkage/AutoConnect.h"
#include "linkage/MemoryBroker.h"
#include "linkage/SocketClient.h"

#include <gtest/gtest.h>

using namespace LinkageTest;
using TestSupport::WaitFor;

namespace
{
// What `ls /proc/PID/task` shows of the layer: every thread it makes carries its name, so a
// reader of a running host can tell what each one is.
TEST(LinkageThreads, EveryThreadOfTheLayerCarriesItsName)
{
    const unsigned short nobody = TestSupport::FreeTcpPort();
    const Bytes data = Frame(0);
    // A TCP client's attempt runs on the shared client io_context and resolves on its resolver
    // thread, an in-process client's runs on the delivery threads; both are refused, nobody
    // listens.
    auto tcpNotify = std::make_shared<CRecordingClient>();
    auto tcp = LNK::CIOCPSocketClient::CreateIOCPSocketClient(tcpNotify, "names");
    ASSERT_TRUE(tcp->Connect("127.0.0.1", nobody, data.data(), data.size()));
    auto memoryNotify = std::make_shared<CRecordingClient>();
    auto memory = LNK::MemoryClientSideConnection::Create(memoryNotify);
    ASSERT_TRUE(memory->Connect("localhost", nobody, data.data(), data.size()));
    LNK::CAutoConnector connector;
    ASSERT_TRUE(WaitFor([&] {
        return tcpNotify->Count("error 10061") == 1 && memoryNotify->Count("error 10061") == 1;
    }));

    // A thread shows its maker's name until it has named itself: looked at until every thread
    // carries its own, within the deadline. The test's own main thread aside, every thread here
    // is one of the libraries'.
    std::string unnamed;
    const bool named = WaitFor([&] {
        unnamed.clear();
        for (const SThreadName &thread : TestSupport::ThreadsNotNamed(
                 [](const std::string &name) { return name.rfind("Tx", 0) == 0; }))
            unnamed += " " + std::to_string(thread.id) + ":" + thread.name;
        return unnamed.empty();
    });
    EXPECT_TRUE(named) << "threads without a name of the libraries:" << unnamed;
    for (const char *name : {"TxClientIo", "TxResolver", "TxMemDelivery", "TxAutoConnect"})
        EXPECT_GE(CountThreadsNamed(name), 1u) << "no thread named " << name;
}
} // namespace
