/*
 * Reads the application's resource folder: the information dictionary when a Bundle is built,
 * resource paths on request, and string tables on their first lookup. parseStringsFile detects a
 * byte-order mark, converts UTF-16 to UTF-8 and hands the text to StringsParser. StringsParser
 * reads by position and returns the key-to-translation map, or an error naming the line.
 * mainBundle creates the shared instance lazily under a mutex. TEST_setMainBundle swaps that
 * instance and keeps the old one alive.
 */
#include "platform/Bundle.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Utf8.h"
#include "platform/XdgPaths.h"

namespace qs {

namespace {

// UTF-16 text (after its byte-order mark) to UTF-8; unpaired surrogates
// become U+FFFD.
std::string utf16ToUtf8(const std::string& bytes, size_t start, bool bigEndian) {
  // Reads two-byte units from `start`, and a trailing odd byte is ignored. A high surrogate
  // followed by a low one combines into one code point, and its second unit is skipped; example:
  // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other unit goes to
  // appendUtf8 as it is.
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    appendUtf8(out, cp);
  }
  return out;
}

// Reader of the strings-file syntax over UTF-8 text.
class StringsParser {
 public:
  explicit StringsParser(const std::string& text) : m_text(text) {}

  // Loops over entries of the form key = value; or key; until only space and comments remain. A
  // later entry for the same key replaces the earlier one. Each skip is checked because
  // skipSpaceAndComments returns false at a comment that never ends.
  std::optional<Bundle::StringTable> parse(Error* error) {
    Bundle::StringTable table;
    for (;;) {
      if (!skipSpaceAndComments()) return fail(error, "unterminated comment");
      if (atEnd()) return table;
      std::string key, value;
      if (!readToken(key)) return fail(error, "expected a quoted text");
      if (!skipSpaceAndComments()) return fail(error, "unterminated comment");
      if (peek() == ';') {
        // A lone key stands for itself.
        ++m_pos;
        table.insert_or_assign(key, key);
        continue;
      }
      if (peek() != '=') return fail(error, "expected '=' after a key");
      ++m_pos;
      if (!skipSpaceAndComments()) return fail(error, "unterminated comment");
      if (!readToken(value)) return fail(error, "expected a quoted text after '='");
      if (!skipSpaceAndComments()) return fail(error, "unterminated comment");
      if (peek() != ';') return fail(error, "expected ';' after an entry");
      ++m_pos;
      table.insert_or_assign(std::move(key), std::move(value));
    }
  }

 private:
  bool atEnd() const { return m_pos >= m_text.size(); }
  char peek() const { return atEnd() ? '\0' : m_text[m_pos]; }

  std::nullopt_t fail(Error* error, const std::string& what) {
    size_t line = 1;
    for (size_t i = 0; i < m_pos && i < m_text.size(); ++i) line += m_text[i] == '\n';
    setError(error, Error::make(PlistValue::kErrorDomain, PlistValue::kErrorMalformed,
                                "Strings file, line " + std::to_string(line) + ": " + what));
    return std::nullopt;
  }

  // False on a comment that never ends.
  bool skipSpaceAndComments() {
    while (!atEnd()) {
      const char c = m_text[m_pos];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++m_pos;
      } else if (m_text.compare(m_pos, 2, "/*") == 0) {
        const size_t end = m_text.find("*/", m_pos + 2);
        if (end == std::string::npos) return false;
        m_pos = end + 2;
      } else if (m_text.compare(m_pos, 2, "//") == 0) {
        // A line comment that is the last text of the file ends at the end of the file instead of
        // failing.
        const size_t end = m_text.find('\n', m_pos);
        m_pos = end == std::string::npos ? m_text.size() : end + 1;
      } else {
        break;
      }
    }
    return true;
  }

