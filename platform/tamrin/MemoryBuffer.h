#pragma once

// An owned byte buffer. Allocate(n) replaces the contents with n zero bytes and answers non-zero on
// success; GetSize() is the allocated size.

#include <cstddef>

#include "tamrin/Export.h"

class TAMRIN_API CMemoryBuffer
{
  public:
    CMemoryBuffer() = default;
    virtual ~CMemoryBuffer();
    CMemoryBuffer(const CMemoryBuffer&) = delete;
    CMemoryBuffer& operator=(const CMemoryBuffer&) = delete;

    int Allocate(size_t size);
    void Free();
    unsigned char* GetBuffer() const { return m_pBuffer; }
    size_t GetSize() const { return m_nSize; }

  private:
    unsigned char* m_pBuffer = nullptr;
    size_t m_nSize = 0;
};
