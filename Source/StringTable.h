#pragma once

#include "tamrin/StringTable.h"

namespace TXLNK
{
// Ids of the library's own string table, registered under its module handle at load.
constexpr unsigned IDS_CONNECTION_ERROR = 101;         // "Connection error: %s"
constexpr unsigned IDS_PASSWORD_WRONG = 102;           // "password wrong"
constexpr unsigned IDS_CONNECTION_REFUSED = 103;       // "Connection refused from client %s. ..."
constexpr unsigned IDS_REASON_DATA_SIZE = 104;         // "data size"
constexpr unsigned IDS_REASON_DATA_OBJECT = 105;       // "data object"
constexpr unsigned IDS_REASON_EVENT = 106;             // "event"
constexpr unsigned IDS_REASON_TRANSFER_OBJECT = 107;   // "transfer object"
constexpr unsigned IDS_REASON_PASSWORD = 108;          // "password"
constexpr unsigned IDS_REASON_NO_AUTHENTICATION = 109; // "(no) authentication received."
constexpr unsigned IDS_ALREADY_CONNECTED = 110;        // "Already connected to another client"
constexpr unsigned IDS_VERSIONS_INCOMPATIBLE = 111;    // "versions incompatible"

namespace detail
{
// Texts 101 to 111, as hosts and operators have always seen them (spelling included).
const Tamrin::StringTable &LibraryStringTable();
} // namespace detail
} // namespace TXLNK
