/*
 * Builds the frames that load tests send, receives frames over loopback TCP, and measures the
 * process itself. A peer's reader thread collects stream bytes and hands them to a frame counter,
 * which cuts off whole frames and passes each numbered payload to a tally by sender and sequence.
 * The tally is guarded by a mutex and the frame count is atomic, so a test can poll them while
 * frames still arrive. The remaining functions read Linux's /proc, adjust the descriptor limit and
 * print figures.
 */
#include "reliability/LoopbackPeers.h"

#include "DDClientInfo.h"
#include "FilterData.h"
#include "Transfer.h"
#include "support/FrameReader.h"
#include "tamrin/Monitor.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <sys/resource.h>

namespace Reliability
{
namespace
{
Bytes Serialise(const TXLNK::CTransfer &frame)
{
    Bytes bytes(frame.getSize());
    frame.SaveStream(bytes.data(), bytes.size());
    return bytes;
}
} // namespace

// Padding only lengthens: sender 3, sequence 17 gives "3 17", which padTo 10 extends with six
// blanks and padTo 2 leaves whole. CFrameCounter::Feed reads the two numbers back and ignores the
// blanks.
Bytes NumberedFrame(unsigned event, unsigned sender, unsigned sequence, size_t padTo)
{
    std::string text = std::to_string(sender) + " " + std::to_string(sequence);
    if (text.size() < padTo)
        text.resize(padTo, ' ');
    TXLNK::CTransfer frame(1, -1, false, event, false);
    const CBytesRecord record(Bytes(text.begin(), text.end()));
    frame.SaveData(&record);
    return Serialise(frame);
}

Bytes SubscribeFrame(const std::string &name, unsigned index, unsigned event)
{
    char guid[40];
    // The mask keeps the second half of the first group at four digits, while the last group
    // carries the whole index, so different indexes give different ids. Index 10 gives
    // 7E57000A-0000-0000-0000-00000000000A, 36 characters plus the terminator.
    std::snprintf(guid, sizeof guid, "7E57%04X-0000-0000-0000-%012X", index & 0xFFFFu, index);
    TXLNK::CFilterData filter;
    filter.AddEvent(-1, event, 0);
    filter.SetClientInfo(TXLNK::CDDClientInfo(name.c_str(), guid, "secret"));
    TXLNK::CTransfer frame(1, -1, false, TXLNK::DD_EVENT_SET_FILTER, true);
    frame.SaveData(&filter);
    return Serialise(frame);
}

CSequenceTally::CSequenceTally(unsigned senders, unsigned perSender)
    : m_uPerSender(perSender), m_Seen(senders, std::vector<bool>(perSender, false)),
      m_Highest(senders, -1)
{
}

void CSequenceTally::Add(unsigned sender, unsigned sequence)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_Total;
    // Numbers outside the tables count in the total and as unknown, and must return here before
    // they are used as indexes.
    if (sender >= m_Seen.size() || sequence >= m_uPerSender)
    {
        ++m_Unknown;
        return;
    }
    if (m_Seen[sender][sequence])
    {
        ++m_Duplicated;
        return;
    }
    m_Seen[sender][sequence] = true;
    // A late frame leaves the highest mark alone. For 0, 2, 1, 3 only 1 is out of order; the gap
    // before 2 is not counted here but would show in Lost.
    if (static_cast<std::int64_t>(sequence) < m_Highest[sender])
        ++m_OutOfOrder;
    else
        m_Highest[sender] = sequence;
}

std::uint64_t CSequenceTally::Total() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Total;
}
std::uint64_t CSequenceTally::Duplicated() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Duplicated;
}
std::uint64_t CSequenceTally::OutOfOrder() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_OutOfOrder;
}
std::uint64_t CSequenceTally::Unknown() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Unknown;
}

