#pragma once

// RestorePlacement: how a restored file gets its name in the folder the user
// chose. Names come from the service and are outside input: a name that
// could leave the folder or is not a plain file name is refused, and an
// existing file is never replaced.

#include <string>

#include "platform/Error.h"

namespace qs {

class RestorePlacement {
 public:
  RestorePlacement() = delete;

  // Whether `name` can be used as one file name inside a folder: not empty,
  // not "." or "..", and without "/", "\", NUL, or a line break.
  static bool isSafeItemName(const std::string& name);

  // `origFileName` when no entry of that name exists in `folder`; otherwise
  // "<base> (n)<.ext>" for the smallest n from 2 on that is free
  // ("report.pdf" with "report.pdf" and "report (2).pdf" present gives
  // "report (3).pdf"). A leading dot does not start an extension.
  static std::string uniqueFileNameInFolder(const std::string& folder, const std::string& origFileName);

  // Moves the finished file `source` into `folder` under
  // uniqueFileNameInFolder(folder, name), never replacing an entry that
  // appears meanwhile (the next free name is taken). Across file systems the
  // file is first copied to a hidden temporary file in `folder`, so a
  // failure leaves no partial file under a visible name. Returns the path
  // it was given, or an empty string with `error` set.
  static std::string placeFile(const std::string& source, const std::string& folder, const std::string& name,
                               Error* error);

  // A fresh random identifier in the 8-4-4-4-12 upper-case hexadecimal form.
  static std::string uuid();
};

}  // namespace qs
