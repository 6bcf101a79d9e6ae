/*
 * Maps standard user folders to XDG locations and creates application folders on demand, reporting
 * failures through Error out-parameters. SK_findOrCreateDirectory resolves a folder with
 * searchPathForDirectory, appends a component and passes the result to createFolder.
 * SK_appSupportDirectory adds the executable's name under the ApplicationSupport folder, and the
 * sub-folder variant builds on it. Errors are first gathered in a local Error, so the log line can
 * read them before setError hands them to the caller.
 */
#include "util/FileMethods.h"

#include <system_error>

#include "logging/Log.h"
#include "platform/Bundle.h"
#include "platform/XdgPaths.h"
#include "util/ErrorDomains.h"

namespace qs::FileMethods {

namespace {

// Fills the "%@" placeholders of a (possibly translated) text in order. The
// text is never used as a printf format: a translation is outside input.
std::string fillPlaceholders(const std::string& text, std::initializer_list<std::string> values) {
  // Each "%@" takes the next value in order. Placeholders beyond the values stay literal and
  // surplus values are ignored, so {"14","1"} turns "Path %@ … domain %@" into "Path 14 … domain
  // 1".
  std::string out;
  auto value = values.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '@' && value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> createFolder(const std::filesystem::path& path, Error* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // A path that exists but is not a folder can come back without an error code; the is_directory
  // check turns that case into not_a_directory.
  if (!ec && !std::filesystem::is_directory(path, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    // The error code's value is passed on as an errno, together with the path.
    setError(error, Error::fromErrno(ec.value(), path.string()));
    return std::nullopt;
  }
  return path.string();
}

std::string executableName() {
  // A missing or empty bundle entry falls back to the running executable's name.
  if (const PlistValue* name = Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleExecutable")) {
    const std::string text = name->stringValue();
    if (!text.empty()) return text;
  }
  return XdgPaths::executableName();
}

}  // namespace

std::optional<std::filesystem::path> searchPathForDirectory(SearchPathDirectory directory, SearchPathDomain domain) {
  // Only the user domain maps to folders; Local, Network and System give nullopt.
  if (domain != SearchPathDomain::User) return std::nullopt;
  switch (directory) {
    case SearchPathDirectory::Library:
      return XdgPaths::dataHome();
    case SearchPathDirectory::ApplicationSupport:
      return XdgPaths::stateHome();
    case SearchPathDirectory::Caches:
      return XdgPaths::cacheHome();
    case SearchPathDirectory::Document:
      return XdgPaths::userDirectory("DOCUMENTS");
    case SearchPathDirectory::Desktop:
      return XdgPaths::userDirectory("DESKTOP");
    case SearchPathDirectory::Downloads:
      return XdgPaths::userDirectory("DOWNLOAD");
    case SearchPathDirectory::Movies:
      return XdgPaths::userDirectory("VIDEOS");
    case SearchPathDirectory::Music:
      return XdgPaths::userDirectory("MUSIC");
    case SearchPathDirectory::Pictures:
      return XdgPaths::userDirectory("PICTURES");
    case SearchPathDirectory::SharedPublic:
      return XdgPaths::userDirectory("PUBLICSHARE");
  }
  // Reached only for a value outside the listed enumerators, such as one produced by a cast.
  return std::nullopt;
}

std::optional<std::string> SK_findOrCreateDirectory(SearchPathDirectory directory, SearchPathDomain inDomain,
                                                    const std::string& appendPathComponent, Error* error) {
  auto base = searchPathForDirectory(directory, inDomain);
  // An empty base path also counts as not found. The enum values appear as numbers, so
  // ApplicationSupport in the System domain reads "14" and "8".
  if (!base || base->empty()) {
    const std::string text =
        QSLocalizedString("Path %@ not found for domain %@. Cannot proceed to create specified directory.");
    setError(error, Error::make(ErrorDomains::brandedErrorDomain(), Error::kFolderNotFound,
                                fillPlaceholders(text, {std::to_string(static_cast<unsigned>(directory)),
                                                        std::to_string(static_cast<unsigned>(inDomain))})));
    return std::nullopt;
  }
  std::filesystem::path path = *base;
  if (!appendPathComponent.empty()) path /= appendPathComponent;
  return createFolder(path, error);
}

std::optional<std::string> SK_appSupportDirectory(Error* error) {
  // The error is gathered locally so the log line can show it whatever the caller passed for
  // error.
  Error localError;
  auto path = SK_findOrCreateDirectory(SearchPathDirectory::ApplicationSupport, SearchPathDomain::User,
                                       executableName(), &localError);
  if (path) {
    // Logged on every success, whether the folder was just made or already existed.
    QSLogInfo("\nGeneral.SK_appSupportDirectory. Created: %s", path->c_str());
  } else {
    QSLogError("\nGeneral.SK_appSupportDirectory. Unable to find or create application support directory:\n%s",
               localError.description.c_str());
    setError(error, std::move(localError));
  }
  return path;
}

std::optional<std::string> SK_appSupportDirectoryWithSubDirectory(const std::string& subDirectory, Error* error) {
  Error localError;
  std::optional<std::string> result;
  if (auto base = SK_appSupportDirectory(&localError)) {
    const std::filesystem::path sub(subDirectory);
    bool escapes = sub.is_absolute();
    // Any ".." part is refused, even one such as "logs/../x" that would stay inside.
    for (const auto& part : sub) escapes = escapes || part == "..";
    if (escapes) {
      localError = Error::make(ErrorDomains::brandedErrorDomain(), Error::kFolderNotFound,
                               "The folder name \"" + subDirectory + "\" leaves the application support folder.");
    } else {
      const std::filesystem::path path = std::filesystem::path(*base) / sub;
      QSLogInfo("\nGeneral.SK_appSupportDirectoryWithSubDirectory. Creating subdir at path: %s", path.c_str());
      result = createFolder(path, &localError);
    }
  }
  // If the base folder could not be found, SK_appSupportDirectory has already logged that and left
  // its error in localError; the failure is logged again here with the sub-folder name.
  if (!result) {
    QSLogError(
        "\nGeneral.SK_appSupportDirectoryWithSubDirectory. Unable to find or create application support "
        "subdirectory \"%s\": %s",
        subDirectory.c_str(), localError.description.c_str());
    setError(error, std::move(localError));
  }
  return result;
}

}  // namespace qs::FileMethods