// Adds up the unseen sequences of every sender but skip; a skip beyond the last sender leaves none
// out. Until sending has finished, frames still on their way count as lost too.
std::uint64_t CSequenceTally::Lost(unsigned skip) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::uint64_t lost = 0;
    for (size_t s = 0; s < m_Seen.size(); ++s)
        if (s != skip)
            for (bool seen : m_Seen[s])
                lost += seen ? 0 : 1;
    return lost;
}

size_t CFrameCounter::Feed(const unsigned char *data, size_t size)
{
    size_t taken = 0;
    TestSupport::SFrameHeader header;
    // A size of zero ends the loop, so a partial frame at the end is not taken and the caller must
    // offer it again with more bytes.
    while (const size_t frameSize = TestSupport::WholeFrameSize(data + taken, size - taken, header))
    {
        const unsigned char *frame = data + taken;
        // The count goes up after the first event is stored: a reader that sees a frame counted
        // also sees its event.
        if (m_ullFrames.load() == 0)
        {
            m_uFirstEvent = header.event;
        }
        else if (header.event < TXLNK::DD_EVENT_SET_FILTER)
        {
            const std::string text(reinterpret_cast<const char *>(frame + TXLNK::DD_HEADER_SIZE),
                                   static_cast<size_t>(header.dataLength));
            unsigned sender = ~0u, sequence = ~0u;
            // A payload without two numbers gets a sender outside the tally's range, so it is
            // counted as unknown.
            if (std::sscanf(text.c_str(), "%u %u", &sender, &sequence) != 2)
                sender = ~0u;
            m_Tally.Add(sender, sequence);
        }
        ++m_ullFrames;
        taken += frameSize;
    }
    return taken;
}

CTcpPeer::CTcpPeer(unsigned short port, unsigned senders, unsigned perSender,
                   int receiveBufferBytes, bool read)
    : m_Socket(m_Io), m_Counter(senders, perSender)
{
    boost::system::error_code ec;
    m_Socket.open(boost::asio::ip::tcp::v4(), ec);
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (!ec && receiveBufferBytes > 0)
        m_Socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBufferBytes), ec);
    if (!ec)
        m_Socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    m_bConnected = !ec;
    if (!m_bConnected)
    {
        // No reader will run to set this, so a failed peer reports itself closed at once.
        m_bClosed = true;
        return;
    }
    // A peer that never reads keeps its small receive buffer full; only the server's side can
    // tell when it gave up on it.
    if (!read)
        return;
    m_Reader = std::thread([this] {
        Bytes pending;
        std::vector<unsigned char> chunk(256 * 1024);
        for (;;)
        {
            boost::system::error_code error;
            const size_t n = m_Socket.read_some(boost::asio::buffer(chunk), error);
            if (error || n == 0)
                break;
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
            const size_t taken = m_Counter.Feed(pending.data(), pending.size());
            // Drops only the counted frames; the start of a split frame stays for the next read.
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(taken));
        }
        m_bClosed = true;
    });
}

CTcpPeer::~CTcpPeer()
{
    // The shutdown makes a blocked read return, so the join can finish before the socket and
    // counter are destroyed.
    Close();
    if (m_Reader.joinable())
        m_Reader.join();
}

bool CTcpPeer::Write(const Bytes &bytes)
{
    boost::system::error_code ec;
    boost::asio::write(m_Socket, boost::asio::buffer(bytes), ec);
    return !ec;
}

void CTcpPeer::Close()
{
    boost::system::error_code ignored;
    m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

std::uint64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives this value in kB: "VmRSS: 2048 kB" becomes 2097152 bytes.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

size_t OpenDescriptors()
{
    size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd"))
    {
        // Skips "." and ".."; the other entries are one per open descriptor.
        while (const dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return count > 0 ? count - 1 : 0; // the directory's own descriptor
}

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        // A process may raise its soft limit up to the hard one without privileges; if the call
        // fails, the old limit stays.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void Figure(const std::string &name, const std::string &value)
{
    std::cout << "figure: " << name << " = " << value << std::endl;
}
} // namespace Reliability
