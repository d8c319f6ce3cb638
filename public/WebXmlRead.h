#pragma once

#include "TarvexExport.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

// Reads a small product-information XML document from a web server (an address beginning with
// "http://", fetched with an HTTP/1.0 GET on port 80) or from a file ("file://" followed by the
// path), checks that it names the expected product and hands out the product's properties by tag
// name.
//
// Every operation runs to its end on the caller's thread and blocks it meanwhile (a download for
// at most its time limit). There is no lock: one instance serves one thread at a time; separate
// instances share nothing. Every operation answers with a status of the HRESULT kind: 0 on
// success, E_INVALIDARG for an address that is empty, of neither kind or unsafe to send, E_FAIL
// for every other failure; after a failure `get_Error` gives the reason. No exception leaves it.
class TXLNK_API CWebXmlRead
{
  public:
    CWebXmlRead();
    CWebXmlRead(const CWebXmlRead &other);
    CWebXmlRead &operator=(const CWebXmlRead &other);
    ~CWebXmlRead();

    // Empties the failure text, loads the document from `url` and checks that the product it
    // describes is named exactly `productName` (case and blanks matter). A failed download keeps
    // the document loaded before; a file or body that cannot be read or parsed leaves none; a
    // product-name mismatch keeps the new document.
    long ReadProductInfo(const std::string &url, const std::string &productName);

    // The text of the product's element `tagName` (dots descend: "a.b" is b inside a), exactly
    // as it stands in the document, blanks and line breaks included. Reads whatever document is
    // loaded; `value` is left as it was on failure.
    long get_Property(const std::string &tagName, std::string &value);

    // The text of the last failure since the last `ReadProductInfo`; always 0.
    long get_Error(std::string &text);

  private:
    long GetXmlDocument(const std::string &url);
    long GetXmlDocumentFromFile(const std::string &url);
    long GetXmlDocumentFromWeb(const std::string &url);
    long ReadProduct(const std::string &productName);

    std::string m_strError;
    boost::property_tree::ptree m_ptDocument;
};
