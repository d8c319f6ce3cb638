/*
 * Carries a four-part version number between server and client as a fixed 16-byte record. A sender
 * fills the fields and saveData writes them in the order major, minor, service pack, build;
 * loadData reads them back from the same offsets. Nothing here locks, so an object shared between
 * threads needs a lock of its owner's, as CDataDispatcher::SendRefusal takes for its copy.
 */
#include "DDServerInfo.h"

#include "RecordBytes.h"
#include "TarvexVersion.h"

namespace TXLNK
{
namespace
{
// Four 32-bit fields of 4 bytes each make 16; the offsets in loadData and saveData must stay in
// step with it.
constexpr size_t kRecordSize = 16;
} // namespace

DDServerInfo::DDServerInfo()
    : m_iVersionMajor(0), m_iVersionMinor(0), m_iVersionServicePack(0), m_iVersionBuild(0)
{
}

DDServerInfo::DDServerInfo(const DDServerInfo &other)
    : IPersistData(other), m_iVersionMajor(other.m_iVersionMajor),
      m_iVersionMinor(other.m_iVersionMinor), m_iVersionServicePack(other.m_iVersionServicePack),
      m_iVersionBuild(other.m_iVersionBuild)
{
}

const DDServerInfo &DDServerInfo::operator=(const DDServerInfo &other)
{
    if (this != &other)
        assign(other);
    return *this;
}

DDServerInfo::~DDServerInfo() = default;

void DDServerInfo::assign(const DDServerInfo &other)
{
    m_iVersionMajor = other.m_iVersionMajor;
    m_iVersionMinor = other.m_iVersionMinor;
    m_iVersionServicePack = other.m_iVersionServicePack;
    m_iVersionBuild = other.m_iVersionBuild;
}

// CDDServer calls this before it saves the record into an acceptance frame; unfilled, the record
// would go out as 0.0.0.0.
void DDServerInfo::fillForCurrentProcess()
{
    m_iVersionMajor = TARVEX_VERSION_MAJOR;
    m_iVersionMinor = TARVEX_VERSION_MINOR;
    m_iVersionServicePack = TARVEX_VERSION_SERVICE_PACK;
    m_iVersionBuild = TARVEX_VERSION_BUILD;
}

void DDServerInfo::reset()
{
    m_iVersionMajor = 0;
    m_iVersionMinor = 0;
    m_iVersionServicePack = 0;
    m_iVersionBuild = 0;
}

int DDServerInfo::getVersionMajor() const
{
    return m_iVersionMajor;
}

int DDServerInfo::getVersionMinor() const
{
    return m_iVersionMinor;
}

int DDServerInfo::getVersionServicePack() const
{
    return m_iVersionServicePack;
}

int DDServerInfo::getVersionBuild() const
{
    return m_iVersionBuild;
}

void DDServerInfo::setVersionMajor(int value)
{
    m_iVersionMajor = value;
}

void DDServerInfo::setVersionMinor(int value)
{
    m_iVersionMinor = value;
}

void DDServerInfo::setVersionServicePack(int value)
{
    m_iVersionServicePack = value;
}

void DDServerInfo::setVersionBuild(int value)
{
    m_iVersionBuild = value;
}

std::string DDServerInfo::getVersionString() const
{
    return std::to_string(m_iVersionMajor) + "." + std::to_string(m_iVersionMinor) + "." +
           std::to_string(m_iVersionServicePack) + "." + std::to_string(m_iVersionBuild);
}

size_t DDServerInfo::getSizeTarvex78() const
{
    return kRecordSize;
}

// True does not prove that a version was read: on a reused object a 15-byte payload leaves the
// earlier values in place. Of a 20-byte payload the first 16 bytes are read and the rest ignored.
bool DDServerInfo::loadData(const unsigned char *data, size_t size)
{
    if (data == nullptr)
        return false;
    // Servers before 7.8 send no version: a short payload is accepted and changes nothing, so a
    // fresh record stays 0.0.0.0, which the client reports as "< 7.8".
    if (size >= getSizeTarvex78())
    {
        m_iVersionMajor = detail::GetI32(data);
        m_iVersionMinor = detail::GetI32(data + 4);
        m_iVersionServicePack = detail::GetI32(data + 8);
        m_iVersionBuild = detail::GetI32(data + 12);
    }
    return true;
}

void DDServerInfo::saveData(unsigned char *buffer, size_t size) const
{
    // A buffer below 16 bytes gets no partial record, and the caller no sign of it, so size it
    // with getSize.
    if (buffer == nullptr || size < kRecordSize)
        return;
    detail::PutI32(buffer, m_iVersionMajor);
    detail::PutI32(buffer + 4, m_iVersionMinor);
    detail::PutI32(buffer + 8, m_iVersionServicePack);
    detail::PutI32(buffer + 12, m_iVersionBuild);
}

size_t DDServerInfo::getSize() const
{
    return getSizeTarvex78();
}
} // namespace TXLNK
