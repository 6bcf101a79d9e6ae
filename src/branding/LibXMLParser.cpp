#include "branding/LibXMLParser.h"

#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

namespace qs {

std::unique_ptr<LibXMLParser> LibXMLParser::initWithData(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxDocumentBytes) return nullptr;
  // No XML_PARSE_NOENT (entities stay unexpanded), no XML_PARSE_DTDLOAD or
  // DTDATTR (nothing outside the document is read), no network.
  xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "prefs.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return nullptr;
  // A document type declaration is no part of a preference document; one
  // that brings entities (internal or external) is refused whole.
  if (doc->intSubset || doc->extSubset || !xmlDocGetRootElement(doc)) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  return std::unique_ptr<LibXMLParser>(new LibXMLParser(doc));
}

LibXMLParser::~LibXMLParser() { xmlFreeDoc(m_doc); }

xmlXPathObjectPtr LibXMLParser::newNodeSetByXPath(const std::string& expression, xmlNodePtr startNode) const {
  xmlXPathContextPtr context = xmlXPathNewContext(m_doc);
  if (!context) return nullptr;
  if (startNode) context->node = startNode;
  xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context);
  xmlXPathFreeContext(context);
  if (result && result->type != XPATH_NODESET) {
    xmlXPathFreeObject(result);
    return nullptr;
  }
  return result;
}

std::optional<std::string> LibXMLParser::firstValueByXPath(const std::string& expression, xmlNodePtr startNode) const {
  xmlXPathObjectPtr result = newNodeSetByXPath(expression, startNode);
  if (!result) return std::nullopt;
  std::optional<std::string> value;
  if (result->nodesetval && result->nodesetval->nodeNr > 0) {
    xmlChar* text = xmlXPathCastNodeToString(result->nodesetval->nodeTab[0]);
    if (text) {
      value = std::string(reinterpret_cast<const char*>(text));
      xmlFree(text);
    }
  }
  xmlXPathFreeObject(result);
  return value;
}

}  // namespace qs
