#include "Transfer.h"

#include "FrameBound.h"
#include "FrameKinds.h"
#include "Log.h"
#include "SizeNarrowing.h"
#include "linkage/FrameHeader.h"
#include "linkage/LinkageSettings.h"
#include "tamrin/Compression.h"
#include "tamrin/Settings.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace TXLNK
{
namespace
{
constexpr std::uint16_t kSyncWord = LNK::FRAME_SYNC_WORD;
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::uint8_t kFlagNotifyOnSelf = 0x01;
constexpr std::uint8_t kFlagSendDisconnected = 0x02;
constexpr std::uint8_t kFlagCompressionEnabled = 0x04;
// The header checksum covers bytes 4..29: everything but the sync word and the two checksums.
constexpr std::size_t kChecksummedOffset = LNK::FRAME_CHECKSUMMED_FROM;
constexpr std::uint64_t kMaxControlInflated = 1024ull * 1024;

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Offsets and widths of the multi-byte header fields, for hosts whose byte order is not the wire's.
struct SField
{
    std::size_t offset;
    std::size_t width;
};
constexpr SField kMultiByteFields[] = {{0, 2}, {5, 4}, {9, 4}, {13, 8}, {22, 4}, {26, 4}};

void SwapFields(unsigned char *bytes)
{
    for (const SField &field : kMultiByteFields)
    {
        std::reverse(bytes + field.offset, bytes + field.offset + field.width);
    }
}

// The 30 header bytes in wire order.
void WriteHeaderBytes(const _Header &header, unsigned char *out)
{
    std::memcpy(out, static_cast<const void *>(&header), DD_HEADER_SIZE);
    if constexpr (!kHostLittleEndian)
    {
        SwapFields(out);
    }
}
} // namespace

// The messaging layer sizes its connections' receive bound by the same setting.
std::uint64_t detail::MaxFrameData()
{
    const std::uint64_t bound =
        Tamrin::GetSettingU64(LNK::SETTING_MAX_FRAME_DATA, LNK::DEFAULT_MAX_FRAME_DATA);
    return std::min<std::uint64_t>(bound, std::numeric_limits<std::int32_t>::max());
}

// ---------------------------------------------------------------------------------------------
// _Header

_Header::_Header()
    : m_usSyncWord(0), m_ucHeaderChecksum(0), m_ucDataChecksum(0), m_ucVersion(0), m_ulStationID(0),
      m_lSiteID(-1), m_dTimestamp(0.0), m_ucFlags(0), m_uiEvent(0), m_iDataLength(0)
{
}

_Header::_Header(unsigned long stationID, long siteID, double timestamp, bool notifyOnSelf,
                 unsigned int event, int dataLength)
    : m_usSyncWord(0), m_ucHeaderChecksum(0), m_ucDataChecksum(0), m_ucVersion(0),
      m_ulStationID(static_cast<std::uint32_t>(stationID)),
      m_lSiteID(static_cast<std::int32_t>(siteID)), m_dTimestamp(timestamp),
      m_ucFlags(notifyOnSelf ? kFlagNotifyOnSelf : 0), m_uiEvent(event), m_iDataLength(dataLength)
{
}

_Header::_Header(const _Header &other)
{
    Assign(other);
}

_Header &_Header::operator=(const _Header &other)
{
    if (this != &other)
    {
        Assign(other);
    }
    return *this;
}

_Header::~_Header() = default;

void _Header::Assign(const _Header &other)
{
    std::memcpy(static_cast<void *>(this), static_cast<const void *>(&other), DD_HEADER_SIZE);
}

_Header *_Header::GetBaseStruct()
{
    return this;
}

void _Header::SetFlag(std::uint8_t bit, bool on)
{
    m_ucFlags = static_cast<std::uint8_t>(on ? (m_ucFlags | bit) : (m_ucFlags & ~bit));
}

bool _Header::GetNotifyOnself() const
{
    return (m_ucFlags & kFlagNotifyOnSelf) != 0;
}

void _Header::SetNotifyOnself(bool on)
{
    SetFlag(kFlagNotifyOnSelf, on);
}

bool _Header::GetSendDisconnected() const
{
    return (m_ucFlags & kFlagSendDisconnected) != 0;
}

void _Header::SetSendDisconnected(bool on)
{
    SetFlag(kFlagSendDisconnected, on);
}

bool _Header::GetCompressionEnabled() const
{
    return (m_ucFlags & kFlagCompressionEnabled) != 0;
}

void _Header::SetCompressionEnabled(bool on)
{
    SetFlag(kFlagCompressionEnabled, on);
}

// ---------------------------------------------------------------------------------------------
// CTransfer: construction and assignment

CTransfer::CTransfer()
{
    setTimestampToNow();
}

CTransfer::CTransfer(unsigned long stationID, long siteID, bool notifyOnSelf, unsigned int event,
                     bool sendDisconnected)
{
    m_Header.m_ulStationID = static_cast<std::uint32_t>(stationID);
    m_Header.m_lSiteID = static_cast<std::int32_t>(siteID);
    m_Header.m_uiEvent = event;
    m_Header.SetNotifyOnself(notifyOnSelf);
    m_Header.SetSendDisconnected(sendDisconnected);
    setTimestampToNow();
}

CTransfer::CTransfer(_Header &header) : m_Header(header)
{
    setTimestampToNow();
}

CTransfer::CTransfer(const CTransfer &other) : IPersistData(other)
{
    Assign(other);
}

CTransfer::CTransfer(CTransfer &&other) noexcept
    : m_Header(other.m_Header), m_pData(std::move(other.m_pData)),
      m_nDataAllocated(other.m_nDataAllocated), m_uiReplyEvent(other.m_uiReplyEvent),
      m_uiReplyTimeout(other.m_uiReplyTimeout), m_ulSenderThreadId(other.m_ulSenderThreadId),
      m_bPayloadChecked(other.m_bPayloadChecked), m_ucCheckedChecksum(other.m_ucCheckedChecksum)
{
    other.m_nDataAllocated = 0;
    other.m_Header.m_iDataLength = 0;
    other.ForgetCheckedPayload();
}

CTransfer::~CTransfer() = default;

const CTransfer &CTransfer::operator=(const CTransfer &other)
{
    if (this != &other)
    {
        Assign(other);
    }
    return *this;
}

CTransfer &CTransfer::operator=(CTransfer &&other) noexcept
{
    if (this != &other)
    {
        m_Header = other.m_Header;
        m_pData = std::move(other.m_pData);
        m_nDataAllocated = other.m_nDataAllocated;
        m_uiReplyEvent = other.m_uiReplyEvent;
        m_uiReplyTimeout = other.m_uiReplyTimeout;
        m_ulSenderThreadId = other.m_ulSenderThreadId;
        m_bPayloadChecked = other.m_bPayloadChecked;
        m_ucCheckedChecksum = other.m_ucCheckedChecksum;
        other.m_nDataAllocated = 0;
        other.m_Header.m_iDataLength = 0;
        other.ForgetCheckedPayload();
    }
    return *this;
}

void CTransfer::Assign(const CTransfer &other)
{
    ForgetCheckedPayload();
    m_Header = other.m_Header;
    if (other.m_pData)
    {
        AllocateDataBuffer();
        std::memcpy(m_pData.get(), other.m_pData.get(),
                    std::min(m_nDataAllocated, other.m_nDataAllocated));
    }
    else
    {
        ReleasePayload();
    }
    m_uiReplyEvent = other.m_uiReplyEvent;
    m_uiReplyTimeout = other.m_uiReplyTimeout;
    m_ulSenderThreadId = other.m_ulSenderThreadId;
}

// ---------------------------------------------------------------------------------------------
// CTransfer: payload and fields

void CTransfer::ReleasePayload()
{
    ForgetCheckedPayload();
    m_pData.reset();
    m_nDataAllocated = 0;
}

void CTransfer::ForgetCheckedPayload() const
{
    m_bPayloadChecked = false;
}

void CTransfer::KeepCheckedPayload()
{
    m_bPayloadChecked = true;
    m_ucCheckedChecksum = m_Header.m_ucDataChecksum;
}

char *CTransfer::AllocateDataBuffer()
{
    ReleasePayload();
    const size_t length =
        m_Header.m_iDataLength > 0 ? static_cast<size_t>(m_Header.m_iDataLength) : 0;
    // Value-initialised: bytes a record leaves unwritten never carry old memory onto the wire.
    m_pData.reset(new unsigned char[length]());
    m_nDataAllocated = length;
    return reinterpret_cast<char *>(m_pData.get());
}

void CTransfer::TakePayload(const unsigned char *bytes, size_t length)
{
    // Every byte is overwritten at once, so the buffer is not zeroed first; a payload of the same
    // size (a transfer reused for the frames of one block) keeps its buffer.
    ForgetCheckedPayload();
    if (!m_pData || m_nDataAllocated != length)
    {
        ReleasePayload();
        m_pData.reset(new unsigned char[length]);
        m_nDataAllocated = length;
    }
    std::memcpy(m_pData.get(), bytes, length);
}

size_t CTransfer::PayloadBytes() const
{
    if (!m_pData || m_Header.m_iDataLength <= 0)
    {
        return 0;
    }
    return std::min(m_nDataAllocated, static_cast<size_t>(m_Header.m_iDataLength));
}

_Header *CTransfer::GetHeader()
{
    // The caller may change the data length through it.
    ForgetCheckedPayload();
    return &m_Header;
}

unsigned long CTransfer::getStationID() const
{
    return m_Header.m_ulStationID;
}

void CTransfer::setStationID(unsigned long stationID)
{
    m_Header.m_ulStationID = static_cast<std::uint32_t>(stationID);
}

long CTransfer::getSiteID() const
{
    return m_Header.m_lSiteID;
}

void CTransfer::setSiteID(long siteID)
{
    m_Header.m_lSiteID = static_cast<std::int32_t>(siteID);
}

double CTransfer::getTimestamp() const
{
    return m_Header.m_dTimestamp;
}

void CTransfer::setTimestamp(double timestamp)
{
    m_Header.m_dTimestamp = timestamp;
}

void CTransfer::setTimestampToNow()
{
    // Every transfer made takes the time, also the one the receive loop makes for each frame and
    // then fills from the wire: the calendar conversion of a broken-down UTC time cost more than
    // cutting the frame. The system clock counts UTC microseconds since 1970-01-01, day 40587 of
    // the Modified Julian Date, and days have 86400 s in both; day and fraction are added as the
    // calendar road adds them.
    constexpr std::int64_t kMicrosecondsPerDay = 86400ll * 1000 * 1000;
    constexpr std::int64_t kUnixEpochMjd = 40587;
    const std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const std::int64_t day = micros / kMicrosecondsPerDay;
    const std::int64_t rest = micros % kMicrosecondsPerDay;
    m_Header.m_dTimestamp = static_cast<double>(day + kUnixEpochMjd) +
                            static_cast<double>(rest) / static_cast<double>(kMicrosecondsPerDay);
}

unsigned int CTransfer::getEvent() const
{
    return m_Header.m_uiEvent;
}

void CTransfer::setEvent(unsigned int event)
{
    m_Header.m_uiEvent = event;
}

int CTransfer::getDataLength() const
{
    return m_Header.m_iDataLength;
}

void CTransfer::setDataLength(int dataLength)
{
    ForgetCheckedPayload();
    m_Header.m_iDataLength = dataLength;
}

unsigned char *CTransfer::getData() const
{
    // The bytes may be written through the pointer.
    ForgetCheckedPayload();
    return m_pData.get();
}

bool CTransfer::getNotifyOnself() const
{
    return m_Header.GetNotifyOnself();
}

void CTransfer::setNotifyOnself(bool on)
{
    m_Header.SetNotifyOnself(on);
}

bool CTransfer::GetSendDisconnected() const
{
    return m_Header.GetSendDisconnected();
}

void CTransfer::SetSendDisconnected(bool on)
{
    m_Header.SetSendDisconnected(on);
}

bool CTransfer::getCompressionEnabled() const
{
    return m_Header.GetCompressionEnabled();
}

void CTransfer::setCompressionEnabled(bool on)
{
    m_Header.SetCompressionEnabled(on);
}

unsigned int CTransfer::getReplyEvent() const
{
    return m_uiReplyEvent;
}

void CTransfer::setReplyEvent(unsigned int event)
{
    m_uiReplyEvent = event;
}

unsigned int CTransfer::getReplyTimeout() const
{
    return m_uiReplyTimeout;
}

void CTransfer::setReplyTimeout(unsigned int timeoutMs)
{
    m_uiReplyTimeout = timeoutMs;
}

int CTransfer::HasReplyEvent() const
{
    return m_uiReplyEvent != 0 ? 1 : 0;
}

int CTransfer::IsElapsedReplyEvent() const
{
    return m_uiReplyEvent != 0 ? 1 : 0;
}

unsigned long CTransfer::GetSenderThreadId() const
{
    return m_ulSenderThreadId;
}

// ---------------------------------------------------------------------------------------------
// CTransfer: validity

unsigned short CTransfer::GetSyncWord()
{
    return kSyncWord;
}

unsigned char CTransfer::CalculateChecksum(const unsigned char *data, unsigned int length) const
{
    unsigned char sum = 0;
    if (data == nullptr)
    {
        return sum;
    }
    for (unsigned int i = 0; i < length; ++i)
    {
        sum ^= data[i];
    }
    return sum;
}

// The XOR of a field's bytes does not depend on their order, so the checksum over the header in
// memory equals the one over its wire bytes on any host.
bool CTransfer::IsValidHeader() const
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&m_Header);
    return m_Header.m_usSyncWord == kSyncWord &&
           m_Header.m_ucHeaderChecksum ==
               CalculateChecksum(bytes + kChecksummedOffset, DD_HEADER_SIZE - kChecksummedOffset);
}

