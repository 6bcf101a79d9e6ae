/*
 * Links a stored file version to its recovery item, creates placeholder versions that carry only
 * the item's dates and size, and builds the text that names a version by its file list and delta.
 * Missing identifiers mark a version as generic.
 */
#include "model/FileVersionInfo.h"

#include <stdexcept>

#include "model/BaseRecoveryItem.h"
#include "model/ManagedObjectContext.h"
#include "platform/StringFormat.h"

namespace qs {

std::shared_ptr<BaseRecoveryItem> FileVersionInfo::recoveryItem() const {
  return objectForKey<BaseRecoveryItem>("recoveryItem");
}

void FileVersionInfo::setRecoveryItem(const BaseRecoveryItem* item) { setObject("recoveryItem", item); }

bool FileVersionInfo::isGeneric() const {
  // Checking any single identifier is not enough, because a partly filled record also counts as
  // generic.
  return !fileDetailsID() || !fileListID() || !fileVersionID() || !deltaDetailsID();
}

std::string FileVersionInfo::fileListIDDeltaID() const {
  // Both identifiers are narrowed to 32 bits. Example: list 5 with delta 3 gives "FDLIST5?DELT3".
  return fileListIDDeltaIDWithFileListID(static_cast<int32_t>(fileListID().value_or(0)),
                                         static_cast<int32_t>(deltaDetailsID().value_or(0)));
}

std::shared_ptr<FileVersionInfo> FileVersionInfo::createGenericFileVersionForItem(BaseRecoveryItem& item) {
  ManagedObjectContext* context = item.managedObjectContext();
  // A record cannot be inserted without a context, so this throws instead of returning null.
  if (!context) throw std::logic_error("The BaseRecoveryItem record has no context");
  auto version = context->insertNewObject<FileVersionInfo>("FileVersionInfo");
  version->setVersionDate(item.backupDate());
  version->setBackupDate(item.backupDate());
  version->setSizeKb(item.fileSizeKb());
  version->setRecoveryItem(&item);
  return version;
}

std::string FileVersionInfo::fileListIDDeltaIDWithFileListID(int32_t fileListID, int32_t deltaID) {
  std::string delta;
  if (deltaID > 0) {
    delta = stringWithFormat("DELT%d", deltaID);
  } else if (deltaID == 0) {
    delta = "-1";
  } else {
    // A negative delta is printed as it is. Example: list 17 with delta -4 gives "FDLIST17?-4".
    delta = stringWithFormat("%d", deltaID);
  }
  return stringWithFormat("FDLIST%d?%s", fileListID, delta.c_str());
}

}  // namespace qs
