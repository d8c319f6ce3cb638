/*
 * Drives CWebXmlRead over its two roads, a local file and an HTTP download, and checks three
 * things after each read: the status, the failure text and which document the reader then holds.
 * File tests write documents into a temporary folder. Web tests run a small server on a thread of
 * its own, which records each request and sends a canned answer or stays silent. A reader usually
 * gets version 6.0 first, so that the version found afterwards tells whether the old document was
 * kept, dropped or replaced by 7.10.
 */
#include "WebXmlRead.h"

#include "support/TestSupport.h"
#include "tamrin/ActiveObject.h"
#include "tamrin/Settings.h"
#include "win32/Thread.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// 0x80070057 and 0x80004005 read as 32-bit signed results.
constexpr long kInvalidArg = -2147024809L;
constexpr long kFail = -2147467259L;

// Followed by the reason, such as a stage of the download or an HTTP status.
const std::string kDownloadFailed = "XML download from http server failed: ";
// Given on the file road for a file that is missing, not well-formed or nested too deep. The web
// road reports a malformed or too deeply nested body with the next text instead.
const std::string kFileFailed = "Open XML document failed.";
// On both roads, also the answer to XML that lacks the expected elements or product name.
const std::string kBadDocument = "Url wrong or invalid XML document";
const std::string kBadScheme = "Url must start with 'http://' or 'file://'";
const std::string kTagNotFound = "TagName not found";

const std::string kProduct = "Tarvex Viewer";

// The attribute is passed with its leading blank, so an empty string gives a product element
// without a name. The notes, the nested url with its attribute and the repeated channel are there
// for the property lookups.
std::string ProductDocument(const std::string &version,
                            const std::string &nameAttribute = " name=\"Tarvex Viewer\"")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<!-- product description -->\n"
           "<root><products><product" +
           nameAttribute +
           ">"
           "<version>" +
           version +
           "</version>"
           "<notes>\n  two lines, \n  blanks kept \n</notes>"
           "<download><url kind=\"zip\">http://example.test/v.zip</url></download>"
           "<channel>first</channel><channel>second</channel>"
           "</product></products></root>\n";
}

// A product document whose elements nest `levels` deep in all (root, products and product are
// the first three levels).
std::string NestedDocument(int levels)
{
    std::string open;
    std::string close;
    // Starts at 3 for the levels already written: 256 levels take 253 extra elements.
    for (int i = 3; i < levels; ++i)
    {
        open += "<a>";
        close = "</a>" + close;
    }
    return "<root><products><product name=\"Tarvex Viewer\"><version>7.10</version>" + open +
           "deep" + close + "</product></products></root>";
}

std::string Error(CWebXmlRead &reader)
{
    // A value no reader reports, so a get_Error that writes nothing is noticed even when an empty
    // text is expected.
    std::string text = "untouched";
    EXPECT_EQ(reader.get_Error(text), 0);
    return text;
}

// The value of `tag`, or "<not found>" after checking the refusal text.
std::string Property(CWebXmlRead &reader, const std::string &tag)
{
    std::string value = "<not found>";
    // A failed lookup also replaces the reader's failure text with "TagName not found". Tests that
    // need the text of a read must therefore fetch it before they call this.
    const long status = reader.get_Property(tag, value);
    if (status != 0)
    {
        EXPECT_EQ(status, kFail);
        EXPECT_EQ(Error(reader), kTagNotFound);
        EXPECT_EQ(value, "<not found>") << "a failed read must leave the value alone";
    }
    return value;
}

