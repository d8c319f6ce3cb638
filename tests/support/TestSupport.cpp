#include "support/TestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <thread>

namespace TestSupport
{
CLogCapture::CLogCapture(int captureLevel)
{
    Tamrin::SetLogCaptureSink(
        [this](const SLogRecord& record) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Records.push_back(record);
        },
        captureLevel);
}

CLogCapture::~CLogCapture()
{
    Tamrin::SetLogCaptureSink({});
}

std::vector<SLogRecord> CLogCapture::Records() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Records;
}

size_t CLogCapture::Count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t n = 0;
    for (const auto& r : m_Records)
        n += r.text == text ? 1 : 0;
    return n;
}

size_t CLogCapture::CountContaining(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t n = 0;
    for (const auto& r : m_Records)
        n += r.text.find(part) != std::string::npos ? 1 : 0;
    return n;
}

void CLogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Records.clear();
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

unsigned short FreeTcpPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

std::string Hex(const Bytes& bytes)
{
    std::string out;
    char part[4];
    for (unsigned char b : bytes)
    {
        std::snprintf(part, sizeof part, "%02x", b);
        out += part;
    }
    return out;
}
} // namespace TestSupport
