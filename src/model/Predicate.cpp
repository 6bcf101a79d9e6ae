/*
 * Implements the predicate expression tree declared in the header. The public builders make
 * immutable nodes held by shared_ptr, so combining predicates shares subtrees instead of copying
 * them. Three walkers read the same tree: describe() produces log text,
 * appendNode()/appendCompare() produce a SQL condition with positional parameters, and
 * evaluateNode()/evaluateCompare() test one in-memory object. The SQL and in-memory paths apply
 * the same null, folding and type rules case by case. Either path resolves keys through
 * resolveColumn(), so an unknown key throws in both.
 */
#include "model/Predicate.h"

#include <stdexcept>

#include "model/ManagedObject.h"
#include "model/ValueCoding_p.h"

namespace qs {

using model_internal::compareValues;
using model_internal::comparisonValue;
using model_internal::foldText;
using model_internal::quoteIdentifier;
using model_internal::storageValue;

// One tree node; its kind decides which fields count. And and Or use children, and Not uses
// children[0]. Compare uses key, op, options and value, except that In reads values instead of
// value. objectReference is set only by equalsObjectID().
struct Predicate::Node {
  enum class Kind { True, False, And, Or, Not, Compare };
  Kind kind = Kind::True;
  std::vector<std::shared_ptr<const Node>> children;
  std::string key;
  Operator op = Operator::Equal;
  PlistValue value;          // Compare (an object reference is its primary key)
  PlistValue::Array values;  // In
  unsigned options = kNone;
  bool objectReference = false;
};

namespace {

using Node = Predicate::Node;

// Returns a mutable node so a builder can fill it in before Predicate freezes it as
// shared_ptr<const Node>.
std::shared_ptr<Node> makeNode(Node::Kind kind) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  return n;
}

// Searches the columns of the root entity's table, not the entity's own properties, so entities
// that share that table resolve keys against one column list. A key that is not found throws; the
// in-memory path calls this too, so an unknown key fails there as well.
const ColumnDescription& resolveColumn(const EntityDescription& entity, const std::string& key) {
  for (const ColumnDescription& c : entity.rootEntity().tableColumns()) {
    if (c.name == key) return c;
  }
  throw std::logic_error("Key " + key + " is not a stored property of " + entity.name());
}

// Relationship columns have no attribute, so they never count as text.
bool isTextColumn(const ColumnDescription& c) { return c.attribute && c.attribute->type == AttributeType::String; }

// Nonzero when either folding bit is set.
bool foldsText(unsigned options) { return options & (Predicate::kCaseInsensitive | Predicate::kDiacriticInsensitive); }

std::string fold(const std::string& text, unsigned options) {
  return foldText(text, options & Predicate::kCaseInsensitive, options & Predicate::kDiacriticInsensitive);
}

// For example, kCaseInsensitive | kDiacriticInsensitive gives "[cd]", and kNone gives an empty
// suffix.
std::string optionSuffix(unsigned options) {
  std::string s;
  if (options & Predicate::kCaseInsensitive) s += "c";
  if (options & Predicate::kDiacriticInsensitive) s += "d";
  return s.empty() ? s : "[" + s + "]";
}

// Dates are shown through their stored integer form with an "ns" suffix. Reals go through
// std::to_string, so 2.5 prints as "2.500000". Data and any other type print as a placeholder.
std::string describeValue(const PlistValue& v) {
  switch (v.type()) {
    case PlistValue::Type::Null:
      return "nil";
    case PlistValue::Type::String:
      return "\"" + *v.asString() + "\"";
    case PlistValue::Type::Integer:
      return std::to_string(*v.asInteger());
    case PlistValue::Type::Real:
      return std::to_string(*v.asReal());
    case PlistValue::Type::Boolean:
      return *v.asBoolean() ? "YES" : "NO";
    case PlistValue::Type::Date:
      return "CAST(" + std::to_string(*storageValue(v).asInteger()) + "ns)";
    default:
      return "<data>";
  }
}

// The final "?" is reached only for a value outside the enum.
const char* operatorText(Predicate::Operator op) {
  switch (op) {
    case Predicate::Operator::Equal:
      return "==";
    case Predicate::Operator::NotEqual:
      return "!=";
    case Predicate::Operator::Less:
      return "<";
    case Predicate::Operator::LessOrEqual:
      return "<=";
    case Predicate::Operator::Greater:
      return ">";
    case Predicate::Operator::GreaterOrEqual:
      return ">=";
    case Predicate::Operator::BeginsWith:
      return "BEGINSWITH";
    case Predicate::Operator::Contains:
      return "CONTAINS";
    case Predicate::Operator::In:
      return "IN";
    case Predicate::Operator::InFolder:
      return "INFOLDER";
  }
  return "?";
}

// Builds the same nesting as the tree, for example equals("size", 3) && beginsWith("path", "/a/")
// gives (size == 3 AND path BEGINSWITH "/a/"). Strings are written between quotes without
// escaping.
void describe(const Node& n, std::string& out) {
  switch (n.kind) {
    case Node::Kind::True:
      out += "TRUEPREDICATE";
      return;
    case Node::Kind::False:
      out += "FALSEPREDICATE";
      return;
    case Node::Kind::Not:
      out += "NOT ";
      describe(*n.children[0], out);
      return;
    case Node::Kind::And:
    case Node::Kind::Or:
      out += "(";
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (i) out += n.kind == Node::Kind::And ? " AND " : " OR ";
        describe(*n.children[i], out);
      }
      out += ")";
      return;
    case Node::Kind::Compare:
      out += n.key + " " + operatorText(n.op) + optionSuffix(n.options) + " ";
      if (n.op == Predicate::Operator::In) {
        out += "{";
        for (size_t i = 0; i < n.values.size(); ++i) out += (i ? ", " : "") + describeValue(n.values[i]);
        out += "}";
      } else {
        out += describeValue(n.value);
      }
      return;
  }
}

