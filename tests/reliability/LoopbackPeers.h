#pragma once

// Peers for the load and fault tests: TCP and in-process clients of a real dispatcher that count
// what they receive by sender and sequence number as it arrives (a long run never re-reads what
// came before), plus process measurements and the figure lines the reliability command collects.

#include "support/MemoryPeer.h"
#include "support/TestSupport.h"
#include "tamrin/PersistData.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Reliability
{
using TestSupport::Bytes;

// A payload of given bytes, for a frame the test builds through the library.
class CBytesRecord : public IPersistData
{
  public:
    explicit CBytesRecord(Bytes bytes) : m_Bytes(std::move(bytes))
    {
    }
    bool loadData(const unsigned char *, size_t) override
    {
        return false;
    }
    void saveData(unsigned char *buffer, size_t size) const override
    {
        if (buffer != nullptr && size >= m_Bytes.size())
            std::copy(m_Bytes.begin(), m_Bytes.end(), buffer);
    }
    size_t getSize() const override
    {
        return m_Bytes.size();
    }

  private:
    Bytes m_Bytes;
};

// Numbered data frames: the payload is "<sender> <sequence>", padded with blanks to padTo bytes.
Bytes NumberedFrame(unsigned event, unsigned sender, unsigned sequence, size_t padTo = 0);
// The first frame of a client that wants every message of `event` on all sites.
Bytes SubscribeFrame(const std::string &name, unsigned index, unsigned event);

// What one receiver got from each sender: lost, duplicated and out-of-order counts.
class CSequenceTally
{
  public:
    CSequenceTally(unsigned senders, unsigned perSender);
    void Add(unsigned sender, unsigned sequence);
    std::uint64_t Total() const;
    std::uint64_t Duplicated() const;
    std::uint64_t OutOfOrder() const;
    std::uint64_t Unknown() const;
    // Messages of `sender` not received at all (all senders when sender is ~0u), except `skip`.
    std::uint64_t Lost(unsigned skip) const;

  private:
    mutable std::mutex m_Mutex;
    unsigned m_uPerSender;
    std::vector<std::vector<bool>> m_Seen;
    std::vector<std::int64_t> m_Highest;
    std::uint64_t m_Total = 0, m_Duplicated = 0, m_OutOfOrder = 0, m_Unknown = 0;
};

// Cuts whole frames from the front of a stream and tallies the numbered ones; the first frame of
// a connection (the server's answer) is counted apart.
class CFrameCounter
{
  public:
    CFrameCounter(unsigned senders, unsigned perSender) : m_Tally(senders, perSender)
    {
    }
    // Returns the bytes taken (whole frames only).
    size_t Feed(const unsigned char *data, size_t size);
    const CSequenceTally &Tally() const
    {
        return m_Tally;
    }
    unsigned FirstEvent() const
    {
        return m_uFirstEvent;
    }
    std::uint64_t Frames() const
    {
        return m_ullFrames;
    }

  private:
    CSequenceTally m_Tally;
    std::atomic<unsigned> m_uFirstEvent{0};
    std::atomic<std::uint64_t> m_ullFrames{0};
};

// A raw TCP client: a reader thread feeds a frame counter until the server closes.
class CTcpPeer
{
  public:
    CTcpPeer(unsigned short port, unsigned senders, unsigned perSender, int receiveBufferBytes = 0,
             bool read = true);
    ~CTcpPeer();
    CTcpPeer(const CTcpPeer &) = delete;
    CTcpPeer &operator=(const CTcpPeer &) = delete;

    bool Connected() const
    {
        return m_bConnected;
    }
    // Blocks until written; false once the connection is gone.
    bool Write(const Bytes &bytes);
    void Close();
    bool Closed() const
    {
        return m_bClosed;
    }
    const CFrameCounter &Counter() const
    {
        return m_Counter;
    }

  private:
    boost::asio::io_context m_Io;
    boost::asio::ip::tcp::socket m_Socket;
    CFrameCounter m_Counter;
    std::thread m_Reader;
    std::atomic<bool> m_bClosed{false};
    bool m_bConnected = false;
};

// An in-process client on the real broker whose frame counter tallies what it receives as it
// arrives; made with TestSupport::CMemoryPeer::Make<CCountingMemoryPeer>(senders, perSender).
class CCountingMemoryPeer : public TestSupport::CMemoryPeer
{
  public:
    CCountingMemoryPeer(unsigned senders, unsigned perSender) : m_Counter(senders, perSender)
    {
    }
    const CFrameCounter &Counter() const
    {
        return m_Counter;
    }

  protected:
    size_t Take(const unsigned char *data, size_t size) override
    {
        return m_Counter.Feed(data, size);
    }

  private:
    CFrameCounter m_Counter;
};

// Sanitizer run-times keep freed memory in quarantine and shadow it, so resident-memory figures
// hold only in plain builds; the other figures hold in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryFiguresHold = false;
#else
constexpr bool kMemoryFiguresHold = true;
#endif
#else
constexpr bool kMemoryFiguresHold = true;
#endif

// Resident memory of this process in bytes (VmRSS).
std::uint64_t ResidentBytes();
// Open descriptors of this process.
size_t OpenDescriptors();
// Raises the soft descriptor limit to the hard one.
void RaiseDescriptorLimit();
using TestSupport::Counter;
// Prints "figure: <name> = <value>" for the reliability command to collect.
void Figure(const std::string &name, const std::string &value);
} // namespace Reliability
