#pragma once

#include "TarvexExport.h"
#include "linkage/FrameHeader.h"
#include "tamrin/PersistData.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace TXLNK
{
// Size of the frame header on the wire.
constexpr std::size_t DD_HEADER_SIZE = LNK::FRAME_HEADER_SIZE;

// The protocol's own messages. Both sides recognise one by 0x80000000 <= event <= 0x80000009 and
// handle it themselves; every control frame the library makes carries station id 1, site id -1
// and notify-on-self false.
constexpr unsigned int DD_EVENT_SET_FILTER = 0x80000000u;          // client's whole filter
constexpr unsigned int DD_EVENT_ADD_FILTER = 0x80000001u;          // filter to merge
constexpr unsigned int DD_EVENT_REMOVE_FILTER = 0x80000002u;       // filter to remove
constexpr unsigned int DD_EVENT_PING_REQUEST = 0x80000003u;        // no payload
constexpr unsigned int DD_EVENT_PING_REPLY = 0x80000004u;          // no payload
constexpr unsigned int DD_EVENT_ACCEPTED = 0x80000005u;            // server version record
constexpr unsigned int DD_EVENT_PASSWORD_WRONG = 0x80000006u;      // server version record
constexpr unsigned int DD_EVENT_ALREADY_CONNECTED = 0x80000007u;   // server version record
constexpr unsigned int DD_EVENT_CLIENT_LIST_REQUEST = 0x80000008u; // made by hosts only
constexpr unsigned int DD_EVENT_CLIENT_LIST_REPLY = 0x80000009u;   // vector of client identities

// The 30-byte frame header. Packed, so that its bytes in memory are the header bytes on the wire
// (on a little-endian host; CTransfer converts on any other).
//
//   offset  size  field
//   0       2     m_usSyncWord        0x9CAE on the wire (bytes AE 9C)
//   2       1     m_ucHeaderChecksum  XOR of header bytes 4..29
//   3       1     m_ucDataChecksum    XOR of the payload bytes, 0 without any
//   4       1     m_ucVersion         1 on the wire
//   5       4     m_ulStationID       u32
//   9       4     m_lSiteID           i32, -1 = all sites
//   13      8     m_dTimestamp        IEEE-754 double, Modified Julian Date (UTC, days)
//   21      1     m_ucFlags           bit 0 notify-on-self, bit 1 send-disconnected,
//                                     bit 2 compressed payload; bits 3-7 carried as received
//   22      4     m_uiEvent           u32
//   26      4     m_iDataLength       i32, payload bytes behind the header
//
// All multi-byte fields are little-endian on the wire.
#pragma pack(push, 1)
struct TXLNK_API _Header
{
    _Header();
    // Sync word, checksums and version stay 0; flags are 1 when notifyOnSelf, else 0.
    _Header(unsigned long stationID, long siteID, double timestamp, bool notifyOnSelf,
            unsigned int event, int dataLength);
    _Header(const _Header &other);
    _Header &operator=(const _Header &other);
    ~_Header();

    _Header *GetBaseStruct();

    bool GetNotifyOnself() const;
    void SetNotifyOnself(bool on);
    bool GetSendDisconnected() const;
    void SetSendDisconnected(bool on);
    bool GetCompressionEnabled() const;
    void SetCompressionEnabled(bool on);

    std::uint16_t m_usSyncWord;
    std::uint8_t m_ucHeaderChecksum;
    std::uint8_t m_ucDataChecksum;
    std::uint8_t m_ucVersion;
    std::uint32_t m_ulStationID;
    std::int32_t m_lSiteID;
    double m_dTimestamp;
    std::uint8_t m_ucFlags;
    std::uint32_t m_uiEvent;
    std::int32_t m_iDataLength;

  private:
    void Assign(const _Header &other);
    void SetFlag(std::uint8_t bit, bool on);
};
#pragma pack(pop)

static_assert(sizeof(_Header) == DD_HEADER_SIZE, "the header must be exactly its wire size");

// A framed message: the 30-byte header followed by m_iDataLength payload bytes, the serialised
// form of a record (compressed when flag bit 2 is set). Everything that travels between a
// dispatcher and its clients is one of these, and a transfer is itself a persistable record.
//
// The transfer owns its payload. A payload of 0 bytes is distinct from none: a received
// header-only frame has none, so LoadData on it is false.
//
// Reading from a peer: a header whose data length is negative or above the MAX_FRAME_DATA setting
// (64 MiB by default) is not a header; the stream reader skips it as it skips garbage, so a peer
// cannot make the receiver hold or allocate more than that for one frame.
//
// Writing: SaveStream never reads past the payload it holds. When the data length announces more
// bytes than the payload has (set by hand), the missing bytes go out as zeros; a negative data
// length writes nothing.
//
// No lock: one thread at a time. The reader logs its failures at level 0; nothing else logs,
// except a record too large for a frame (level 4 and standard output).
class TXLNK_API CTransfer : public IPersistData
{
  public:
    CTransfer();
    CTransfer(unsigned long stationID, long siteID, bool notifyOnSelf, unsigned int event,
              bool sendDisconnected);
    // Takes all 30 bytes of header, its data length too, but no payload; the timestamp is now.
    CTransfer(_Header &header);
    CTransfer(const CTransfer &other);
    // other keeps its header but loses its payload and its data length becomes 0.
    CTransfer(CTransfer &&other) noexcept;
    ~CTransfer() override;
    const CTransfer &operator=(const CTransfer &other);
    CTransfer &operator=(CTransfer &&other) noexcept;

    // The whole-frame reader without the incomplete flag.
    bool loadData(const unsigned char *data, size_t size) override;
    // SaveStream when the buffer holds getSize() bytes, else nothing.
    void saveData(unsigned char *buffer, size_t size) const override;
    // 30 + the data length (a negative one counts as 0).
    size_t getSize() const override;

    // Reads at most one frame from the front of a received byte stream, resynchronising on the
    // sync word after garbage. consumed: bytes the caller drops from the front of its stream;
    // incomplete: the frame at the front has not fully arrived. False when no frame was read.
    virtual bool LoadStream(const unsigned char *data, size_t size, size_t &consumed,
                            bool &incomplete);
    // Reads a buffer that must begin with one whole frame carrying a payload; no
    // resynchronisation, no log.
    virtual bool LoadStream(const unsigned char *data, size_t size, bool &incomplete);
    // Writes the frame with sync word, version 1 and fresh checksums into buffer; nothing when the
    // buffer is null or smaller than getSize(). The transfer itself is not changed.
    virtual void SaveStream(unsigned char *buffer, size_t size) const;
    // Refills record from the payload (inflating it when flag bit 2 is set now); false without
    // payload or when the record refuses the bytes.
    virtual bool LoadData(IPersistData *record) const;
    // Replaces the payload with record's serialised form (compressed when flag bit 2 is set now).
    virtual void SaveData(const IPersistData *record);

    // The transfer's own header; writing through it changes the transfer.
    _Header *GetHeader();

    unsigned long getStationID() const;
    void setStationID(unsigned long stationID);
    long getSiteID() const;
    void setSiteID(long siteID);
    double getTimestamp() const;
    void setTimestamp(double timestamp);
    // The current UTC time as a Modified Julian Date.
    void setTimestampToNow();
    unsigned int getEvent() const;
    void setEvent(unsigned int event);
    int getDataLength() const;
    // The payload is not touched.
    void setDataLength(int dataLength);
    // The payload, or null when there is none.
    unsigned char *getData() const;
    // Replaces the payload with data-length zero bytes and returns it.
    char *AllocateDataBuffer();

    bool getNotifyOnself() const;
    void setNotifyOnself(bool on);
    bool GetSendDisconnected() const;
    void SetSendDisconnected(bool on);
    bool getCompressionEnabled() const;
    void setCompressionEnabled(bool on);

    // Local only, never on the wire: the reply the client awaits for this frame and how long it
    // waits for it (milliseconds).
    unsigned int getReplyEvent() const;
    void setReplyEvent(unsigned int event);
    unsigned int getReplyTimeout() const;
    void setReplyTimeout(unsigned int timeoutMs);
    // 1 when a reply event is set, else 0.
    int HasReplyEvent() const;
    // The same test: a timeout notice handed to the host is a transfer with its reply event set.
    int IsElapsedReplyEvent() const;
    // 0 unless a copy or move brought one.
    unsigned long GetSenderThreadId() const;

    static unsigned short GetSyncWord();
    // Sync word 0x9CAE and a header checksum that fits.
    bool IsValidHeader() const;
    // Data length 0, or a data checksum that fits the payload.
    bool IsValidData() const;
    bool IsValidVersion() const;

  private:
    unsigned char CalculateChecksum(const unsigned char *data, unsigned int length) const;
    bool SyncHeader(const unsigned char *data, size_t size, size_t &consumed);
    void Assign(const CTransfer &other);
    // Header fields from / to wire byte order.
    void ReadHeader(const unsigned char *data);
    // A header the readers take: valid, and a data length from 0 to the bound.
    bool IsAcceptableHeader() const;
    // Payload bytes that exist behind the data length: at most what was allocated.
    size_t PayloadBytes() const;
    void ReleasePayload();
    // Replaces the payload with a copy of length received bytes.
    void TakePayload(const unsigned char *bytes, size_t length);
    void ForgetCheckedPayload() const;
    void KeepCheckedPayload();

    _Header m_Header;
    std::unique_ptr<unsigned char[]> m_pData;
    size_t m_nDataAllocated = 0;
    unsigned int m_uiReplyEvent = 0;
    unsigned int m_uiReplyTimeout = 0;
    unsigned long m_ulSenderThreadId = 0;
    // Set when the payload was read from a stream and its checksum found right: until anything
    // could change the payload or its length, writing the frame again takes that checksum instead
    // of running over the bytes once more. Mutable, because getData() const hands out the bytes
    // for writing.
    mutable bool m_bPayloadChecked = false;
    std::uint8_t m_ucCheckedChecksum = 0;
};
} // namespace TXLNK