// The value tested against a record: its column value, or the value of a text
// column folded per the options.
void appendOperand(const ColumnDescription& column, unsigned options, std::string& sql) {
  // options & 3 keeps only the two folding bits, for example 1 for case-insensitive only. The
  // column is then folded in SQL by qs_fold with the same bits that fold() applies to the bound
  // value.
  if (foldsText(options)) {
    sql += "qs_fold(" + quoteIdentifier(column.name) + ", " + std::to_string(options & 3) + ")";
  } else {
    sql += quoteIdentifier(column.name);
  }
}

// Emits one parenthesized condition and pushes its parameters onto binds in the order their "?"
// marks appear. In SQL a comparison with NULL is never true, which matches the in-memory rule that
// a missing value fails every test except != and == nil.
void appendCompare(const EntityDescription& entity, const Node& n, std::string& sql, std::vector<PlistValue>& binds) {
  const ColumnDescription& column = resolveColumn(entity, n.key);
  if (foldsText(n.options) && !isTextColumn(column)) throw std::logic_error("[cd] options on non-text key " + n.key);
  using Op = Predicate::Operator;
  if (n.op == Op::In) {
    std::string list;
    for (const PlistValue& v : n.values) {
      // A null entry could never match in SQL IN, so it is skipped, as evaluateCompare() also
      // skips it.
      if (v.isNull()) continue;
      PlistValue normalized = comparisonValue(column, v);
      if (foldsText(n.options)) normalized = PlistValue(fold(*normalized.asString(), n.options));
      list += list.empty() ? "?" : ", ?";
      binds.push_back(storageValue(normalized));
    }
    // For an empty or all-null list, for example in("x", {nil}), the condition is the constant 0
    // and nothing is bound.
    if (list.empty()) {
      sql += "0";
      return;
    }
    sql += "(";
    appendOperand(column, n.options, sql);
    sql += " IN (" + list + "))";
    return;
  }
  // A null value gives IS NULL or IS NOT NULL for == and !=. Any other operator gives the constant
  // 0, matching the in-memory false.
  PlistValue value = comparisonValue(column, n.value);
  if (value.isNull()) {
    if (n.op != Op::Equal && n.op != Op::NotEqual) {
      sql += "0";
      return;
    }
    sql += quoteIdentifier(column.name) + (n.op == Op::Equal ? " IS NULL" : " IS NOT NULL");
    return;
  }
  if (n.op == Op::BeginsWith || n.op == Op::Contains || n.op == Op::InFolder) {
    if (!isTextColumn(column) || !value.isString()) throw std::logic_error("Text operator on non-text key " + n.key);
  }
  // The bound text is folded in C++ to match the qs_fold() call that appendOperand() puts around
  // the column.
  if (foldsText(n.options)) value = PlistValue(fold(*value.asString(), n.options));
  sql += "(";
  switch (n.op) {
    case Op::InFolder: {
      // The range of BEGINSWITH, then no "/" in the bytes after the folder
      // (a blob, so that positions count bytes, not characters).
      const std::string& folder = *value.asString();
      const std::string name = quoteIdentifier(column.name);
      // For folder "/a/" (3 bytes) the binds are "/a/", "/a/\xFF" and 4. substr counts from 1, so
      // byte 4 is the first one after the folder. "/a/b.txt" has no "/" from there and passes;
      // "/a/b/c" does not.
      sql += name + " >= ? AND " + name + " < ? AND instr(substr(CAST(" + name + " AS BLOB), ?), X'2F') = 0";
      binds.push_back(value);
      binds.push_back(PlistValue(folder + "\xFF"));
      binds.push_back(PlistValue(static_cast<int64_t>(folder.size() + 1)));
      break;
    }
    case Op::BeginsWith: {
      // A range on the column keeps an index on it usable: every text that
      // starts with the prefix lies in [prefix, prefix + 0xFF), and no other
      // does, since the byte 0xFF never occurs in UTF-8.
      appendOperand(column, n.options, sql);
      sql += " >= ? AND ";
      appendOperand(column, n.options, sql);
      sql += " < ?";
      binds.push_back(value);
      binds.push_back(PlistValue(*value.asString() + "\xFF"));
      break;
    }
    case Op::Contains:
      sql += "instr(";
      appendOperand(column, n.options, sql);
      sql += ", ?) > 0";
      binds.push_back(value);
      break;
    default:
      appendOperand(column, n.options, sql);
      // != uses IS NOT, so a NULL column makes the comparison true rather than NULL, as the
      // in-memory path treats a missing value.
      sql += n.op == Op::Equal         ? " = ?"
             : n.op == Op::NotEqual    ? " IS NOT ?"
             : n.op == Op::Less        ? " < ?"
             : n.op == Op::LessOrEqual ? " <= ?"
             : n.op == Op::Greater     ? " > ?"
                                       : " >= ?";
      binds.push_back(storageValue(value));
      break;
  }
  sql += ")";
}

