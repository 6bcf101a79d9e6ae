#pragma once

// RestoreRows: the rows the restore browser shows, read from the store as
// plain values in a context of their own, so the view never touches a record
// and the read can run on a worker thread while the window keeps drawing.
//
// Thread-safety: fetch() may run on any thread (it makes its own context on
// the coordinator, which is shared safely between threads).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/RestoreBrowserState.h"
#include "model/ManagedObjectID.h"
#include "platform/Error.h"

namespace qs {

class PersistentStoreCoordinator;

class RestoreRows {
 public:
  using Date = std::chrono::system_clock::time_point;

  struct Version {
    int64_t key = 0;
    std::optional<Date> backupDate;
    int64_t sizeKb = 0;
  };
  struct Row {
    ManagedObjectID id;
    std::string name;
    bool isFile = false;
    int64_t sizeKb = 0;
    std::optional<Date> backupDate;
    std::string path;               // SYSTEM/DRIVE/... as stored
    std::string systemName;         // the system the item belongs to
    std::vector<Version> versions;  // files: newest first
    int64_t key() const { return id.primaryKey(); }
  };

  // The rows of `query` for the account of `username`, sorted by name
  // (folders before files); nullopt with `error` when the store fails.
  static std::optional<std::vector<Row>> fetch(const std::shared_ptr<PersistentStoreCoordinator>& coordinator,
                                               const std::string& username, const RestoreBrowserState::RowsQuery& query,
                                               Error* error);
  // The children of one row (an expanded folder).
  static std::optional<std::vector<Row>> fetchChildren(const std::shared_ptr<PersistentStoreCoordinator>& coordinator,
                                                       const std::string& username, const ManagedObjectID& parent,
                                                       Error* error);
};

}  // namespace qs
