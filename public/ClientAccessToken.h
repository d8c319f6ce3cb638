#pragma once

#include "TarvexExport.h"
#include "tamrin/Crypt.h"
#include "tamrin/PersistData.h"

namespace TXLNK
{
// A client's password in transformed form: only the cipher's output is kept, serialised and sent.
// The server makes its own token from the password it has configured and compares the two.
//
// Two states: without buffer (default, after Clear() or a failed SetPassword) and with a buffer of
// exactly m_uiTokenLength bytes, possibly none (after SetPassword, loadData or an assignment).
// IsEmpty() does not tell them apart; operator== does: a token without buffer equals only another
// token without buffer. Token bytes are wiped whenever they are released or replaced, and the
// comparison takes the same time whichever bytes differ.
//
// Serialised form, 4 + n bytes:
//   offset 0  u32  n, the token length (little-endian)
//   offset 4  n    the token bytes
//
// No lock: one thread at a time, its owner guards a shared one.
class TXLNK_API CClientAccessToken : public IPersistData
{
  public:
    CClientAccessToken();
    CClientAccessToken(const CClientAccessToken &other);
    ~CClientAccessToken() override;
    // Copies other's bytes into a fresh zeroed buffer (a 0-byte buffer when other has none);
    // the cipher object stays as it is.
    CClientAccessToken &operator=(const CClientAccessToken &other);

    bool operator==(const CClientAccessToken &other) const;

    // The token becomes the transform of the password (null counts as empty); the cipher's status,
    // 0 on success. On failure the token has no buffer, so no password bytes are ever kept.
    unsigned long SetPassword(const char *password);
    // True exactly when this token's bytes are the transform of password.
    bool Compare(const char *password) const;
    bool IsEmpty() const;
    void Clear();

    // False for a null buffer or one that cannot hold the announced length; the token is then
    // unchanged. Trailing bytes after the token are left alone.
    bool loadData(const unsigned char *data, size_t size) override;
    void saveData(unsigned char *buffer, size_t size) const override;
    size_t getSize() const override;

  private:
    unsigned long Create(const unsigned char *password, unsigned long length,
                         unsigned char *&buffer, unsigned int &tokenLength);
    void CreateEmptyToken(unsigned int length);
    void CreateEmptyToken(unsigned long length, unsigned char *&buffer, unsigned int &tokenLength);
    void DestroyToken(unsigned char *&buffer, unsigned int &tokenLength);

    unsigned char *m_pToken;
    unsigned int m_uiTokenLength;
    CCryptRC4V2 m_Crypt;
};
} // namespace TXLNK
