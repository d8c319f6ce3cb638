#pragma once

// A record wrapped in zlib form, type 0: u32 uncompressed size (little-endian), then the deflate
// stream. Saving: compresses the record once, when getSize() is first asked, and keeps the bytes.
// Loading: loadData inflates into the record and hands it the bytes; it refuses a declared size above
// the bound (setting MAX_DECOMPRESSED, 64 MiB by default, or the bound given) and a stream that does
// not inflate to exactly the declared size.

#include <cstdint>
#include <vector>

#include "tamrin/Export.h"
#include "tamrin/PersistData.h"

class TAMRIN_API CPersistDataWithCompression : public IPersistData
{
  public:
    // For saving: record is read when the size is first asked.
    CPersistDataWithCompression(const IPersistData* record, int compressionType);
    // For loading (record is refilled by loadData; maxSize 0 takes the setting) and for saving alike:
    // a non-const record pointer chooses this constructor.
    CPersistDataWithCompression(IPersistData* record, int compressionType, std::uint64_t maxSize = 0);
    ~CPersistDataWithCompression() override;

    bool loadData(const unsigned char* data, size_t size) override;
    void saveData(unsigned char* buffer, size_t size) const override;
    size_t getSize() const override;

  private:
    void Compress() const;
    const IPersistData* m_pSource = nullptr;
    IPersistData* m_pTarget = nullptr;
    int m_iType = 0;
    std::uint64_t m_nMaxSize = 0;
    mutable bool m_bCompressed = false;
    mutable std::vector<unsigned char> m_Bytes;
};