// Files written into a folder of their own, removed afterwards.
class CTempFolder
{
  public:
    CTempFolder()
    {
        std::random_device random;
        // Two random numbers in the name keep test processes that run at the same time apart.
        m_Path = std::filesystem::temp_directory_path() /
                 ("webxmlread-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(m_Path);
    }
    ~CTempFolder()
    {
        std::error_code ignored;
        // The overload with an error code does not throw for a file it cannot remove, which
        // matters in a destructor.
        std::filesystem::remove_all(m_Path, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    CTempFolder(const CTempFolder &) = delete;
    CTempFolder &operator=(const CTempFolder &) = delete;

    // Writes `content` to `name` and gives the file's absolute path.
    std::string Write(const std::string &name, const std::string &content) const
    {
        const auto path = m_Path / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed out. Binary mode keeps the line ends as given.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    // Creates nothing, so it can name a missing file. An empty name gives the folder's path with a
    // slash at the end.
    std::string PathOf(const std::string &name) const
    {
        return (m_Path / name).string();
    }

  private:
    std::filesystem::path m_Path;
};

class FileRoad : public ::testing::Test
{
  protected:
    // Loads a document with version `version` through the file road.
    void LoadPrevious(CWebXmlRead &reader, const std::string &version)
    {
        const std::string path = m_Folder.Write("previous.xml", ProductDocument(version));
        // Fatal assertions return from the function they stand in, so this helper has to return
        // void.
        ASSERT_EQ(reader.ReadProductInfo("file://" + path, kProduct), 0) << Error(reader);
        ASSERT_EQ(Property(reader, "version"), version);
    }

    CTempFolder m_Folder;
};

TEST_F(FileRoad, ReadsPropertiesAsTheyStand)
{
    CWebXmlRead reader;
    const std::string path = m_Folder.Write("viewer.xml", ProductDocument("7.10"));
    ASSERT_EQ(reader.ReadProductInfo("file://" + path, kProduct), 0) << Error(reader);
    EXPECT_EQ(Error(reader), "");

    struct SRow
    {
        const char *tag;
        std::string value;
    };
    // A dot steps into a child element, and "<xmlattr>" leads to the attributes of an element.
    // Text keeps its blanks and line ends, the first of several equal elements wins, and the case
    // of a tag counts.
    const SRow rows[] = {
        {"version", "7.10"},
        {"notes", "\n  two lines, \n  blanks kept \n"},
        {"download.url", "http://example.test/v.zip"},
        {"download.url.<xmlattr>.kind", "zip"},
        {"channel", "first"},
        {"Version", "<not found>"},
        {"download.size", "<not found>"},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.tag);
        EXPECT_EQ(Property(reader, row.tag), row.value);
    }
}

TEST_F(FileRoad, AcceptsEverySpellingOfThePath)
{
    const std::string path = m_Folder.Write("viewer.xml", ProductDocument("7.10"));
    std::string backslashed = path;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');

    struct SRow
    {
        const char *name;
        std::string url;
    };
    const SRow rows[] = {
        {"slashes", "file://" + path},
        {"backslashes", "file://" + backslashed},
        {"second scheme further on", "file://" + m_Folder.PathOf("") + "file://viewer.xml"},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        CWebXmlRead reader;
        EXPECT_EQ(reader.ReadProductInfo(row.url, kProduct), 0) << Error(reader);
        EXPECT_EQ(Property(reader, "version"), "7.10");
    }
}

TEST_F(FileRoad, RefusesWhatItCannotUse)
{
    struct SRow
    {
        const char *name;
        const char *file; // nullptr: no such file
        std::string content;
        std::string product;
        long status;
        std::string text;
        // No row expects 6.0: a file that cannot be read or used costs the reader its old
        // document. "7.10" means that the new document was loaded although the product did not
        // match.
        std::string versionAfter; // what the reader then holds
    };
    const std::string mismatch = "Query for product name = ";
    // Depths 256 and 257 stand on both sides of the nesting limit. Cutting after 60 characters
    // ends inside the comment, since the XML declaration and its line end take 39. The product
    // name with a trailing blank shows up in the text as two blanks before "failed".
    const SRow rows[] = {
        {"missing file", nullptr, "", kProduct, kFail, kFileFailed, "<not found>"},
        {"not well-formed", "cut.xml", ProductDocument("7.10").substr(0, 60), kProduct, kFail,
         kFileFailed, "<not found>"},
        {"empty file", "empty.xml", "", kProduct, kFail, kBadDocument, "<not found>"},
        {"nested 256 levels", "deep256.xml", NestedDocument(256), kProduct, 0, "", "7.10"},
        {"nested 257 levels", "deep257.xml", NestedDocument(257), kProduct, kFail, kFileFailed,
         "<not found>"},
        {"product name in other case", "viewer.xml", ProductDocument("7.10"), "tarvex viewer",
         kFail, mismatch + "tarvex viewer failed", "7.10"},
        {"product name with a trailing blank", "viewer.xml", ProductDocument("7.10"),
         "Tarvex Viewer ", kFail, mismatch + "Tarvex Viewer  failed", "7.10"},
        {"no product name", "anonymous.xml", ProductDocument("7.10", ""), kProduct, kFail,
         kBadDocument, "7.10"},
        {"other document element", "other.xml", "<catalog><products/></catalog>", kProduct, kFail,
         kBadDocument, "<not found>"},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        CWebXmlRead reader;
        LoadPrevious(reader, "6.0");
        const std::string path =
            row.file ? m_Folder.Write(row.file, row.content) : m_Folder.PathOf("missing.xml");
        EXPECT_EQ(reader.ReadProductInfo("file://" + path, row.product), row.status);
        // Read before Property, whose failed lookup would overwrite the text.
        EXPECT_EQ(Error(reader), row.text);
        EXPECT_EQ(Property(reader, "version"), row.versionAfter);
    }
}

TEST_F(FileRoad, KeepsTheFailureTextUntilTheNextRead)
{
    CWebXmlRead reader;
    // A reader that has loaded nothing answers like one whose document lacks the tag.
    EXPECT_EQ(Property(reader, "version"), "<not found>") << "nothing loaded yet";

    const std::string path = m_Folder.Write("viewer.xml", ProductDocument("7.10"));
    ASSERT_EQ(reader.ReadProductInfo("file://" + path, kProduct), 0);
    // Leaves "TagName not found" behind as the failure text; the successful lookup that follows
    // must not remove it.
    EXPECT_EQ(Property(reader, "price"), "<not found>");
    EXPECT_EQ(Property(reader, "version"), "7.10");
    EXPECT_EQ(Error(reader), kTagNotFound) << "a later success must not clear the text";

    // Only another read clears the text, here one that succeeds.
    ASSERT_EQ(reader.ReadProductInfo("file://" + path, kProduct), 0);
    EXPECT_EQ(Error(reader), "");
}

TEST_F(FileRoad, CopiesHoldTheirOwnDocument)
{
    CWebXmlRead original;
    LoadPrevious(original, "6.0");
    std::string price;
    // Gives the reader a failure text, so that the copies have one to take over besides the
    // document.
    EXPECT_EQ(original.get_Property("price", price), kFail);

    CWebXmlRead constructed(original);
    CWebXmlRead assigned;
    assigned = original;
    // The original now loses its document; the copies must not.
    EXPECT_EQ(original.ReadProductInfo("file://" + m_Folder.PathOf("missing.xml"), kProduct),
              kFail);
    EXPECT_EQ(Property(original, "version"), "<not found>");

    for (CWebXmlRead *copy : {&constructed, &assigned})
    {
        EXPECT_EQ(Error(*copy), kTagNotFound);
        EXPECT_EQ(Property(*copy, "version"), "6.0");
    }
    // Assigned onto itself, a reader keeps its document and its failure text.
    CWebXmlRead &self = assigned;
    assigned = self;
    EXPECT_EQ(Property(assigned, "version"), "6.0");
    EXPECT_EQ(Error(assigned), kTagNotFound);
    // Assigned from another, it takes that one's document and text (here: none and empty).
    CWebXmlRead fresh;
    assigned = fresh;
    EXPECT_EQ(Error(assigned), "");
    EXPECT_EQ(Property(assigned, "version"), "<not found>");
}

TEST(WebXmlReadAddress, RefusesAddressesOfNeitherKind)
{
    CTempFolder folder;
    const std::string path = folder.Write("viewer.xml", ProductDocument("6.0"));
    struct SRow
    {
        const char *name;
        std::string url;
        std::string text;
    };
    // A line break let through in a path would end the request line and begin a header of its own,
    // so such addresses are refused before anything is sent.
    const std::string unsafe = "Url must not contain blanks or control characters";
    // The scheme is judged before the characters: an address with a leading blank gets the scheme
    // text, not the one about blanks. The empty address is refused with an empty text.
    const SRow rows[] = {
        {"empty", "", ""},
        {"scheme in capitals", "HTTP://127.0.0.1/viewer.xml", kBadScheme},
        {"file scheme in capitals", "FILE://" + path, kBadScheme},
        {"scheme further on", "see http://127.0.0.1/viewer.xml", kBadScheme},
        {"leading blank", " file://" + path, kBadScheme},
        {"other scheme", "ftp://127.0.0.1/viewer.xml", kBadScheme},
        {"line break in the path", "http://127.0.0.1/viewer.xml\r\nX-Injected: 1", unsafe},
        {"line feed in the host", "http://127.0.0.1\n/viewer.xml", unsafe},
        {"blank in the path", "http://127.0.0.1/viewer.xml HTTP/1.1", unsafe},
        {"tab", "http://127.0.0.1/\tviewer.xml", unsafe},
        {"delete character", "http://127.0.0.1/\x7fviewer.xml", unsafe},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        CWebXmlRead reader;
        // Loads a document first, so that its loss through a refused address would show.
        ASSERT_EQ(reader.ReadProductInfo("file://" + path, kProduct), 0);
        EXPECT_EQ(reader.ReadProductInfo(row.url, kProduct), kInvalidArg);
        EXPECT_EQ(Error(reader), row.text);
        EXPECT_EQ(Property(reader, "version"), "6.0") << "a refused address loads nothing";
    }
}

TEST(WebXmlReadAddress, ReportsAHostThatDoesNotResolve)
{
    CWebXmlRead reader;
    // The top-level name "invalid" is reserved and does not resolve.
    EXPECT_EQ(reader.ReadProductInfo("http://no-such-host.invalid/viewer.xml", kProduct), kFail);
    const std::string text = Error(reader);
    // With position 0, rfind tests whether the text starts with the prefix. The reason behind it
    // depends on the system, so only its presence is checked.
    EXPECT_EQ(text.rfind(kDownloadFailed + "resolve: ", 0), 0u) << text;
    EXPECT_GT(text.size(), (kDownloadFailed + "resolve: ").size()) << "the resolver's reason";
}

// An HTTP server on 127.0.0.1:80 that answers every request with one canned answer (written,
// then the connection closed), or with nothing at all while it keeps the connection open.
class CLoopbackHttpServer
{
  public:
    CLoopbackHttpServer() : m_Acceptor(m_Io)
    {
    }
    ~CLoopbackHttpServer()
    {
        // Makes run() return even while a silent connection is held open; without it the join
        // would not end. The thread is not joinable if Start failed or was not called.
        m_Io.stop();
        if (m_Thread.joinable())
            m_Thread.join();
    }
    CLoopbackHttpServer(const CLoopbackHttpServer &) = delete;
    CLoopbackHttpServer &operator=(const CLoopbackHttpServer &) = delete;

    // Binds and starts; false with the reason when port 80 cannot be had.
    bool Start(std::string &why)
    {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 80);
        // Shared by all attempts: after the wait it holds the outcome of the last one.
        boost::system::error_code ec;
        // Other test processes may hold the port for a moment: wait for it, not for ever.
        TestSupport::WaitFor(
            [&] {
                boost::system::error_code ignored;
                // A failed attempt leaves the acceptor open, and opening it a second time would
                // fail. On the first attempt there is nothing to close.
                m_Acceptor.close(ignored);
                m_Acceptor.open(endpoint.protocol(), ec);
                // Lets the port be bound again while connections of an earlier server still linger
                // in the system.
                if (!ec)
                    m_Acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
                if (!ec)
                    m_Acceptor.bind(endpoint, ec);
                if (!ec)
                    m_Acceptor.listen(16, ec);
                // Ends the polling on success and on any error other than a port in use, such as
                // missing rights, which waiting would not cure.
                return !ec || ec != asio::error::address_in_use;
            },
            std::chrono::seconds(10));
        if (ec)
        {
            why = "cannot listen on 127.0.0.1:80 (" + ec.message() +
                  "); the web-road tests need root and a free port 80";
            return false;
        }
        // Queued before the thread starts, because run() returns at once when it finds no work.
        Accept();
        m_Thread = std::thread([this] { m_Io.run(); });
        return true;
    }

    void Answer(std::string answer)
    {
        // The server's thread reads these fields while it serves, so each access takes the lock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_strAnswer = std::move(answer);
        // Ends an earlier StaySilent as well.
        m_bSilent = false;
    }
    void StaySilent()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bSilent = true;
    }
    std::vector<std::string> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Returns a copy made under the lock, so the caller can look at it while further requests
        // arrive.
        return m_Requests;
    }

