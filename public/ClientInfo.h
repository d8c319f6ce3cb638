#pragma once

#include "PersistableVector.h"
#include "TarvexExport.h"
#include "tamrin/PersistData.h"
#include "win32/Types.h"

#include <cstdint>

namespace TXLNK
{
// One remote-server connection of the multi-server sender as the host sees it: a snapshot taken
// when the list was built, not updated afterwards. The host reads the public members directly.
// The record owns its name; "no name" (null) and an empty name serialise alike.
//
// Serialised form, 15 + n bytes, little-endian:
//   offset 0       u16  port
//   offset 2       i32  client id
//   offset 6       u64  n, the name length without terminator (0 without a name)
//   offset 14      n    the name bytes
//   offset 14 + n  u8   established: 0 no, anything else yes (written as 1)
class TXLNK_API CClientInfo : public IPersistData
{
  public:
    CClientInfo();
    // A null serverName gives a record without a name.
    CClientInfo(unsigned short port, long clientId, const char *serverName,
                bool connectionEstablished);
    CClientInfo(const CClientInfo &other);
    const CClientInfo &operator=(const CClientInfo &other);
    ~CClientInfo() override;

    void Assign(const CClientInfo &other);

    // False for a null buffer, fewer than 15 bytes or a name length that runs past the buffer; the
    // record is then unchanged. A name holding a NUL ends at that byte.
    bool loadData(const unsigned char *data, size_t size) override;
    void saveData(unsigned char *buffer, size_t size) const override;
    size_t getSize() const override;

    std::uint16_t m_usPort;
    LONG m_lClientID;
    bool m_bConnectionEstablished;
    char *m_pszServerName;
};

// The list of server connections that the multi-server sender hands to the host.
class TXLNK_API CVecClientInfo : public CPersistableVector<CClientInfo>
{
  public:
    CVecClientInfo();
    CVecClientInfo(const CVecClientInfo &other);
    // Copies: the source keeps its records.
    CVecClientInfo(CVecClientInfo &&other);
    CVecClientInfo &operator=(const CVecClientInfo &other);
    CVecClientInfo &operator=(CVecClientInfo &&other);
    ~CVecClientInfo() override;
};
} // namespace TXLNK
