/*
 * Implements the recovery-tree record. Its relationship accessors read and write the parent,
 * children, account and version links by key. The level tests, rootItem and path work out a node's
 * place by walking the parent chain, and rootItem and path stop if the chain loops.
 * fileVersionWithDic converts a service dictionary into stored values and finds or inserts the
 * matching FileVersionInfo. systemWithName, itemWithName and folderItemByPath fetch a node by
 * account, parent and name, and insert it when missing, one level at a time.
 */
#include "model/BaseRecoveryItem.h"

#include <algorithm>
#include <stdexcept>

#include "logging/Log.h"
#include "model/Account.h"
#include "model/FileVersionInfo.h"
#include "model/ManagedObjectContext.h"

namespace qs {

namespace {

// Days from 1970-01-01 to the given Gregorian date (proleptic, any year).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls at the end of the year. January and
  // February belong to the year before. Traced for the epoch (y 1970, m 1, d 1): y becomes 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division, so negative years fall into the 400-year era before them rather than rounding
  // toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, where March is month 0 and February is month 11. The term
  // (153*m+2)/5 gives the days in the months before m.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned daysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: every 4th year is a leap year, except centuries, unless the year divides by
  // 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must be 1-12. parseBackupDateString checks the month range before it calls this, because
  // || stops at the first true test.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The decimal number of text[pos, pos + length), or -1 when a character is no digit.
int64_t digitsAt(std::string_view text, size_t pos, size_t length) {
  int64_t value = 0;
  for (size_t i = pos; i < pos + length; ++i) {
    // The caller must keep pos + length within the text; only the characters are checked.
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// An identifier value of a version dictionary as stored: an integer, the
// integer of decimal text, or null; nullopt when it cannot be one.
std::optional<PlistValue> integerAttributeValue(const PlistValue& value) {
  if (value.isNull() || value.isInteger()) return value;
  // A real is cut toward zero, so 3.9 becomes 3.
  if (const double* d = value.asReal()) return PlistValue(static_cast<int64_t>(*d));
  if (const std::string* s = value.asString()) {
    size_t i = s->size() && (s->front() == '-' || s->front() == '+') ? 1 : 0;
    // A lone sign or empty text is rejected. At most 18 digits keep the value below the int64
    // limit, so stoll cannot overflow.
    if (i == s->size() || s->size() - i > 18) return std::nullopt;
    for (size_t k = i; k < s->size(); ++k) {
      if ((*s)[k] < '0' || (*s)[k] > '9') return std::nullopt;
    }
    // stoll accepts the leading '+' or '-' that the check above let through.
    return PlistValue(static_cast<int64_t>(std::stoll(*s)));
  }
  return std::nullopt;
}

std::optional<PlistValue> dateAttributeValue(const PlistValue& value) {
  // Text that parseBackupDateString rejects yields nullopt, and the caller then leaves the key
  // out.
  if (value.isNull() || value.isDate()) return value;
  if (const std::string* s = value.asString()) {
    if (auto date = BaseRecoveryItem::parseBackupDateString(*s)) return PlistValue(*date);
  }
  return std::nullopt;
}

// Two versions count as the same only when all four of these stored values are equal.
constexpr const char* kVersionIdentifierKeys[] = {"fileListID", "fileDetailsID", "deltaDetailsID", "fileVersionID"};

}  // namespace

// Relationships --------------------------------------------------------------------

std::shared_ptr<BaseRecoveryItem> BaseRecoveryItem::parent() const { return objectForKey<BaseRecoveryItem>("parent"); }

void BaseRecoveryItem::setParent(const BaseRecoveryItem* parent) { setObject("parent", parent); }

std::vector<std::shared_ptr<BaseRecoveryItem>> BaseRecoveryItem::children() const {
  return objectsForKey<BaseRecoveryItem>("children");
}

std::shared_ptr<Account> BaseRecoveryItem::forAccount() const { return objectForKey<Account>("forAccount"); }

void BaseRecoveryItem::setForAccount(const Account* account) { setObject("forAccount", account); }

std::vector<std::shared_ptr<FileVersionInfo>> BaseRecoveryItem::fileVersions() const {
  return objectsForKey<FileVersionInfo>("fileVersions");
}

std::vector<std::shared_ptr<BaseRecoveryItem>> Account::recoveryItems() const {
  return objectsForKey<BaseRecoveryItem>("recoveryItems");
}

std::vector<std::shared_ptr<BaseRecoveryItem>> Account::accountSystems() const {
  // Systems are fetched from the context rather than taken from recoveryItems, by requiring no
  // parent.
  return requireContext().fetch<BaseRecoveryItem>("BaseRecoveryItem", forThisAccount() && Predicate::isNil("parent"));
}

// Derived values ---------------------------------------------------------------------

bool BaseRecoveryItem::isSystem() const { return !isFile() && valueForKey("parent").isNull(); }

bool BaseRecoveryItem::isHDD() const {
  // Only the parent's raw "parent" value is read, which saves fetching the grandparent record.
  if (isFile()) return false;
  std::shared_ptr<BaseRecoveryItem> up = parent();
  return up && up->valueForKey("parent").isNull();
}

bool BaseRecoveryItem::isFolder() const {
  if (isFile()) return false;
  std::shared_ptr<BaseRecoveryItem> up = parent();
  return up && !up->valueForKey("parent").isNull();
}

std::shared_ptr<BaseRecoveryItem> BaseRecoveryItem::rootItem() const {
  // Needs the record to be owned by a shared_ptr. The casts only restore the type and drop const.
  auto node = std::static_pointer_cast<BaseRecoveryItem>(std::const_pointer_cast<ManagedObject>(shared_from_this()));
  // A parent chain that loops (damaged data) ends where it comes back.
  std::vector<const ManagedObject*> seen{node.get()};
  while (auto up = node->parent()) {
    // Stops at the first node seen twice. The last distinct node becomes the root.
    if (std::find(seen.begin(), seen.end(), up.get()) != seen.end()) break;
    seen.push_back(up.get());
    node = std::move(up);
  }
  return node;
}

// Example: system S, drive C:, folder Docs, file a.txt gives "C:\Docs\a.txt". A missing name adds
// an empty piece.
std::string BaseRecoveryItem::path() const {
  std::vector<std::string> names;
  std::vector<const ManagedObject*> seen{this};
  const BaseRecoveryItem* node = this;
  // Keeps each parent alive while node points at it as a raw pointer.
  std::shared_ptr<BaseRecoveryItem> hold;
  // Every node that has a parent contributes its name; the system (no
  // parent) does not.
  while (auto up = node->parent()) {
    // On a loop the current node's name is not added.
    if (std::find(seen.begin(), seen.end(), up.get()) != seen.end()) break;
    names.push_back(node->name().value_or(std::string()));
    seen.push_back(up.get());
    hold = std::move(up);
    node = hold.get();
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) out += '\\';
    out += *it;
  }
  return out;
}

std::vector<std::shared_ptr<FileVersionInfo>> BaseRecoveryItem::sortedVersions() const {
  std::vector<std::shared_ptr<FileVersionInfo>> versions = fileVersions();
  // Stable sort, so versions with equal or missing dates keep their relationship order. Dated
  // versions sort before undated ones.
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    const std::optional<Date> da = a->backupDate(), db = b->backupDate();
    if (da && db) return *da > *db;
    return da.has_value() && !db.has_value();
  });
  return versions;
}

