#pragma once

// BaseRecoveryItem: one node of the local mirror of what the backup service
// holds for an account: a system (a computer backed up under the account;
// no parent), a drive (its parent is a system), a folder (it has a
// grandparent) or a file (`isFile` YES), with the file's stored versions
// (FileVersionInfo). The mirror is never complete: refreshes fill it one
// level or one search at a time, finding existing nodes by name under their
// parent and creating the missing ones.
//
// Deleting a node deletes its subtree and its versions; deleting the account
// deletes its whole tree.
//
// Refreshes running in different contexts change the tree only while they
// hold treeLock(), from the first fetch of a page's records to the save, so
// two refreshes never interleave their find-or-create edits (which would
// otherwise create the same node twice).
//
// Records belong to one context and its thread, like every record.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ManagedObject.h"

namespace qs {

class Account;
class FileVersionInfo;

class BaseRecoveryItem : public ManagedObject {
 public:
  // Stored attributes.
  std::optional<std::string> name() const { return stringForKey("name"); }
  void setName(const std::string& value) { setValue("name", value); }
  // NO for systems, drives and folders (and for a record without the flag).
  bool isFile() const { return boolForKey("isFile"); }
  void setIsFile(bool value) { setValue("isFile", value); }
  // Size reported by the service ("FileSize"), in KiB.
  int64_t fileSizeKb() const { return integerForKey("fileSizeKb"); }
  void setFileSizeKb(int64_t value) { setValue("fileSizeKb", value); }
  std::optional<Date> backupDate() const { return dateForKey("backupDate"); }
  void setBackupDate(std::optional<Date> value) { setValue("backupDate", value ? PlistValue(*value) : PlistValue()); }
  // Service identifiers of a file and of its latest delta.
  int64_t fileID() const { return integerForKey("fileID"); }
  void setFileID(int64_t value) { setValue("fileID", value); }
  int64_t deltaDetailsID() const { return integerForKey("deltaDetailsID"); }
  void setDeltaDetailsID(int64_t value) { setValue("deltaDetailsID", value); }

  // Relationships.
  std::shared_ptr<BaseRecoveryItem> parent() const;
  void setParent(const BaseRecoveryItem* parent);
  std::vector<std::shared_ptr<BaseRecoveryItem>> children() const;
  std::shared_ptr<Account> forAccount() const;
  void setForAccount(const Account* account);
  std::vector<std::shared_ptr<FileVersionInfo>> fileVersions() const;

  // Levels, from the record and its parents alone.
  bool isSystem() const;  // no parent, not a file
  bool isHDD() const;     // not a file, its parent has no parent
  bool isFolder() const;  // not a file, has a grandparent

  // The system at the top of the chain of parents (this record for a system).
  std::shared_ptr<BaseRecoveryItem> rootItem() const;
  // The names from the drive down to this node joined by "\" (the service's
  // path of the node); empty for a system.
  std::string path() const;
  // The file's versions, newest backupDate first (versions without a date last).
  std::vector<std::shared_ptr<FileVersionInfo>> sortedVersions() const;
  // What the view shows the node with: for a file its name's extension (the
  // view picks the icon of that type; empty when the name has none), else the
  // type code "root" (system), "hdsk" (drive) or "fldr" (folder).
  std::string icon() const;

  // Find or create a version from a version dictionary whose keys are the
  // FileVersionInfo attribute names (as getVersionsDicsForFileWithID gives
  // them): the version of this file whose fileListID, fileDetailsID,
  // deltaDetailsID and fileVersionID all equal the dictionary's (a missing
  // identifier equals only a missing one), else a new version of this file.
  // Then every attribute key of the dictionary is copied onto the record (a
  // null value clears it). Integer attributes take integers or decimal text,
  // dates take dates or backup-date text; keys that are no attribute and
  // values that cannot be converted are left out with a warning in the log.
  std::shared_ptr<FileVersionInfo> fileVersionWithDic(const PlistValue::Dictionary& dic);

  // Class operations. Each finds in the context of its account or parent
  // (unsaved records included) and inserts there; none saves.

  // The last system of that name of the account ("forAccount == %@ AND
  // parent == NULL AND name == %@"), created when missing (not a file, no
  // parent).
  static std::shared_ptr<BaseRecoveryItem> systemWithName(const std::string& name, Account& account);
  // The last child of `parentItem` with that name and kind ("forAccount ==
  // %@ AND parent == %@ AND name == %@ AND isFile == %@", with the parent's
  // account), created when missing with the parent's account.
  static std::shared_ptr<BaseRecoveryItem> itemWithName(const std::string& name, bool isFile,
                                                        BaseRecoveryItem& parentItem);
  // The folder node of a service path ("drive\folder\..."; a network path
  // "\\server\share\..." keeps its two leading backslashes in the drive-level
  // name "\\server"), creating the missing levels below the named system.
  // Empty pieces (a doubled or trailing backslash) make no nodes. Null when
  // no system name is given; the system itself for an empty path.
  static std::shared_ptr<BaseRecoveryItem> folderItemByPath(const std::string& path,
                                                            const std::optional<std::string>& systemName,
                                                            Account& account);
  // A backup date text "YYYY-MM-DD hh:mm:ss" (any one separator between date
  // and time), read by character positions: year 0-3, month 5-6, day 8-9,
  // hour 11-12, minute 14-15, second 17-18; time fields beyond the end of a
  // shorter text are 0. GMT, Gregorian calendar. nullopt when the text has no
  // whole date (fewer than 10 characters), a present field is not decimal
  // digits, or a field is out of range (month 1-12, a day of that month,
  // hour below 24, minute below 60, second below 61).
  static std::optional<Date> parseBackupDateString(std::string_view text);

  // The process-wide lock that serialises every refresh's changes to the tree.
  static std::recursive_mutex& treeLock();
};

}  // namespace qs
