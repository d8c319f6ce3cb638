#include "ClientAccessToken.h"

#include "RecordBytes.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>

namespace TXLNK
{
namespace
{
// A token's length travels inside a frame whose data length is a signed 32-bit number.
bool FitsFrameLength(size_t length)
{
    constexpr auto kLargest = static_cast<size_t>(std::numeric_limits<std::int32_t>::max());
    if (length <= kLargest)
        return true;
    std::cout << "Narrowing cast error: size " << length << " exceeds " << kLargest << "\n";
    return false;
}
} // namespace

CClientAccessToken::CClientAccessToken() : m_pToken(nullptr), m_uiTokenLength(0)
{
}

CClientAccessToken::CClientAccessToken(const CClientAccessToken &other)
    : IPersistData(other), m_pToken(nullptr), m_uiTokenLength(0), m_Crypt(other.m_Crypt)
{
    if (other.m_pToken != nullptr)
    {
        CreateEmptyToken(other.m_uiTokenLength);
        if (m_uiTokenLength != 0)
            std::memcpy(m_pToken, other.m_pToken, m_uiTokenLength);
    }
}

CClientAccessToken::~CClientAccessToken()
{
    Clear();
}

CClientAccessToken &CClientAccessToken::operator=(const CClientAccessToken &other)
{
    if (this == &other)
        return *this;
    Clear();
    // Even a token without buffer gives a 0-byte buffer here: the copy then compares unequal to
    // its source, and callers rely on that.
    CreateEmptyToken(other.m_uiTokenLength);
    if (other.m_pToken != nullptr && m_uiTokenLength != 0)
        std::memcpy(m_pToken, other.m_pToken, m_uiTokenLength);
    return *this;
}

bool CClientAccessToken::operator==(const CClientAccessToken &other) const
{
    if (m_uiTokenLength != other.m_uiTokenLength)
        return false;
    if (m_pToken == nullptr || other.m_pToken == nullptr)
        return m_pToken == other.m_pToken;
    // Looks at every byte whatever differs, so the time taken tells nothing about the token.
    volatile unsigned char difference = 0;
    for (unsigned int i = 0; i < m_uiTokenLength; ++i)
        difference = static_cast<unsigned char>(difference | (m_pToken[i] ^ other.m_pToken[i]));
    return difference == 0;
}

unsigned long CClientAccessToken::SetPassword(const char *password)
{
    const char *text = password != nullptr ? password : "";
    const size_t length = std::strlen(text);
    if (!FitsFrameLength(length))
    {
        Clear();
        return 0;
    }
    return Create(reinterpret_cast<const unsigned char *>(text), static_cast<unsigned long>(length),
                  m_pToken, m_uiTokenLength);
}

bool CClientAccessToken::Compare(const char *password) const
{
    // A token without buffer (none was made or loaded) matches no password.
    if (m_pToken == nullptr)
        return false;
    CClientAccessToken expected;
    if (expected.SetPassword(password) != 0)
        return false;
    return *this == expected;
}

bool CClientAccessToken::IsEmpty() const
{
    return m_uiTokenLength == 0;
}

void CClientAccessToken::Clear()
{
    DestroyToken(m_pToken, m_uiTokenLength);
}

bool CClientAccessToken::loadData(const unsigned char *data, size_t size)
{
    if (data == nullptr || size < 4)
        return false;
    const std::uint32_t length = detail::GetU32(data);
    // Compared against what is left, so no announced length can wrap the test around.
    if (length > size - 4)
        return false;
    CreateEmptyToken(length);
    if (length != 0)
        std::memcpy(m_pToken, data + 4, length);
    return true;
}

void CClientAccessToken::saveData(unsigned char *buffer, size_t size) const
{
    if (buffer == nullptr || size < getSize())
        return;
    detail::PutU32(buffer, m_uiTokenLength);
    if (m_pToken != nullptr && m_uiTokenLength != 0)
        std::memcpy(buffer + 4, m_pToken, m_uiTokenLength);
}

size_t CClientAccessToken::getSize() const
{
    return 4 + static_cast<size_t>(m_uiTokenLength);
}

unsigned long CClientAccessToken::Create(const unsigned char *password, unsigned long length,
                                         unsigned char *&buffer, unsigned int &tokenLength)
{
    CreateEmptyToken(length, buffer, tokenLength);
    // The cipher writes straight into the token: the plain password is never copied into it.
    const unsigned long status =
        m_Crypt.Transform(password, static_cast<std::uint32_t>(length), buffer, length);
    if (status != 0)
        DestroyToken(buffer, tokenLength);
    return status;
}

void CClientAccessToken::CreateEmptyToken(unsigned int length)
{
    CreateEmptyToken(length, m_pToken, m_uiTokenLength);
}

void CClientAccessToken::CreateEmptyToken(unsigned long length, unsigned char *&buffer,
                                          unsigned int &tokenLength)
{
    DestroyToken(buffer, tokenLength);
    buffer = new unsigned char[length]();
    tokenLength = static_cast<unsigned int>(length);
}

void CClientAccessToken::DestroyToken(unsigned char *&buffer, unsigned int &tokenLength)
{
    if (buffer != nullptr)
    {
        Tamrin::SecureZero(buffer, tokenLength);
        delete[] buffer;
        buffer = nullptr;
    }
    tokenLength = 0;
}
} // namespace TXLNK