  private:
    void Accept()
    {
        // Held by the handler, so the socket lives as long as its connection has an operation
        // pending.
        auto socket = std::make_shared<tcp::socket>(m_Io);
        m_Acceptor.async_accept(*socket, [this, socket](const boost::system::error_code &ec) {
            // A failed accept is not followed by another, so the server then takes no more
            // connections.
            if (ec)
                return;
            Serve(socket);
            // Serve only starts operations and returns, so the next client can be accepted while
            // this one is still being served.
            Accept();
        });
    }

    void Serve(const std::shared_ptr<tcp::socket> &socket)
    {
        // Must outlive the read, hence the shared pointer that the handler keeps.
        auto received = std::make_shared<asio::streambuf>();
        asio::async_read_until(
            *socket, *received, "\r\n\r\n",
            [this, socket, received](const boost::system::error_code &ec, std::size_t) {
                std::string answer;
                bool silent = false;
                {
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    // Recorded before the answer is sent: a client that has its answer finds its
                    // request in Requests() without waiting.
                    if (!ec)
                        m_Requests.emplace_back(asio::buffers_begin(received->data()),
                                                asio::buffers_end(received->data()));
                    // Taken when the request arrives, so a later Answer does not change a reply
                    // that is on its way.
                    answer = m_strAnswer;
                    silent = m_bSilent;
                }
                if (ec)
                    return;
                if (silent)
                {
                    // Holds the connection until the client gives up and closes it.
                    asio::async_read(
                        *socket, *received,
                        [socket, received](const boost::system::error_code &, std::size_t) {});
                    return;
                }
                // The write only refers to these bytes, so its handler keeps them until it is
                // done.
                auto bytes = std::make_shared<std::string>(std::move(answer));
                asio::async_write(*socket, asio::buffer(*bytes),
                                  [socket, bytes](const boost::system::error_code &, std::size_t) {
                                      boost::system::error_code ignored;
                                      // Closing is part of the answer: without a stated length,
                                      // the end of the connection marks the end of the body.
                                      socket->shutdown(tcp::socket::shutdown_both, ignored);
                                      socket->close(ignored);
                                  });
            });
    }

