#pragma once

// RC4 with the key of the setting CIPHER_KEY (TARVEX_CIPHER_KEY, default "TXLNK-RC4V2"). Every
// Transform starts from the key afresh, so the same input always gives the same output; encrypting
// and decrypting are the same operation. This only makes peers agree on a token: it is no secret.

#include <cstdint>

#include "tamrin/Export.h"

class TAMRIN_API CCryptRC4V2
{
  public:
    CCryptRC4V2();
    ~CCryptRC4V2();
    // Transforms inSize bytes of `in` into `out`; 0 on success, non-zero when out is too small or a
    // pointer is null.
    unsigned int Transform(const unsigned char* in, std::uint32_t inSize, unsigned char* out,
                           std::uint64_t outSize);
};

namespace Tamrin
{
// Wipes memory in a way the compiler does not remove.
TAMRIN_API void SecureZero(void* data, std::uint64_t size);
} // namespace Tamrin
