// A host built against the installed package: frames a version record and reads it back.
#include <vector>

#include "DDServerInfo.h"
#include "Transfer.h"

int main()
{
    TXLNK::DDServerInfo version;
    TXLNK::CTransfer frame(1, -1, false, TXLNK::DD_EVENT_ACCEPTED, true);
    frame.SaveData(&version);
    std::vector<unsigned char> bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());

    TXLNK::CTransfer read;
    size_t consumed = 0;
    bool incomplete = false;
    if (!read.LoadStream(bytes.data(), bytes.size(), consumed, incomplete) || consumed != bytes.size())
        return 1;
    return read.getEvent() == TXLNK::DD_EVENT_ACCEPTED ? 0 : 1;
}
