#pragma once

// BrandingController: the reseller's branding of the signed-in account: its
// logo and its preference strings (product name and web links), downloaded
// per entity, with the information dictionary's keys behind them.
//
// Loading (getAllResources), when the information dictionary's
// SK_UseDynamicRebranding is true and an entity is known:
//   - logo: the settings' "RebrandingLogo" URL with the entity, else the
//     "DefaultRebrandingLogo" URL; bytes that are an image (PNG, JPEG or
//     GIF, at most kMaxLogoBytes) replace the logo, otherwise the previous
//     logo stays;
//   - preferences: "RebrandingPrefs" with the entity, else
//     "DefaultRebrandingPrefs"; a document that parses (LibXMLParser: at
//     most 1 MiB, no DTD, nothing loaded from outside) is read name by name
//     (ProductName, ProductSiteUrl, ContactUrl, WebportalUrl,
//     KnowledgeBaseUrl, SubmitTicketUrl, LiveChatUrl): /Rebranding/Mac/<name>
//     first, /Rebranding/<name> when that is empty or white space; values
//     trimmed, names without a value left out. The result replaces the
//     preferences; a document that does not parse leaves them as they were.
// Otherwise everything is reset: the built-in logo, no preferences.
// "kBrandingControllerDidChangeDataNotification" (object: the controller)
// is posted after every load or reset.
//
// The entity goes into the URLs with its spaces as "_" ("Acme Corp" ->
// "Acme_Corp") and every other byte that is not a letter, digit, "_", "-"
// or "." percent-escaped, so that it stays one path segment of the URL.
// Downloads go through the fetcher: by default libcurl, http and https
// only (redirects too), at most 30 s, bounded in size, status 200 only.
//
// stringForKey(key): the preferences' value for the key, then for its
// alternate ("SK_" added or removed); then the information dictionary's
// string for the key, then for the alternate; else nullopt.
//
// Thread-safety: one thread (the main thread in the application); the
// downloads block it.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qs {

class BrandingController {
 public:
  static constexpr const char* kDidChangeDataNotification = "kBrandingControllerDidChangeDataNotification";
  static constexpr size_t kMaxLogoBytes = 4 << 20;
  static constexpr size_t kMaxPrefsBytes = 1 << 20;
  static constexpr const char* kBuiltInLogoBundle = "Images.bundle";
  static constexpr const char* kBuiltInLogoName = "Logo-200x144.png";

  // The bytes at `url`, at most `maxBytes` of them; nullopt when the fetch
  // failed, was refused or was larger.
  using Fetcher = std::function<std::optional<std::string>(const std::string& url, size_t maxBytes)>;
  using Prefs = std::map<std::string, std::string>;

  // `fetcher` none: fetchURL.
  explicit BrandingController(Fetcher fetcher = {});

  // The default fetcher (see above).
  static std::optional<std::string> fetchURL(const std::string& url, size_t maxBytes);
  // "Acme Corp" -> "Acme_Corp".
  static std::string normalizedEntity(const std::string& entity);
  // The entity as one URL path segment.
  static std::string entityForURL(const std::string& normalizedEntity);
  // The preference strings of a document; nullopt when it does not parse.
  static std::optional<Prefs> parsePrefs(const std::string& bytes);
  // Whether `bytes` start like a PNG, JPEG or GIF image.
  static bool looksLikeImage(const std::string& bytes);
  // The bundle's built-in logo (empty when it cannot be read).
  static std::string builtInLogo();

  void reloadWithEntity(const std::optional<std::string>& entity);
  void getAllResources();
  void resetAll();

  std::optional<std::string> stringForKey(const std::optional<std::string>& key) const;

  const std::optional<std::string>& entity() const { return m_entity; }
  // The logo's bytes; the built-in logo until one was downloaded.
  const std::string& logo() const { return m_logo; }
  const std::optional<Prefs>& prefs() const { return m_prefs; }

 private:
  // The bytes of the first of the two links (the entity's, then the
  // default) that gives any that `accept` takes.
  std::optional<std::string> fetchWithFallback(const char* entityLinkKey, const char* defaultLinkKey, size_t maxBytes,
                                               const std::function<bool(const std::string&)>& accept);
  void postChange();

  Fetcher m_fetcher;
  std::optional<std::string> m_entity;
  std::string m_logo;
  std::optional<Prefs> m_prefs;
  bool m_logoDownloaded = false;
  bool m_prefsDownloaded = false;
};

}  // namespace qs
