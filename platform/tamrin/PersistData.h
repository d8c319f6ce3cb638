#pragma once

// Base of every persistable record. saveData writes exactly getSize() bytes when size is large
// enough and nothing otherwise; loadData reads only inside [data, data + size) and says whether the
// record loaded.

#include <cstddef>

#include "tamrin/Export.h"

class TAMRIN_API IPersistData
{
  public:
    virtual ~IPersistData() = default;
    virtual bool loadData(const unsigned char* data, size_t size) = 0;
    virtual void saveData(unsigned char* buffer, size_t size) const = 0;
    virtual size_t getSize() const = 0;
};
