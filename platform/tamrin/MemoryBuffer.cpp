#include "tamrin/MemoryBuffer.h"

#include <new>

CMemoryBuffer::~CMemoryBuffer()
{
    Free();
}

int CMemoryBuffer::Allocate(size_t size)
{
    Free();
    // Zero-filled, so bytes a record leaves unwritten never carry old memory; never null, even
    // for size 0.
    m_pBuffer = new (std::nothrow) unsigned char[size != 0 ? size : 1]();
    if (m_pBuffer == nullptr)
        return 0;
    m_nSize = size;
    return 1;
}

void CMemoryBuffer::Free()
{
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
    m_nSize = 0;
}
