/*
 * Converts a text to and from its length-prefixed byte form, checking sizes before any byte is
 * touched.
 */
#include "tamrin/PersistableString.h"

#include <cstdint>
#include <cstring>
#include <limits>

size_t CPersistableString::getSize(const std::string &text)
{
    return 4 + text.size();
}

void CPersistableString::saveData(const std::string &text, unsigned char *buffer, size_t size)
{
    // A text too long for the 32-bit length field is refused, not truncated.
    if (buffer == nullptr || text.size() > std::numeric_limits<std::uint32_t>::max() ||
        size < getSize(text))
        return;
    const auto length = static_cast<std::uint32_t>(text.size());
    // Lowest byte first whatever the host's byte order: length 258 is stored as 02 01 00 00.
    for (size_t i = 0; i < 4; ++i)
        buffer[i] = static_cast<unsigned char>(length >> (8 * i));
    if (length != 0)
        std::memcpy(buffer + 4, text.data(), length);
}

bool CPersistableString::loadData(std::string &text, const unsigned char *data, size_t size)
{
    // At least 4 bytes here also keeps size - 4 below from wrapping.
    if (data == nullptr || size < 4)
        return false;
    std::uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i)
        length |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    // Compared as size - 4 so a length near the top of the range cannot wrap the sum.
    if (length > size - 4)
        return false;
    text.assign(reinterpret_cast<const char *>(data + 4), length);
    return true;
}
