#include "WebXmlRead.h"

#include "tamrin/ActiveObject.h"
#include "tamrin/Settings.h"
#include "win32/Thread.h"
#include "win32/Types.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const char HTTP_SCHEME[] = "http://";
const char FILE_SCHEME[] = "file://";
const char PRODUCT_NAME_PATH[] = "root.products.product.<xmlattr>.name";
const char PRODUCT_PATH[] = "root.products.product.";

const char TEXT_BAD_SCHEME[] = "Url must start with 'http://' or 'file://'";
const char TEXT_UNSAFE_URL[] = "Url must not contain blanks or control characters";
const char TEXT_FILE_FAILED[] = "Open XML document failed.";
const char TEXT_BAD_DOCUMENT[] = "Url wrong or invalid XML document";
const char TEXT_UNKNOWN_XML[] = "Unkown error when reading XML document";
const char TEXT_DOWNLOAD_FAILED[] = "XML download from http server failed: ";
const char TEXT_UNKNOWN_HTTP[] = "Unkown error when reading from http server";
const char TEXT_TAG_NOT_FOUND[] = "TagName not found";

// The whole download (resolving, connecting, sending, reading) must end within this time, so a
// server that accepts and never answers cannot hold the host's thread.
const char SETTING_TIMEOUT_MS[] = "HTTP_TIMEOUT_MS";
constexpr std::uint64_t DEFAULT_TIMEOUT_MS = 30 * 1000;
constexpr std::uint64_t LONGEST_TIMEOUT_MS = 24ull * 60 * 60 * 1000;
// The body is held whole in memory before it is parsed.
const char SETTING_MAX_BODY_BYTES[] = "HTTP_MAX_BODY_BYTES";
constexpr std::uint64_t DEFAULT_MAX_BODY_BYTES = 4 * 1024 * 1024;
// Status line and headers together; an answer that never ends its header block stops here.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// The XML reader recurses once per element level: a deeper document would overflow the stack.
constexpr std::size_t MAX_XML_DEPTH = 256;

// Position just past the first `token` at or after `from`, npos when there is none.
std::size_t SkipPast(const std::string &text, std::size_t from, const char *token)
{
    const std::size_t at = text.find(token, from);
    return at == std::string::npos ? at : at + std::char_traits<char>::length(token);
}

// Position of the '>' that closes the markup begun before `from`, skipping quoted values and,
// for a declaration, its bracketed internal subset; npos when the markup never closes.
std::size_t EndOfMarkup(const std::string &text, std::size_t from)
{
    char quote = 0;
    int brackets = 0;
    for (std::size_t i = from; i < text.size(); ++i)
    {
        const char c = text[i];
        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[')
            ++brackets;
        else if (c == ']' && brackets > 0)
            --brackets;
        else if (c == '>' && brackets == 0)
            return i;
    }
    return std::string::npos;
}

// True when elements in `text` nest deeper than `limit` levels. Only a guard ahead of the XML
// reader: markup it cannot follow is left for the reader to refuse.
bool NestsDeeperThan(const std::string &text, std::size_t limit)
{
    std::size_t depth = 0;
    std::size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string::npos)
    {
        if (text.compare(pos, 4, "<!--") == 0)
            pos = SkipPast(text, pos + 4, "-->");
        else if (text.compare(pos, 9, "<![CDATA[") == 0)
            pos = SkipPast(text, pos + 9, "]]>");
        else if (text.compare(pos, 2, "<?") == 0)
            pos = SkipPast(text, pos + 2, "?>");
        else if (text.compare(pos, 2, "<!") == 0)
        {
            pos = EndOfMarkup(text, pos + 2);
            if (pos != std::string::npos)
                ++pos;
        }
        else if (text.compare(pos, 2, "</") == 0)
        {
            if (depth > 0)
                --depth;
            pos = SkipPast(text, pos + 2, ">");
        }
        else
        {
            const std::size_t end = EndOfMarkup(text, pos + 1);
            if (end == std::string::npos)
                return false;
            if (text[end - 1] != '/' && ++depth > limit)
                return true;
            pos = end + 1;
        }
    }
    return false;
}

