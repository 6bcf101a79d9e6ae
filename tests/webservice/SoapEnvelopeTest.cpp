/*
 * Tests the SOAP text layer without any network. requestEnvelope and parameterElement are checked
 * for escaping, parameter order and nil placeholders. resultDictionaryFromResponse is checked for
 * turning answer envelopes into result or fault dictionaries. HTTPResponseMessage::fromBytes is
 * checked for splitting a raw HTTP answer into status, headers and body. Answers are read back
 * through PlistKeyPath, so these tests also fix the dictionary shape that callers' result key
 * paths depend on. libxml2 is used only to confirm that a built request is well-formed XML.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "webservice/HTTPResponseMessage.h"
#include "webservice/PlistKeyPath.h"
#include "webservice/SoapEnvelope.h"

namespace qs {
namespace {

// Declares the soap, xsi and enc prefixes around the body content, so the answers in these tests
// can use xsi:nil and enc:arrayType attributes.
std::string envelopeAround(const std::string& bodyContent) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:enc=\"http://schemas.xmlsoap.org/soap/encoding/\"><soap:Body>" +
         bodyContent + "</soap:Body></soap:Envelope>";
}

TEST(SoapEnvelopeTest, RequestCarriesOrderedEscapedParametersAndNilForMissingValues) {
  // The vector's order is the order the elements must take in the envelope. "<<PASSWORD>>" has no
  // substitution, so it must come out nil. "C:\\<<PATH>>" shows that a placeholder inside a longer
  // value is replaced in place.
  std::vector<SoapEnvelope::Parameter> params = {
      {"userName", "<<USERNAME>>"}, {"password", "<<PASSWORD>>"}, {"fixed", "x"}, {"path", "C:\\<<PATH>>"}};
  PlistValue::Dictionary subs{{"<<USERNAME>>", PlistValue("a<b&c")}, {"<<PATH>>", PlistValue("dir")}};
  // The header strings are copied into the envelope as they stand and are not escaped. Only
  // substituted parameter values are escaped.
  std::string xml = SoapEnvelope::requestEnvelope("Authenticate", "urn:quayside:service",
                                                  {"<Auth xmlns=\"urn:h\">t</Auth>"}, params, subs);

  // "a<b&c" must appear as "a&lt;b&amp;c": the value is escaped after substitution, not before.
  size_t user = xml.find("<userName>a&lt;b&amp;c</userName>");
  size_t pass = xml.find("<password xsi:nil=\"true\" />");
  size_t fixed = xml.find("<fixed>x</fixed>");
  size_t path = xml.find("<path>C:\\dir</path>");
  ASSERT_NE(user, std::string::npos) << xml;
  ASSERT_NE(pass, std::string::npos) << xml;
  ASSERT_NE(fixed, std::string::npos) << xml;
  ASSERT_NE(path, std::string::npos) << xml;
  // Comparing found positions proves the parameters keep the vector's order rather than the order
  // of the substitution dictionary.
  EXPECT_LT(user, pass);
  EXPECT_LT(pass, fixed);
  EXPECT_LT(fixed, path);
  EXPECT_EQ(xml.find("<<"), std::string::npos) << "no placeholder text may reach the wire";
  EXPECT_NE(xml.find("<SOAP-ENV:Header>\n<Auth xmlns=\"urn:h\">t</Auth>\n</SOAP-ENV:Header>"), std::string::npos);
  EXPECT_NE(xml.find("<Authenticate xmlns=\"urn:quayside:service\">"), std::string::npos);
  EXPECT_NE(xml.find("xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""), std::string::npos);
  EXPECT_NE(xml.find("xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""), std::string::npos);

  // The envelope is well-formed XML, and the parameters sit in the method namespace.
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "req.xml", nullptr, XML_PARSE_NONET);
  // XML_PARSE_NONET stops the parser from fetching anything over the network. A null document
  // means the envelope did not parse.
  ASSERT_NE(doc, nullptr);
  xmlFreeDoc(doc);
}

TEST(SoapEnvelopeTest, RequestWithoutHeadersHasNoHeaderElement) {
  // With no headers, parameters or substitutions, the method element is still written, holding
  // only a newline.
  std::string xml = SoapEnvelope::requestEnvelope("M", "urn:x", {}, {}, {});
  EXPECT_EQ(xml.find("Header"), std::string::npos);
  EXPECT_NE(xml.find("<M xmlns=\"urn:x\">\n</M>"), std::string::npos);
}

TEST(SoapEnvelopeTest, ParameterElementNilOnlyForAnUnfilledPlaceholder) {
  // Only a value that is still an entire "<<...>>" placeholder, including the empty "<<>>",
  // becomes a nil element. An empty string gives an empty element. The last case shows the value
  // is written unchanged, so escaped text stays escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"<<X>>", "<p xsi:nil=\"true\" />"},
      {"<<>>", "<p xsi:nil=\"true\" />"},
      {"", "<p></p>"},
      {"a", "<p>a</p>"},
      {"&lt;&lt;X&gt;&gt;", "<p>&lt;&lt;X&gt;&gt;</p>"},  // a value that looks like a placeholder, escaped
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(SoapEnvelope::parameterElement("p", value), expected);
  }
}

TEST(SoapEnvelopeTest, AnswersBecomeDictionariesListsAndTexts) {
  // "systems" holds two SystemInfo siblings with the same name, while "one" holds a single one.
  // "empty" has no content, "gone" is nil even though it has text, "spaced" has blanks around its
  // text, and "arr" is an enc array whose items have different names.
  std::string body = envelopeAround(
      "<GetAccountSystemsResponse xmlns=\"urn:quayside:service\">"
      "<GetAccountSystemsResult><Code>Success</Code></GetAccountSystemsResult>"
      "<systems><SystemInfo><SystemName>a &amp; b</SystemName></SystemInfo>"
      "<SystemInfo><SystemName><![CDATA[<c>]]></SystemName></SystemInfo></systems>"
      "<one><SystemInfo><SystemName>solo</SystemName></SystemInfo></one>"
      "<empty/><gone xsi:nil=\"true\">x</gone>"
      "<spaced>  keep  </spaced>"
      "<arr enc:arrayType=\"xsd:string[2]\"><item>1</item><other>2</other></arr>"
      "</GetAccountSystemsResponse>");
  // A 200 answer with a proper envelope yields the children of the method's response element as
  // the dictionary.
  PlistValue::Dictionary result = SoapEnvelope::resultDictionaryFromResponse(200, body);
  ASSERT_FALSE(SoapEnvelope::isFault(result));
  PlistValue value(result);

  EXPECT_EQ(PlistKeyPath::valueForKeyPath(value, "GetAccountSystemsResult.Code"), PlistValue("Success"));
  // Repeated sibling names become an array, and the key path runs through every element of it. The
  // path therefore yields both names, one decoded from an entity and one taken from CDATA.
  EXPECT_EQ(PlistKeyPath::valueForKeyPath(value, "systems.SystemInfo.SystemName"),
            PlistValue(PlistValue::Array{PlistValue("a & b"), PlistValue("<c>")}));
  // A lone SystemInfo stays a dictionary, so the same path gives one string rather than a
  // one-element array.
  EXPECT_EQ(PlistKeyPath::valueForKeyPath(value, "one.SystemInfo.SystemName"), PlistValue("solo"));
  // An empty element becomes an empty string.
  EXPECT_EQ(PlistKeyPath::valueForKeyPath(value, "empty"), PlistValue(""));
  // A nil element is left out even though it carries text.
  EXPECT_FALSE(PlistKeyPath::valueForKeyPath(value, "gone"));
  // Text is kept untrimmed, including its surrounding blanks.
  EXPECT_EQ(PlistKeyPath::valueForKeyPath(value, "spaced"), PlistValue("  keep  "));
  // The enc:arrayType attribute alone makes "arr" an array, whatever its children are named.
  EXPECT_EQ(PlistKeyPath::valueForKeyPath(value, "arr"),
            PlistValue(PlistValue::Array{PlistValue("1"), PlistValue("2")}));
  // The method's result is also kept whole, for result key paths.
  std::optional<PlistValue> whole = PlistKeyPath::valueForKeyPath(value, "/Result");
  // The "/Result" path returns the whole method result. Its "one" entry must equal the top-level
  // one.
  ASSERT_TRUE(whole && whole->get("one"));
  EXPECT_EQ(*whole->get("one"), *value.get("one"));
}

TEST(SoapEnvelopeTest, FaultsAndNonSoapAnswersBecomeFaults) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // An empty code means only the check for leaked outside content is made.
    std::string code;  // expected fault code
  };
  // The detail element carries its own Code. The fault is used with both 200 and 500 to show that
  // the status does not decide whether the answer is a fault.
  const std::string fault = envelopeAround(
      "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>InvalidAuthenticationTokenFault</faultstring>"
      "<detail><Code>X</Code></detail></soap:Fault>");
  // A real SOAP fault keeps its own faultcode whatever the status. A non-2xx answer without a
  // fault gives "Client.HTTP". An answer that cannot be read as a namespaced envelope with a Body
  // gives "Client.Parse". The last case declares an external entity and refers to it in a result
  // element.
  const Case cases[] = {
      {"fault with 500", 500, fault, "soap:Client"},
      {"fault with 200", 200, fault, "soap:Client"},
      {"response with 404", 404, envelopeAround("<R><a>1</a></R>"), "Client.HTTP"},
      {"html error page", 502, "<html><body>Bad gateway</body></html>", "Client.HTTP"},
      {"not xml", 200, "garbage \x01\x02", "Client.Parse"},
      {"empty body", 200, "", "Client.Parse"},
      {"truncated", 200, envelopeAround("<R><a>1</a></R>").substr(0, 120), "Client.Parse"},
      {"no envelope", 200, "<Envelope><Body><R/></Body></Envelope>", "Client.Parse"},
      {"no body", 200, "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", "Client.Parse"},
      {"external entity", 200,
       "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           envelopeAround("<R><a>&x;</a></R>").substr(21),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlistValue::Dictionary result = SoapEnvelope::resultDictionaryFromResponse(c.status, c.body);
    if (c.code.empty()) {
      // Whatever the outcome, nothing from outside the answer may appear in it.
      EXPECT_EQ(PlistValue(result).description().find("root:"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(SoapEnvelope::isFault(result));
    // kFaultCodeKey holds either the server's faultcode or a client-side code.
    EXPECT_EQ(result[SoapEnvelope::kFaultCodeKey], PlistValue(c.code));
  }
  PlistValue::Dictionary soapFault = SoapEnvelope::resultDictionaryFromResponse(500, fault);
  // The server's faultstring is kept under kFaultStringKey.
  EXPECT_EQ(soapFault[SoapEnvelope::kFaultStringKey], PlistValue("InvalidAuthenticationTokenFault"));
  // The contents of the detail element are reachable under "/FaultExtra".
  EXPECT_EQ(PlistKeyPath::valueForKeyPath(PlistValue(soapFault), "/FaultExtra.Code"), PlistValue("X"));
}

TEST(SoapEnvelopeTest, DeepOrHugeAnswersAreRejectedWithoutCrashing) {
  // Builds 5000 nested <d> elements. The answer must come back as a fault rather than exhaust the
  // stack.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<d>";
  deep += "x";
  for (int i = 0; i < 5000; ++i) deep += "</d>";
  PlistValue::Dictionary result =
      SoapEnvelope::resultDictionaryFromResponse(200, envelopeAround("<R>" + deep + "</R>"));
  EXPECT_TRUE(SoapEnvelope::isFault(result));

  // One byte over kMaxResponseBytes, all blanks, is rejected on size alone.
  std::string huge(SoapEnvelope::kMaxResponseBytes + 1, ' ');
  EXPECT_TRUE(SoapEnvelope::isFault(SoapEnvelope::resultDictionaryFromResponse(200, huge)));
}

TEST(HTTPResponseMessageTest, ParsesStatusHeadersAndBody) {
  // The mixed-case header names and the extra blanks show that lookups ignore case and values are
  // trimmed. Everything after the first blank line is the body, with its inner CRLF kept.
  auto message = HTTPResponseMessage::fromBytes("HTTP/1.1 200 OK\r\nStatus: True\r\nsize:  12 \r\n\r\nbody\r\nmore");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->statusCode(), 200);
  EXPECT_EQ(message->headerValue("status"), "True");
  EXPECT_EQ(message->headerValue("Size"), "12");
  // A header that was not sent gives an empty optional.
  EXPECT_FALSE(message->headerValue("Exists"));
  EXPECT_EQ(message->body(), "body\r\nmore");

  // Rejected inputs: empty input, a status line with no code, a non-numeric code, a protocol other
  // than HTTP, and a four-digit code.
  for (const char* bad : {"", "HTTP/1.1", "HTTP/1.1 2x0 OK\r\n\r\n", "FTP/1.0 200 OK\r\n\r\n", "HTTP/1.1 2000\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HTTPResponseMessage::fromBytes(bad));
  }
  // Bare LF line ends and a missing reason phrase are still accepted.
  auto noReason = HTTPResponseMessage::fromBytes("HTTP/1.0 404\n\n");
  ASSERT_TRUE(noReason);
  EXPECT_EQ(noReason->statusCode(), 404);
}

}  // namespace
}  // namespace qs