    // Declared before the acceptor, which is built on it, and therefore destroyed after it.
    asio::io_context m_Io;
    tcp::acceptor m_Acceptor;
    std::thread m_Thread;
    mutable std::mutex m_Mutex;
    std::string m_strAnswer;
    bool m_bSilent = false;
    std::vector<std::string> m_Requests;
};

// States no Content-Length, so the body runs until the server closes the connection.
std::string Ok(const std::string &body)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nServer: loopback\r\n\r\n" + body;
}

class WebRoad : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        // A machine where the port cannot be had skips these tests instead of failing them.
        if (!m_Server.Start(why))
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        // Settings hold for the whole process. Clearing them here, also after a failed test, keeps
        // a short limit from reaching the next one.
        Tamrin::ClearSetting("HTTP_TIMEOUT_MS");
        Tamrin::ClearSetting("HTTP_MAX_BODY_BYTES");
    }

    // Loads a document with version `version` from a file, so that a later download that fails
    // can be seen to keep it.
    void LoadPrevious(CWebXmlRead &reader, const std::string &version)
    {
        const std::string path = m_Folder.Write("previous.xml", ProductDocument(version));
        ASSERT_EQ(reader.ReadProductInfo("file://" + path, kProduct), 0) << Error(reader);
    }

    // A new server for each test, so the list of requests starts empty.
    CLoopbackHttpServer m_Server;
    CTempFolder m_Folder;
};