bool CTransfer::IsAcceptableHeader() const
{
    return IsValidHeader() && m_Header.m_iDataLength >= 0 &&
           static_cast<std::uint64_t>(m_Header.m_iDataLength) <= detail::MaxFrameData();
}

bool CTransfer::IsValidData() const
{
    if (m_Header.m_iDataLength == 0)
    {
        return true;
    }
    if (m_Header.m_iDataLength < 0)
    {
        return false;
    }
    return m_Header.m_ucDataChecksum ==
           CalculateChecksum(m_pData.get(), static_cast<unsigned int>(PayloadBytes()));
}

bool CTransfer::IsValidVersion() const
{
    return m_Header.m_ucVersion == kFormatVersion;
}

// ---------------------------------------------------------------------------------------------
// CTransfer: writing

size_t CTransfer::getSize() const
{
    const std::int64_t length = m_Header.m_iDataLength > 0 ? m_Header.m_iDataLength : 0;
    return static_cast<size_t>(static_cast<std::uint64_t>(DD_HEADER_SIZE) +
                               static_cast<std::uint64_t>(length));
}

void CTransfer::saveData(unsigned char *buffer, size_t size) const
{
    if (buffer != nullptr && size >= getSize())
    {
        SaveStream(buffer, size);
    }
}

void CTransfer::SaveStream(unsigned char *buffer, size_t size) const
{
    // A negative data length is no frame: nothing that could be read back as one is written.
    if (buffer == nullptr || size < getSize() || m_Header.m_iDataLength < 0)
    {
        return;
    }
    const size_t payloadBytes = PayloadBytes();

    _Header wire(m_Header);
    wire.m_usSyncWord = kSyncWord;
    wire.m_ucVersion = kFormatVersion;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&wire);
    wire.m_ucHeaderChecksum =
        CalculateChecksum(bytes + kChecksummedOffset, DD_HEADER_SIZE - kChecksummedOffset);
    // A payload read from a stream and unchanged since has the checksum that was found right
    // then; only the header, which the setters may have changed, is summed again.
    wire.m_ucDataChecksum =
        m_bPayloadChecked
            ? m_ucCheckedChecksum
            : CalculateChecksum(m_pData.get(), static_cast<unsigned int>(payloadBytes));

    WriteHeaderBytes(wire, buffer);
    if (payloadBytes > 0)
    {
        std::memcpy(buffer + DD_HEADER_SIZE, m_pData.get(), payloadBytes);
    }
    // A data length beyond the payload (set by hand) is filled with zeros, so neither our heap nor
    // the caller's old bytes go onto the wire; the zeros leave the data checksum as computed.
    const size_t announced = static_cast<size_t>(m_Header.m_iDataLength);
    if (announced > payloadBytes)
    {
        std::memset(buffer + DD_HEADER_SIZE + payloadBytes, 0, announced - payloadBytes);
    }
}