  // The cast keeps bytes of 0x80 and above from reaching std::isalnum as negative values.
  static bool isBareChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == ':' || c == '/' ||
           c == '-';
  }

  bool readToken(std::string& out) {
    if (peek() == '"') return readQuoted(out);
    // Unquoted words (letters, digits, _ . $ : / -) are accepted as in the
    // older property-list text syntax.
    const size_t start = m_pos;
    while (!atEnd() && isBareChar(m_text[m_pos])) ++m_pos;
    out.assign(m_text, start, m_pos - start);
    // An empty bare word counts as no token, so a stray character such as '=' where a key is
    // expected makes parse fail.
    return m_pos > start;
  }

  // Consumes exactly `digits` hex digits and stops with false at the first character that is not
  // one. Example: 00e9 gives 0xE9.
  bool readHex(size_t digits, uint32_t& value) {
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char c = peek();
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      value = value * 16 + static_cast<uint32_t>(
                               std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
      ++m_pos;
    }
    return true;
  }

  bool readQuoted(std::string& out) {
    ++m_pos;  // opening quote
    out.clear();
    uint32_t pendingHigh = 0;  // a high surrogate waiting for its low half
    auto flushHigh = [&] {
      if (pendingHigh) appendUtf8(out, 0xFFFD);
      pendingHigh = 0;
    };
    while (!atEnd()) {
      const char c = m_text[m_pos++];
      if (c == '"') {
        flushHigh();
        return true;
      }
      if (c != '\\') {
        flushHigh();
        out += c;
        continue;
      }
      if (atEnd()) return false;
      const char e = m_text[m_pos++];
      if (e == 'U' || e == 'u') {
        uint32_t cp = 0;
        if (!readHex(4, cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          flushHigh();
          pendingHigh = cp;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF && pendingHigh) {
          appendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00));
          pendingHigh = 0;
        } else {
          flushHigh();
          appendUtf8(out, cp);
        }
        continue;
      }
      flushHigh();
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case '0':
          // \0 inserts a NUL byte, which std::string keeps inside keys and values.
          out += '\0';
          break;
        default:
          out += e;
          break;  // \" \\ \' and any other character stand for themselves
      }
    }
    return false;  // unterminated text
  }

  // Held by reference, so the parser must not outlive the text it was built on; parseStringsFile
  // uses it within a single expression.
  const std::string& m_text;
  size_t m_pos = 0;
};

// Function-local statics are initialized exactly once, even when first called concurrently, so the
// mutex and the slot exist before any lock is taken.
std::mutex& mainBundleMutex() {
  static std::mutex m;
  return m;
}

std::unique_ptr<Bundle>& mainBundleSlot() {
  static std::unique_ptr<Bundle> bundle;
  return bundle;
}

// Bundles replaced by TEST_setMainBundle stay alive, so references handed out
// earlier never dangle.
std::vector<std::unique_ptr<Bundle>>& retiredBundles() {
  static std::vector<std::unique_ptr<Bundle>> bundles;
  return bundles;
}

}  // namespace

// Only a readable file whose top level is a dictionary fills m_info and sets m_infoLoaded.
// Otherwise the dictionary stays empty, so objectForInfoDictionaryKey returns null for every key.
Bundle::Bundle(std::filesystem::path root) : m_root(std::move(root)) {
  const auto infoPath = m_root / "Info.plist";
  Error error;
  auto info = PlistValue::readFile(infoPath, &error);
  if (!info) {
    std::fprintf(stderr, "Bundle: cannot read the information dictionary %s (%s); using built-in fallbacks.\n",
                 infoPath.c_str(), error.description.c_str());
  } else if (!info->isDictionary()) {
    std::fprintf(stderr, "Bundle: the information dictionary %s is not a dictionary; using built-in fallbacks.\n",
                 infoPath.c_str());
  } else {
    m_info = std::move(*info->asDictionary());
    m_infoLoaded = true;
  }
}

