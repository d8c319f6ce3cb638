/*
 * Holds the library's fixed message texts, some with %s slots for the caller to fill, keyed by id
 * in a single table shared by reference.
 */
#include "StringTable.h"

namespace TXLNK
{
namespace detail
{
const Tamrin::StringTable &LibraryStringTable()
{
    // Built on the first call, exactly once even when threads race, so code running during another
    // file's static initialisation also gets a complete table.
    static const Tamrin::StringTable table = {
        {IDS_CONNECTION_ERROR, "Connection error: %s"},
        {IDS_PASSWORD_WRONG, "password wrong"},
        {IDS_CONNECTION_REFUSED, "Connection refused from client %s. Invalide %s."},
        {IDS_REASON_DATA_SIZE, "data size"},
        {IDS_REASON_DATA_OBJECT, "data object"},
        {IDS_REASON_EVENT, "event"},
        {IDS_REASON_TRANSFER_OBJECT, "transfer object"},
        {IDS_REASON_PASSWORD, "password"},
        {IDS_REASON_NO_AUTHENTICATION, "(no) authentication received."},
        {IDS_ALREADY_CONNECTED, "Already connected to another client"},
        {IDS_VERSIONS_INCOMPATIBLE, "versions incompatible"},
    };
    return table;
}
} // namespace detail
} // namespace TXLNK