// Bytes that would break the request line or add header lines when sent as they stand.
bool HoldsBlankOrControl(const std::string &url)
{
    return std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

using HeaderIterator = asio::buffers_iterator<asio::streambuf::const_buffers_type>;

// End of the header block once the status line is consumed: the blank line, which is either the
// very first line (no headers at all) or follows the last header line.
std::pair<HeaderIterator, bool> MatchHeaderEnd(HeaderIterator begin, HeaderIterator end)
{
    if (std::distance(begin, end) >= 2 && *begin == '\r' && *std::next(begin) == '\n')
        return {std::next(begin, 2), true};
    const char blankLine[] = "\r\n\r\n";
    const HeaderIterator at = std::search(begin, end, blankLine, blankLine + 4);
    if (at != end)
        return {std::next(at, 4), true};
    // The buffer is bounded by MAX_HEADER_BYTES: searching it again from the start stays cheap.
    return {begin, false};
}

// Asio resolves on a thread of its own, which the first resolve of an io_context starts and which
// takes the name of the thread that starts it: the host's. For the moment that resolve is started
// the host's thread carries the resolver's name, and its own again at once.
class CResolverThreadName
{
  public:
    CResolverThreadName()
        : m_bSaved(pthread_getname_np(pthread_self(), m_szSaved, sizeof m_szSaved) == 0)
    {
        if (m_bSaved)
            CActiveObject::SetThreadName(GetCurrentThreadId(), "TxHttpResolve");
    }
    ~CResolverThreadName()
    {
        if (m_bSaved)
            CActiveObject::SetThreadName(GetCurrentThreadId(), m_szSaved);
    }
    CResolverThreadName(const CResolverThreadName &) = delete;
    CResolverThreadName &operator=(const CResolverThreadName &) = delete;

  private:
    char m_szSaved[16] = {};
    bool m_bSaved;
};

// One download over HTTP/1.0: the asynchronous operations run on a private io_context, each
// only until the deadline of the whole download. Throws std::exception on every failure.
class CHttpDownload
{
  public:
    CHttpDownload(std::chrono::milliseconds timeLimit, std::uint64_t maxBodyBytes)
        : m_Resolver(m_Io), m_Socket(m_Io), m_TimeLimit(timeLimit),
          m_Deadline(std::chrono::steady_clock::now() + timeLimit), m_ullMaxBodyBytes(maxBodyBytes)
    {
    }

    std::string Get(const std::string &host, const std::string &path)
    {
        Connect(host);
        SendRequest(host, path);

        asio::streambuf response(MAX_HEADER_BYTES);
        std::istream in(&response);
        ReadUntil([&](auto finish) {
            asio::async_read_until(m_Socket, response, "\r\n",
                                   [finish](const error_code &ec, std::size_t) { finish(ec); });
        });
        CheckStatusLine(in);

        ReadUntil([&](auto finish) {
            asio::async_read_until(m_Socket, response, &MatchHeaderEnd,
                                   [finish](const error_code &ec, std::size_t) { finish(ec); });
        });
        std::string line;
        while (std::getline(in, line) && line != "\r")
        {
        }

        return ReadBody(response);
    }

  private:
    // Starts one operation through `start`, which hands its outcome to the callback it gets, and
    // runs the io_context until the outcome is there or the deadline passed.
    template <class Start> error_code Await(Start &&start)
    {
        error_code outcome;
        bool done = false;
        start([&outcome, &done](const error_code &ec) {
            outcome = ec;
            done = true;
        });
        m_Io.restart();
        m_Io.run_until(m_Deadline);
        if (!done)
        {
            // Cancelled operations still complete, aborted: wait for them, as they refer to
            // this frame. A resolve in progress completes only when the system's lookup returns.
            error_code ignored;
            m_Resolver.cancel();
            m_Socket.close(ignored);
            m_Io.restart();
            m_Io.run();
            throw std::runtime_error("no complete answer within " +
                                     std::to_string(m_TimeLimit.count()) + " ms");
        }
        return outcome;
    }

    void Connect(const std::string &host)
    {
        tcp::resolver::results_type addresses;
        error_code ec = Await([&](auto finish) {
            const CResolverThreadName naming;
            m_Resolver.async_resolve(
                host, "80", tcp::resolver::address_configured,
                [&addresses, finish](const error_code &e, tcp::resolver::results_type found) {
                    addresses = std::move(found);
                    finish(e);
                });
        });
        if (ec)
            throw boost::system::system_error(ec, "resolve");

        ec = asio::error::host_not_found;
        for (auto it = addresses.begin(); ec && it != addresses.end(); ++it)
        {
            error_code ignored;
            m_Socket.close(ignored);
            const tcp::endpoint endpoint = it->endpoint();
            ec = Await([&](auto finish) { m_Socket.async_connect(endpoint, finish); });
        }
        // Reported here rather than as the failing send that would follow on an unconnected
        // socket: the host learns why no address took the connection.
        if (ec)
            throw boost::system::system_error(ec, "connect");
    }

    void SendRequest(const std::string &host, const std::string &path)
    {
        asio::streambuf request;
        std::ostream out(&request);
        out << "GET " << path << " HTTP/1.0\r\n";
        out << "Host: " << host << "\r\n";
        out << "Accept: */*\r\n";
        out << "Connection: close\r\n\r\n";
        const error_code ec = Await([&](auto finish) {
            asio::async_write(m_Socket, request,
                              [finish](const error_code &e, std::size_t) { finish(e); });
        });
        if (ec)
            throw boost::system::system_error(ec, "write");
    }

    template <class Start> void ReadUntil(Start &&start)
    {
        const error_code ec = Await(std::forward<Start>(start));
        // Reported by a read that filled the bounded buffer without finding the end.
        if (ec == asio::error::not_found)
            throw std::runtime_error("status line and headers longer than " +
                                     std::to_string(MAX_HEADER_BYTES) + " bytes");
        if (ec)
            throw boost::system::system_error(ec, "read_until");
    }

    // Reads the fields from the status line alone: read from the buffer as a whole, a status
    // missing on that line would be taken from the next one when the first read happened to
    // bring it along, and a sign would turn "-4294967096" into 200.
    static void CheckStatusLine(std::istream &in)
    {
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line);
        std::string version;
        unsigned int status = 0;
        fields >> version >> std::ws;
        const bool digits = std::isdigit(fields.peek()) != 0;
        if (digits)
            fields >> status;
        if (!in || !digits || !fields || version.compare(0, 5, "HTTP/") != 0)
            throw std::runtime_error("no HTTP status line in the answer");
        // An error page is never the product document.
        if (status < 200 || status > 299)
            throw std::runtime_error("HTTP status " + std::to_string(status));
    }

    std::string ReadBody(asio::streambuf &response)
    {
        std::string body(asio::buffers_begin(response.data()), asio::buffers_end(response.data()));
        response.consume(response.size());
        CheckBodySize(body);

        std::vector<char> chunk(16 * 1024);
        for (;;)
        {
            std::size_t got = 0;
            // The end of the body is the end of the connection: a read that transfers nothing,
            // whatever its reason.
            Await([&](auto finish) {
                asio::async_read(m_Socket, asio::buffer(chunk), asio::transfer_at_least(1),
                                 [&got, finish](const error_code &e, std::size_t n) {
                                     got = n;
                                     finish(e);
                                 });
            });
            if (got == 0)
                break;
            body.append(chunk.data(), got);
            CheckBodySize(body);
        }
        return body;
    }

    void CheckBodySize(const std::string &body) const
    {
        if (body.size() > m_ullMaxBodyBytes)
            throw std::runtime_error("body larger than " + std::to_string(m_ullMaxBodyBytes) +
                                     " bytes");
    }

    asio::io_context m_Io;
    tcp::resolver m_Resolver;
    tcp::socket m_Socket;
    std::chrono::milliseconds m_TimeLimit;
    std::chrono::steady_clock::time_point m_Deadline;
    std::uint64_t m_ullMaxBodyBytes;
};
} // namespace

