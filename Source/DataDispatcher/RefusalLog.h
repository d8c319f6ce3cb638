#pragma once

// The refusal lines of one dispatcher, each cause limited on its own (Tamrin::CLogRateLimit): a
// flood of refused connections writes the first line of each cause as it is, then at most one
// line a second telling how many lines of that cause were held back. The host's notifications
// are not limited: it hears of every refusal. Any thread; made with the dispatcher and destroyed
// with it, reporting then what is still held back.

#include "Log.h"
#include "tamrin/LogRateLimit.h"

namespace TXLNK
{
namespace detail
{
// The acceptance's functions, which write these lines and a few of their own.
constexpr CLogPoint kValidate("TXLNK::CDataDispatcher::ValidateConnectData");
constexpr CLogPoint kSocketAccepted("TXLNK::CDataDispatcher::OnSocketAccepted");
constexpr CLogPoint kNotAccepted("TXLNK::CDataDispatcher::OnSocketNotAccepted");

struct SRefusalLog
{
    Tamrin::CLogRateLimit m_DataSize{kValidate.Function(), ILogging::eError,
                                     "Data size too small. Connection refused!"};
    Tamrin::CLogRateLimit m_DataObject{kValidate.Function(), ILogging::eError,
                                       "Wrong Transfer object received. Connection refused!"};
    Tamrin::CLogRateLimit m_Event{kValidate.Function(), ILogging::eError,
                                  "Wrong Transfer event received. Connection refused!"};
    Tamrin::CLogRateLimit m_LoadData{kValidate.Function(), ILogging::eError,
                                     "Transfer.LoadData() failed. Connection refused!"};
    Tamrin::CLogRateLimit m_NameLength{kValidate.Function(), ILogging::eError,
                                       "Client name above the bound. Connection refused!"};
    Tamrin::CLogRateLimit m_FilterEntries{kValidate.Function(), ILogging::eError,
                                          "Filter above the entry bound. Connection refused!"};
    Tamrin::CLogRateLimit m_Password{kSocketAccepted.Function(), ILogging::eError,
                                     "Invalid Password received. Connection refused!"};
    Tamrin::CLogRateLimit m_AlreadyConnected{
        kSocketAccepted.Function(), ILogging::eError,
        "Rejected server connection request (already connected)!"};
    Tamrin::CLogRateLimit m_NotAccepted{kNotAccepted.Function(), ILogging::eError,
                                        "No authentication data received. Connection refused"};
};
} // namespace detail
} // namespace TXLNK
