/*
 * Builds store-domain Errors from SQLite result codes, with a readable message, and from the
 * store's own codes.
 */
#include "model/StoreError.h"

#include <sqlite3.h>

#include "platform/StringFormat.h"

namespace qs::StoreError {

Error fromSqlite(sqlite3* db, int resultCode, const std::string& context) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(resultCode);
  if (!message || !*message) message = sqlite3_errstr(resultCode);
  // Only the low byte, the primary result code, is kept: 266 & 0xFF gives 10.
  return Error::make(kDomain, resultCode & 0xFF,
                     stringWithFormat("%s: %s (code %d)", context.c_str(), message, resultCode & 0xFF));
}

Error make(int code, std::string description) { return Error::make(kDomain, code, std::move(description)); }

}  // namespace qs::StoreError