CWebXmlRead::CWebXmlRead() = default;

CWebXmlRead::CWebXmlRead(const CWebXmlRead &other) = default;

// Both members copy themselves safely onto themselves.
CWebXmlRead &CWebXmlRead::operator=(const CWebXmlRead &other) = default;

CWebXmlRead::~CWebXmlRead() = default;

long CWebXmlRead::ReadProductInfo(const std::string &url, const std::string &productName)
{
    m_strError.clear();
    const long status = GetXmlDocument(url);
    if (status != S_OK)
        return status;
    return ReadProduct(productName);
}

long CWebXmlRead::get_Property(const std::string &tagName, std::string &value)
{
    try
    {
        const boost::property_tree::ptree::path_type path(PRODUCT_PATH + tagName, '.');
        value = m_ptDocument.get<std::string>(path);
        return S_OK;
    }
    catch (const boost::property_tree::ptree_bad_path &)
    {
        m_strError = TEXT_TAG_NOT_FOUND;
    }
    catch (...)
    {
        m_strError = TEXT_UNKNOWN_XML;
    }
    return E_FAIL;
}

long CWebXmlRead::get_Error(std::string &text)
{
    if (&text != &m_strError)
    {
        try
        {
            text = m_strError;
        }
        catch (...)
        {
            // Out of memory for the copy: the host keeps what it had.
        }
    }
    return S_OK;
}

