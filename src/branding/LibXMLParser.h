#pragma once

// LibXMLParser: XPath reads over one XML document parsed with libxml2.
//
// Documents come from outside (downloaded rebranding preferences), so the
// parse is closed to the world: no network access, no external DTD or
// entity loaded, no entity substituted; a document that declares a
// document type (DTD) at all, or is larger than kMaxDocumentBytes, is
// refused as if it did not parse.
//
// Thread-safety: one parser per thread; libxml2 itself may be used from
// several threads at once.

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qs {

class LibXMLParser {
 public:
  static constexpr size_t kMaxDocumentBytes = 1 << 20;

  // initWithData: the parser, or null when the bytes do not parse (or are
  // refused, see above).
  static std::unique_ptr<LibXMLParser> initWithData(std::string_view bytes);
  ~LibXMLParser();
  LibXMLParser(const LibXMLParser&) = delete;
  LibXMLParser& operator=(const LibXMLParser&) = delete;

  // newNodeSetByXPath:startNode: the result of `expression` evaluated with
  // `startNode` (the document when null) as context node; null when the
  // expression does not compile or gives no node set. Free the result with
  // xmlXPathFreeObject.
  xmlXPathObjectPtr newNodeSetByXPath(const std::string& expression, xmlNodePtr startNode = nullptr) const;

  // firstValueByXPath:startNode: the string value of the first node the
  // expression selects; nullopt when it selects none.
  std::optional<std::string> firstValueByXPath(const std::string& expression, xmlNodePtr startNode = nullptr) const;

 private:
  explicit LibXMLParser(xmlDocPtr doc) : m_doc(doc) {}
  xmlDocPtr m_doc;
};

}  // namespace qs