// True and False become the constants 1 and 0. Children are appended left to right, so the
// parameters stay in the same order as their positional "?" marks.
void appendNode(const EntityDescription& entity, const Node& n, std::string& sql, std::vector<PlistValue>& binds) {
  switch (n.kind) {
    case Node::Kind::True:
      sql += "1";
      return;
    case Node::Kind::False:
      sql += "0";
      return;
    case Node::Kind::Not:
      // A comparison with a missing value is NULL in SQL, which NOT keeps
      // NULL; coalesce so that NOT of a false comparison is true, as in memory.
      sql += "(NOT coalesce(";
      appendNode(entity, *n.children[0], sql, binds);
      sql += ", 0))";
      return;
    case Node::Kind::And:
    case Node::Kind::Or:
      sql += "(";
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (i) sql += n.kind == Node::Kind::And ? " AND " : " OR ";
        appendNode(entity, *n.children[i], sql, binds);
      }
      sql += ")";
      return;
    case Node::Kind::Compare:
      appendCompare(entity, n, sql, binds);
      return;
  }
}

// A key whose column exists in the table but not on the object's entity has no slot (negative), so
// the object is treated as having no value. The folded lambda folds only strings, so non-text
// values pass through unchanged.
bool evaluateCompare(const Node& n, const ManagedObject& object) {
  const EntityDescription& entity = object.entity();
  const ColumnDescription& column = resolveColumn(entity, n.key);
  const int slot = entity.slotIndex(n.key);
  static const PlistValue kNull;
  const PlistValue& actual = slot >= 0 ? object.valueAtSlot(slot) : kNull;
  using Op = Predicate::Operator;
  const bool folds = foldsText(n.options);
  if (folds && !isTextColumn(column)) throw std::logic_error("[cd] options on non-text key " + n.key);
  auto folded = [&](const PlistValue& v) {
    return folds && v.isString() ? PlistValue(fold(*v.asString(), n.options)) : v;
  };
  if (n.op == Op::In) {
    if (actual.isNull()) return false;
    const PlistValue a = folded(actual);
    for (const PlistValue& v : n.values) {
      if (v.isNull()) continue;
      if (compareValues(a, folded(comparisonValue(column, v))) == 0) return true;
    }
    return false;
  }
  const PlistValue value = comparisonValue(column, n.value);
  if (value.isNull()) {
    if (n.op == Op::Equal) return actual.isNull();
    if (n.op == Op::NotEqual) return !actual.isNull();
    return false;
  }
  // A missing value is unequal to every non-null value, so != is true before the other null check
  // applies.
  if (n.op == Op::NotEqual) return actual.isNull() || compareValues(folded(actual), folded(value)) != 0;
  if (actual.isNull()) return false;
  const PlistValue a = folded(actual), b = folded(value);
  switch (n.op) {
    case Op::Equal:
      return compareValues(a, b) == 0;
    case Op::Less:
      return compareValues(a, b) < 0;
    case Op::LessOrEqual:
      return compareValues(a, b) <= 0;
    case Op::Greater:
      return compareValues(a, b) > 0;
    case Op::GreaterOrEqual:
      return compareValues(a, b) >= 0;
    case Op::BeginsWith:
      if (!a.isString() || !b.isString()) throw std::logic_error("Text operator on non-text key " + n.key);
      return a.asString()->starts_with(*b.asString());
    case Op::Contains:
      if (!a.isString() || !b.isString()) throw std::logic_error("Text operator on non-text key " + n.key);
      return a.asString()->find(*b.asString()) != std::string::npos;
    case Op::InFolder:
      if (!a.isString() || !b.isString()) throw std::logic_error("Text operator on non-text key " + n.key);
      // For b "/a/", a "/a/b.txt" has no "/" from index 3 and matches; "/a/b/c" has one at index 4
      // and does not.
      return a.asString()->starts_with(*b.asString()) &&
             a.asString()->find('/', b.asString()->size()) == std::string::npos;
    default:
      return false;
  }
}

