#pragma once

// What every fuzz target shares: an invariant check that stops the process (so the engine keeps
// the input as a crash and the replayer fails), exact-size copies, and quiet logging.

#include "tamrin/LogCapture.h"
#include "tamrin/PersistData.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#define FUZZ_CHECK(condition)                                                                      \
    do                                                                                             \
    {                                                                                              \
        if (!(condition))                                                                          \
        {                                                                                          \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace Fuzz
{
using Bytes = std::vector<std::uint8_t>;

// The library logs refusals of bad input; at fuzzing rates that output is only noise.
inline void QuietLogs()
{
    static const bool once = [] {
        Tamrin::SetLogThreshold(5);
        return true;
    }();
    (void)once;
}

// A heap block of exactly `size` bytes, so a read past the end is a sanitizer report.
class CExact
{
  public:
    CExact(const std::uint8_t *data, std::size_t size)
        : m_Size(size), m_Data(new std::uint8_t[size])
    {
        for (std::size_t i = 0; i < size; ++i)
            m_Data[i] = data[i];
    }
    const std::uint8_t *data() const
    {
        return m_Data.get();
    }
    std::size_t size() const
    {
        return m_Size;
    }

  private:
    std::size_t m_Size;
    std::unique_ptr<std::uint8_t[]> m_Data;
};

// The record's serialised form, written into exactly getSize() bytes.
inline Bytes Saved(const IPersistData &record)
{
    Bytes out(record.getSize(), 0xEE);
    record.saveData(out.data(), out.size());
    return out;
}

// Takes any bytes as they stand: the payload reader of last resort.
class CRawRecord : public IPersistData
{
  public:
    bool loadData(const unsigned char *data, size_t size) override
    {
        if (data == nullptr && size != 0)
            return false;
        m_Bytes.assign(data, data + size);
        return true;
    }
    void saveData(unsigned char *buffer, size_t size) const override
    {
        if (buffer == nullptr || size < m_Bytes.size())
            return;
        for (std::size_t i = 0; i < m_Bytes.size(); ++i)
            buffer[i] = m_Bytes[i];
    }
    size_t getSize() const override
    {
        return m_Bytes.size();
    }
    const Bytes &bytes() const
    {
        return m_Bytes;
    }

  private:
    Bytes m_Bytes;
};
} // namespace Fuzz
