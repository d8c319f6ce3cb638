#pragma once

// The persisted form of a text: u32 byte length (little-endian), then the bytes, no terminator.

#include <cstddef>
#include <string>

#include "tamrin/Export.h"

class TAMRIN_API CPersistableString
{
  public:
    static size_t getSize(const std::string& text);
    // Writes getSize(text) bytes when size allows; nothing otherwise.
    static void saveData(const std::string& text, unsigned char* buffer, size_t size);
    // False (text unchanged) when the buffer cannot hold the length field or the bytes it announces.
    static bool loadData(std::string& text, const unsigned char* data, size_t size);
};
