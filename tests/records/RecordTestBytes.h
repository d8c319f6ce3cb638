#pragma once

// Builders for hand-written wire bytes in the records tests: each appends fields little-endian, so
// expected streams read like the byte tables they come from.

#include "support/TestSupport.h"
#include "tamrin/PersistData.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace RecordTest
{
using Bytes = TestSupport::Bytes;

inline Bytes U16(std::uint16_t v)
{
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
}

inline Bytes U32(std::uint32_t v)
{
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

inline Bytes U64(std::uint64_t v)
{
    Bytes out;
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

inline Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes Zeros(size_t count)
{
    return Bytes(count, 0);
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Faults applied to a good stream.
inline Bytes TruncateTo(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

inline Bytes SetU32At(Bytes bytes, size_t offset, std::uint32_t v)
{
    const Bytes field = U32(v);
    std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return bytes;
}

inline Bytes SetU64At(Bytes bytes, size_t offset, std::uint64_t v)
{
    const Bytes field = U64(v);
    std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return bytes;
}

// Saves a record into a buffer of exactly getSize() bytes.
inline Bytes Saved(const IPersistData &record)
{
    Bytes out(record.getSize(), 0xEE);
    record.saveData(out.data(), out.size());
    return out;
}

// Loads from a copy sized exactly to the stream, so that a read past its end is a sanitizer error.
inline bool LoadExact(IPersistData &record, const Bytes &bytes)
{
    Bytes exact(bytes);
    exact.shrink_to_fit();
    return record.loadData(exact.empty() ? nullptr : exact.data(), exact.size());
}
} // namespace RecordTest
