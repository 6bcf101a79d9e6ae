/*
 * Stores and reads a backup's scan settings: path lists packed into single strings, size-limit
 * validation, and content-type filters matched by extension. Path lists are packed by
 * stringFromPaths and unpacked by pathsFromString, with both kinds of include path sharing one
 * string. The setters read the other kind before writing so that it survives. The extensionless
 * filter is looked up, or created and attached, on first use; lookups by extension walk the
 * filters in guid order. resolved() decodes every list and set once, so the result can be checked
 * against many records.
 */
#include "model/ScanSettings.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include "model/Account.h"
#include "model/FileTypeRegister.h"
#include "model/ManagedObjectContext.h"
#include "model/ScanFilter.h"
#include "model/ValueCoding_p.h"
#include "platform/Bundle.h"
#include "platform/StringFormat.h"
#include "util/ErrorDomains.h"

namespace qs {

namespace {

bool isFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Keeps empty pieces: "a::b" split at ":" gives "a", "", "b", and a leading separator gives an
// empty first piece. Callers must skip empty entries themselves.
std::vector<std::string> split(const std::string& text, const std::string& separators) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string::npos) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Linear search, so decoding is quadratic in list length; the first occurrence keeps its position.
void appendUnique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

const std::string& ScanSettings::stringsSeparator() {
  static const std::string separator(1, '\x01');
  return separator;
}

std::optional<std::vector<std::string>> ScanSettings::pathsFromString(const std::optional<std::string>& text,
                                                                      int type) {
  // A missing string stays missing, but an empty string or an unknown type gives an empty list, so
  // callers can tell "never set" from "set to nothing".
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  if (text->empty() || (type != kFolderPaths && type != kIndividualPaths)) return out;
  // Example: "\x01dA\x01fB\x01dC" with type 0 splits into "", "dA", "fB", "dC" and yields ["A",
  // "C"]. The leading empty piece fails the size check, as does a bare kind letter with no path.
  if (text->starts_with(stringsSeparator())) {
    const char kind = type == kIndividualPaths ? 'f' : 'd';
    for (std::string& entry : split(*text, stringsSeparator())) {
      if (entry.size() > 1 && entry[0] == kind) appendUnique(out, entry.substr(1));
    }
    return out;
  }
  // Older encoding: the disk tells folders from other items.
  for (std::string& entry : split(*text, ":")) {
    if (entry.empty() || !exists(entry)) continue;
    // Entries missing from disk are dropped. Individual items keep anything that exists, folders
    // included, while the folder list keeps only directories.
    if (type == kIndividualPaths || isFolder(entry)) appendUnique(out, std::move(entry));
  }
  return out;
}

std::optional<std::string> ScanSettings::stringFromPaths(const std::optional<std::vector<std::string>>& paths,
                                                         int type) {
  // Every non-empty path becomes separator + kind + path, so ["A", "B"] as folders gives
  // "\x01dA\x01dB". An empty list gives "", which pathsFromString decodes back to an empty list.
  if (!paths) return std::nullopt;
  std::string out;
  const char kind = type == kIndividualPaths ? 'f' : 'd';
  for (const std::string& path : *paths) {
    if (path.empty()) continue;
    out += stringsSeparator();
    out += kind;
    out += path;
  }
  return out;
}

bool ScanSettings::validateFileSize(const PlistValue& value, Error* error) {
  const int64_t* size = value.asInteger();
  // A value that is not an integer passes, so only a negative integer is refused.
  if (!size || *size >= 0) return true;
  setError(error, Error::make(ErrorDomains::brandedErrorDomain(), kFileSizeInvalid,
                              stringWithFormat("%s %ld %s", QSLocalizedString("The value").c_str(),
                                               static_cast<long>(*size), QSLocalizedString("is invalid").c_str())));
  return false;
}

std::vector<std::shared_ptr<ScanFilter>> ScanSettings::scanFilters() const {
  // Sorted by guid ascending; contentTypeByFileExtension relies on this order to choose the first
  // matching filter.
  return requireContext().fetch<ScanFilter>("ScanFilter", Predicate::equalsObject("scanSettings", this),
                                            {{"guid", true}});
}

std::shared_ptr<Account> ScanSettings::forAccount() const { return objectForKey<Account>("forAccount"); }

void ScanSettings::setForAccount(const Account* account) { setObject("forAccount", account); }

std::vector<std::string> ScanSettings::getIncludePathsArrayWithType(int type) const {
  return pathsFromString(includePaths(), type).value_or(std::vector<std::string>());
}

void ScanSettings::setIncludePathsArray(const std::vector<std::string>& paths, int type) {
  if (type != kFolderPaths && type != kIndividualPaths) return;
  // Both kinds share the includePaths string, so the kind not being set is decoded first and
  // re-encoded alongside the new one. Otherwise setting one kind would erase the other.
  const std::vector<std::string> folders = type == kFolderPaths ? paths : includePathsArray();
  const std::vector<std::string> items = type == kIndividualPaths ? paths : individuallySelectedPathsArray();
  // stringFromPaths is given a value here, so it always returns one and the dereference holds.
  setIncludePaths(*stringFromPaths(folders, kFolderPaths) + *stringFromPaths(items, kIndividualPaths));
}

std::vector<std::string> ScanSettings::excludePathsArray() const {
  return pathsFromString(excludePaths(), kFolderPaths).value_or(std::vector<std::string>());
}

void ScanSettings::setExcludePathsArray(const std::vector<std::string>& paths) {
  setExcludePaths(*stringFromPaths(paths, kFolderPaths));
}

std::vector<std::string> ScanSettings::individuallySelectedFiles() const {
  std::vector<std::string> out;
  for (auto& p : individuallySelectedPathsArray()) {
    // Needs both checks, because a path that is missing is neither a file nor a folder.
    if (exists(p) && !isFolder(p)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> ScanSettings::individuallySelectedFolders() const {
  std::vector<std::string> out;
  for (auto& p : individuallySelectedPathsArray()) {
    if (isFolder(p)) out.push_back(p);
  }
  return out;
}

// Not const: the first call on settings without the filter inserts and attaches one to the
// context, unsaved. This holds even when the caller only reads
// shouldProtectFilesWithoutExtensions.
std::shared_ptr<ScanFilter> ScanSettings::extensionlessFilter() {
  for (auto& filter : scanFilters()) {
    if (filter->isExtensionlessFilter()) return filter;
  }
  auto filter = requireContext().insertNewObject<ScanFilter>("ScanFilter");
  filter->setGuid(ScanFilter::extensionlessFilterGuid());
  filter->setContentType(FileTypeRegister::extensionlessFileType());
  addScanFiltersObject(*filter);
  return filter;
}

bool ScanSettings::shouldProtectFilesWithoutExtensions() {
  // A missing extensions value compares unequal, so a new filter means files without extensions
  // are not protected.
  return extensionlessFilter()->extensions() == FileTypeRegister::extensionlessExtPlaceholder();
}

void ScanSettings::setShouldProtectFilesWithoutExtensions(bool value) {
  extensionlessFilter()->setExtensions(
      value ? std::optional<std::string>(FileTypeRegister::extensionlessExtPlaceholder()) : std::nullopt);
}

std::set<std::string> ScanSettings::allExtensionsSet() const {
  std::set<std::string> out;
  for (auto& filter : scanFilters()) {
    for (auto& ext : filter->extensionsArray()) out.insert(ext);
  }
  return out;
}

ScanSettings::Resolved ScanSettings::resolved() const {
  Resolved out;
  out.individuallySelectedPaths = individuallySelectedPathsArray();
  out.includePaths = includePathsArray();
  out.excludePaths = excludePathsArray();
  out.scanHiddenFiles = scanHiddenFiles();
  out.scanPackages = scanPackages();
  out.minFileSize = minFileSize();
  out.maxFileSize = maxFileSize();
  out.extensions = allExtensionsSet();
  return out;
}

std::string ScanSettings::contentTypeByFileExtension(const std::string& extension) const {
  if (extension.empty()) return FileTypeRegister::extensionlessFileType();
  // Folded the same way extensionsArray folds each piece, so "JPG" matches a filter listing "jpg".
  const std::string lowered = model_internal::foldText(extension, true, false);
  for (auto& filter : scanFilters()) {
    const std::vector<std::string> extensions = filter->extensionsArray();
    if (std::find(extensions.begin(), extensions.end(), lowered) != extensions.end()) {
      // A matching filter with no content type yields "", not the default type.
      return filter->contentType().value_or(std::string());
    }
  }
  return FileTypeRegister::defaultFileType();
}

std::vector<std::string> ScanSettings::previouslyProtectedFilesExtensions() const {
  std::shared_ptr<Account> account = forAccount();
  // Without an account there are no file records to compare, so the list is empty.
  if (!account) return {};
  const std::set<std::string> named = allExtensionsSet();
  std::vector<std::string> out;
  for (const std::string& ext : account->allFoundFileExts()) {
    if (!named.count(ext)) out.push_back(ext);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ScanFilter ----------------------------------------------------------------------

std::shared_ptr<ScanFilter> ScanFilter::createScanFilter(ManagedObjectContext& context) {
  // Each byte of the UUID is the low 8 bits of one random_device draw.
  std::random_device random;
  uint8_t bytes[16];
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  // Bytes 6 and 8 get fixed high bits, following the layout of a random UUID.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  std::string uuid;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of upper-case hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += "-";
    uuid += stringWithFormat("%02X", bytes[i]);
  }
  auto filter = context.insertNewObject<ScanFilter>("ScanFilter");
  filter->setGuid(uuid);
  return filter;
}

std::shared_ptr<ScanSettings> ScanFilter::scanSettings() const { return objectForKey<ScanSettings>("scanSettings"); }

std::vector<std::string> ScanFilter::extensionsArray() const {
  std::vector<std::string> out;
  const std::optional<std::string> text = extensions();
  if (!text) return out;
  // Spaces are already separators, so the trim removes tabs and line breaks left inside a piece.
  // For example "JPG,\tpng;;" gives ["jpg", "png"], with the empty pieces dropped.
  for (std::string& piece : split(*text, " ,;")) {
    const size_t begin = piece.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) continue;
    const size_t end = piece.find_last_not_of(" \t\r\n\v\f");
    out.push_back(model_internal::foldText(piece.substr(begin, end - begin + 1), true, false));
  }
  return out;
}

}  // namespace qs
