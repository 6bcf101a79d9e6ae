#pragma once

// Predicate: a filter of a fetch, built as a small expression tree and
// compiled to SQL with bound parameters (values never become SQL text), or
// evaluated in memory against a record (for unsaved changes). Both give the
// same answer for every predicate.
//
//   auto p = Predicate::equalsObject("forAccount", account.get()) &&
//            Predicate::equals("okToProtect", true) &&
//            !Predicate::beginsWith("path", "/tmp/");
//
// Keys name attributes or key-holding to-one relationships of the fetched
// entity (or of its sub-entities; a record of an entity without the key has
// no value for it). Semantics:
//   - equals(key, null) is "key == nil"; notEquals(key, null) is "key != nil";
//   - a missing value never equals a value, so "key != value" holds for it;
//   - ordering comparisons, BEGINSWITH, CONTAINS and INFOLDER are false on a missing value;
//   - kCaseInsensitive / kDiacriticInsensitive are the [c] and [d] options.
// An unknown key or a value of the wrong type for its key is a programming
// error: compiling or evaluating throws std::logic_error.
//
// A plain value (immutable tree, shared); thread-safe.

#include <memory>
#include <string>
#include <vector>

#include "model/ManagedObjectID.h"
#include "platform/PlistValue.h"

namespace qs {

class EntityDescription;
class ManagedObject;

class Predicate {
 public:
  enum class Operator {
    Equal,
    NotEqual,
    Less,
    LessOrEqual,
    Greater,
    GreaterOrEqual,
    BeginsWith,
    Contains,
    In,
    InFolder
  };
  enum Options : unsigned { kNone = 0, kCaseInsensitive = 1, kDiacriticInsensitive = 2 };

  // TRUEPREDICATE.
  Predicate();
  static Predicate truePredicate();
  static Predicate falsePredicate();

  static Predicate compare(std::string key, Operator op, PlistValue value, unsigned options = kNone);
  static Predicate equals(std::string key, PlistValue value, unsigned options = kNone);
  static Predicate notEquals(std::string key, PlistValue value);
  static Predicate isNil(std::string key) { return equals(std::move(key), PlistValue()); }
  static Predicate notNil(std::string key) { return notEquals(std::move(key), PlistValue()); }
  static Predicate beginsWith(std::string key, std::string prefix, unsigned options = kNone);
  static Predicate contains(std::string key, std::string text, unsigned options = kNone);
  static Predicate in(std::string key, PlistValue::Array values);
  // "key is a path directly in `folder`": the text begins with `folder`
  // (which ends with "/") and has no "/" after it. Byte-wise, no options;
  // the SQL form is a range on the column, so an index on it is used.
  static Predicate inFolder(std::string key, std::string folder);
  // "key == object" for a to-one relationship; a null object gives "key == nil".
  static Predicate equalsObject(std::string key, const ManagedObject* object);
  static Predicate equalsObjectID(std::string key, const ManagedObjectID& objectID);

  // Folds of many predicates; AND of none is true, OR of none is false.
  static Predicate andPredicate(const std::vector<Predicate>& parts);
  static Predicate orPredicate(const std::vector<Predicate>& parts);

  friend Predicate operator&&(const Predicate& a, const Predicate& b);
  friend Predicate operator||(const Predicate& a, const Predicate& b);
  friend Predicate operator!(const Predicate& a);

  bool isTrue() const;
  bool isFalse() const;

  // A readable form for logs, e.g. (path BEGINSWITH "/a/" AND size > 3).
  std::string description() const;

  // Appends the SQL condition for records of `entity`'s table to `sql` and
  // its parameters (stored forms) to `binds`.
  void appendSql(const EntityDescription& entity, std::string& sql, std::vector<PlistValue>& binds) const;
  // Whether `object` (with its current, unsaved values) matches.
  bool evaluate(const ManagedObject& object) const;

  struct Node;

 private:
  explicit Predicate(std::shared_ptr<const Node> node) : m_node(std::move(node)) {}
  std::shared_ptr<const Node> m_node;
};

// One sort key of a fetch; missing values sort first when ascending.
struct SortDescriptor {
  std::string key;
  bool ascending = true;
};

}  // namespace qs
