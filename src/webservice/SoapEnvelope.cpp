/*
 * Builds the text of a SOAP request and turns a SOAP answer into a PlistValue dictionary.
 * requestEnvelope writes the envelope as one string and asks parameterElement, for each parameter,
 * whether to write a value element or an xsi:nil element. resultDictionaryFromResponse parses the
 * answer with libxml2 and walks from Envelope to Body to its first element. It maps a Fault or a
 * response element through convertChildren and convertElement, which call each other with a
 * growing depth count. Every failure on the answer side ends in a fault dictionary, and isFault
 * tells faults from results by the fault-code key alone.
 */
#include "webservice/SoapEnvelope.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <mutex>
#include <set>

#include "platform/StringFormat.h"
#include "util/StringMethods.h"
#include "webservice/WebServiceBroker.h"

namespace qs {

namespace {

void initializeLibxml() {
  // call_once makes concurrent first calls on different threads run xmlInitParser exactly once,
  // before any parse.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Text fit for a double-quoted attribute: the shared XML escaping, then '"' replaced by &quot;, so
// a"b becomes a&quot;b; if the helper already escapes quotes, the loop finds none to replace.
std::string escapedAttribute(const std::string& value) {
  std::string out = StringMethods::SK_escapeXMLEntities(value);
  std::string result;
  for (char c : out) {
    if (c == '"')
      result += "&quot;";
    else
      result += c;
  }
  return result;
}

bool hasNamespace(const xmlNode* node, const char* uri) {
  return node->ns && node->ns->href && std::strcmp(reinterpret_cast<const char*>(node->ns->href), uri) == 0;
}

bool isElementNamed(const xmlNode* node, const char* localName, const char* uri) {
  return node && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), localName) == 0 && hasNamespace(node, uri);
}

// The value of the first attribute with this local name; a null uri matches any namespace,
// otherwise the attribute must be in that namespace. Empty when absent, so callers cannot tell an
// absent attribute from an empty one.
std::string attributeValue(const xmlNode* node, const char* localName, const char* uri) {
  for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
    if (std::strcmp(reinterpret_cast<const char*>(attr->name), localName) != 0) continue;
    if (uri && !(attr->ns && attr->ns->href && std::strcmp(reinterpret_cast<const char*>(attr->ns->href), uri) == 0))
      continue;
    xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
  }
  return std::string();
}

bool isNil(const xmlNode* node) {
  std::string nil = attributeValue(node, "nil", SoapEnvelope::kSchemaInstanceNamespace);
  return nil == "true" || nil == "1";
}

// An element is a SOAP array when it has a SOAP-ENC:arrayType attribute or an xsi:type of exactly
// "Array" or ending in ":Array"; for example "SOAP-ENC:Array" (14 characters) matches, while
// "xArray" does not.
bool isSoapArray(const xmlNode* node) {
  if (!attributeValue(node, "arrayType", SoapEnvelope::kEncodingNamespace).empty()) return true;
  std::string type = attributeValue(node, "type", SoapEnvelope::kSchemaInstanceNamespace);
  if (type == "Array") return true;
  return type.size() > 6 && type.compare(type.size() - 6, 6, ":Array") == 0;
}

const xmlNode* firstElementChild(const xmlNode* node) {
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return child;
  }
  return nullptr;
}

std::string textContent(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// Converts one element; false when the document nests deeper than allowed.
bool convertElement(const xmlNode* node, int depth, PlistValue* out);

// The element children of `node` as a dictionary keyed by local name, with
// repeated names collected into arrays in document order.
bool convertChildren(const xmlNode* node, int depth, PlistValue::Dictionary* out) {
  // Names that already hold an array built here. A first value that is itself a SOAP array is not
  // in the set, so a second element of that name wraps both values in a new array rather than
  // appending to it.
  std::set<std::string> repeated;
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || isNil(child)) continue;
    PlistValue value;
    if (!convertElement(child, depth + 1, &value)) return false;
    std::string key = reinterpret_cast<const char*>(child->name);
    auto it = out->find(key);
    if (it == out->end()) {
      out->emplace(std::move(key), std::move(value));
    } else if (repeated.count(key)) {
      it->second.asArray()->push_back(std::move(value));
    } else {
      // Second occurrence: the earlier value and this one become a two-element array in document
      // order; a third occurrence then takes the append branch above.
      PlistValue::Array both;
      both.push_back(std::move(it->second));
      both.push_back(std::move(value));
      it->second = PlistValue(std::move(both));
      repeated.insert(key);
    }
  }
  return true;
}

