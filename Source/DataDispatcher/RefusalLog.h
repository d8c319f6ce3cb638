#pragma once

// The refusal lines of one dispatcher, each cause limited on its own (Tamrin::CLogRateLimit): a
// flood of refused connections writes the first line of each cause as it is, then at most one
// line a second telling how many lines of that cause were held back. The host's notifications
// are not limited: it hears of every refusal. Any thread; made with the dispatcher and destroyed
// with it, reporting then what is still held back.

#include "tamrin/LogRateLimit.h"

namespace TXLNK
{
namespace detail
{
constexpr const char *kValidateFunction = "TXLNK::CDataDispatcher::ValidateConnectData";
constexpr const char *kSocketAcceptedFunction = "TXLNK::CDataDispatcher::OnSocketAccepted";
constexpr const char *kNotAcceptedFunction = "TXLNK::CDataDispatcher::OnSocketNotAccepted";

struct SRefusalLog
{
    Tamrin::CLogRateLimit m_DataSize{kValidateFunction, ILogging::eError,
                                     "Data size too small. Connection refused!"};
    Tamrin::CLogRateLimit m_DataObject{kValidateFunction, ILogging::eError,
                                       "Wrong Transfer object received. Connection refused!"};
    Tamrin::CLogRateLimit m_Event{kValidateFunction, ILogging::eError,
                                  "Wrong Transfer event received. Connection refused!"};
    Tamrin::CLogRateLimit m_LoadData{kValidateFunction, ILogging::eError,
                                     "Transfer.LoadData() failed. Connection refused!"};
    Tamrin::CLogRateLimit m_NameLength{kValidateFunction, ILogging::eError,
                                       "Client name above the bound. Connection refused!"};
    Tamrin::CLogRateLimit m_FilterEntries{kValidateFunction, ILogging::eError,
                                          "Filter above the entry bound. Connection refused!"};
    Tamrin::CLogRateLimit m_Password{kSocketAcceptedFunction, ILogging::eError,
                                     "Invalid Password received. Connection refused!"};
    Tamrin::CLogRateLimit m_AlreadyConnected{
        kSocketAcceptedFunction, ILogging::eError,
        "Rejected server connection request (already connected)!"};
    Tamrin::CLogRateLimit m_NotAccepted{kNotAcceptedFunction, ILogging::eError,
                                        "No authentication data received. Connection refused"};
};
} // namespace detail
} // namespace TXLNK
