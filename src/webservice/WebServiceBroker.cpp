/*
 * Builds the texts that web-service requests are made of, and interprets the answers of SOAP
 * calls. Templates are filled by replacing substitution markers, URL formats get their "%@"
 * arguments and are percent-escaped, and credentials become a Basic Authorization header. A SOAP
 * call checks reachability and looks the method up in the settings. It then packs the URL, method
 * info, substitutions, an optional Authorization header and the CA file into one request
 * dictionary and hands it to the SoapRelay helper through SoapRelayClient. The helper's
 * property-list answer loses an unparseable HTTP response, becomes an error when it is a fault, or
 * is narrowed by the method's result key path, and it is logged only with secrets withheld.
 */
#include "webservice/WebServiceBroker.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "logging/Log.h"
#include "platform/Bundle.h"
#include "platform/StringFormat.h"
#include "platform/Utf8.h"
#include "util/Base64.h"
#include "util/StringMethods.h"
#include "webservice/HTTPResponseMessage.h"
#include "webservice/PlistKeyPath.h"
#include "webservice/Reachability.h"
#include "webservice/SoapEnvelope.h"
#include "webservice/SoapRelay.h"
#include "webservice/SoapRelayClient.h"
#include "webservice/TrustedCertificates.h"
#include "webservice/WebServicesSettings.h"