bool convertElement(const xmlNode* node, int depth, PlistValue* out) {
  // Depth grows by one per element level, so any element deeper than kMaxDepth fails here and the
  // whole conversion returns false.
  if (depth > SoapEnvelope::kMaxDepth) return false;
  // The array check comes first, so a SOAP array keeps its items in order whatever their element
  // names are, instead of keying them by name.
  if (isSoapArray(node)) {
    PlistValue::Array items;
    for (const xmlNode* child = node->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE || isNil(child)) continue;
      PlistValue value;
      if (!convertElement(child, depth + 1, &value)) return false;
      items.push_back(std::move(value));
    }
    *out = PlistValue(std::move(items));
    return true;
  }
  if (firstElementChild(node)) {
    PlistValue::Dictionary children;
    if (!convertChildren(node, depth, &children)) return false;
    *out = PlistValue(std::move(children));
    return true;
  }
  *out = PlistValue(textContent(node));
  return true;
}

bool isSuccessStatus(int status) { return status >= 200 && status < 300; }

struct DocumentDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

}  // namespace

// A value still of the form "<<...>>" after expansion (at least four characters, e.g. "<<X>>")
// means its placeholder had no substitution, so the element is sent as xsi:nil instead of carrying
// the placeholder text.
std::string SoapEnvelope::parameterElement(const std::string& name, const std::string& expandedValue) {
  bool missing = expandedValue.size() >= 4 && expandedValue.compare(0, 2, "<<") == 0 &&
                 expandedValue.compare(expandedValue.size() - 2, 2, ">>") == 0;
  if (missing) return stringWithFormat("<%s xsi:nil=\"true\" />", name.c_str());
  return stringWithFormat("<%s>%s</%s>", name.c_str(), expandedValue.c_str(), name.c_str());
}

std::string SoapEnvelope::requestEnvelope(const std::string& methodName, const std::string& methodNamespace,
                                          const std::vector<std::string>& headerElements,
                                          const std::vector<Parameter>& parameters,
                                          const PlistValue::Dictionary& paramSubstitutions) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  xml += stringWithFormat(
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"%s\" xmlns:SOAP-ENC=\"%s\" xmlns:xsd=\"%s\" xmlns:xsi=\"%s\" "
      "SOAP-ENV:encodingStyle=\"%s\">\n",
      kEnvelopeNamespace, kEncodingNamespace, kSchemaNamespace, kSchemaInstanceNamespace, kEncodingNamespace);
  if (!headerElements.empty()) {
    xml += "<SOAP-ENV:Header>\n";
    for (const std::string& header : headerElements) xml += header + "\n";
    xml += "</SOAP-ENV:Header>\n";
  }
  xml += "<SOAP-ENV:Body>\n";
  xml += stringWithFormat("<%s xmlns=\"%s\">\n", methodName.c_str(), escapedAttribute(methodNamespace).c_str());
  for (const Parameter& parameter : parameters) {
    std::string value = WebServiceBroker::expandTemplate(parameter.templateText, paramSubstitutions, true);
    xml += parameterElement(parameter.name, value) + "\n";
  }
  xml += stringWithFormat("</%s>\n", methodName.c_str());
  xml += "</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
  return xml;
}

