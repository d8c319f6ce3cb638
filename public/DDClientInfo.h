#pragma once

#include "ClientAccessToken.h"
#include "TarvexExport.h"
#include "tamrin/PersistData.h"
#include "win32/Guid.h"

#include <string>

namespace TXLNK
{
// Who a client is: its name and unique id. A server endpoint keeps one about its client, and the
// client-list reply carries one per endpoint.
//
// Serialised form, s + 16 bytes:
//   offset 0  s   the name in the persisted-string form (u32 length, then the bytes)
//   offset s  16  the unique id: Data1 u32, Data2 u16, Data3 u16 (little-endian), then Data4
//
// loadData refuses a buffer shorter than the record's present content serialises to, so load into
// a fresh record. No lock: one thread at a time.
class TXLNK_API CDDClientInfoServer : public IPersistData
{
  public:
    CDDClientInfoServer();
    // A null name counts as empty; the unique id is read with StringToGuid.
    CDDClientInfoServer(const char *name, const char *uniqueId);
    CDDClientInfoServer(const char *name, const GUID &uniqueId);
    CDDClientInfoServer(const CDDClientInfoServer &other);
    CDDClientInfoServer &operator=(const CDDClientInfoServer &other);
    ~CDDClientInfoServer() override;

    // False for a null or short buffer, or a name that does not fit: the record is then unchanged.
    bool loadData(const unsigned char *data, size_t size) override;
    void saveData(unsigned char *buffer, size_t size) const override;
    size_t getSize() const override;
    // The name is empty and the unique id is the nil GUID.
    virtual bool IsEmpty() const;
    virtual GUID GetClientUniqueId() const;
    // Valid while the record lives and is not changed.
    virtual const char *GetClientName() const;

    // Compares all 16 bytes of the unique id; the name plays no part.
    bool IsClientOfUniqueId(GUID uniqueId) const;
    bool IsClientOfUniqueId(const char *uniqueId) const;

    // Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (no braces); a null or unreadable text gives
    // the nil GUID.
    static GUID StringToGuid(const char *text);

  protected:
    std::string m_strClientName;
    GUID m_guidClientUniqueId;
};

// A client's identity together with its access token: what the host gives to the client's Connect
// and what travels at the end of the subscription filter in the first frame of every connection.
//
// Serialised form: the CDDClientInfoServer form, immediately followed by the token's form.
// loadData is true once the identity loaded, even when the token behind it did not fit: the token
// is then left as it was (without buffer in a fresh record, which no password matches).
class TXLNK_API CDDClientInfo : public CDDClientInfoServer
{
  public:
    CDDClientInfo();
    // The status of making the token is not passed on: a failed transform leaves a token that no
    // configured password matches.
    CDDClientInfo(const char *name, const char *uniqueId, const char *password);
    CDDClientInfo(const char *name, const GUID &uniqueId, const char *password);
    CDDClientInfo(const CDDClientInfo &other);
    CDDClientInfo &operator=(const CDDClientInfo &other);
    ~CDDClientInfo() override;

    bool loadData(const unsigned char *data, size_t size) override;
    void saveData(unsigned char *buffer, size_t size) const override;
    size_t getSize() const override;
    bool IsEmpty() const override;

    const CClientAccessToken &GetClientAccessToken() const;

  private:
    // The filter loads the token alone from filter streams that carry no name or id.
    friend class CFilterData;

    CClientAccessToken m_ClientAccessToken;
};
} // namespace TXLNK
