#pragma once

// Conversions between record values and their stored form, shared by the
// record, predicate and context code so that in-memory evaluation and SQL
// agree exactly.
//
//   String  -> TEXT              Boolean -> INTEGER 0/1
//   Integer -> INTEGER           Date    -> INTEGER nanoseconds since 1970
//   Double, Decimal -> REAL      Binary  -> BLOB
//   key-holding to-one -> INTEGER primary key of the destination

#include <string>
#include <string_view>

#include "model/ManagedObjectModel.h"
#include "platform/PlistValue.h"

struct sqlite3_stmt;
struct sqlite3_value;

namespace qs::model_internal {

// The value converted to the column's type; null stays null. Throws
// std::logic_error for a value that cannot be converted (a string for a date).
PlistValue normalizeValue(const ColumnDescription& column, PlistValue value);
// A value compared with the column in a predicate: as normalizeValue, except
// that numeric columns accept any number (4.5 may be compared with integers).
PlistValue comparisonValue(const ColumnDescription& column, PlistValue value);
// The stored form of a normalized value (dates and booleans become integers).
PlistValue storageValue(const PlistValue& value);
// Reads column `index` of the current row as the column's value type.
PlistValue readColumn(sqlite3_stmt* stmt, int index, const ColumnDescription& column);
// Binds a value (stored form, or a boolean or date) to parameter `index`
// (1-based). Text and blobs are copied unless `copy` is false, in which case
// `value` must outlive the statement's next step.
int bindValue(sqlite3_stmt* stmt, int index, const PlistValue& value, bool copy = true);
const char* sqlTypeName(const ColumnDescription& column);

// Orders two normalized values as SQLite orders their stored forms: null
// first, then numbers, then text (bytewise), then blobs. <0, 0 or >0.
int compareValues(const PlistValue& a, const PlistValue& b);

// Folding for case- and diacritic-insensitive matching. `caseInsensitive`
// lower-cases ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters;
// `diacriticInsensitive` reduces accented Latin letters to their base letter
// and drops combining marks.
std::string foldText(std::string_view text, bool caseInsensitive, bool diacriticInsensitive);

// Double-quoted SQL identifier.
std::string quoteIdentifier(std::string_view name);

}  // namespace qs::model_internal