PlistValue::Dictionary SoapEnvelope::clientFault(const std::string& code, const std::string& text) {
  PlistValue::Dictionary fault;
  fault[kFaultCodeKey] = PlistValue(code);
  fault[kFaultStringKey] = PlistValue(text);
  return fault;
}

bool SoapEnvelope::isFault(const PlistValue::Dictionary& result) { return result.count(kFaultCodeKey) != 0; }

PlistValue::Dictionary SoapEnvelope::resultDictionaryFromResponse(int httpStatus, const std::string& body) {
  // Failure dictionaries made here. With a non-2xx status the reason is prefixed by the status:
  // 500 with no envelope gives code "Client.HTTP" and text "HTTP status 500: no SOAP envelope".
  // With a 2xx status the code is "Client.Parse".
  auto notEnvelope = [&](const char* why) {
    if (!isSuccessStatus(httpStatus))
      return clientFault("Client.HTTP", stringWithFormat("HTTP status %d: %s", httpStatus, why));
    return clientFault("Client.Parse", why);
  };
  // Checked before parsing, which also keeps the size within the int that xmlReadMemory takes.
  if (body.size() > kMaxResponseBytes) return notEnvelope("answer too large");
  if (body.empty()) return notEnvelope("empty answer");

  initializeLibxml();
  // No network access, no entity substitution (entities stay references, so
  // nothing external is ever loaded), no error output on stderr.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocumentDeleter> doc(
      xmlReadMemory(body.data(), static_cast<int>(body.size()), "answer.xml", nullptr, options));
  if (!doc) return notEnvelope("answer is not well-formed XML");

  const xmlNode* envelope = xmlDocGetRootElement(doc.get());
  if (!isElementNamed(envelope, "Envelope", kEnvelopeNamespace)) return notEnvelope("no SOAP envelope");
  const xmlNode* bodyElement = nullptr;
  for (const xmlNode* child = envelope->children; child; child = child->next) {
    if (isElementNamed(child, "Body", kEnvelopeNamespace)) {
      bodyElement = child;
      break;
    }
  }
  if (!bodyElement) return notEnvelope("no SOAP body");

  const xmlNode* response = firstElementChild(bodyElement);
  // A Fault is recognised whatever the HTTP status, since SOAP 1.1 sends faults with status 500.
  if (response && isElementNamed(response, "Fault", kEnvelopeNamespace)) {
    PlistValue::Dictionary faultParts;
    // Depth counts from the root: Envelope is 1, Body is 2 and the response or Fault element is 3,
    // so its children are converted at depth 4.
    if (!convertChildren(response, 3, &faultParts)) return notEnvelope("answer nested too deeply");
    PlistValue::Dictionary fault;
    const PlistValue* code = faultParts.count("faultcode") ? &faultParts["faultcode"] : nullptr;
    const PlistValue* text = faultParts.count("faultstring") ? &faultParts["faultstring"] : nullptr;
    // A missing faultcode becomes "Server" and a missing faultstring an empty string; detail, when
    // present, is passed on as converted under the extra key.
    fault[kFaultCodeKey] = PlistValue(code ? code->stringValue("Server") : std::string("Server"));
    fault[kFaultStringKey] = PlistValue(text ? text->stringValue() : std::string());
    if (faultParts.count("detail")) fault[kFaultExtraKey] = faultParts["detail"];
    return fault;
  }
  // A response element under a non-2xx status is not taken as a result and becomes a "Client.HTTP"
  // failure.
  if (!isSuccessStatus(httpStatus)) return notEnvelope("answer without a fault");

  PlistValue::Dictionary children;
  if (response && !convertChildren(response, 3, &children)) return notEnvelope("answer nested too deeply");
  // The children appear both at top level and under kResultKey, and the response element's own
  // name is dropped: <getXResponse><a>1</a></getXResponse> gives {"a": "1", "/Result": {"a":
  // "1"}}.
  PlistValue::Dictionary result = children;
  result[kResultKey] = PlistValue(std::move(children));
  return result;
}

}  // namespace qs