std::filesystem::path Bundle::defaultBundlePath() {
  // A QS_BUNDLE_DIR that is set but empty is ignored. When the executable's path cannot be found,
  // the folder "bundle" under the current directory is used.
  if (const char* dir = std::getenv("QS_BUNDLE_DIR"); dir && *dir) return dir;
  const auto exe = XdgPaths::executablePath();
  if (exe.empty()) return std::filesystem::current_path() / "bundle";
  return exe.parent_path() / "bundle";
}

// The lock makes first creation happen once. The returned reference stays valid after unlocking
// because a replaced bundle is retired, not destroyed.
const Bundle& Bundle::mainBundle() {
  std::lock_guard lock(mainBundleMutex());
  auto& slot = mainBundleSlot();
  if (!slot) slot = std::make_unique<Bundle>(defaultBundlePath());
  return *slot;
}

void Bundle::TEST_setMainBundle(std::filesystem::path root) {
  std::lock_guard lock(mainBundleMutex());
  auto& slot = mainBundleSlot();
  if (slot) retiredBundles().push_back(std::move(slot));
  slot = std::make_unique<Bundle>(std::move(root));
}

// An empty name gives nullopt. An absolute path would replace resourcePath() when appended, so it
// is rejected along with any '..' component. Example: name "Localizable" with type "strings"
// checks Resources/Localizable.strings. Existence is tested with an error_code, so a file that
// cannot be examined counts as missing instead of throwing.
std::optional<std::filesystem::path> Bundle::pathForResource(const std::string& name, const std::string& type) const {
  if (name.empty()) return std::nullopt;
  const std::filesystem::path relative(type.empty() ? name : name + "." + type);
  // Resource names never leave the resource folder.
  if (relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  const auto path = resourcePath() / relative;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return path;
}

// Returns a pointer into m_info, which nothing here changes after construction; null for an absent
// key.
const PlistValue* Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  const auto it = m_info.find(key);
  return it == m_info.end() ? nullptr : &it->second;
}

std::string Bundle::localizedString(const std::string& key, const std::string& table) const {
  const std::map<std::string, std::string>* strings = nullptr;
  {
    // Tables are read on first use and kept for the bundle's lifetime; the
    // map nodes never move, so the pointer stays valid after unlocking.
    std::lock_guard lock(m_tablesMutex);
    auto it = m_tables.find(table);
    if (it == m_tables.end()) {
      std::map<std::string, std::string> loaded;
      // A missing file and an unparsable one both leave `loaded` empty and are still cached. Each
      // table is therefore looked up, and any failure logged, only once per bundle.
      if (const auto path = pathForResource(table, "strings")) {
        std::ifstream in(*path, std::ios::binary);
        // A stream that cannot be opened yields no bytes, which parse as an empty table.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Error error;
        if (auto parsed = parseStringsFile(bytes, &error)) {
          loaded = std::move(*parsed);
        } else {
          std::fprintf(stderr, "Bundle: cannot read the string table %s (%s); showing untranslated texts.\n",
                       path->c_str(), error.description.c_str());
        }
      }
      it = m_tables.emplace(table, std::move(loaded)).first;
    }
    strings = &it->second;
  }
  const auto found = strings->find(key);
  // The lookup runs after unlocking. Tables are never modified or erased once inserted, so the
  // pointer still refers to a complete table.
  return found == strings->end() ? key : found->second;
}

// The byte-order mark picks the encoding: FF FE means little-endian UTF-16, FE FF big-endian
// UTF-16, and EF BB BF a UTF-8 mark that is dropped. Without a mark the bytes are taken as UTF-8
// unchanged.
std::optional<Bundle::StringTable> Bundle::parseStringsFile(const std::string& bytes, Error* error) {
  std::string text;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    text = utf16ToUtf8(bytes, 2, false);
  } else if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    text = utf16ToUtf8(bytes, 2, true);
  } else if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    text = bytes.substr(3);
  } else {
    text = bytes;
  }
  return StringsParser(text).parse(error);
}

// Uses the "Localizable" table of the main bundle, which is created on the first call.
std::string QSLocalizedString(const std::string& key) { return Bundle::mainBundle().localizedString(key); }

}  // namespace qs
