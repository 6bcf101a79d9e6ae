/*
 * Keeps one package's bookkeeping dictionary in memory, loaded from the property-list file in the
 * working folder when the controller is built and written back only by savePkgInfoFile.
 * loadPkgInfo keeps just three keys: a zip name that must be a plain name, a prepared flag, and
 * the string entries of the URI list. The accessors read and edit that dictionary, and zipFileName
 * creates a random zip name the first time it is asked.
 */
#include "engine/PackageController.h"

#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "logging/Log.h"
#include "platform/Bundle.h"
#include "platform/StringFormat.h"

namespace qs {

namespace {

// Fills 16 bytes from OpenSSL and falls back to std::random_device when RAND_bytes reports
// failure. The result is 32 upper-case hex digits in 8-4-4-4-12 groups.
std::string globallyUniqueString() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device device;
    for (auto& byte : b) byte = static_cast<uint8_t>(device());
  }
  // Sets the UUID version field to 4 and the top two bits of byte 8 to the standard variant. For
  // example, a byte 6 of 0xA7 becomes 0x47, and a byte 8 of 0x15 becomes 0x95.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return stringWithFormat("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                          b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The stored name is joined to the working folder and the file is later
// removed: only a plain name may come back from the file.
bool isPlainFileName(const std::string& name) {
  // "a.zip" passes; "", ".", "..", "sub/a.zip" and "../a.zip" fail, so a name read from the file
  // cannot point outside the folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string PackageController::newGloballyUniqueString() { return globallyUniqueString(); }

PackageController::PackageController(std::string workingDirectory) : m_workingDirectory(std::move(workingDirectory)) {
  loadPkgInfo();
}

bool PackageController::loadPkgInfo() {
  // Cleared first, so every failed load below leaves an empty package instead of an earlier
  // package's state.
  m_pkgInfo.clear();
  std::error_code ec;
  if (!std::filesystem::exists(pkgInfoFilePath(), ec)) return false;
  Error error;
  const std::optional<PlistValue> stored = PlistValue::readFile(pkgInfoFilePath(), &error);
  if (!stored) {
    QSLogWarn("\nPackageController.loadPkgInfo. Unreadable package file: %s", error.description.c_str());
    return false;
  }
  const PlistValue* zipName = stored->get(kZipFileNameKey);
  // Without a usable zip name nothing else is copied, so a file holding only URIs loads as no
  // package.
  if (!zipName || !zipName->asString() || !isPlainFileName(*zipName->asString())) return false;

  m_pkgInfo[kZipFileNameKey] = *zipName;
  if (const PlistValue* prepared = stored->get(kIsPreparedOnServerKey))
    m_pkgInfo[kIsPreparedOnServerKey] = PlistValue(prepared->boolValue());
  if (const PlistValue* uris = stored->get(kUpdateURIsKey); uris && uris->asArray()) {
    PlistValue::Array copy;
    for (const PlistValue& uri : *uris->asArray())
      if (uri.asString()) copy.push_back(uri);
    m_pkgInfo[kUpdateURIsKey] = PlistValue(std::move(copy));
  }
  return true;
}

bool PackageController::savePkgInfoFile(Error* error) const {
  return PlistValue(m_pkgInfo).writeFile(pkgInfoFilePath(), PlistValue::Format::Xml, error);
}

std::string PackageController::pkgInfoFilePath() const {
  return (std::filesystem::path(m_workingDirectory) / kPkgInfoFileName).string();
}

std::string PackageController::zipFileName() {
  const auto it = m_pkgInfo.find(kZipFileNameKey);
  if (it != m_pkgInfo.end() && it->second.asString()) return *it->second.asString();
  // The new name exists only in memory until savePkgInfoFile. A reset before any save discards it,
  // and the next call makes another name.
  std::string name = stringWithFormat("__%s.zip", globallyUniqueString().c_str());
  m_pkgInfo[kZipFileNameKey] = PlistValue(name);
  return name;
}

std::string PackageController::pkgZipPath() {
  return (std::filesystem::path(m_workingDirectory) / zipFileName()).string();
}

PlistValue::Array& PackageController::mutableURIs() {
  // operator[] inserts the key when it is absent, and a value that is not an array is replaced by
  // an empty one, so callers always get a list to edit.
  PlistValue& value = m_pkgInfo[kUpdateURIsKey];
  if (!value.asArray()) value = PlistValue(PlistValue::Array{});
  return *value.asArray();
}

std::vector<std::string> PackageController::updateURIs() const {
  std::vector<std::string> out;
  const auto it = m_pkgInfo.find(kUpdateURIsKey);
  if (it == m_pkgInfo.end() || !it->second.asArray()) return out;
  for (const PlistValue& uri : *it->second.asArray()) out.push_back(uri.stringValue());
  return out;
}

void PackageController::addUpdateURI(const std::string& uri) { mutableURIs().push_back(PlistValue(uri)); }

void PackageController::removeUpdateURI(const std::string& uri) {
  PlistValue::Array& uris = mutableURIs();
  // Matches by PlistValue equality. addUpdateURI does not check for duplicates, so one call
  // removes only the first copy.
  const auto it = std::find(uris.begin(), uris.end(), PlistValue(uri));
  if (it != uris.end()) uris.erase(it);
}

bool PackageController::hasUpdateURI(const std::string& uri) const {
  const std::vector<std::string> uris = updateURIs();
  return std::find(uris.begin(), uris.end(), uri) != uris.end();
}

std::optional<std::string> PackageController::updateURIAtIndex(size_t index) const {
  const std::vector<std::string> uris = updateURIs();
  if (index >= uris.size()) return std::nullopt;
  return uris[index];
}

size_t PackageController::count() const { return updateURIs().size(); }

bool PackageController::isPreparedOnServer() const {
  const auto it = m_pkgInfo.find(kIsPreparedOnServerKey);
  return it != m_pkgInfo.end() && it->second.boolValue();
}

void PackageController::setIsPreparedOnServer() { m_pkgInfo[kIsPreparedOnServerKey] = PlistValue(true); }

void PackageController::reset() { m_pkgInfo.clear(); }

std::string PackageController::generalName() const {
  return stringWithFormat(QSLocalizedString("%d files package").c_str(), static_cast<int>(count()));
}

}  // namespace qs
