/*
 * Keeps a client's identity, a name and a GUID, plus a derived form that adds an access token, and
 * converts both to and from flat byte records. A record holds the name first, then 16 bytes of id,
 * then the token in the derived form. Each later part is located by the size of the parts before
 * it, so loadData, saveData and getSize must change together. Callers size the buffer with getSize
 * before saveData, which reports nothing back.
 */
#include "DDClientInfo.h"

#include "RecordBytes.h"
#include "tamrin/PersistableString.h"

#include <cstring>
#include <utility>

namespace TXLNK
{
namespace
{
constexpr size_t kGuidSize = 16;

// Writes field by field at fixed offsets: Data1 at 0 to 3, Data2 at 4 and 5, Data3 at 6 and 7,
// Data4 at 8 to 15. That fills exactly kGuidSize bytes; the caller guarantees the room. GetGuid
// must mirror the offsets.
void PutGuid(unsigned char *out, const GUID &guid)
{
    detail::PutU32(out, guid.Data1);
    detail::PutU16(out + 4, guid.Data2);
    detail::PutU16(out + 6, guid.Data3);
    std::memcpy(out + 8, guid.Data4, sizeof(guid.Data4));
}

GUID GetGuid(const unsigned char *in)
{
    GUID guid{};
    guid.Data1 = detail::GetU32(in);
    guid.Data2 = detail::GetU16(in + 4);
    guid.Data3 = detail::GetU16(in + 6);
    std::memcpy(guid.Data4, in + 8, sizeof(guid.Data4));
    return guid;
}

// Building a std::string from a null pointer is undefined, so null becomes an empty name here.
std::string NameOf(const char *name)
{
    return name != nullptr ? std::string(name) : std::string();
}
} // namespace

CDDClientInfoServer::CDDClientInfoServer() : m_guidClientUniqueId(GUID_NULL)
{
}

CDDClientInfoServer::CDDClientInfoServer(const char *name, const char *uniqueId)
    : m_strClientName(NameOf(name)), m_guidClientUniqueId(StringToGuid(uniqueId))
{
}

CDDClientInfoServer::CDDClientInfoServer(const char *name, const GUID &uniqueId)
    : m_strClientName(NameOf(name)), m_guidClientUniqueId(uniqueId)
{
}

CDDClientInfoServer::CDDClientInfoServer(const CDDClientInfoServer &other) = default;

CDDClientInfoServer &CDDClientInfoServer::operator=(const CDDClientInfoServer &other)
{
    if (this != &other)
    {
        m_strClientName = other.m_strClientName;
        m_guidClientUniqueId = other.m_guidClientUniqueId;
    }
    return *this;
}

CDDClientInfoServer::~CDDClientInfoServer() = default;

bool CDDClientInfoServer::loadData(const unsigned char *data, size_t size)
{
    if (data == nullptr || size < getSize())
        return false;
    std::string name;
    // A name that does not fit is a broken record: reading the id from behind it would take
    // bytes of the name, or of whatever follows, as the client's id.
    if (!CPersistableString::loadData(name, data, size))
        return false;
    const size_t nameSize = CPersistableString::getSize(name);
    // The first test keeps the unsigned subtraction from wrapping. With size 30 and nameSize 20,
    // only 10 bytes remain for the 16-byte id, so the load fails.
    if (nameSize > size || size - nameSize < kGuidSize)
    {
        // The new name is kept although the load fails; the id stays as it was.
        m_strClientName = std::move(name);
        return false;
    }
    m_strClientName = std::move(name);
    m_guidClientUniqueId = GetGuid(data + nameSize);
    return true;
}

void CDDClientInfoServer::saveData(unsigned char *buffer, size_t size) const
{
    // A null or too small buffer is left untouched, and the caller gets no sign of it.
    if (buffer == nullptr || size < getSize())
        return;
    CPersistableString::saveData(m_strClientName, buffer, size);
    PutGuid(buffer + CPersistableString::getSize(m_strClientName), m_guidClientUniqueId);
}

size_t CDDClientInfoServer::getSize() const
{
    return CPersistableString::getSize(m_strClientName) + kGuidSize;
}

bool CDDClientInfoServer::IsEmpty() const
{
    // Both parts must be unset: a name without an id, or an id without a name, counts as not
    // empty.
    return m_strClientName.empty() && m_guidClientUniqueId == GUID_NULL;
}

GUID CDDClientInfoServer::GetClientUniqueId() const
{
    return m_guidClientUniqueId;
}

const char *CDDClientInfoServer::GetClientName() const
{
    // The pointer belongs to the stored string: it is good only until the name is assigned or
    // loaded again, or the object goes.
    return m_strClientName.c_str();
}

bool CDDClientInfoServer::IsClientOfUniqueId(GUID uniqueId) const
{
    return uniqueId == m_guidClientUniqueId;
}

bool CDDClientInfoServer::IsClientOfUniqueId(const char *uniqueId) const
{
    return IsClientOfUniqueId(StringToGuid(uniqueId));
}

// UuidFromStringA takes the plain hyphenated form, so a text in braces fails and yields GUID_NULL.
// A null text yields the nil id too.
GUID CDDClientInfoServer::StringToGuid(const char *text)
{
    GUID guid = GUID_NULL;
    // Never a partly read value: an unreadable text is "no unique id".
    if (UuidFromStringA(reinterpret_cast<const unsigned char *>(text), &guid) != RPC_S_OK)
        guid = GUID_NULL;
    return guid;
}

CDDClientInfo::CDDClientInfo() = default;

CDDClientInfo::CDDClientInfo(const char *name, const char *uniqueId, const char *password)
    : CDDClientInfoServer(name, uniqueId)
{
    m_ClientAccessToken.SetPassword(password);
}

CDDClientInfo::CDDClientInfo(const char *name, const GUID &uniqueId, const char *password)
    : CDDClientInfoServer(name, uniqueId)
{
    m_ClientAccessToken.SetPassword(password);
}

CDDClientInfo::CDDClientInfo(const CDDClientInfo &other) = default;

CDDClientInfo &CDDClientInfo::operator=(const CDDClientInfo &other)
{
    if (this != &other)
    {
        // A hand-written assignment does not copy the base by itself; without this call the name
        // and id would stay the old ones.
        CDDClientInfoServer::operator=(other);
        m_ClientAccessToken = other.m_ClientAccessToken;
    }
    return *this;
}

CDDClientInfo::~CDDClientInfo() = default;

bool CDDClientInfo::loadData(const unsigned char *data, size_t size)
{
    if (data == nullptr || size < getSize())
        return false;
    if (!CDDClientInfoServer::loadData(data, size))
        return false;
    // Measured after the identity is loaded, since the length of the name just read decides where
    // the token starts. The qualified call leaves the token's own size out.
    const size_t identitySize = CDDClientInfoServer::getSize();
    // A token that does not fit leaves the token as it was; the identity still counts as loaded.
    m_ClientAccessToken.loadData(data + identitySize, size - identitySize);
    return true;
}

void CDDClientInfo::saveData(unsigned char *buffer, size_t size) const
{
    if (buffer == nullptr || size < getSize())
        return;
    CDDClientInfoServer::saveData(buffer, size);
    const size_t identitySize = CDDClientInfoServer::getSize();
    m_ClientAccessToken.saveData(buffer + identitySize, size - identitySize);
}

size_t CDDClientInfo::getSize() const
{
    return CDDClientInfoServer::getSize() + m_ClientAccessToken.getSize();
}

bool CDDClientInfo::IsEmpty() const
{
    return CDDClientInfoServer::IsEmpty() && m_ClientAccessToken.IsEmpty();
}

// Returns a reference into this object, so it must not outlive it and shows later loads and
// assignments.
const CClientAccessToken &CDDClientInfo::GetClientAccessToken() const
{
    return m_ClientAccessToken;
}
} // namespace TXLNK
