/*
 * Turns a request body into a SoapRequest by walking the libxml2 tree from the root Envelope to
 * its Body, the Body's first element and that element's children, and turns answers back into text
 * by plain string building, where writeElement recurses over Element trees and escape guards every
 * text value.
 */
#include "service/SoapMessage.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <mutex>

namespace qs::service {

namespace {

constexpr const char* kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// Matches by local name and namespace URI, never by prefix, so soap:Envelope and env:Envelope both
// match, and an element with no namespace never does.
bool isElement(const xmlNode* node, const char* localName, const char* ns) {
  return node && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), localName) == 0 && node->ns && node->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0;
}

// Skips text and comment nodes, such as the whitespace between tags.
const xmlNode* firstElementChild(const xmlNode* node) {
  for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return c;
  return nullptr;
}

// Only "true" or "1" mark a parameter as not given; xsi:nil="false" or any other value leaves it
// in.
bool isNil(const xmlNode* node) {
  xmlChar* nil = xmlGetNsProp(node, BAD_CAST "nil", BAD_CAST kSchemaInstanceNamespace);
  if (!nil) return false;
  bool result = std::strcmp(reinterpret_cast<const char*>(nil), "true") == 0 ||
                std::strcmp(reinterpret_cast<const char*>(nil), "1") == 0;
  xmlFree(nil);
  return result;
}

// Drops libxml2's error printing; the caller reports the failure itself.
void silentErrors(void*, const char*, ...) {}

// The name is written as it is and only text is escaped; with hasChildren set the text is ignored,
// and an empty children list gives an empty element pair.
void writeElement(std::string& out, const SoapMessage::Element& e) {
  out += "<" + e.name + ">";
  if (e.hasChildren) {
    for (const auto& child : e.children) writeElement(out, child);
  } else {
    out += SoapMessage::escape(e.text);
  }
  out += "</" + e.name + ">";
}

}  // namespace

std::optional<SoapRequest> SoapMessage::parseRequest(const std::string& body, std::string* reason) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  auto fail = [&](const char* text) -> std::optional<SoapRequest> {
    if (reason) *reason = text;
    return std::nullopt;
  };
  if (body.empty()) return fail("Empty request body");
  // xmlReadMemory takes an int length, so larger bodies are refused before the cast.
  if (body.size() > static_cast<size_t>(INT32_MAX)) return fail("Request body too large");
  xmlSetGenericErrorFunc(nullptr, silentErrors);
  // No XML_PARSE_NOENT (no entity substitution from a DTD), no network, no
  // DTD loading; libxml2's own limits on depth and entity growth stay on.
  xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "request.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  if (!doc) return fail("Request is not well-formed XML");
  // Frees the document on every return below.
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> holder(doc, xmlFreeDoc);
  // Any DOCTYPE, internal or external, is refused even when the parse succeeded.
  if (doc->intSubset || doc->extSubset) return fail("Document type declarations are not accepted");
  const xmlNode* envelope = xmlDocGetRootElement(doc);
  if (!isElement(envelope, "Envelope", kEnvelopeNamespace)) return fail("Request is not a SOAP envelope");
  const xmlNode* bodyNode = nullptr;
  for (const xmlNode* c = envelope->children; c; c = c->next)
    if (isElement(c, "Body", kEnvelopeNamespace)) {
      bodyNode = c;
      break;
    }
  if (!bodyNode) return fail("SOAP envelope without Body");
  // Only the first element child is the method; later sibling elements are ignored.
  const xmlNode* method = firstElementChild(bodyNode);
  if (!method) return fail("SOAP Body without a method element");

  SoapRequest request;
  request.method = reinterpret_cast<const char*>(method->name);
  // xmlNodeGetContent joins the text of all descendants, so a parameter with child elements yields
  // their texts run together; emplace keeps the first of two parameters with the same name.
  for (const xmlNode* p = method->children; p; p = p->next) {
    if (p->type != XML_ELEMENT_NODE || isNil(p)) continue;
    xmlChar* content = xmlNodeGetContent(p);
    std::string value = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    request.parameters.emplace(reinterpret_cast<const char*>(p->name), std::move(value));
  }
  return request;
}

// Covers element text and double-quoted attribute values; the apostrophe is left as is. For
// example a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
std::string SoapMessage::escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string SoapMessage::response(const std::string& method, const std::vector<Element>& children) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
      "<soap:Body><";
  // The default namespace set here puts the unprefixed child elements in kMethodNamespace too; for
  // method Authenticate the element is AuthenticateResponse.
  out += method + "Response xmlns=\"" + std::string(kMethodNamespace) + "\">";
  for (const auto& child : children) writeElement(out, child);
  out += "</" + method + "Response></soap:Body></soap:Envelope>\n";
  return out;
}

std::string SoapMessage::fault(const std::string& faultCode, const std::string& faultString,
                               const std::string& detailCode) {
  // faultCode goes in unescaped after the soap: prefix, so "Client" yields soap:Client; the fault
  // string and detail code are escaped.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><soap:Fault>"
         "<faultcode>soap:" +
         faultCode + "</faultcode><faultstring>" + escape(faultString) + "</faultstring><detail><Code>" +
         escape(detailCode) + "</Code></detail></soap:Fault></soap:Body></soap:Envelope>\n";
}

}  // namespace qs::service
