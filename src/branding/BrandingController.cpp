/*
 * Downloads a reseller's logo and preference strings for an account's entity, and answers string
 * lookups with the bundle's information dictionary behind them. reloadWithEntity normalizes the
 * entity and, unless it is unchanged and both earlier downloads succeeded, calls getAllResources.
 * That method either resets to the built-in logo or calls fetchWithFallback twice. Each call tries
 * the entity's link (with the escaped entity filled in) and then the default link through the
 * injected Fetcher, keeping the first answer the acceptance check takes: an image prefix for the
 * logo, a successful parsePrefs for the preferences. stringForKey reads the downloaded preferences
 * first, then the information dictionary, each time with the key and then its "SK_"-toggled
 * alternate.
 */
#include "branding/BrandingController.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>

#include "branding/AccountProvider.h"
#include "branding/LibXMLParser.h"
#include "config/Configuration.h"
#include "config/ConfigurationKeys.h"
#include "logging/Log.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/PlistValue.h"
#include "platform/StringFormat.h"
#include "webservice/WebServicesSettings.h"

namespace qs {

namespace {

// The names looked up in a preference document, in this order; a name with no usable value is left
// out of Prefs rather than stored empty.
constexpr const char* kPrefNames[] = {"ProductName",      "ProductSiteUrl",  "ContactUrl", "WebportalUrl",
                                      "KnowledgeBaseUrl", "SubmitTicketUrl", "LiveChatUrl"};

// Strips leading and trailing blanks, tabs and line breaks, e.g. " \tAcme \n" gives "Acme"; empty
// or all-blank input gives "".
std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  // find_last_not_of cannot be npos here, since `first` already found a non-blank byte.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// State the libcurl write callback fills: the body so far, its byte bound, and whether the bound
// stopped the transfer (so the log can say why).
struct Download {
  std::string bytes;
  size_t maxBytes = 0;
  bool tooLarge = false;
};

// libcurl write callback: returning anything but `n` makes libcurl abort with a write error.
size_t collect(char* data, size_t size, size_t count, void* userdata) {
  auto* download = static_cast<Download*>(userdata);
  const size_t n = size * count;
  // Checked before appending, so `bytes` never exceeds maxBytes; e.g. maxBytes 100, 90 held, a
  // 20-byte chunk gives 110 > 100, so the transfer stops.
  if (download->bytes.size() + n > download->maxBytes) {
    download->tooLarge = true;
    return 0;  // stops the transfer
  }
  download->bytes.append(data, n);
  return n;
}

// "%@" of a link format replaced by `value` (every occurrence).
std::string formatLink(const std::string& format, const std::string& value) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 2, "%@") == 0) {
      out += value;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

// An empty Fetcher becomes fetchURL, so m_fetcher is always callable; the logo starts as the
// built-in one.
BrandingController::BrandingController(Fetcher fetcher)
    : m_fetcher(fetcher ? std::move(fetcher) : Fetcher(fetchURL)), m_logo(builtInLogo()) {}

// One blocking libcurl transfer; the body is returned only for a CURLE_OK transfer with HTTP
// status 200.
std::optional<std::string> BrandingController::fetchURL(const std::string& url, size_t maxBytes) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  Download download;
  download.maxBytes = maxBytes;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, both for the first request and for every redirect target.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Lets libcurl refuse a response whose announced size is already above the bound; `collect`
  // enforces it for the rest.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read before curl_easy_cleanup, which frees the handle; on a transport failure the status stays
  // 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) {
    // A 404 is logged with its status; a failed transfer with libcurl's reason, or "larger than
    // allowed" when `collect` refused it.
    if (rc == CURLE_OK)
      QSLogInfo("\nBrandingController. Nothing fetched from %s: HTTP status %ld", url.c_str(), status);
    else
      QSLogInfo("\nBrandingController. Nothing fetched from %s: %s", url.c_str(),
                download.tooLarge ? "larger than allowed" : curl_easy_strerror(rc));
    return std::nullopt;
  }
  return download.bytes;
}