namespace qs {

namespace {

// Shown, after localization, when the reachability host cannot be reached before a SOAP call.
const char* const kUnreachableDescription =
    "Sorry, we can't sign you in right now. Please check your Internet connection before trying again.";

// Guards the helper path override, which TEST_setSoapRelayPath may set while soapRelayPath reads
// it.
std::mutex& relayPathMutex() {
  static std::mutex m;
  return m;
}
// Empty means no override.
std::filesystem::path& relayPathOverride() {
  static std::filesystem::path p;
  return p;
}

// The text a value stands for in a template: integers in decimal, booleans as "1" or "0", reals
// through stringValue, other kinds as their description.
std::string textOfValue(const PlistValue& value) {
  switch (value.type()) {
    case PlistValue::Type::String:
      return *value.asString();
    case PlistValue::Type::Integer:
      return stringWithFormat("%lld", static_cast<long long>(*value.asInteger()));
    case PlistValue::Type::Boolean:
      return *value.asBoolean() ? "1" : "0";
    case PlistValue::Type::Real:
      return value.stringValue();
    default:
      return value.description();
  }
}

// An empty key would match at every position without end, so it replaces nothing. The search
// resumes after the inserted value, so a value containing the key is not expanded again: key
// "<<A>>" with value "x<<A>>" turns "<<A>>" into "x<<A>>".
void replaceAll(std::string& text, const std::string& key, const std::string& value) {
  if (key.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    text.replace(pos, key.size(), value);
    pos += value.size();
  }
}

// Decodes one UTF-8 sequence at `pos`; a malformed byte is one character.
char32_t decodeUtf8(const std::string& s, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  // The lead byte tells how many continuation bytes follow: 0xC0-0xDF one, 0xE0-0xEF two,
  // 0xF0-0xF7 three, anything else none.
  int extra = (c >= 0xC0 && c < 0xE0) ? 1 : (c >= 0xE0 && c < 0xF0) ? 2 : (c >= 0xF0 && c < 0xF8) ? 3 : 0;
  // A sequence cut off by the end of the string is taken as its lead byte alone.
  if (pos + extra >= s.size()) extra = 0;
  // The mask keeps the lead byte's payload bits. Example: C3 A9 gives 0xC3 & 0x1F = 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9, which is U+00E9.
  char32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
  for (int i = 1; i <= extra; ++i) {
    unsigned char next = static_cast<unsigned char>(s[pos + i]);
    // A byte that is not a continuation ends the attempt: the lead byte is returned as a
    // character, and only it is consumed.
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return c;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  pos += 1 + extra;
  return cp;
}

// Case rules of every script, independent of the process's locale.
locale_t unicodeLocale() {
  // Made once; when the system has no C.UTF-8 locale this is 0, and the helpers below fall back to
  // ASCII-only case rules.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}
bool isUpper(char32_t c) {
  if (locale_t loc = unicodeLocale()) return iswupper_l(static_cast<wint_t>(c), loc);
  return c >= 'A' && c <= 'Z';
}
char32_t toUpper(char32_t c) {
  if (locale_t loc = unicodeLocale()) return towupper_l(static_cast<wint_t>(c), loc);
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}
char32_t toLower(char32_t c) {
  if (locale_t loc = unicodeLocale()) return towlower_l(static_cast<wint_t>(c), loc);
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// Methods whose whole answer is a secret (the account's file-encryption
// key, the service-side encryption of a password).
bool answersWithSecret(const std::string& method) { return method == "getenckey" || method == "EncryptString"; }

// Keys whose values are secrets wherever they stand in an answer.
bool namesSecret(const std::string& key) {
  // Lowercased for matching, so "AccessToken" matches through "token".
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* part : {"password", "token", "enckey", "encryptionkey", "secret"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

// `value` with every text withheld (`all`), or only the values of keys that
// name secrets.
PlistValue withSecretsWithheld(const PlistValue& value, bool all) {
  if (const PlistValue::Dictionary* dictionary = value.asDictionary()) {
    PlistValue::Dictionary copy;
    // A secret-naming key withholds everything under it, at any depth: in {"auth":
    // {"refreshToken": "x", "name": "y"}} only "x" is withheld, while under a key "password" a
    // nested "name" would be withheld too.
    for (const auto& [key, entry] : *dictionary) copy[key] = withSecretsWithheld(entry, all || namesSecret(key));
    return PlistValue(std::move(copy));
  }
  if (const PlistValue::Array* array = value.asArray()) {
    PlistValue::Array copy;
    // Array entries inherit the flag of the key that holds the array.
    for (const PlistValue& entry : *array) copy.push_back(withSecretsWithheld(entry, all));
    return PlistValue(std::move(copy));
  }
  // Values that are neither string nor data, such as numbers, stay visible even under a secret
  // key.
  if (all && (value.isString() || value.isData())) return PlistValue(std::string("<withheld>"));
  return value;
}

// A result as it may be logged: the HTTP response's bytes as their count,
// and no secret (the account key, tokens, passwords) in the clear.
PlistValue resultForLog(const std::string& method, const PlistValue::Dictionary& result) {
  PlistValue::Dictionary copy = result;
  auto it = copy.find(SoapEnvelope::kHTTPResponseMessageKey);
  // The raw response bytes are logged only as their count, e.g. "<512 bytes>".
  if (it != copy.end() && it->second.isData())
    it->second = PlistValue(stringWithFormat("<%zu bytes>", it->second.asData()->size()));
  const bool secretAnswer = answersWithSecret(method);
  // The response entry is skipped here, so even for a method whose whole answer is secret its byte
  // count is still shown.
  for (auto& [key, value] : copy)
    if (key != SoapEnvelope::kHTTPResponseMessageKey) value = withSecretsWithheld(value, secretAnswer);
  return PlistValue(std::move(copy));
}

}  // namespace

// Basic scheme: "Basic " plus the Base64 of "username:password" on one line. There is no header
// without a password, and none for a username with a colon, since the first colon separates name
// from password.
std::optional<std::string> WebServiceBroker::authorizationHeader(const ServiceCredential& credential) {
  if (credential.password.empty() || credential.username.find(':') != std::string::npos) return std::nullopt;
  return "Basic " +
         Base64::base64EncodingWithLineLength(credential.username + ":" + credential.password, Base64::kNoLineBreaks);
}

// Every substitution key is replaced throughout the text, one key after another in the
// dictionary's order, so text inserted for one key is searched again for the keys after it. With
// escapeXmlEntities only the values are escaped, not the template.
std::string WebServiceBroker::expandTemplate(const std::string& templateText,
                                             const PlistValue::Dictionary& substitutions, bool escapeXmlEntities) {
  std::string text = templateText;
  for (const auto& [key, value] : substitutions) {
    std::string replacement = textOfValue(value);
    if (escapeXmlEntities) replacement = StringMethods::SK_escapeXMLEntities(replacement);
    replaceAll(text, key, replacement);
  }
  return text;
}

std::optional<std::vector<std::string>> WebServiceBroker::expandTemplates(
    const std::optional<std::vector<std::string>>& templates, const PlistValue::Dictionary& substitutions,
    bool escapeXmlEntities) {
  // No templates give no result; otherwise each is expanded in order.
  if (!templates) return std::nullopt;
  std::vector<std::string> expanded;
  expanded.reserve(templates->size());
  for (const std::string& t : *templates) expanded.push_back(expandTemplate(t, substitutions, escapeXmlEntities));
  return expanded;
}

// Turns a camel-case code into a sentence: each uppercase character starts a new word, and every
// letter but the first of the whole output is lowercased. Example: "InvalidUserName" gives
// "Invalid user name", and "fooBar" gives "Foo bar".
std::string WebServiceBroker::messageFromCode(const std::string& code) {
  std::string output;
  auto appendPiece = [&output](const std::string& piece) {
    if (piece.empty()) return;
    size_t pos = 0;
    // Only the very first word is capitalized; each later word is preceded by a space.
    bool first = output.empty();
    if (!first) output += ' ';
    bool leading = true;
    while (pos < piece.size()) {
      char32_t c = decodeUtf8(piece, pos);
      appendUtf8(output, first && leading ? toUpper(c) : toLower(c));
      leading = false;
    }
  };
  size_t pieceStart = 0;
  size_t pos = 0;
  while (pos < code.size()) {
    size_t charStart = pos;
    char32_t c = decodeUtf8(code, pos);
    // An uppercase character at the start gives an empty first piece, which appendPiece ignores.
    if (isUpper(c)) {
      appendPiece(code.substr(pieceStart, charStart - pieceStart));
      pieceStart = charStart;
    }
  }
  appendPiece(code.substr(pieceStart));
  return output;
}

// Keeps ASCII letters, digits and the listed URI punctuation, and writes every other byte as %XX
// in uppercase hex: a space becomes %20, '%' becomes %25, and the UTF-8 bytes of é become %C3%A9.
std::string WebServiceBroker::percentEscapedString(const std::string& text) {
  static const char* const kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != 0 && std::strchr(kAllowed, c))) {
      out += static_cast<char>(c);
    } else {
      out += stringWithFormat("%%%02X", c);
    }
  }
  return out;
}

std::string WebServiceBroker::urlFromFormat(const std::string& format, const std::vector<std::string>& arguments) {
  std::string filled;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
      if (next < arguments.size()) filled += arguments[next];
      ++next;
      ++i;
    } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      filled += '%';
      ++i;
    } else {
      filled += format[i];
    }
  }
  return percentEscapedString(filled);
}