std::string BaseRecoveryItem::icon() const {
  if (isFile()) {
    const std::string n = name().value_or(std::string());
    const size_t dot = n.rfind('.');
    // "a.tar.gz" gives "gz". ".profile" (dot at 0) and "name." (nothing after the dot) give an
    // empty string.
    return dot == std::string::npos || dot == 0 ? std::string() : n.substr(dot + 1);
  }
  if (isSystem()) return "root";
  return isHDD() ? "hdsk" : "fldr";
}

// Versions -----------------------------------------------------------------------------

std::shared_ptr<FileVersionInfo> BaseRecoveryItem::fileVersionWithDic(const PlistValue::Dictionary& dic) {
  const EntityDescription& entity = *requireContext().model().entity("FileVersionInfo");
  // The dictionary's values in stored form, attribute by attribute.
  std::vector<std::pair<std::string, PlistValue>> values;
  for (const auto& [key, value] : dic) {
    const AttributeDescription* attribute = entity.attribute(key);
    std::optional<PlistValue> stored;
    if (!attribute) {
      QSLogWarn("\nBaseRecoveryItem.fileVersionWithDic. Ignoring key %s, which is no version attribute.", key.c_str());
      continue;
    }
    if (attribute->type == AttributeType::Integer) {
      stored = integerAttributeValue(value);
    } else if (attribute->type == AttributeType::Date) {
      stored = dateAttributeValue(value);
    } else {
      // Attributes that are neither integers nor dates are stored unconverted.
      stored = value;
    }
    if (!stored) {
      QSLogWarn("\nBaseRecoveryItem.fileVersionWithDic. Ignoring %s = %s, which is no value of its type.", key.c_str(),
                value.description().c_str());
      continue;
    }
    values.emplace_back(key, std::move(*stored));
  }
  // A key missing or dropped above reads as null, so it matches only a version whose identifier is
  // also null.
  auto valueOf = [&](const char* key) {
    for (auto& [k, v] : values) {
      if (k == key) return v;
    }
    return PlistValue();
  };

  std::shared_ptr<FileVersionInfo> version;
  for (auto& candidate : fileVersions()) {
    // Compares stored forms, so the text "42" in the dictionary matches a stored integer 42.
    const bool same = std::all_of(std::begin(kVersionIdentifierKeys), std::end(kVersionIdentifierKeys),
                                  [&](const char* key) { return candidate->valueForKey(key) == valueOf(key); });
    if (same) {
      version = candidate;
      break;
    }
  }
  if (!version) {
    version = requireContext().insertNewObject<FileVersionInfo>("FileVersionInfo");
    // A new version is linked to this file before it takes the values.
    version->setRecoveryItem(this);
  }
  // Every kept key is copied, including the identifiers that were just used for matching.
  for (auto& [key, value] : values) version->setValue(key, std::move(value));
  return version;
}

