#pragma once

// Volumes: the mounted file systems, read from /proc/self/mountinfo.
//
// A volume is a mount. Its reference number is a small non-zero signed 16-bit
// id derived from the kernel's mount id (stable while the mount exists); 0
// means "no volume" (the path cannot be resolved). Its display name is "Root"
// for the mount at "/", else the file-system label (from /dev/disk/by-label)
// when one resolves to the mount's device, else the last component of the
// mount point. The volume of a path is the mount whose mount point is the
// longest component-wise prefix of the resolved path (realpath); of mounts
// stacked on one mount point the last mounted one wins.
//
// Thread-safety: every function may be called from any thread. The parsed
// table is cached and re-read when the kernel reports a mount change.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

struct Mount {
  int mountId = 0;
  int parentId = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;        // the folder of the file system that is mounted
  std::string mountPoint;  // absolute, unescaped
  std::string fsType;
  std::string source;
};

class Volumes {
 public:
  Volumes() = delete;

  // Parses mountinfo text; malformed lines are skipped. Octal escapes
  // ("\040" for a space) in paths are decoded.
  static std::vector<Mount> parseMountInfo(std::string_view text);

  // The current mount table; never null (empty when it cannot be read).
  static std::shared_ptr<const std::vector<Mount>> currentMounts();

  // The mount of an absolute, already resolved path in `mounts`; null when
  // none matches.
  static const Mount* mountForResolvedPath(const std::vector<Mount>& mounts, const std::string& resolvedPath);

  // The mount that holds `path` after resolving it; nullopt when the path
  // does not exist or cannot be resolved.
  static std::optional<Mount> mountForPath(const std::string& path);

  // The reference number of a mount: its mount id when that fits in 1..32767,
  // else the id folded into that range.
  static int16_t referenceNumber(const Mount& mount);

  // "Root", the label, or the mount point's last component (see above).
  static std::string displayName(const Mount& mount, const std::filesystem::path& labelsDir = "/dev/disk/by-label");
};

}  // namespace qs