// Only spaces change; escaping the other bytes is left to entityForURL.
std::string BrandingController::normalizedEntity(const std::string& entity) {
  std::string out = entity;
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

// Letters, digits, "_" and "-" stay; every other byte becomes %XX. Example: "Acme.Co" gives
// "Acme.Co".
std::string BrandingController::entityForURL(const std::string& normalized) {
  // An entity of dots only ("." or "..") has its dots escaped too ("..", gives "%2E%2E"), so it
  // cannot be read as a relative path segment; an empty entity also counts as dots only.
  const bool onlyDots = normalized.find_first_not_of('.') == std::string::npos;
  std::string out;
  // unsigned char keeps bytes above 0x7F positive, so a UTF-8 "é" becomes "%C3%A9" rather than a
  // negative number.
  for (unsigned char c : normalized) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !onlyDots);
    out += plain ? std::string(1, static_cast<char>(c)) : stringWithFormat("%%%02X", c);
  }
  return out;
}

// A document that parses always gives a map, possibly empty; only a refused or unparsable one
// gives nullopt.
std::optional<BrandingController::Prefs> BrandingController::parsePrefs(const std::string& bytes) {
  std::unique_ptr<LibXMLParser> parser = LibXMLParser::initWithData(bytes);
  if (!parser) return std::nullopt;
  Prefs prefs;
  for (const char* name : kPrefNames) {
    // The Mac-specific element wins; a missing, empty or blank one falls back to the general
    // /Rebranding element.
    std::string value = trimmed(parser->firstValueByXPath(stringWithFormat("/Rebranding/Mac/%s", name)).value_or(""));
    if (value.empty())
      value = trimmed(parser->firstValueByXPath(stringWithFormat("/Rebranding/%s", name)).value_or(""));
    if (!value.empty()) prefs[name] = value;
  }
  return prefs;
}

// rfind(prefix, 0) == 0 tests only for a prefix at offset 0, without searching the rest of the
// bytes.
bool BrandingController::looksLikeImage(const std::string& bytes) {
  return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0 || bytes.rfind("\xFF\xD8\xFF", 0) == 0 ||
         bytes.rfind("GIF87a", 0) == 0 || bytes.rfind("GIF89a", 0) == 0;
}

// Resolves <resources>/Images.bundle/Logo-200x144.png; a missing or unreadable file gives ""
// without error.
std::string BrandingController::builtInLogo() {
  const std::filesystem::path path = Bundle::mainBundle().resourcePath() / kBuiltInLogoBundle / kBuiltInLogoName;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return bytes.str();
}

void BrandingController::reloadWithEntity(const std::optional<std::string>& entity) {
  const std::optional<std::string> normalized = entity ? std::optional(normalizedEntity(*entity)) : std::nullopt;
  // Skips the download only when the entity is the same and both resources were downloaded; if
  // either failed earlier, both are fetched again.
  if (normalized == m_entity && m_logoDownloaded && m_prefsDownloaded) return;
  // Stored first, because getAllResources and fetchWithFallback read m_entity.
  m_entity = normalized;
  getAllResources();
}

// Requires m_entity to be set (it is dereferenced below); getAllResources checks it before
// calling.
std::optional<std::string> BrandingController::fetchWithFallback(
    const char* entityLinkKey, const char* defaultLinkKey, size_t maxBytes,
    const std::function<bool(const std::string&)>& accept) {
  // The candidate order: the entity's link first, then the default one; a link key with no setting
  // adds no candidate.
  std::vector<std::string> urls;
  if (std::optional<std::string> format = WebServicesSettings::linkForKey(std::string(entityLinkKey)))
    urls.push_back(formatLink(*format, entityForURL(*m_entity)));
  if (std::optional<std::string> fallback = WebServicesSettings::linkForKey(std::string(defaultLinkKey)))
    urls.push_back(*fallback);
  for (const std::string& text : urls) {
    // A text that is not a URL is logged and skipped, and the next candidate is tried.
    std::optional<std::string> url = AccountProvider::urlFromString(text);
    if (!url) {
      QSLogWarn("\nBrandingController. Not a URL: %s", text.c_str());
      continue;
    }
    std::optional<std::string> bytes = m_fetcher(*url, maxBytes);
    // Empty or oversized answers are refused even from a fetcher that ignores maxBytes; `accept`
    // runs last, so it sees only bytes that passed these checks.
    if (bytes && !bytes->empty() && bytes->size() <= maxBytes && accept(*bytes)) return bytes;
    // A refused answer is logged with its size, then the next candidate is tried.
    if (bytes && !bytes->empty())
      QSLogWarn("\nBrandingController. What %s gave cannot be used (%zu bytes)", url->c_str(), bytes->size());
  }
  return std::nullopt;
}

