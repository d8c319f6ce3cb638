/*
 * Translates between payloads and the byte streams of NATS, Redis, MQTT and the bus's frames.
 * MakeCodec picks a codec by protocol name; its Hello gives the opening bytes, Encode appends one
 * message to a caller's string, and Decode walks the received bytes. Decode returns how many bytes
 * it consumed in whole units, and the caller must present the rest again with more data behind it.
 * A non-empty failure text means the stream can't be continued. Codecs keep state between Encode
 * calls without a lock, while client numbers and topic events are shared by the whole process.
 */
#include "Wire.h"

#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace SideBySide
{
namespace
{
// Finds "\r\n" in data[from, size); the offset of the '\r', or npos.
std::size_t FindLineEnd(const std::uint8_t *data, std::size_t size, std::size_t from)
{
    // The bound i + 1 < size keeps the look-ahead inside the data. A '\r' as the last byte is no
    // match yet: "PING\r" gives npos until the '\n' has arrived.
    for (std::size_t i = from; i + 1 < size; ++i)
        if (data[i] == '\r' && data[i + 1] == '\n')
            return i;
    return std::string::npos;
}

// Reads a decimal number that fills text[from, to); false for anything else.
bool ReadNumber(const std::uint8_t *text, std::size_t from, std::size_t to, long long &value)
{
    bool negative = false;
    if (from < to && text[from] == '-')
    {
        negative = true;
        ++from;
    }
    // Catches an empty range as well as a lone "-".
    if (from == to)
        return false;
    value = 0;
    // "128" builds up as 1, 12, 128. When a later character is no digit, value is left with the
    // part read so far, so callers use it only on true.
    for (std::size_t i = from; i < to; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    return true;
}

// ------------------------------------------------------------------------------------------------
// NATS: CONNECT and SUB lines, PUB <subject> <n>\r\n<payload>\r\n; the server sends
// MSG <subject> <sid> [reply-to] <n>\r\n<payload>\r\n, INFO, PING (answered with PONG), +OK, -ERR.
class CNatsCodec : public CCodec
{
  public:
    std::string Hello(eRole role, const std::string &topic) override
    {
        std::string hello = "CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"load\"}\r\n";
        if (role == eRole::eSubscriber)
            hello += "SUB " + topic + " 1\r\n";
        // The server replies to PING with PONG, which Decode skips.
        return hello + "PING\r\n";
    }
    void Encode(std::string &out, const std::string &topic, const std::uint8_t *payload,
                std::size_t size) override
    {
        // The prefix is rebuilt only when the size changes, so a run of equal messages costs just
        // appends. The topic isn't compared: one codec must keep to one topic. The empty test is
        // needed for a first message of size 0, which would match the initial m_nPrefixSize.
        if (size != m_nPrefixSize || m_strPrefix.empty())
        {
            m_strPrefix = "PUB " + topic + " " + std::to_string(size) + "\r\n";
            m_nPrefixSize = size;
        }
        out += m_strPrefix;
        out.append(reinterpret_cast<const char *>(payload), size);
        out += "\r\n";
    }
    std::size_t Decode(const std::uint8_t *data, std::size_t size, IReceived &received,
                       std::string &answer, std::string &failure) override
    {
        std::size_t at = 0;
        while (at < size)
        {
            // Without a full line nothing more can be judged, so the bytes from at onward stay
            // with the caller.
            const std::size_t end = FindLineEnd(data, size, at);
            if (end == std::string::npos)
                return at;
            const std::size_t length = end - at;
            const char *line = reinterpret_cast<const char *>(data + at);
            if (length > 4 && std::memcmp(line, "MSG ", 4) == 0)
            {
                // Searches backwards, because the optional reply-to shifts the size's position but
                // the size is the last field. lastSpace ends just behind the space: for "MSG t 1
                // 128" it points at the '1' of 128.
                std::size_t lastSpace = end;
                while (lastSpace > at && data[lastSpace - 1] != ' ')
                    --lastSpace;
                long long bytes = 0;
                if (!ReadNumber(data, lastSpace, end, bytes) || bytes < 0)
                {
                    failure = "nats: bad MSG line";
                    return at;
                }
                const std::size_t payloadAt = end + 2;
                // FindLineEnd saw both line-end bytes, so payloadAt is at most size and the
                // subtraction can't wrap. The 2 is the "\r\n" behind the payload. On a short read
                // the return value still points at the MSG line, which is parsed again next time.
                if (size - payloadAt < static_cast<std::size_t>(bytes) + 2)
                    return at;
                received.OnPayload(data + payloadAt, static_cast<std::size_t>(bytes));
                at = payloadAt + static_cast<std::size_t>(bytes) + 2;
                continue;
            }
            // Appends, so several PINGs in one read get as many PONGs, which the caller sends
            // together.
            if (length == 4 && std::memcmp(line, "PING", 4) == 0)
                answer += "PONG\r\n";
            else if (length >= 4 && std::memcmp(line, "-ERR", 4) == 0)
            {
                failure = "nats: " + std::string(line, length);
                return at;
            }
            at = end + 2; // INFO, PONG, +OK
        }
        return at;
    }

  private:
    std::string m_strPrefix;
    std::size_t m_nPrefixSize = 0;
};

// ------------------------------------------------------------------------------------------------
// Redis: SUBSCRIBE and PUBLISH as RESP arrays of bulk strings; the server pushes
// *3 $7 message $<channel> $<payload>, confirms subscriptions with arrays and answers each
// PUBLISH with an integer (the receivers).
class CRespCodec : public CCodec
{
  public:
    std::string Hello(eRole role, const std::string &topic) override
    {
        if (role == eRole::eSubscriber)
            return "*2\r\n$9\r\nSUBSCRIBE\r\n$" + std::to_string(topic.size()) + "\r\n" + topic +
                   "\r\n";
        // A publisher needs no opening exchange and can send PUBLISH at once.
        return std::string();
    }
    void Encode(std::string &out, const std::string &topic, const std::uint8_t *payload,
                std::size_t size) override
    {
        // Reused while the size stays the same, as in the NATS codec, with the same demand of one
        // topic per codec. For topic "t" and 128 bytes it ends in "$1\r\nt\r\n$128\r\n".
        if (size != m_nPrefixSize || m_strPrefix.empty())
        {
            m_strPrefix = "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(topic.size()) + "\r\n" +
                          topic + "\r\n$" + std::to_string(size) + "\r\n";
            m_nPrefixSize = size;
        }
        out += m_strPrefix;
        out.append(reinterpret_cast<const char *>(payload), size);
        out += "\r\n";
    }
    std::size_t Decode(const std::uint8_t *data, std::size_t size, IReceived &received,
                       std::string &, std::string &failure) override
    {
        std::size_t at = 0;
        while (at < size)
        {
            // next runs ahead through the reply while at stays on its first byte. Only a complete
            // reply moves at forward, so a half-received array is read again from its start.
            std::size_t next = at;
            SElement first, third;
            const char type = static_cast<char>(data[at]);
            if (type == '*')
            {
                long long count = 0;
                if (!ReadLine(data, size, next, count, failure))
                    return at;
                bool whole = true;
                // Elements must be walked one by one, since the array header gives their count and
                // not their total length. The loop stops at the first one that isn't whole; a
                // count of 0 or less has no elements to read.
                for (long long i = 0; i < count && whole; ++i)
                {
                    SElement element;
                    whole = ReadElement(data, size, next, element, failure);
                    if (i == 0)
                        first = element;
                    else if (i == 2)
                        third = element;
                }
                if (!whole)
                    return at;
                // A confirmation of SUBSCRIBE also has three elements, but its first is
                // "subscribe", so the name decides. The size test comes first and keeps memcmp
                // away from the null data of an empty element.
                if (count == 3 && first.size == 7 && std::memcmp(first.data, "message", 7) == 0)
                    received.OnPayload(third.data, third.size);
            }
            else
            {
                SElement element;
                if (!ReadElement(data, size, next, element, failure))
                    return at;
                // A server error ends the stream; other single replies, such as the integer for
                // each PUBLISH, are passed over.
                if (type == '-')
                {
                    failure = "redis: " + std::string(reinterpret_cast<const char *>(element.data),
                                                      element.size);
                    return at;
                }
            }
            at = next;
        }
        return at;
    }

  private:
    // A view into the receive buffer, not a copy. Both fields stay zero for a null bulk string.
    struct SElement
    {
        const std::uint8_t *data = nullptr;
        std::size_t size = 0;
    };
    // "<type><number>\r\n" at `at`; false when not whole yet (or broken: failure set).
    static bool ReadLine(const std::uint8_t *data, std::size_t size, std::size_t &at,
                         long long &number, std::string &failure)
    {
        // Returning false with failure empty means "wait for more bytes"; with failure set it
        // means the stream is broken. ReadElement uses the same two meanings.
        const std::size_t end = FindLineEnd(data, size, at);
        if (end == std::string::npos)
            return false;
        // at + 1 steps over the type byte.
        if (!ReadNumber(data, at + 1, end, number))
        {
            failure = "redis: bad number";
            return false;
        }
        at = end + 2;
        return true;
    }
    // One bulk string, integer, simple string or error at `at`.
    static bool ReadElement(const std::uint8_t *data, std::size_t size, std::size_t &at,
                            SElement &element, std::string &failure)
    {
        // An array's next element may begin exactly where the received bytes end.
        if (at >= size)
            return false;
        const char type = static_cast<char>(data[at]);
        if (type == '+' || type == '-' || type == ':')
        {
            const std::size_t end = FindLineEnd(data, size, at);
            if (end == std::string::npos)
                return false;
            // The text without its type byte and line end; for integers the digits are left
            // unparsed.
            element.data = data + at + 1;
            element.size = end - at - 1;
            at = end + 2;
            return true;
        }
        // An array inside an array also ends here, as only flat replies are handled.
        if (type != '$')
        {
            failure = "redis: unexpected reply type";
            return false;
        }
        long long length = 0;
        std::size_t next = at;
        if (!ReadLine(data, size, next, length, failure))
            return false;
        // "$-1\r\n" is Redis's null bulk string: it has no data and no second line end, so only
        // the header line is consumed.
        if (length < 0)
        {
            at = next;
            return true;
        }
        // Waits until the payload and its closing "\r\n" are there. at is still unchanged, as the
        // header was read through next.
        if (size - next < static_cast<std::size_t>(length) + 2)
            return false;
        element.data = data + next;
        element.size = static_cast<std::size_t>(length);
        at = next + static_cast<std::size_t>(length) + 2;
        return true;
    }

    std::string m_strPrefix;
    std::size_t m_nPrefixSize = 0;
};

// ------------------------------------------------------------------------------------------------
// MQTT 3.1.1: CONNECT (clean session, no keep-alive), SUBSCRIBE at QoS 0, PUBLISH at QoS 0. Every
// packet is a type byte, a variable-length remaining length and the rest.
class CMqttCodec : public CCodec
{
  public:
    std::string Hello(eRole role, const std::string &topic) override
    {
        // Numbers the clients of this process, because an MQTT broker disconnects an older client
        // when another connects under the same id.
        static std::atomic<unsigned> s_uiClients{0};
        std::string body;
        PutText(body, "MQTT");
        body += '\x04';    // protocol level: 3.1.1
        body += '\x02';    // clean session
        body.append(2, 0); // keep-alive off
        PutText(body, "load-" + std::to_string(s_uiClients.fetch_add(1)));
        // With the id "load-0" the body has 6 + 1 + 1 + 2 + 8 = 18 bytes, so the packet starts
        // with 0x10 0x12.
        std::string hello = Packet(0x10, body);
        if (role == eRole::eSubscriber)
        {
            // The explicit length is needed, since the text starts with a zero byte and would
            // otherwise be taken as empty.
            std::string subscribe("\x00\x01", 2); // packet id 1
            PutText(subscribe, topic);
            subscribe += '\x00'; // QoS 0
            // Sent right behind CONNECT without waiting for the CONNACK, which MQTT permits.
            hello += Packet(0x82, subscribe);
        }
        return hello;
    }
    void Encode(std::string &out, const std::string &topic, const std::uint8_t *payload,
                std::size_t size) override
    {
        // The cached prefix holds everything up to the payload, so the size and the topic must
        // both still fit; only the size is checked, and the topic must not change.
        if (size != m_nPrefixSize || m_strPrefix.empty())
        {
            m_strPrefix.assign(1, '\x30'); // PUBLISH, QoS 0, no retain
            // The remaining length counts the topic's two length bytes, the topic and the payload;
            // QoS 0 has no packet id. Topic "t" with 128 bytes gives 2 + 1 + 128 = 131.
            PutLength(m_strPrefix, 2 + topic.size() + size);
            PutText(m_strPrefix, topic);
            m_nPrefixSize = size;
        }
        out += m_strPrefix;
        out.append(reinterpret_cast<const char *>(payload), size);
    }
    std::size_t Decode(const std::uint8_t *data, std::size_t size, IReceived &received,
                       std::string &, std::string &failure) override
    {
        std::size_t at = 0;
        // Ends through the returns inside: once at reaches size, the first length byte is missing
        // and at is returned.
        for (;;)
        {
            std::size_t next = at + 1, remaining = 0;
            // Seven bits per byte, lowest first, with the top bit meaning that another follows:
            // 0x83 0x01 is 3 + (1 << 7) = 131. Shifts 0, 7, 14 and 21 allow four bytes; a fifth is
            // an error.
            for (int shift = 0;; shift += 7)
            {
                if (next >= size)
                    return at;
                if (shift > 21)
                {
                    failure = "mqtt: bad remaining length";
                    return at;
                }
                const std::uint8_t byte = data[next++];
                remaining |= static_cast<std::size_t>(byte & 0x7F) << shift;
                if ((byte & 0x80) == 0)
                    break;
            }
            if (size - next < remaining)
                return at;
            // The high four bits are the packet type; the low four are flags, which hold the QoS
            // for a PUBLISH.
            const int type = data[at] >> 4;
            if (type == 3 && remaining >= 2)
            {
                const std::size_t topicSize = (std::size_t{data[next]} << 8) | data[next + 1];
                // Two topic length bytes, the topic and, for a QoS above 0, a two-byte packet id.
                // With topic "t" at QoS 0 skip is 3, which leaves 128 of 131 bytes as payload.
                const std::size_t skip = 2 + topicSize + (((data[at] >> 1) & 3) != 0 ? 2 : 0);
                // Must come before the subtraction below, which would wrap to a huge size.
                if (skip > remaining)
                {
                    failure = "mqtt: PUBLISH shorter than its topic";
                    return at;
                }
                received.OnPayload(data + next + skip, remaining - skip);
            }
            else if (type == 2 && remaining >= 2 && data[next + 1] != 0)
            {
                // The second byte of a CONNACK is the return code, where 0 means accepted.
                failure = "mqtt: CONNACK refused, code " + std::to_string(data[next + 1]);
                return at;
            }
            else if (type == 9 && remaining >= 3 && data[next + 2] == 0x80)
            {
                // A SUBACK has the packet id in two bytes and then the result, where 0x80 is a
                // failure.
                failure = "mqtt: SUBACK refused";
                return at;
            }
            // Packets that need no action are stepped over by their length.
            at = next + remaining;
        }
    }

  private:
    static void PutLength(std::string &out, std::size_t length)
    {
        // A do loop, so that length 0 still writes its one zero byte. 131 gives 0x83 (low bits 3
        // plus the continue bit) and then 0x01.
        do
        {
            std::uint8_t byte = length & 0x7F;
            length >>= 7;
            if (length != 0)
                byte |= 0x80;
            out += static_cast<char>(byte);
        } while (length != 0);
    }
    static void PutText(std::string &out, const std::string &text)
    {
        // High byte first, so "MQTT" becomes 00 04 and the four letters. The length field has two
        // bytes, so text must be shorter than 65536 bytes.
        out += static_cast<char>(text.size() >> 8);
        out += static_cast<char>(text.size() & 0xFF);
        out += text;
    }
    static std::string Packet(std::uint8_t type, const std::string &body)
    {
        std::string packet(1, static_cast<char>(type));
        PutLength(packet, body.size());
        return packet + body;
    }

    std::string m_strPrefix;
    std::size_t m_nPrefixSize = 0;
};

// ------------------------------------------------------------------------------------------------
// The bus's frames. A topic is an event of class 0x40000, data frames carry site 1. With a first
// frame (the dispatcher): a subscriber's filter lists its topic's event for all sites at rate 0, a
// publisher's filter is empty; both carry an identity of their own and the access token of the
// password. The dispatcher's control frames are consumed; a refusal is a failure.
std::uint32_t TopicEvent(const std::string &topic)
{
    // Shared by the codecs of the process and called from their different threads, hence the lock.
    // Publisher and subscriber meet on the same event because both look the topic up here.
    static std::mutex s_Mutex;
    static std::map<std::string, std::uint32_t> s_Events;
    std::lock_guard<std::mutex> lock(s_Mutex);
    const auto found = s_Events.find(topic);
    if (found != s_Events.end())
        return found->second;
    // Numbers follow first use: the first topic gets 0x40001, the second 0x40002. Entries aren't
    // removed, so the map's size yields a new number. Two processes agree only if they first ask
    // for their topics in the same order.
    const std::uint32_t event = 0x40001u + static_cast<std::uint32_t>(s_Events.size());
    s_Events.emplace(topic, event);
    return event;
}

class CFrameCodec : public CCodec
{
  public:
    CFrameCodec(bool firstFrame, std::string password)
        : m_bFirstFrame(firstFrame), m_strPassword(std::move(password))
    {
    }
    std::string Hello(eRole role, const std::string &topic) override
    {
        // Plain frames have no opening exchange; the password is then unused.
        if (!m_bFirstFrame)
            return std::string();
        static std::atomic<unsigned> s_uiClients{0};
        const unsigned number = s_uiClients.fetch_add(1);
        char guid[40];
        // The fixed part has 24 characters and the number 12 hex digits, so client 10 ends in
        // 00000000000a; with the terminator that is 37 of the 40 bytes.
        std::snprintf(guid, sizeof guid, "5eed0000-0000-4000-8000-%012x", number);
        const std::string name = "load-" + std::to_string(number);
        TXLNK::CDDClientInfo info(name.c_str(), guid, m_strPassword.c_str());
        TXLNK::CFilterData filter;
        filter.SetClientInfo(info);
        if (role == eRole::eSubscriber)
            filter.AddEvent(-1, TopicEvent(topic), 0);
        TXLNK::CTransfer frame(1, -1, false, TXLNK::DD_EVENT_SET_FILTER, true);
        frame.SaveData(&filter);
        // Sized after the filter was saved into the frame, as SaveStream writes the whole frame
        // into this buffer.
        std::string bytes(frame.getSize(), '\0');
        frame.SaveStream(reinterpret_cast<unsigned char *>(&bytes[0]), bytes.size());
        return bytes;
    }
    void Encode(std::string &out, const std::string &topic, const std::uint8_t *payload,
                std::size_t size) override
    {
        // Remembers the event of the last topic, so a run of messages takes the map's lock only
        // once. Unlike the other codecs, this one follows a change of topic.
        if (m_strTopic != topic)
        {
            m_strTopic = topic;
            m_uiEvent = TopicEvent(topic);
        }
        // An offset and not a pointer, because the resize may move the string's storage.
        const std::size_t at = out.size();
        out.resize(at + FRAME_HEADER_SIZE);
        WriteFrameHeader(reinterpret_cast<std::uint8_t *>(&out[at]), 1, m_uiEvent, payload,
                         static_cast<std::int32_t>(size));
        out.append(reinterpret_cast<const char *>(payload), size);
    }
    std::size_t Decode(const std::uint8_t *data, std::size_t size, IReceived &received,
                       std::string &, std::string &failure) override
    {
        std::size_t at = 0;
        // at never passes size, so the subtraction can't wrap. A header that isn't whole yet is
        // left for the next call.
        while (size - at >= FRAME_HEADER_SIZE)
        {
            const std::uint8_t *header = data + at;
            // Frames follow each other without separators, so other bytes here mean that the
            // position is lost; no search for the next frame is made.
            if (header[0] != 0xAE || header[1] != 0x9C)
            {
                failure = "bus: lost the sync word";
                return at;
            }
            std::int32_t length = 0;
            std::uint32_t event = 0;
            // Copied with memcpy because offsets 22 and 26 in a byte stream need not be aligned.
            // The bytes are taken in the host's order, as WriteFrameHeader puts them.
            std::memcpy(&event, header + 22, 4);
            std::memcpy(&length, header + 26, 4);
            // Tested before the cast to size_t, which would turn a negative length into a huge
            // one.
            if (length < 0)
            {
                failure = "bus: negative data length";
                return at;
            }
            if (size - at - FRAME_HEADER_SIZE < static_cast<std::size_t>(length))
                return at;
            // Events outside the control range, both ends included, are data. Of the control
            // events only the two refusals below stop the stream; the others are skipped by their
            // length.
            if (event < TXLNK::DD_EVENT_SET_FILTER || event > TXLNK::DD_EVENT_CLIENT_LIST_REPLY)
                received.OnPayload(header + FRAME_HEADER_SIZE, static_cast<std::size_t>(length));
            else if (event == TXLNK::DD_EVENT_PASSWORD_WRONG)
            {
                failure = "bus: refused, wrong password";
                return at;
            }
            else if (event == TXLNK::DD_EVENT_ALREADY_CONNECTED)
            {
                failure = "bus: refused, already connected";
                return at;
            }
            at += FRAME_HEADER_SIZE + static_cast<std::size_t>(length);
        }
        return at;
    }

  private:
    bool m_bFirstFrame;
    std::string m_strPassword;
    std::string m_strTopic;
    std::uint32_t m_uiEvent = 0;
};
} // namespace

void WriteFrameHeader(std::uint8_t *header, std::int32_t site, std::uint32_t event,
                      const std::uint8_t *payload, std::int32_t size)
{
    // Bytes not set below must be zero, as they too are part of the header check.
    std::memset(header, 0, FRAME_HEADER_SIZE);
    header[0] = 0xAE;
    header[1] = 0x9C;
    header[4] = 1;
    const std::uint32_t station = 1;
    std::memcpy(header + 5, &station, 4);
    std::memcpy(header + 9, &site, 4);
    std::memcpy(header + 22, &event, 4);
    std::memcpy(header + 26, &size, 4);
    std::uint8_t check = 0;
    // XOR over byte 4 to the end, so it must run after the fields are written. The sync word and
    // the two check bytes lie before byte 4 and don't count.
    for (std::size_t i = 4; i < FRAME_HEADER_SIZE; ++i)
        check ^= header[i];
    header[2] = check;
    std::uint8_t dataCheck = 0;
    // XOR of the payload: 01 02 04 gives 07. With size 0 payload isn't read and the check is 0.
    for (std::int32_t i = 0; i < size; ++i)
        dataCheck ^= payload[i];
    header[3] = dataCheck;
}

// Makes a new codec at each call, so a sending and a receiving end can each have their own state.
// An unknown name gives null, which the caller must test for.
std::unique_ptr<CCodec> MakeCodec(const std::string &protocol, const std::string &password)
{
    if (protocol == "nats")
        return std::make_unique<CNatsCodec>();
    if (protocol == "redis")
        return std::make_unique<CRespCodec>();
    if (protocol == "mqtt")
        return std::make_unique<CMqttCodec>();
    // "bus" and "frames" share one frame format; they differ in whether Hello sends the identity
    // and filter first.
    if (protocol == "bus")
        return std::make_unique<CFrameCodec>(true, password);
    if (protocol == "frames")
        return std::make_unique<CFrameCodec>(false, password);
    return nullptr;
}
} // namespace SideBySide