TEST_F(WebRoad, SendsTheRequestBytesExactly)
{
    struct SRow
    {
        const char *name;
        const char *url;
        const char *request;
    };
    const SRow rows[] = {
        {"path", "http://127.0.0.1/products/viewer.xml",
         "GET /products/viewer.xml HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
         "Connection: close\r\n\r\n"},
        {"no path", "http://127.0.0.1",
         "GET  HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"backslashes", "http://127.0.0.1\\products\\viewer.xml",
         "GET /products/viewer.xml HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
         "Connection: close\r\n\r\n"},
        {"second scheme in the query", "http://127.0.0.1/get?from=http://mirror/viewer.xml",
         "GET /get?from=mirror/viewer.xml HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
         "Connection: close\r\n\r\n"},
    };
    m_Server.Answer(Ok(ProductDocument("7.10")));
    // The server keeps all requests of the test, so each row must add exactly one.
    size_t sent = 0;
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        CWebXmlRead reader;
        EXPECT_EQ(reader.ReadProductInfo(row.url, kProduct), 0) << Error(reader);
        EXPECT_EQ(Property(reader, "version"), "7.10");
        const auto requests = m_Server.Requests();
        ASSERT_EQ(requests.size(), ++sent);
        EXPECT_EQ(requests.back(), row.request);
    }
}

