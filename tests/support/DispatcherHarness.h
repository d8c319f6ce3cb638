#pragma once

// A real dispatcher for the tests of every folder: made and started by the test on a loopback
// port, destroyed with the harness; and the authentication that lets every client in.

#include "Authentication.h"
#include "DataDispatcher.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport
{
constexpr const char *kDispatcherGuid = "6B29FC40-CA47-1067-B31D-00DD010662DA";

// Lets every client in: tests that are not about passwords. Given refusals, a client whose name
// begins with one of their letters gets that answer instead (how the fuzz targets reach both kinds
// of refusal without a password store). Safe for concurrent calls.
class CAllowAll : public TXLNK::IAuthentication
{
  public:
    CAllowAll() = default;
    CAllowAll(std::initializer_list<std::pair<char, enumAuthResult>> refusals);

    enumAuthResult AllowAccess(const TXLNK::CDDClientInfo &info) const override;

  private:
    std::vector<std::pair<char, enumAuthResult>> m_Refusals;
};

// What the harness makes its dispatcher with. Authentication and notify, when given, must outlive
// the harness's dispatcher: declare them before the harness (or in a base class before it).
struct SDispatcherOptions
{
    std::string name = "test";
    std::string guid = kDispatcherGuid;
    // Null: the harness's own CAllowAll.
    const TXLNK::IAuthentication *authentication = nullptr;
    // Null: the dispatcher has no host callbacks.
    TXLNK::IDataDispatcherNotify *notify = nullptr;
};

// One dispatcher at a time. A test fixture may derive from the harness and use the dispatcher and
// port directly, dropping the dispatcher or putting one of its own in its place.
class CDispatcherHarness
{
  public:
    explicit CDispatcherHarness(SDispatcherOptions options = {});
    ~CDispatcherHarness();
    CDispatcherHarness(const CDispatcherHarness &) = delete;
    CDispatcherHarness &operator=(const CDispatcherHarness &) = delete;

    // Makes the dispatcher of the options (or takes the given one, a derived dispatcher say) in
    // place of any before it, and listens on port, a free loopback port when 0. False when it does
    // not listen on TCP; the dispatcher stays (serving in-process clients, as a host's would).
    bool Start(unsigned short port = 0);
    bool Start(std::shared_ptr<TXLNK::CDataDispatcher> dispatcher, unsigned short port = 0);
    // Lets go of the dispatcher: destroys it unless the test holds it too.
    void Stop();

    unsigned short Port() const
    {
        return m_usPort;
    }
    // True when the last Start listens on TCP.
    bool Listening() const
    {
        return m_bListening;
    }
    const std::shared_ptr<TXLNK::CDataDispatcher> &Dispatcher() const
    {
        return m_pDispatcher;
    }

  protected:
    SDispatcherOptions m_Options;
    CAllowAll m_AllowAll;
    unsigned short m_usPort = 0;
    bool m_bListening = false;
    std::shared_ptr<TXLNK::CDataDispatcher> m_pDispatcher;
};
} // namespace TestSupport