namespace
{
constexpr detail::CLogPoint kSaveData("TXLNK::CTransfer::SaveData");
} // namespace

void CTransfer::SaveData(const IPersistData *record)
{
    if (record == nullptr)
    {
        return;
    }
    if (getCompressionEnabled())
    {
        CPersistDataWithCompression wrapper(record, 0);
        m_Header.m_iDataLength = detail::NarrowSize(wrapper.getSize(), kSaveData);
        AllocateDataBuffer();
        wrapper.saveData(m_pData.get(), m_nDataAllocated);
    }
    else
    {
        m_Header.m_iDataLength = detail::NarrowSize(record->getSize(), kSaveData);
        AllocateDataBuffer();
        record->saveData(m_pData.get(), m_nDataAllocated);
    }
}

// ---------------------------------------------------------------------------------------------
// CTransfer: reading

void CTransfer::ReadHeader(const unsigned char *data)
{
    if constexpr (kHostLittleEndian)
    {
        std::memcpy(static_cast<void *>(&m_Header), data, DD_HEADER_SIZE);
    }
    else
    {
        unsigned char bytes[DD_HEADER_SIZE];
        std::memcpy(bytes, data, DD_HEADER_SIZE);
        SwapFields(bytes);
        std::memcpy(static_cast<void *>(&m_Header), bytes, DD_HEADER_SIZE);
    }
}

