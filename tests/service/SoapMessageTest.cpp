// Reading SOAP requests the way clients write them, and refusing what is not
// a SOAP request.

#include <gtest/gtest.h>

#include "service/SoapMessage.h"

namespace qs::service {
namespace {

// Opening tags shared by the cases: the envelope under the prefix SOAP-ENV with the SOAP envelope
// namespace, plus the xsi namespace. Each case adds its own body and closing tags.
constexpr const char* kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";

TEST(SoapMessageTest, ReadsMethodAndParameters) {
  struct Case {
    const char* name;
    std::string body;
    std::string method;
    std::map<std::string, std::string> parameters;
  };
  // The cases cover decoding of named and numeric entities ("&#65;" is A, "&#x42;" is B) and
  // leaving out a parameter marked xsi:nil. They also cover skipping the header, any prefix bound
  // to the envelope namespace, CDATA taken literally, whitespace kept, and an empty element giving
  // an empty value.
  const Case cases[] = {
      {"client envelope with entities",
       std::string(kEnvelopeOpen) +
           "<SOAP-ENV:Body>\n<Authenticate xmlns=\"urn:quayside:service\">\n<userName>alice</userName>\n"
           "<password>s3cr&amp;t&lt;&gt;&#65;&#x42;\"'</password>\n</Authenticate>\n</SOAP-ENV:Body>\n</"
           "SOAP-ENV:Envelope>",
       "Authenticate",
       {{"userName", "alice"}, {"password", "s3cr&t<>AB\"'"}}},
      {"nil parameter left out, header ignored",
       std::string(kEnvelopeOpen) +
           "<SOAP-ENV:Header><Token xmlns=\"urn:h\">x</Token></SOAP-ENV:Header><SOAP-ENV:Body>"
           "<getenckey xmlns=\"urn:quayside:service\"><userName>bob</userName><password xsi:nil=\"true\" />"
           "</getenckey></SOAP-ENV:Body></SOAP-ENV:Envelope>",
       "getenckey",
       {{"userName", "bob"}}},
      {"other prefix, CDATA, whitespace kept, unknown parameter kept",
       "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><m:LogEvent xmlns:m=\"urn:x\">"
       "<m:note><![CDATA[a <b> & c]]></m:note><path>  C:\\x  </path><empty/></m:LogEvent></e:Body></e:Envelope>",
       "LogEvent",
       {{"note", "a <b> & c"}, {"path", "  C:\\x  "}, {"empty", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    // parseRequest returns nothing on refusal and fills reason, which is printed if a case fails.
    std::optional<SoapRequest> request = SoapMessage::parseRequest(c.body, &reason);
    ASSERT_TRUE(request) << reason;
    EXPECT_EQ(request->method, c.method);
    // Parameters are compared as a whole map, so any extra or missing name fails the case.
    EXPECT_EQ(request->parameters, c.parameters);
  }
}

TEST(SoapMessageTest, RefusesWhatIsNoSoapRequest) {
  // Each case is malformed or unclosed, lacks an envelope in the SOAP namespace, or has no method
  // in its body. The rest declare entities, hold a NUL byte, or nest elements 5000 deep without
  // closing them.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not XML", "hello"},
      {"unclosed", std::string(kEnvelopeOpen) + "<SOAP-ENV:Body><Authenticate>"},
      {"other root", "<Envelope><Body><Authenticate/></Body></Envelope>"},
      {"envelope in another namespace",
       "<s:Envelope xmlns:s=\"urn:other\"><s:Body><Authenticate/></s:Body></s:Envelope>"},
      {"no body", std::string(kEnvelopeOpen) + "</SOAP-ENV:Envelope>"},
      {"empty body", std::string(kEnvelopeOpen) + "<SOAP-ENV:Body> </SOAP-ENV:Body></SOAP-ENV:Envelope>"},
      {"entity declarations",
       "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
       "<Authenticate><userName>&b;</userName></Authenticate></SOAP-ENV:Body></SOAP-ENV:Envelope>"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
       "<Authenticate><userName>&x;</userName></Authenticate></SOAP-ENV:Body></SOAP-ENV:Envelope>"},
      {"NUL inside", std::string(kEnvelopeOpen) + std::string("<SOAP-ENV:Body><A>\0</A></SOAP-ENV:Body>", 37) +
                         "</SOAP-ENV:Envelope>"},
      {"too deep", std::string(kEnvelopeOpen) + "<SOAP-ENV:Body>" +
                       [] {
                         // Builds 5000 opening tags with no closing tag.
                         std::string s;
                         for (int i = 0; i < 5000; ++i) s += "<a>";
                         return s;
                       }()},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    std::string reason;
    // Every refusal must give a reason, not just an empty result.
    EXPECT_FALSE(SoapMessage::parseRequest(body, &reason));
    EXPECT_FALSE(reason.empty());
  }
}

// The answer wraps its elements in "<method>Response" with the service namespace and escapes &, <
// and > in values. A fault prefixes its code with "soap:" and escapes its fault string too.
TEST(SoapMessageTest, AnswersEscapeValuesAndReadBack) {
  std::string answer = SoapMessage::response(
      "GetAccountInfo",
      {SoapMessage::Element::value("Result", "Success"),
       SoapMessage::Element::parent("AccountInfo", {SoapMessage::Element::value("EntityName", "A&B <C>")})});
  EXPECT_NE(answer.find("<GetAccountInfoResponse xmlns=\"urn:quayside:service\"><Result>Success</Result>"
                        "<AccountInfo><EntityName>A&amp;B &lt;C&gt;</EntityName></AccountInfo>"
                        "</GetAccountInfoResponse>"),
            std::string::npos)
      << answer;
  std::string fault = SoapMessage::fault("Client", "Bad <thing>", "UnknownMethod");
  EXPECT_NE(fault.find("<faultcode>soap:Client</faultcode><faultstring>Bad &lt;thing&gt;</faultstring>"),
            std::string::npos)
      << fault;
}

}  // namespace
}  // namespace qs::service
