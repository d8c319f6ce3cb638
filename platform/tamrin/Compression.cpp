/*
 * Packs a record into a size-prefixed zlib stream and unpacks it again. For saving, getSize and
 * saveData both go through Compress, which does its work once and caches the result in m_Bytes.
 * For loading, loadData reads the prefix, checks it against the limit, inflates into a temporary
 * buffer and passes that to the record only when size and stream end agree. Failures are mostly
 * logged and show up as an empty result when saving and as false when loading.
 */
#include "tamrin/Compression.h"

#include "tamrin/Logging.h"
#include "tamrin/Settings.h"

#include <zlib.h>

#include <limits>
#include <new>
#include <string>

// Form of type 0:
//   offset 0, 4 bytes: uncompressed size, little-endian
//   offset 4, rest   : the record's bytes as one zlib stream (deflate with the zlib header and
//   check)

namespace
{
constexpr std::uint64_t kDefaultMaxDecompressed = 64ull * 1024 * 1024;
constexpr size_t kSizeField = 4;

void LogError(const char *function, const std::string &text)
{
    ILogging::getInstance().Log(LogId(function), function, ILogging::eError, text, false);
}
} // namespace

CPersistDataWithCompression::CPersistDataWithCompression(const IPersistData *record,
                                                         int compressionType)
    : m_pSource(record), m_iType(compressionType)
{
}

// The limit is fixed here: a later change of the setting does not affect an existing object.
CPersistDataWithCompression::CPersistDataWithCompression(IPersistData *record, int compressionType,
                                                         std::uint64_t maxSize)
    : m_pTarget(record), m_iType(compressionType),
      m_nMaxSize(maxSize != 0 ? maxSize
                              : Tamrin::GetSettingU64("MAX_DECOMPRESSED", kDefaultMaxDecompressed))
{
}

CPersistDataWithCompression::~CPersistDataWithCompression() = default;

void CPersistDataWithCompression::Compress() const
{
    if (m_bCompressed)
        return;
    // Set before the work, so a failed attempt is remembered too and not repeated. Changes made to
    // the record after this point do not reach the cached bytes.
    m_bCompressed = true;
    m_Bytes.clear();
    if (m_pSource == nullptr)
        return;
    if (m_iType != 0)
    {
        LogError("CPersistDataWithCompression::Compress",
                 "Compression type " + std::to_string(m_iType) + " is not supported");
        return;
    }
    try
    {
        const size_t size = m_pSource->getSize();
        // The size field has 32 bits, so 4294967295 bytes is the largest record it can describe.
        if (size > std::numeric_limits<std::uint32_t>::max())
        {
            LogError("CPersistDataWithCompression::Compress",
                     "A record of " + std::to_string(size) + " bytes is too large to compress");
            return;
        }
        // At least one byte is allocated so that data() is a real pointer for an empty record; the
        // size passed on is still 0.
        std::vector<unsigned char> plain(size != 0 ? size : 1);
        m_pSource->saveData(plain.data(), size);
        // Starts as the worst-case size, used for the allocation; compress2 then replaces it with
        // the number of bytes it wrote.
        uLongf compressedSize = compressBound(static_cast<uLong>(size));
        std::vector<unsigned char> bytes(kSizeField + compressedSize);
        const int result = compress2(bytes.data() + kSizeField, &compressedSize, plain.data(),
                                     static_cast<uLong>(size), Z_DEFAULT_COMPRESSION);
        if (result != Z_OK)
        {
            LogError("CPersistDataWithCompression::Compress",
                     "Compression failed with zlib code " + std::to_string(result));
            return;
        }
        // Lowest byte first: a size of 1000 (0x3E8) is stored as E8 03 00 00.
        for (size_t i = 0; i < kSizeField; ++i)
            bytes[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(size) >> (8 * i));
        bytes.resize(kSizeField + compressedSize);
        // Swapped in only after everything succeeded, so the early returns above leave m_Bytes
        // empty.
        m_Bytes.swap(bytes);
    }
    catch (const std::exception &e)
    {
        m_Bytes.clear();
        LogError("CPersistDataWithCompression::Compress",
                 std::string("Compression failed: ") + e.what());
    }
}

// A result of 0 means there is nothing to save: even an empty record yields the four size bytes
// plus a short stream when compression succeeds.
size_t CPersistDataWithCompression::getSize() const
{
    Compress();
    return m_Bytes.size();
}

