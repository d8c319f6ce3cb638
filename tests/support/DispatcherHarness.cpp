#include "support/DispatcherHarness.h"

#include "DDClientInfo.h"
#include "support/TestSupport.h"

namespace TestSupport
{
CAllowAll::CAllowAll(std::initializer_list<std::pair<char, enumAuthResult>> refusals)
    : m_Refusals(refusals)
{
}

CAllowAll::enumAuthResult CAllowAll::AllowAccess(const TXLNK::CDDClientInfo &info) const
{
    const char *name = info.GetClientName();
    for (const auto &refusal : m_Refusals)
        if (name != nullptr && name[0] == refusal.first)
            return refusal.second;
    return eAccessAllowed;
}

CDispatcherHarness::CDispatcherHarness(SDispatcherOptions options) : m_Options(std::move(options))
{
}

CDispatcherHarness::~CDispatcherHarness()
{
    Stop();
}

bool CDispatcherHarness::Start(unsigned short port)
{
    const TXLNK::IAuthentication &authentication =
        m_Options.authentication != nullptr ? *m_Options.authentication : m_AllowAll;
    return Start(std::make_shared<TXLNK::CDataDispatcher>(m_Options.name.c_str(),
                                                          m_Options.guid.c_str(), authentication,
                                                          m_Options.notify),
                 port);
}

bool CDispatcherHarness::Start(std::shared_ptr<TXLNK::CDataDispatcher> dispatcher,
                               unsigned short port)
{
    if (!dispatcher)
        return Start(port);
    m_pDispatcher = std::move(dispatcher);
    m_usPort = port != 0 ? port : FreeTcpPort();
    m_bListening = m_pDispatcher->StartListen(m_usPort);
    return m_bListening;
}

void CDispatcherHarness::Stop()
{
    // As a host does before it lets go: Shutdown returns once the dispatcher's threads are out of
    // every callback, so the authentication and notify objects it was given may go after it. A
    // reset alone can leave the last reference to an io thread still inside an acceptance, which
    // then calls the host's notify after the fixture has destroyed it.
    if (m_pDispatcher)
        m_pDispatcher->Shutdown();
    m_pDispatcher.reset();
}
} // namespace TestSupport