// Find or create -------------------------------------------------------------------------

std::shared_ptr<BaseRecoveryItem> BaseRecoveryItem::systemWithName(const std::string& name, Account& account) {
  ManagedObjectContext* context = account.managedObjectContext();
  // The account must belong to a context, because the lookup and insert happen there.
  if (!context) throw std::logic_error("The Account record has no context");
  auto found = context->fetch<BaseRecoveryItem>(
      "BaseRecoveryItem", Predicate::andPredicate({Predicate::equalsObject("forAccount", &account),
                                                   Predicate::isNil("parent"), Predicate::equals("name", name)}));
  // With duplicate systems, the last one fetched is returned and no other is touched.
  if (!found.empty()) return found.back();
  auto system = context->insertNewObject<BaseRecoveryItem>("BaseRecoveryItem");
  system->setName(name);
  system->setForAccount(&account);
  system->setIsFile(false);
  return system;
}

std::shared_ptr<BaseRecoveryItem> BaseRecoveryItem::itemWithName(const std::string& name, bool isFile,
                                                                 BaseRecoveryItem& parentItem) {
  ManagedObjectContext& context = parentItem.requireContext();
  // The child takes the parent's account both in the lookup and on insert.
  const std::shared_ptr<Account> account = parentItem.forAccount();
  auto found = context.fetch<BaseRecoveryItem>(
      "BaseRecoveryItem",
      Predicate::andPredicate({Predicate::equalsObject("forAccount", account.get()),
                               Predicate::equalsObject("parent", &parentItem), Predicate::equals("name", name),
                               Predicate::equals("isFile", isFile)}));
  if (!found.empty()) return found.back();
  auto item = context.insertNewObject<BaseRecoveryItem>("BaseRecoveryItem");
  item->setName(name);
  item->setIsFile(isFile);
  item->setParent(&parentItem);
  item->setForAccount(account.get());
  return item;
}

std::shared_ptr<BaseRecoveryItem> BaseRecoveryItem::folderItemByPath(const std::string& path,
                                                                     const std::optional<std::string>& systemName,
                                                                     Account& account) {
  if (!systemName) return nullptr;
  std::vector<std::string> pieces;
  // Example: "\\srv\share\dir" skips the two leading backslashes, splits into srv, share and dir,
  // and then renames srv to "\\srv".
  const bool network = path.starts_with("\\\\");
  size_t start = network ? 2 : 0;
  // The test uses <= so the piece after the last backslash is read. When start equals size the
  // piece is empty and is skipped.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (network && !pieces.empty()) pieces.front() = "\\\\" + pieces.front();
  std::shared_ptr<BaseRecoveryItem> node = systemWithName(*systemName, account);
  // Every level along the path is made as a non-file node.
  for (const std::string& piece : pieces) node = itemWithName(piece, false, *node);
  return node;
}

std::optional<ManagedObject::Date> BaseRecoveryItem::parseBackupDateString(std::string_view text) {
  // The date part needs characters 0-9. The separators at 4 and 7 are never checked.
  if (text.size() < 10) return std::nullopt;
  const int64_t year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
  // A text of 11 or 12 characters gets hour 0, because the hour field is read only when both of
  // its digits are present.
  const int64_t hour = text.size() >= 13 ? digitsAt(text, 11, 2) : 0;
  const int64_t minute = text.size() >= 16 ? digitsAt(text, 14, 2) : 0;
  const int64_t second = text.size() >= 19 ? digitsAt(text, 17, 2) : 0;
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<unsigned>(month)) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Days times 86400 plus the time of day gives seconds since the epoch, with no zone offset
  // applied.
  return Date(std::chrono::seconds(days * 86400 + hour * 3600 + minute * 60 + second));
}

std::recursive_mutex& BaseRecoveryItem::treeLock() {
  // The local static is built once in a thread-safe way on first call. Because it is recursive,
  // the thread that holds it may lock it again.
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace qs
