// Taking in new clients: validation of the first frame, authentication of TCP clients, the
// already-connected hook, listing and start of the endpoint, and the refusals.

#include "DataDispatcher.h"
#include "DataDispatcher/RefusalLog.h"
#include "DataDispatcher/ServerSupport.h"
#include "DllMain.h"
#include "FilterChange.h"
#include "FrameKinds.h"
#include "LivenessGate.h"
#include "StringTable.h"
#include "linkage/LinkageSettings.h"
#include "linkage/Socket.h"
#include "tamrin/MemoryBuffer.h"
#include "tamrin/Settings.h"

#include <exception>
#include <limits>

namespace TXLNK
{
namespace
{
// Every endpoint's name goes into the client-list reply, which must fit one frame. With names of
// at most 1,000 bytes (a record of 1,020 bytes) the list of 65,536 clients takes 66,846,724 bytes,
// inside the default frame bound of 64 MiB.
constexpr std::uint64_t kDefaultMaxClientNameBytes = 1000;
} // namespace

std::shared_ptr<CDDServer> CDataDispatcher::MakeEndpoint(CFilterData &filter)
{
    auto endpoint = std::make_shared<CDDServer>(*this, filter);
    endpoint->m_pGate = m_pGate;
    return endpoint;
}

bool CDataDispatcher::ValidateConnectData(unsigned char *data, size_t size, CTransfer &transfer,
                                          CFilterData &filter, const CStringA &client,
                                          bool &incomplete)
{
    size_t consumed = 0;
    return ValidateFirstFrame(data, size, transfer, filter, client, incomplete, consumed);
}

bool CDataDispatcher::ValidateFirstFrame(unsigned char *data, size_t size, CTransfer &transfer,
                                         CFilterData &filter, const CStringA &client,
                                         bool &incomplete, size_t &consumed)
{
    incomplete = false;
    consumed = 0;
    if (data == nullptr || size < transfer.getSize())
    {
        incomplete = true;
        if (size != 0)
        {
            m_pRefusalLog->m_DataSize.Log([&] {
                return fmt::format("Data size too small. Connection refused! Client={}",
                                   client.GetString());
            });
            NotifyError(client, IDS_REASON_DATA_SIZE);
        }
        return false;
    }
    if (!transfer.LoadStream(data, size, consumed, incomplete) || consumed > size)
    {
        m_pRefusalLog->m_DataObject.Log([&] {
            // The limit is the listener's bound on a first frame, the most it reads before it
            // gives the bytes to the dispatcher.
            const std::uint64_t limit = Tamrin::GetSettingU64(LNK::SETTING_FIRST_FRAME_MAX_BYTES,
                                                              LNK::DEFAULT_FIRST_FRAME_MAX_BYTES);
            return fmt::format("Wrong Transfer object received (received data size={}, limit={}). "
                               "Connection refused! Client={}",
                               size, limit, client.GetString());
        });
        NotifyError(client, IDS_REASON_DATA_OBJECT);
        return false;
    }
    if (!detail::IsControlEvent(transfer.getEvent()))
    {
        m_pRefusalLog->m_Event.Log([&] {
            return fmt::format("Wrong Transfer event received. Connection refused! Client={}",
                               client.GetString());
        });
        NotifyError(client, IDS_REASON_EVENT);
        return false;
    }
    if (!transfer.LoadData(&filter))
    {
        m_pRefusalLog->m_LoadData.Log([&] {
            return fmt::format("Transfer.LoadData() failed. Connection refused! Client={}",
                               client.GetString());
        });
        NotifyError(client, IDS_REASON_TRANSFER_OBJECT);
        return false;
    }
    // Counted from the identity's serialised size, so that bytes behind a zero byte count too.
    const std::uint64_t nameBytes =
        filter.GetClientInfo().CDDClientInfoServer::getSize() - CDDClientInfoServer().getSize();
    const std::uint64_t nameBound =
        Tamrin::GetSettingU64("MAX_CLIENT_NAME_BYTES", kDefaultMaxClientNameBytes);
    if (nameBytes > nameBound)
    {
        m_pRefusalLog->m_NameLength.Log([&] {
            return fmt::format("Client name of {} bytes, above the bound of {}. Connection "
                               "refused! Client={}",
                               nameBytes, nameBound, client.GetString());
        });
        NotifyError(client, IDS_REASON_TRANSFER_OBJECT);
        return false;
    }
    // The endpoint's filter is made from this one: a filter it could not take is not a valid
    // first frame either.
    const std::uint64_t entries = detail::CFilterEntries::MadeFrom(filter);
    const std::uint64_t entryBound = detail::MaxFilterEntries();
    if (entries > entryBound)
    {
        m_pRefusalLog->m_FilterEntries.Log([&] {
            return fmt::format("Filter of {} entries, above the bound of {}. Connection "
                               "refused! Client={}",
                               entries, entryBound, client.GetString());
        });
        NotifyError(client, IDS_REASON_TRANSFER_OBJECT);
        return false;
    }
    return true;
}

void CDataDispatcher::NotifyError(const CStringA &client, unsigned int reasonId)
{
    if (m_pNotify == nullptr)
        return;
    CStringA format;
    CStringA reason;
    format.LoadString(GetModuleInstance(), IDS_CONNECTION_REFUSED);
    reason.LoadString(GetModuleInstance(), reasonId);
    CStringA text;
    text.Format(format.GetString(), client.GetString(), reason.GetString());
    m_pNotify->OnError(text.GetString());
}

bool CDataDispatcher::SendRefusal(const std::shared_ptr<Socket> &socket, unsigned event)
{
    DDServerInfo info;
    {
        std::lock_guard<std::mutex> lock(m_ServerInfoMutex);
        info.assign(m_ServerInfo);
    }
    CTransfer refusal(1, -1, false, event, true);
    refusal.SaveData(&info);
    const auto size = static_cast<std::uint32_t>(refusal.getSize());
    CMemoryBuffer buffer;
    if (buffer.Allocate(size) == 0)
        return false;
    refusal.SaveStream(buffer.GetBuffer(), buffer.GetSize());
    LNK::CSocket::SendAndForceShutdown(socket, buffer.GetBuffer(), size);
    return true;
}

bool CDataDispatcher::OnNewConnect(const std::shared_ptr<IDDServer> &server, const char *address,
                                   std::vector<std::shared_ptr<IDDServer>> &drop)
{
    (void)server;
    (void)address;
    (void)drop;
    return true;
}

void CDataDispatcher::AddServer(const std::shared_ptr<IDDServer> &server, const char *label)
{
    m_vecServers.emplace_back(server, label);
    m_pClientCount->set(static_cast<double>(m_vecServers.size()));
}

SServerEntry *CDataDispatcher::FindServerById(long id)
{
    for (SServerEntry &entry : m_vecServers)
    {
        if (entry.m_pServer && entry.m_pServer->GetID() == id)
            return &entry;
    }
    return nullptr;
}

// Ids count down from -1. After 2^31 starts they would leave the 32 bits that a queued message
// keeps of its sender, so they begin again at -1; an id still in use is passed over, because the
// worker tells the sender from the others by its id.
long CDataDispatcher::NextFreeSocketId()
{
    for (;;)
    {
        if (m_lNextSocketId < std::numeric_limits<std::int32_t>::min())
            m_lNextSocketId = -1;
        if (FindServerById(static_cast<long>(m_lNextSocketId)) == nullptr)
            return static_cast<long>(m_lNextSocketId);
        --m_lNextSocketId;
    }
}

bool CDataDispatcher::OnSocketAccepted(const std::shared_ptr<Socket> &socket, unsigned char *data,
                                       size_t size, bool &incomplete)
{
    incomplete = false;
    try
    {
        CFilterData filter;
        filter.SetClientInfo(CDDClientInfo("", GUID_NULL, ""));
        CTransfer transfer;
        std::string address;
        unsigned short port = 0;
        if (!socket || !LNK::CSocket::FormatAddress(socket, address, port))
            return false;
        const CStringA client(address);
        size_t consumed = 0;
        if (!ValidateFirstFrame(data, size, transfer, filter, client, incomplete, consumed))
            return false;

        const IAuthentication::enumAuthResult access =
            m_pAuthentication->AllowAccess(filter.GetClientInfo());
        if (access != IAuthentication::eAccessAllowed)
        {
            detail::LogTrace(detail::kSocketAccepted,
                             "Invalid Password received. Connection to {}:{} refused", address,
                             port);
            if (!SendRefusal(socket, DD_EVENT_PASSWORD_WRONG))
                return false;
            m_pRefusalLog->m_Password.Log(
                [] { return std::string("Invalid Password received. Connection refused!"); });
            NotifyError(client, IDS_REASON_PASSWORD);
            return false;
        }
        detail::LogTrace(detail::kSocketAccepted, "Authentication to {}:{} is valid", address,
                         port);

        std::shared_ptr<CDDServer> endpoint = MakeEndpoint(filter);
        std::shared_ptr<IDDServer> server = endpoint;
        std::vector<std::shared_ptr<IDDServer>> drop;
        {
            CReadWriteLock lock(m_Lock, false, true);
            if (!OnNewConnect(server, address.c_str(), drop))
            {
                m_pRefusalLog->m_AlreadyConnected.Log([] {
                    return std::string("Rejected server connection request (already connected)!");
                });
                NotifyError(client, IDS_ALREADY_CONNECTED);
                SendRefusal(socket, DD_EVENT_ALREADY_CONNECTED);
                return false;
            }
            AddServer(server, address.c_str());
            detail::LogTrace(detail::kSocketAccepted, "DataDispatcher contains {} items.",
                             m_vecServers.size());
            // The reader may have skipped noise in front of the first frame: what the endpoint gets
            // starts right behind the frame, not at the frame's size.
            const long id = NextFreeSocketId();
            if (!endpoint->StartAsSocket(id, socket, data + consumed, size - consumed))
            {
                RemoveServer(server);
                return false;
            }
            if (consumed < size)
                detail::LogTrace(detail::kSocketAccepted,
                                 "DataDispatcher received multiple messages. Remaining size {}",
                                 size - consumed);
            m_lNextSocketId = static_cast<std::int64_t>(id) - 1;
        }
        for (const std::shared_ptr<IDDServer> &old : drop)
        {
            if (old)
                OnDisconnected(old);
        }
        if (m_pNotify != nullptr)
            m_pNotify->OnSocketClientAccepted(endpoint->GetID(), address.c_str(), port);
        return true;
    }
    catch (const std::exception &e)
    {
        detail::LogAt(ILogging::eError, detail::kSocketAccepted,
                      std::string("Acceptance failed: ") + e.what());
    }
    catch (...)
    {
        detail::LogAt(ILogging::eError, detail::kSocketAccepted, "Acceptance failed");
    }
    return false;
}

namespace
{
constexpr detail::CLogPoint kMemoryAccepted("TXLNK::CDataDispatcher::OnMemoryClientAccepted");
} // namespace

bool CDataDispatcher::OnMemoryClientAccepted(long id, unsigned char *data, size_t size)
{
    try
    {
        detail::LogTrace(kMemoryAccepted, "Accepting client {}.", id);
        CTransfer transfer;
        CFilterData filter;
        bool incomplete = false;
        if (!ValidateConnectData(data, size, transfer, filter, CStringA("127.0.0.1"), incomplete))
            return false;
        std::shared_ptr<CDDServer> endpoint = MakeEndpoint(filter);
        std::shared_ptr<IDDServer> server = endpoint;
        const std::string label = "MemoryClient_" + std::to_string(id);
        {
            // Started and listed under one holding of the lock, as on the TCP road: a removal of
            // the new endpoint cannot run before it is listed and leave a dead entry behind.
            CReadWriteLock lock(m_Lock, false, true);
            endpoint->StartAsMemory(id);
            if (FindServerById(id) != nullptr)
            {
                // The client was told it is accepted; a connection that nothing is listed for would
                // leave it believing so for ever.
                detail::LogAt(
                    ILogging::eError, kMemoryAccepted,
                    fmt::format("Client {} is already listed; new connection closed.", id));
                endpoint->Disconnect();
                return true;
            }
            AddServer(server, label.c_str());
        }
        if (m_pNotify != nullptr)
            m_pNotify->OnMemoryClientAccepted(endpoint->GetID());
        return true;
    }
    catch (const std::exception &e)
    {
        detail::LogAt(ILogging::eError, kMemoryAccepted,
                      std::string("Acceptance failed: ") + e.what());
    }
    catch (...)
    {
        detail::LogAt(ILogging::eError, kMemoryAccepted, "Acceptance failed");
    }
    return false;
}

void CDataDispatcher::OnSocketNotAccepted(const std::shared_ptr<Socket> &socket)
{
    if (!socket)
        return;
    try
    {
        std::string address;
        if (LNK::CSocket::FormatAddress(socket, address))
            m_pRefusalLog->m_NotAccepted.Log([&] {
                return fmt::format(" No authentication data received. Connection refused: {}!",
                                   address);
            });
        NotifyError(CStringA(address), IDS_REASON_NO_AUTHENTICATION);
        if (m_pNotify != nullptr)
            m_pNotify->OnClientNotAccepted(socket);
    }
    catch (...)
    {
        detail::LogAt(ILogging::eError, detail::kNotAccepted, "Refusal notice failed");
    }
}
} // namespace TXLNK