TEST_F(WebRoad, ResolvesAPortAfterTheHostAsPartOfTheName)
{
    CWebXmlRead reader;
    m_Server.Answer(Ok(ProductDocument("7.10")));
    // The host is all that stands before the first slash, so the name looked up includes ":80" and
    // the read fails before a connection is made.
    EXPECT_EQ(reader.ReadProductInfo("http://127.0.0.1:80/viewer.xml", kProduct), kFail);
    EXPECT_EQ(Error(reader).rfind(kDownloadFailed, 0), 0u) << Error(reader);
    EXPECT_TRUE(m_Server.Requests().empty()) << "\"127.0.0.1:80\" is no host name";
}

TEST_F(WebRoad, TakesOnlyASuccessfulAnswerAsTheDocument)
{
    struct SRow
    {
        const char *name;
        std::string answer;
        long status;
        std::string text;
        // A failed download leaves 6.0 in place. An answer that arrives whole but holds no usable
        // XML costs the reader its document, so nothing is found.
        std::string versionAfter;
    };
    const std::string body = ProductDocument("7.10");
    // The two odd status numbers would both turn into 200 if cut to 32 bits: 4294967496 -
    // 4294967296 = 200, and -4294967096 + 4294967296 = 200. The endless header block has 71680
    // bytes after its status line, above the limit of 65536. The body cut at 80 characters ends
    // inside the products tag.
    const SRow rows[] = {
        {"200", Ok(body), 0, "", "7.10"},
        {"HTTP/1.1 203", "HTTP/1.1 203 Non-Authoritative Information\r\nX: y\r\n\r\n" + body, 0, "",
         "7.10"},
        {"no headers", "HTTP/1.0 200 OK\r\n\r\n" + body, 0, "", "7.10"},
        {"404", "HTTP/1.0 404 Not Found\r\nContent-Type: text/xml\r\n\r\n" + body, kFail,
         kDownloadFailed + "HTTP status 404", "6.0"},
        {"301", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://x/\r\n\r\n" + body, kFail,
         kDownloadFailed + "HTTP status 301", "6.0"},
        {"500", "HTTP/1.0 500 Internal Server Error\r\n\r\n" + body, kFail,
         kDownloadFailed + "HTTP status 500", "6.0"},
        {"no status line", "<root>\r\n\r\n" + body, kFail,
         kDownloadFailed + "no HTTP status line in the answer", "6.0"},
        {"status on the line after the version", "HTTP/1.0\r\n200 OK\r\n\r\n" + body, kFail,
         kDownloadFailed + "no HTTP status line in the answer", "6.0"},
        {"status with a sign", "HTTP/1.0 -4294967096 OK\r\n\r\n" + body, kFail,
         kDownloadFailed + "no HTTP status line in the answer", "6.0"},
        {"status beyond 32 bits", "HTTP/1.0 4294967496 OK\r\n\r\n" + body, kFail,
         kDownloadFailed + "no HTTP status line in the answer", "6.0"},
        {"endless header block", "HTTP/1.0 200 OK\r\n" + std::string(70 * 1024, 'h'), kFail,
         kDownloadFailed + "status line and headers longer than 65536 bytes", "6.0"},
        {"not well-formed body", Ok(body.substr(0, 80)), kFail, kBadDocument, "<not found>"},
        {"empty body", Ok(""), kFail, kBadDocument, "<not found>"},
        {"body nested 256 levels", Ok(NestedDocument(256)), 0, "", "7.10"},
        {"body nested 257 levels", Ok(NestedDocument(257)), kFail, kBadDocument, "<not found>"},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        CWebXmlRead reader;
        LoadPrevious(reader, "6.0");
        m_Server.Answer(row.answer);
        EXPECT_EQ(reader.ReadProductInfo("http://127.0.0.1/viewer.xml", kProduct), row.status);
        EXPECT_EQ(Error(reader), row.text);
        EXPECT_EQ(Property(reader, "version"), row.versionAfter);
    }
}