// The override when one is set; otherwise the SoapRelay helper next to the running executable,
// found through /proc/self/exe. When that link cannot be read, the path is just "SoapRelay",
// relative to the working directory.
std::filesystem::path WebServiceBroker::soapRelayPath() {
  {
    std::lock_guard<std::mutex> lock(relayPathMutex());
    if (!relayPathOverride().empty()) return relayPathOverride();
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "SoapRelay";
}

void WebServiceBroker::TEST_setSoapRelayPath(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(relayPathMutex());
  relayPathOverride() = path;
}

// Runs the helper once with the given arguments and no input, under the time limit taken from the
// environment.
WebServiceBroker::RelayOutcome WebServiceBroker::runRelayProcess(const std::filesystem::path& helper,
                                                                 const std::vector<std::string>& arguments) {
  SoapRelayClient::Outcome relayed = SoapRelayClient::runOneCall(
      helper, arguments, {}, SoapRelayClient::applicationTimeLimit(SoapRelay::timeLimitFromEnvironment()));
  return RelayOutcome{relayed.status, std::move(relayed.output)};
}

// Keeps the relay's result, except the HTTP response entry, which is dropped unless it is data
// that HTTPResponseMessage can parse.
PlistValue::Dictionary WebServiceBroker::prepareIncomingResultDictionary(const PlistValue::Dictionary& fromRelay) {
  PlistValue::Dictionary result = fromRelay;
  auto it = result.find(SoapEnvelope::kHTTPResponseMessageKey);
  if (it != result.end()) {
    const PlistValue::Data* bytes = it->second.asData();
    if (!bytes || !HTTPResponseMessage::fromBytes(std::string(bytes->begin(), bytes->end()))) result.erase(it);
  }
  return result;
}

Error WebServiceBroker::errorFromFaultDictionary(const PlistValue::Dictionary& fault) {
  // A refused certificate is the one fault a user can act on (trust the
  // service's authority, or fix its certificate): it says so and why.
  auto code = fault.find(SoapEnvelope::kFaultCodeKey);
  auto text = fault.find(SoapEnvelope::kFaultStringKey);
  if (code != fault.end() && code->second.isString() && *code->second.asString() == TrustedCertificates::kFaultCode &&
      text != fault.end() && text->second.isString() && !text->second.asString()->empty())
    return Error::make(Error::kApplicationDomain, Error::kSoapFault, *text->second.asString());
  // Any other fault gets one generic description.
  return Error::make(Error::kApplicationDomain, Error::kSoapFault, "Web Service call returned fault");
}

// Calls a SOAP method through the relay helper and returns either the whole result dictionary or
// the value at the method's resultKeyPath; any failure returns nothing.
std::optional<PlistValue> WebServiceBroker::invokeSOAPMethodWithName(const std::string& name,
                                                                     const PlistValue::Dictionary* headerSubstitutions,
                                                                     const PlistValue::Dictionary* paramSubstitutions,
                                                                     Error* error, const std::string& /*anyString*/,
                                                                     const std::vector<std::string>& urlSubstitutions,
                                                                     const ServiceCredential* credential) {
  // Unreachability is transient, so the caller may try again later.
  if (!Reachability::isHostReachable(WebServicesSettings::reachabilityHost())) {
    Error unreachable = Error::makeTransient(Error::kApplicationDomain, Error::kServiceFailure,
                                             QSLocalizedString(kUnreachableDescription));
    QSLogError("%s call failed: %s", name.c_str(), unreachable.description.c_str());
    setError(error, std::move(unreachable));
    return std::nullopt;
  }
  std::optional<PlistValue> methodInfo = WebServicesSettings::webMethodInfo(name);
  const PlistValue* urlFormat = methodInfo ? methodInfo->get("URL") : nullptr;
  // A method missing from the settings, or one without a string URL, sends nothing.
  if (!urlFormat || !urlFormat->isString()) {
    QSLogError("\nWebServiceBroker.invokeSOAPMethodWithName. No web method named %s in the settings", name.c_str());
    return std::nullopt;
  }

  PlistValue::Dictionary request;
  request["url"] = PlistValue(urlFromFormat(*urlFormat->asString(), urlSubstitutions));
  request["methodInfo"] = *methodInfo;
  request["methodName"] = PlistValue(name);
  if (paramSubstitutions) request["soapParamSubstitutions"] = PlistValue(*paramSubstitutions);
  if (headerSubstitutions) request["soapHeaderSubstitutions"] = PlistValue(*headerSubstitutions);
  // The account's credential travels as an extra HTTP header of this one
  // call (SoapInvocation adds the request's "httpHeaders").
  std::optional<std::string> authorization = credential ? authorizationHeader(*credential) : std::nullopt;
  if (authorization)
    request["httpHeaders"] = PlistValue(PlistValue::Dictionary{{"Authorization", PlistValue(*authorization)}});
  // The helper trusts what this process trusts (in either transport).
  if (std::string caFile = TrustedCertificates::caFile(); !caFile.empty())
    request[TrustedCertificates::kRequestKey] = PlistValue(std::move(caFile));
  // The helper transport (serving helper or one process per call) is
  // SoapRelayClient's; the request keeps its secrets until it is there.
  // The line marks where the call starts, so that the time a call takes can
  // be read from the log (it ends at the termination line below).
  QSLogInfo("\nWebService %s call", name.c_str());
  // Blocks until the helper answers; the request is moved into the call and is not used after it.
  SoapRelayClient::Outcome relayed = SoapRelayClient::call(soapRelayPath(), std::move(request));
  RelayOutcome outcome{relayed.status, std::move(relayed.output)};
  QSLogInfo("SoapRelay termination status = %d, inData.length = %d", outcome.status,
            static_cast<int>(outcome.output.size()));
  // A nonzero status or empty output means the relay call failed.
  if (outcome.status != 0 || outcome.output.empty()) return std::nullopt;

  std::optional<PlistValue> reply = PlistValue::fromBytes(outcome.output);
  if (!reply || !reply->isDictionary()) {
    // Even an answer of the wrong type is logged only with secrets withheld.
    QSLogError("Error result type from SoapRelay:\n%s",
               reply ? withSecretsWithheld(*reply, answersWithSecret(name)).description().c_str()
                     : "<bytes that are no property list>");
    return std::nullopt;
  }
  // The cleaned result is what gets logged, tested for a fault and returned.
  PlistValue::Dictionary result = prepareIncomingResultDictionary(*reply->asDictionary());
  QSLogInfo("\nWebService %s result = %s", name.c_str(), resultForLog(name, result).description().c_str());
  if (SoapEnvelope::isFault(result)) {
    QSLogError("WebService %s, Soap call returned fault, result = %s", name.c_str(),
               resultForLog(name, result).description().c_str());
    setError(error, errorFromFaultDictionary(result));
    return std::nullopt;
  }
  // With a resultKeyPath, the answer is the value at that path inside the result entry; a result
  // without that entry gives nothing.
  const PlistValue* keyPath = methodInfo->get("resultKeyPath");
  if (keyPath && keyPath->isString()) {
    auto methodResult = result.find(SoapEnvelope::kResultKey);
    if (methodResult == result.end()) return std::nullopt;
    return PlistKeyPath::valueForKeyPath(methodResult->second, *keyPath->asString());
  }
  return PlistValue(std::move(result));
}

// Same call without URL substitutions; it also logs whether the result is a dictionary and how
// many entries a dictionary or array holds.
std::optional<PlistValue> WebServiceBroker::invokeSOAPMethodWithName(
    const std::string& name, const PlistValue::Dictionary* soapHeaderSubstitutions,
    const PlistValue::Dictionary* soapParamSubstitutions, Error* error, const ServiceCredential* credential) {
  std::optional<PlistValue> result = invokeSOAPMethodWithName(name, soapHeaderSubstitutions, soapParamSubstitutions,
                                                              error, std::string(), {}, credential);
  QSLogInfo("\nisKindOfClass nsdictionary = %u", result && result->isDictionary() ? 1u : 0u);
  if (result && result->isDictionary())
    QSLogInfo("\ncount is %zu", result->asDictionary()->size());
  else if (result && result->isArray())
    QSLogInfo("\ncount is %zu", result->asArray()->size());
  return result;
}

}  // namespace qs
