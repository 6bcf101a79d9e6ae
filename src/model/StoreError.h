#pragma once

// Errors of the object store, and the one place where SQLite result codes
// become Errors. Store fetches that fail raise StoreException (the callers of
// the fetch operations do not handle store failures one by one).

#include <stdexcept>
#include <string>

#include "platform/Error.h"

struct sqlite3;

namespace qs {

namespace StoreError {

// Domain of object-store errors. For SQLite failures the code is SQLite's
// primary result code (SQLITE_CORRUPT 11, SQLITE_NOTADB 26, SQLITE_FULL 13,
// SQLITE_BUSY 5, ...); the store's own conditions use the codes below.
inline constexpr const char* kDomain = "com.Quayside.Store";
inline constexpr int kNewerSchema = 1001;      // written by a newer model version
inline constexpr int kForeignDatabase = 1002;  // an SQLite file that is not a store of ours
inline constexpr int kMergeConflict = 1003;    // a save met changes of another context
inline constexpr int kNoStore = 1004;          // the context has no usable store

// "<context>: <SQLite message> (code N)".
Error fromSqlite(sqlite3* db, int resultCode, const std::string& context);
Error make(int code, std::string description);

}  // namespace StoreError

// Raised by the fetch operations of ManagedObjectContext on a store error;
// what() is the error's description.
class StoreException : public std::runtime_error {
 public:
  explicit StoreException(Error error) : std::runtime_error(error.description), m_error(std::move(error)) {}
  const Error& error() const { return m_error; }

 private:
  Error m_error;
};

}  // namespace qs