TEST_F(WebRoad, FailsAnAnswerCutBeforeTheEndOfItsHeaders)
{
    // Each answer ends before the blank line that closes the headers; the second lacks just its
    // last byte. The last one is a connection closed without a word.
    const std::string cuts[] = {
        "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n",
        "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r",
        "HTTP/1.0 200 OK",
        "",
    };
    for (const auto &cut : cuts)
    {
        SCOPED_TRACE(cut);
        CWebXmlRead reader;
        LoadPrevious(reader, "6.0");
        m_Server.Answer(cut);
        EXPECT_EQ(reader.ReadProductInfo("http://127.0.0.1/viewer.xml", kProduct), kFail);
        const std::string text = Error(reader);
        // Compares only up to the name of the stage, since the reason that follows is the system's
        // own.
        EXPECT_EQ(text.rfind(kDownloadFailed + "read_until: ", 0), 0u) << text;
        EXPECT_EQ(Property(reader, "version"), "6.0");
    }
}

TEST_F(WebRoad, BoundsTheBody)
{
    const std::string body = ProductDocument("7.10");
    struct SRow
    {
        const char *name;
        // Counts the bytes of the body alone: a bound equal to the body's size passes although the
        // headers come on top. The bound itself is still allowed, one byte more is not.
        size_t bound;
        long status;
        std::string text;
        std::string versionAfter;
    };
    const SRow rows[] = {
        {"exactly the bound", body.size(), 0, "", "7.10"},
        {"one byte over", body.size() - 1, kFail,
         kDownloadFailed + "body larger than " + std::to_string(body.size() - 1) + " bytes", "6.0"},
        {"far over", 16, kFail, kDownloadFailed + "body larger than 16 bytes", "6.0"},
    };
    m_Server.Answer(Ok(body));
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        // Changed between downloads of one test, so the reader has to look the setting up anew for
        // each.
        Tamrin::SetSetting("HTTP_MAX_BODY_BYTES", std::to_string(row.bound));
        CWebXmlRead reader;
        LoadPrevious(reader, "6.0");
        EXPECT_EQ(reader.ReadProductInfo("http://127.0.0.1/viewer.xml", kProduct), row.status);
        EXPECT_EQ(Error(reader), row.text);
        EXPECT_EQ(Property(reader, "version"), row.versionAfter);
    }
}

TEST_F(WebRoad, GivesUpOnASilentServer)
{
    Tamrin::SetSetting("HTTP_TIMEOUT_MS", "300");
    m_Server.StaySilent();
    CWebXmlRead reader;
    LoadPrevious(reader, "6.0");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.ReadProductInfo("http://127.0.0.1/viewer.xml", kProduct), kFail);
    // Taken before the checks below, so that their time does not count.
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(Error(reader), kDownloadFailed + "no complete answer within 300 ms");
    EXPECT_EQ(Property(reader, "version"), "6.0");
    // Polled, because the request is recorded on the server's thread.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return m_Server.Requests().size() == 1; }))
        << "the request never reached the server";
    // Far above the 300 ms asked for, so a slow machine passes while a download without a limit
    // would not.
    EXPECT_LT(took, std::chrono::seconds(10)) << "the time limit did not end the download";
}

// Asio's resolver thread would take the name of the host's thread that downloads; it carries its
// own, and the host's thread has its name back while the download goes on and after it.
TEST_F(WebRoad, NamesTheResolverThreadAndLeavesTheHostsThreadItsName)
{
    // Long enough to look at the thread names while the download is still waiting for its answer.
    Tamrin::SetSetting("HTTP_TIMEOUT_MS", "1500");
    m_Server.StaySilent();
    const std::string hostName = "HostReader";
    // Read by the test while the host thread runs. Until it is set, the lookup below searches for
    // thread 0.
    std::atomic<long> hostId{0};
    // Read only after the join, so a plain string will do.
    std::string nameAfter;
    std::thread host([&] {
        CActiveObject::SetThreadName(GetCurrentThreadId(), hostName.c_str());
        hostId = static_cast<long>(GetCurrentThreadId());
        CWebXmlRead reader;
        reader.ReadProductInfo("http://127.0.0.1/viewer.xml", kProduct);
        // Read on the thread itself, as its entry under /proc disappears when it ends.
        std::ifstream comm("/proc/self/task/" + std::to_string(GetCurrentThreadId()) + "/comm");
        std::getline(comm, nameAfter);
    });
    auto nameOf = [](long id) {
        for (const TestSupport::SThreadName &thread : TestSupport::ProcessThreads())
            if (thread.id == id)
                return thread.name;
        // An empty name means that no such thread is running, which matches no expected name.
        return std::string();
    };
    // The request reached the server: the resolve is behind, its thread still there.
    EXPECT_TRUE(TestSupport::WaitFor([&] {
        // All three must hold in the same pass: the request has arrived, one resolver thread is
        // there under its own name, and the host thread carries its name.
        return m_Server.Requests().size() == 1 &&
               TestSupport::CountThreadsNamed("TxHttpResolve") == 1 &&
               nameOf(hostId.load()) == hostName;
    })) << "threads named TxHttpResolve: "
        << TestSupport::CountThreadsNamed("TxHttpResolve")
        << ", the host's thread: " << nameOf(hostId.load());
    host.join();
    EXPECT_EQ(nameAfter, hostName);
    // Checked once without polling: the resolver thread has to be gone by the time the download
    // has returned.
    EXPECT_EQ(TestSupport::CountThreadsNamed("TxHttpResolve"), 0u) << "gone with its download";
}