void BrandingController::getAllResources() {
  // Dynamic rebranding switched off, or no entity known: reset instead of downloading.
  if (!Configuration().boolForKey(ConfigKeys::SK_UseDynamicRebranding) || !m_entity) {
    resetAll();
    return;
  }
  // The entity's logo, else the default one; an answer that is no image is
  // treated as none.
  if (std::optional<std::string> logo = fetchWithFallback("RebrandingLogo", "DefaultRebrandingLogo", kMaxLogoBytes,
                                                          [](const std::string& b) { return looksLikeImage(b); })) {
    m_logo = std::move(*logo);
    m_logoDownloaded = true;
  } else {
    // A failed logo download leaves m_logo unchanged (the previous logo stays); only the flag is
    // cleared.
    m_logoDownloaded = false;
  }
  // The entity's preferences, else the default ones; a document that does
  // not parse (or is refused) is treated as none.
  std::optional<Prefs> parsed;
  // Parsing inside `accept` keeps the map and avoids a second parse; each refused document resets
  // `parsed` to nullopt, so it holds a value only when the document was accepted.
  fetchWithFallback("RebrandingPrefs", "DefaultRebrandingPrefs", kMaxPrefsBytes, [&parsed](const std::string& b) {
    parsed = parsePrefs(b);
    return parsed.has_value();
  });
  if (parsed) {
    m_prefs = std::move(parsed);
    m_prefsDownloaded = true;
    std::string text;
    // Logs each downloaded name and value on its own indented line.
    for (const auto& [name, value] : *m_prefs) text += "\n  " + name + " = " + value;
    QSLogInfo("Downloaded prefs {%s\n}", text.c_str());
  } else {
    // A failed download or parse leaves m_prefs as it was.
    m_prefsDownloaded = false;
  }
  // Posted after every load, whether or not anything was downloaded.
  postChange();
}

void BrandingController::resetAll() {
  // Reads the built-in logo from disk again on every reset.
  m_logo = builtInLogo();
  m_prefs.reset();
  m_logoDownloaded = false;
  m_prefsDownloaded = false;
  postChange();
}

void BrandingController::postChange() { NotificationCenter::defaultCenter().post(kDidChangeDataNotification, this); }

std::optional<std::string> BrandingController::stringForKey(const std::optional<std::string>& key) const {
  if (!key) return std::nullopt;
  // The alternate toggles the prefix: "SK_ProductName" gives "ProductName", and "ProductName"
  // gives "SK_ProductName".
  const std::string alternate = key->rfind("SK_", 0) == 0 ? key->substr(3) : "SK_" + *key;
  // Downloaded values take precedence over the information dictionary, key before alternate in
  // each source.
  if (m_prefs) {
    for (const std::string& k : {*key, alternate}) {
      auto hit = m_prefs->find(k);
      if (hit != m_prefs->end()) return hit->second;
    }
  }
  for (const std::string& k : {*key, alternate}) {
    const PlistValue* value = Bundle::mainBundle().objectForInfoDictionaryKey(k);
    // Only string values count; a dictionary entry of another type is passed over.
    if (value && value->isString()) return *value->asString();
  }
  return std::nullopt;
}

}  // namespace qs