void CPersistDataWithCompression::saveData(unsigned char *buffer, size_t size) const
{
    Compress();
    // A buffer that is too small is left untouched and the caller is not told, so it must be sized
    // from getSize.
    if (buffer == nullptr || m_Bytes.empty() || size < m_Bytes.size())
        return;
    std::copy(m_Bytes.begin(), m_Bytes.end(), buffer);
}

// The record is touched only by the last line, after every check has passed, so refused input
// leaves it as it was. The result is then the record's own verdict.
bool CPersistDataWithCompression::loadData(const unsigned char *data, size_t size)
{
    const char *function = "CPersistDataWithCompression::loadData";
    if (m_pTarget == nullptr || data == nullptr || size < kSizeField)
        return false;
    if (m_iType != 0)
    {
        LogError(function, "Compression type " + std::to_string(m_iType) + " is not supported");
        return false;
    }
    std::uint32_t declared = 0;
    // Reverses the order used when saving: E8 03 00 00 gives 232 + 3 * 256 = 1000. The cast comes
    // before the shift so that the top byte cannot overflow a signed int.
    for (size_t i = 0; i < kSizeField; ++i)
        declared |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    // Decided before anything is allocated: the size field comes from the peer.
    if (declared > m_nMaxSize)
    {
        LogError(function, "Compressed data declares " + std::to_string(declared) +
                               " bytes, more than the limit of " + std::to_string(m_nMaxSize));
        return false;
    }
    std::vector<unsigned char> plain;
    try
    {
        // One byte more than declared, so a stream that inflates to more shows itself; zlib never
        // writes past the room it is given.
        plain.resize(static_cast<size_t>(declared) + 1);
    }
    catch (const std::bad_alloc &)
    {
        LogError(function,
                 "No memory for " + std::to_string(declared) + " bytes of decompressed data");
        return false;
    }
    // Zeroed members select zlib's default allocator, and avail_in of 0 makes the loop below load
    // the first piece.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
    {
        LogError(function, "The decompressor could not start");
        return false;
    }
    stream.next_in = const_cast<Bytef *>(data + kSizeField);
    stream.next_out = plain.data();
    stream.avail_out = static_cast<uInt>(plain.size());
    size_t left = size - kSizeField;
    int result = Z_OK;
    // avail_in is 32 bits wide: feed the input in pieces it can count.
    while (result == Z_OK)
    {
        if (stream.avail_in == 0)
        {
            const size_t piece = std::min<size_t>(left, std::numeric_limits<uInt>::max());
            stream.avail_in = static_cast<uInt>(piece);
            left -= piece;
        }
        // Z_FINISH is used once the last piece has been handed over, so a stream that is cut short
        // returns Z_BUF_ERROR instead of Z_OK and the loop ends.
        result = inflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        // With room and input both remaining, Z_BUF_ERROR is not final and the loop goes on. With
        // the output full or the input used up it stays an error.
        if (result == Z_BUF_ERROR && stream.avail_out != 0 && (stream.avail_in != 0 || left != 0))
            result = Z_OK;
    }
    const uLong produced = stream.total_out;
    // Input left over once the stream has ended is extra data, which is refused below.
    const bool trailing = stream.avail_in != 0 || left != 0;
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
    {
        // Tested first because a full buffer also reports Z_BUF_ERROR. With 10 bytes declared the
        // buffer holds 11, so a stream of 20 stops with 11 produced and is reported as too long,
        // not as cut short.
        if (produced > declared)
            LogError(function, "Compressed data inflates to more than the declared " +
                                   std::to_string(declared) + " bytes");
        else if (result == Z_BUF_ERROR)
            LogError(function, "Compressed data ends before its stream is complete");
        else
            LogError(function,
                     "Compressed data is corrupt (zlib code " + std::to_string(result) + ")");
        return false;
    }
    if (produced != declared)
    {
        LogError(function, "Compressed data inflates to " + std::to_string(produced) +
                               " bytes, not the declared " + std::to_string(declared));
        return false;
    }
    if (trailing)
    {
        LogError(function, "Compressed data has bytes after the end of its stream");
        return false;
    }
    // Passes the declared size, so the record never sees the spare byte. The buffer dies on
    // return, so the record must copy whatever it keeps.
    return m_pTarget->loadData(plain.data(), declared);
}