// And stops at the first false child and Or at the first true one. An And with no children is true
// and an Or with none is false, though the builders never make such nodes.
bool evaluateNode(const Node& n, const ManagedObject& object) {
  switch (n.kind) {
    case Node::Kind::True:
      return true;
    case Node::Kind::False:
      return false;
    case Node::Kind::Not:
      return !evaluateNode(*n.children[0], object);
    case Node::Kind::And:
      for (auto& c : n.children) {
        if (!evaluateNode(*c, object)) return false;
      }
      return true;
    case Node::Kind::Or:
      for (auto& c : n.children) {
        if (evaluateNode(*c, object)) return true;
      }
      return false;
    case Node::Kind::Compare:
      return evaluateCompare(n, object);
  }
  return false;
}

}  // namespace

// A default-constructed predicate is a True node, so it matches everything.
Predicate::Predicate() : m_node(makeNode(Node::Kind::True)) {}

Predicate Predicate::truePredicate() { return Predicate(); }

Predicate Predicate::falsePredicate() { return Predicate(makeNode(Node::Kind::False)); }

// For In, a value that is not an array leaves values empty, so the SQL becomes 0 and evaluation is
// false. Other operators keep the value as given.
Predicate Predicate::compare(std::string key, Operator op, PlistValue value, unsigned options) {
  auto n = makeNode(Node::Kind::Compare);
  n->key = std::move(key);
  n->op = op;
  n->options = options;
  if (op == Operator::In) {
    if (const PlistValue::Array* values = value.asArray()) n->values = *values;
  } else {
    n->value = std::move(value);
  }
  return Predicate(std::move(n));
}

