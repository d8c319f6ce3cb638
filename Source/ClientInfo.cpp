/*
 * Turns the port, id, server name and connection flag of one client into a byte record and back.
 * The record holds the port at offset 0, the id at 2, the name length as 64 bits at 6, the name
 * without terminator at 14 and one flag byte right behind it. The object owns its name as a heap
 * copy; a null and an empty name give the same record, which loads as null.
 */
#include "ClientInfo.h"

#include "RecordBytes.h"

#include <cstring>

namespace TXLNK
{
namespace
{
// Port 2, id 4, length 8 and flag 1 make 15. A name of three characters gives 18 bytes, with the
// flag at offset 17.
constexpr size_t kFixedSize = 15;
constexpr size_t kNameOffset = 14;

// A fresh NUL-terminated copy of length bytes, or null for no name.
char *CopyName(const char *name, size_t length)
{
    if (name == nullptr)
        return nullptr;
    char *copy = new char[length + 1];
    std::memcpy(copy, name, length);
    copy[length] = '\0';
    return copy;
}

size_t NameLength(const char *name)
{
    return name != nullptr ? std::strlen(name) : 0;
}
} // namespace

CClientInfo::CClientInfo()
    : m_usPort(0), m_lClientID(0), m_bConnectionEstablished(false), m_pszServerName(nullptr)
{
}

CClientInfo::CClientInfo(unsigned short port, long clientId, const char *serverName,
                         bool connectionEstablished)
    : m_usPort(port), m_lClientID(static_cast<LONG>(clientId)),
      m_bConnectionEstablished(connectionEstablished),
      m_pszServerName(CopyName(serverName, NameLength(serverName)))
{
}

CClientInfo::CClientInfo(const CClientInfo &other) : CClientInfo()
{
    Assign(other);
}

const CClientInfo &CClientInfo::operator=(const CClientInfo &other)
{
    Assign(other);
    return *this;
}

CClientInfo::~CClientInfo()
{
    delete[] m_pszServerName;
}

void CClientInfo::Assign(const CClientInfo &other)
{
    if (this == &other)
        return;
    m_usPort = other.m_usPort;
    m_lClientID = other.m_lClientID;
    m_bConnectionEstablished = other.m_bConnectionEstablished;
    // Copied before the old name is freed: if the allocation throws, the member still points to
    // valid memory.
    char *name = CopyName(other.m_pszServerName, NameLength(other.m_pszServerName));
    delete[] m_pszServerName;
    m_pszServerName = name;
}

bool CClientInfo::loadData(const unsigned char *data, size_t size)
{
    if (data == nullptr || size < kFixedSize)
        return false;
    const std::uint64_t nameLength = detail::GetU64(data + 6);
    // Compared against what is left, so no announced length can wrap the test around.
    if (nameLength > size - kFixedSize)
        return false;
    const auto length = static_cast<size_t>(nameLength);
    // The length test and the allocation come before any member changes, so a rejected record or a
    // failed allocation leaves the object as it was.
    char *name = length != 0 ? CopyName(reinterpret_cast<const char *>(data + kNameOffset), length)
                             : nullptr;
    delete[] m_pszServerName;
    m_pszServerName = name;
    m_usPort = detail::GetU16(data);
    m_lClientID = detail::GetI32(data + 2);
    m_bConnectionEstablished = data[kNameOffset + length] != 0;
    return true;
}

void CClientInfo::saveData(unsigned char *buffer, size_t size) const
{
    // A buffer that is too small is left untouched and the caller is not told, so size it with
    // getSize() first.
    if (buffer == nullptr || size < getSize())
        return;
    const size_t length = NameLength(m_pszServerName);
    detail::PutU16(buffer, m_usPort);
    detail::PutI32(buffer + 2, m_lClientID);
    detail::PutU64(buffer + 6, length);
    if (length != 0)
        std::memcpy(buffer + kNameOffset, m_pszServerName, length);
    buffer[kNameOffset + length] = m_bConnectionEstablished ? 1 : 0;
}

size_t CClientInfo::getSize() const
{
    return kFixedSize + NameLength(m_pszServerName);
}

CVecClientInfo::CVecClientInfo() = default;

CVecClientInfo::CVecClientInfo(const CVecClientInfo &other) = default;

// A named rvalue reference is an lvalue, so the base class copies the elements and the source
// keeps its own.
CVecClientInfo::CVecClientInfo(CVecClientInfo &&other) : CPersistableVector<CClientInfo>(other)
{
}

CVecClientInfo &CVecClientInfo::operator=(const CVecClientInfo &other) = default;

CVecClientInfo &CVecClientInfo::operator=(CVecClientInfo &&other)
{
    CPersistableVector<CClientInfo>::operator=(other);
    return *this;
}

CVecClientInfo::~CVecClientInfo() = default;
} // namespace TXLNK