long CWebXmlRead::GetXmlDocument(const std::string &url)
{
    if (url.empty())
        return E_INVALIDARG;
    if (url.compare(0, sizeof(HTTP_SCHEME) - 1, HTTP_SCHEME) == 0)
        return GetXmlDocumentFromWeb(url);
    if (url.compare(0, sizeof(FILE_SCHEME) - 1, FILE_SCHEME) == 0)
        return GetXmlDocumentFromFile(url);
    m_strError = TEXT_BAD_SCHEME;
    return E_INVALIDARG;
}

long CWebXmlRead::GetXmlDocumentFromFile(const std::string &url)
{
    try
    {
        std::string fileName = url;
        boost::algorithm::replace_all(fileName, "\\", "/");
        boost::algorithm::replace_all(fileName, FILE_SCHEME, "");
        m_ptDocument.clear();

        std::ifstream file(fileName, std::ios::in | std::ios::binary);
        std::string text;
        if (file)
            text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (!file.is_open() || file.bad() || NestsDeeperThan(text, MAX_XML_DEPTH))
        {
            m_strError = TEXT_FILE_FAILED;
            return E_FAIL;
        }
        std::istringstream stream(text);
        boost::property_tree::read_xml(stream, m_ptDocument, 0);
        return S_OK;
    }
    catch (const boost::property_tree::xml_parser_error &)
    {
        m_strError = TEXT_FILE_FAILED;
    }
    catch (...)
    {
        m_strError = TEXT_UNKNOWN_XML;
    }
    return E_FAIL;
}

long CWebXmlRead::GetXmlDocumentFromWeb(const std::string &url)
{
    // Sent as they stand, CR or LF would add header lines or a second request, and a blank
    // would end the request line early.
    if (HoldsBlankOrControl(url))
    {
        m_strError = TEXT_UNSAFE_URL;
        return E_INVALIDARG;
    }

    std::string body;
    try
    {
        std::string rest = url;
        boost::algorithm::replace_all(rest, "\\", "/");
        boost::algorithm::replace_all(rest, HTTP_SCHEME, "");
        // A port after the host is not split off: the whole text before the first "/" is the
        // host name, always asked for on port 80.
        const std::string host = rest.substr(0, rest.find('/'));
        std::string path = rest;
        boost::algorithm::replace_first(path, host, "");

        const std::uint64_t timeoutMs = std::min(
            Tamrin::GetSettingU64(SETTING_TIMEOUT_MS, DEFAULT_TIMEOUT_MS), LONGEST_TIMEOUT_MS);
        const std::uint64_t maxBodyBytes =
            Tamrin::GetSettingU64(SETTING_MAX_BODY_BYTES, DEFAULT_MAX_BODY_BYTES);
        CHttpDownload download(std::chrono::milliseconds(timeoutMs), maxBodyBytes);
        body = download.Get(host, path);
    }
    catch (const std::exception &e)
    {
        // The document loaded before stays: only a complete download replaces it.
        try
        {
            m_strError = TEXT_DOWNLOAD_FAILED;
            m_strError += e.what();
        }
        catch (...)
        {
            m_strError = TEXT_UNKNOWN_HTTP;
        }
        return E_FAIL;
    }
    catch (...)
    {
        m_strError = TEXT_UNKNOWN_HTTP;
        return E_FAIL;
    }

    try
    {
        m_ptDocument.clear();
        if (NestsDeeperThan(body, MAX_XML_DEPTH))
        {
            m_strError = TEXT_BAD_DOCUMENT;
            return E_FAIL;
        }
        std::istringstream stream(body);
        boost::property_tree::read_xml(stream, m_ptDocument, 0);
        return S_OK;
    }
    catch (const boost::property_tree::xml_parser_error &)
    {
        m_strError = TEXT_BAD_DOCUMENT;
    }
    catch (...)
    {
        m_strError = TEXT_UNKNOWN_XML;
    }
    return E_FAIL;
}

long CWebXmlRead::ReadProduct(const std::string &productName)
{
    try
    {
        const std::string name = m_ptDocument.get<std::string>(PRODUCT_NAME_PATH);
        if (name == productName)
            return S_OK;
        m_strError = "Query for product name = " + productName + " failed";
    }
    catch (const boost::property_tree::ptree_bad_path &)
    {
        m_strError = TEXT_BAD_DOCUMENT;
    }
    catch (...)
    {
        m_strError = TEXT_UNKNOWN_XML;
    }
    return E_FAIL;
}