Predicate Predicate::equals(std::string key, PlistValue value, unsigned options) {
  return compare(std::move(key), Operator::Equal, std::move(value), options);
}

Predicate Predicate::notEquals(std::string key, PlistValue value) {
  return compare(std::move(key), Operator::NotEqual, std::move(value));
}

Predicate Predicate::beginsWith(std::string key, std::string prefix, unsigned options) {
  return compare(std::move(key), Operator::BeginsWith, PlistValue(std::move(prefix)), options);
}

Predicate Predicate::contains(std::string key, std::string text, unsigned options) {
  return compare(std::move(key), Operator::Contains, PlistValue(std::move(text)), options);
}

// No options parameter is taken, so the test stays byte-wise.
Predicate Predicate::inFolder(std::string key, std::string folder) {
  return compare(std::move(key), Operator::InFolder, PlistValue(std::move(folder)));
}

Predicate Predicate::in(std::string key, PlistValue::Array values) {
  return compare(std::move(key), Operator::In, PlistValue(std::move(values)));
}

// A null object gives "key == nil" instead of a comparison.
Predicate Predicate::equalsObject(std::string key, const ManagedObject* object) {
  if (!object) return isNil(std::move(key));
  return equalsObjectID(std::move(key), object->objectID());
}

// The to-one column is compared with the target's primary key. The const_cast changes only the
// node that equals() has just created and that only p holds, so no shared node is modified.
Predicate Predicate::equalsObjectID(std::string key, const ManagedObjectID& objectID) {
  if (objectID.isNull()) return isNil(std::move(key));
  Predicate p = equals(std::move(key), PlistValue(objectID.primaryKey()));
  const_cast<Node&>(*p.m_node).objectReference = true;
  return p;
}

// A single part is returned as it is, without a wrapping And node. Otherwise each part's node is
// shared, not copied. Chained && nests: (a && b) && c gives And(And(a, b), c).
Predicate Predicate::andPredicate(const std::vector<Predicate>& parts) {
  if (parts.empty()) return truePredicate();
  if (parts.size() == 1) return parts[0];
  auto n = makeNode(Node::Kind::And);
  for (auto& p : parts) n->children.push_back(p.m_node);
  return Predicate(std::move(n));
}

// Mirrors andPredicate(), except that an empty list gives FALSEPREDICATE.
Predicate Predicate::orPredicate(const std::vector<Predicate>& parts) {
  if (parts.empty()) return falsePredicate();
  if (parts.size() == 1) return parts[0];
  auto n = makeNode(Node::Kind::Or);
  for (auto& p : parts) n->children.push_back(p.m_node);
  return Predicate(std::move(n));
}

Predicate operator&&(const Predicate& a, const Predicate& b) { return Predicate::andPredicate({a, b}); }

Predicate operator||(const Predicate& a, const Predicate& b) { return Predicate::orPredicate({a, b}); }

// Always adds a Not node; a double negation is not simplified.
Predicate operator!(const Predicate& a) {
  auto n = makeNode(Predicate::Node::Kind::Not);
  n->children.push_back(a.m_node);
  return Predicate(std::move(n));
}

// Only the root kind is checked, so truePredicate() && truePredicate() is an And node and reports
// false here.
bool Predicate::isTrue() const { return m_node->kind == Node::Kind::True; }

bool Predicate::isFalse() const { return m_node->kind == Node::Kind::False; }

std::string Predicate::description() const {
  std::string out;
  describe(*m_node, out);
  return out;
}

// Appends without clearing sql or binds, so a caller can embed the condition in a larger
// statement.
void Predicate::appendSql(const EntityDescription& entity, std::string& sql, std::vector<PlistValue>& binds) const {
  appendNode(entity, *m_node, sql, binds);
}

// Keys are resolved against the object's own entity.
bool Predicate::evaluate(const ManagedObject& object) const { return evaluateNode(*m_node, object); }

}  // namespace qs