bool CTransfer::SyncHeader(const unsigned char *data, size_t size, size_t &consumed)
{
    consumed = size - DD_HEADER_SIZE;
    for (size_t i = 1; i < size - DD_HEADER_SIZE; ++i)
    {
        // One byte first: the full candidate test runs only where a sync word can begin.
        if (data[i] != LNK::FRAME_SYNC_FIRST || data[i + 1] != LNK::FRAME_SYNC_SECOND)
        {
            continue;
        }
        ReadHeader(data + i);
        if (IsAcceptableHeader())
        {
            consumed = i + DD_HEADER_SIZE;
            return true;
        }
    }
    return false;
}

namespace
{
// The frame reader's lines carry the leading 2 that the log readers of older peers look for.
constexpr detail::CLogPoint kLoadStream("TXLNK::CTransfer::LoadStream", 2);

void LogLoadStream(const char *text)
{
    detail::LogTrace(kLoadStream, "{}", text);
}
} // namespace

bool CTransfer::LoadStream(const unsigned char *data, size_t size, size_t &consumed,
                           bool &incomplete)
{
    consumed = 0;
    incomplete = false;
    if (data == nullptr)
    {
        LogLoadStream("COM: CTransfer::LoadStream buffer is NULL");
        return false;
    }
    if (size < DD_HEADER_SIZE)
    {
        LogLoadStream("COM: CTransfer::LoadStream buffer too small");
        incomplete = true;
        return false;
    }

    // A header with a negative or oversized data length counts as garbage, like one with a wrong
    // checksum: a peer cannot make us wait for, or allocate, gigabytes for one frame, and a
    // header-like pattern inside garbage cannot swallow the real frames behind it.
    size_t position = 0;
    ReadHeader(data);
    if (!IsAcceptableHeader())
    {
        size_t syncConsumed = 0;
        if (!SyncHeader(data, size, syncConsumed))
        {
            LogLoadStream("COM: CTransfer::LoadStream() could not synchronize");
            consumed = syncConsumed;
            return false;
        }
        position = syncConsumed - DD_HEADER_SIZE;
    }
    consumed = position + DD_HEADER_SIZE;

    if (m_Header.m_iDataLength == 0)
    {
        // A transfer reused for the frames of a stream carries no payload of an earlier frame.
        ReleasePayload();
        return true;
    }
    const size_t length = static_cast<size_t>(m_Header.m_iDataLength);
    if (size - consumed < length)
    {
        // The garbage in front is dropped; the header stays in the caller's stream until the
        // payload has arrived.
        consumed = position;
        incomplete = true;
        return false;
    }

    TakePayload(data + position + DD_HEADER_SIZE, length);
    consumed = position + DD_HEADER_SIZE + length;
    if (IsValidData())
    {
        KeepCheckedPayload();
        return true;
    }
    // The bad frame counts as consumed: the caller drops it and goes on with the bytes behind it.
    LogLoadStream("COM: CTransfer::LoadStream() invalid data received");
    return false;
}

