// The first frame of a TCP connection as the dispatcher meets it before the peer is known: the
// listener's hand-over (OnSocketAccepted) on a real loopback socket, with an authentication stub
// that allows, refuses or has no password depending on the first letter of the client's name.
//
// Invariants: every refusal text the host is given is the refusal text of the string table with
// one of its reasons; an accepted client is removed again once its socket closes.

#include "Authentication.h"
#include "DDClientInfo.h"
#include "DataDispatcher.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LoopbackDispatcher.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::QuietLogs();
    Fuzz::CLoopbackDispatcher &server = Fuzz::CLoopbackDispatcher::Instance();
    Fuzz::CSocketPair pair = server.MakePair();
    if (!pair.server)
        return 0;
    // The listener hands over a buffer it owns and may be changed: give it an exact copy.
    Fuzz::Bytes first(data, data + size);
    bool incomplete = false;
    const bool accepted = server.Dispatcher().OnSocketAccepted(
        pair.server, first.empty() ? nullptr : first.data(), first.size(), incomplete);
    FUZZ_CHECK(!(accepted && incomplete));
    pair.Close();
    server.CheckErrorTexts();
    if (accepted)
        FUZZ_CHECK(server.WaitUntilNoClients());
    return 0;
}