// Servers that try to hold the reader or make it hold too much: each must end in a failure with
// its text at the reader's bounds, leaving the host's thread and memory to it.
class WebRoadFault : public WebRoad
{
  protected:
    // A product document `levels` elements deep, built in one pass (the test's deepest is far
    // beyond what NestedDocument's concatenation is meant for).
    static std::string DeepDocument(std::size_t levels)
    {
        std::string text =
            "<root><products><product name=\"Tarvex Viewer\"><version>7.10</version>";
        // Each level takes 7 bytes, 3 to open and 4 to close, and 200 more cover the frame around
        // them. That avoids growing the string again and again.
        text.reserve(levels * 7 + 200);
        // Begins at 3 as in NestedDocument, for the three elements of the frame.
        for (std::size_t i = 3; i < levels; ++i)
            text += "<a>";
        text += "deep";
        for (std::size_t i = 3; i < levels; ++i)
            text += "</a>";
        return text + "</product></products></root>";
    }
};

TEST_F(WebRoadFault, EndsTheDownloadOfASilentServerAtItsTimeLimit)
{
    // Long enough to measure from both sides: the download must last at least 2000 ms and less
    // than 2500 ms.
    Tamrin::SetSetting("HTTP_TIMEOUT_MS", "2000");
    m_Server.StaySilent();
    CWebXmlRead reader;
    LoadPrevious(reader, "6.0");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.ReadProductInfo("http://127.0.0.1/viewer.xml", kProduct), kFail);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(Error(reader), kDownloadFailed + "no complete answer within 2000 ms");
    EXPECT_EQ(Property(reader, "version"), "6.0") << "a failed download keeps the document";
    // Not polled here: the server has had the whole time limit to record the request.
    EXPECT_EQ(m_Server.Requests().size(), 1u) << "the request never reached the server";
    EXPECT_GE(took, std::chrono::milliseconds(2000)) << "given up before the time limit";
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the time limit did not end the download";
}

TEST_F(WebRoadFault, RefusesHostileBodiesWithTheirTexts)
{
    struct SRow
    {
        const char *name;
        std::string answer;
        std::string text;
        std::string versionAfter;
    };
    // 5 MiB against the default bound of 4 MiB (4194304 bytes), no setting lowered.
    const std::string huge = "<root>" + std::string(5 * 1024 * 1024, 'x') + "</root>";
    // The deep document has about 2.1 million bytes, which is below the body's bound, so it is
    // refused for its depth and not for its size. The oversized body fails as a download and
    // leaves 6.0, while the deep one has arrived in full and costs the reader its document.
    const SRow rows[] = {
        {"5 MiB body", Ok(huge), kDownloadFailed + "body larger than 4194304 bytes", "6.0"},
        // Refused before the XML reader sees it: its recursion would overflow the stack.
        {"300,000 levels deep", Ok(DeepDocument(300000)), kBadDocument, "<not found>"},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.name);
        CWebXmlRead reader;
        LoadPrevious(reader, "6.0");
        m_Server.Answer(row.answer);
        EXPECT_EQ(reader.ReadProductInfo("http://127.0.0.1/viewer.xml", kProduct), kFail);
        EXPECT_EQ(Error(reader), row.text);
        EXPECT_EQ(Property(reader, "version"), row.versionAfter);
    }
}
} // namespace