bool CTransfer::LoadStream(const unsigned char *data, size_t size, bool &incomplete)
{
    incomplete = false;
    if (data == nullptr)
    {
        return false;
    }
    if (size < DD_HEADER_SIZE)
    {
        incomplete = true;
        return false;
    }
    ReadHeader(data);
    if (!IsAcceptableHeader())
    {
        return false;
    }
    // Header-only frames are refused here: this reader is for frames that carry a record.
    if (m_Header.m_iDataLength <= 0)
    {
        return false;
    }
    const size_t length = static_cast<size_t>(m_Header.m_iDataLength);
    // The size is checked before anything is allocated for the payload.
    if (size - DD_HEADER_SIZE < length)
    {
        ReleasePayload();
        incomplete = true;
        return false;
    }
    TakePayload(data + DD_HEADER_SIZE, length);
    if (!IsValidData())
    {
        return false;
    }
    KeepCheckedPayload();
    return true;
}

bool CTransfer::loadData(const unsigned char *data, size_t size)
{
    bool incomplete = false;
    return LoadStream(data, size, incomplete);
}

bool CTransfer::LoadData(IPersistData *record) const
{
    if (record == nullptr || !m_pData)
    {
        return false;
    }
    const size_t length = PayloadBytes();
    if (getCompressionEnabled())
    {
        // A control frame carries a filter or a version record, and the first one is read before
        // the peer is authenticated: it may not inflate to more than a small bound.
        const std::uint64_t bound = detail::IsControlEvent(getEvent()) ? kMaxControlInflated : 0;
        CPersistDataWithCompression wrapper(record, 0, bound);
        return wrapper.loadData(m_pData.get(), length);
    }
    return record->loadData(m_pData.get(), length);
}
} // namespace TXLNK
