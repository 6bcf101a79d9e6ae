#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "common/TempDir.h"
#include "platform/Volumes.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMountInfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "31 26 0:28 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "40 28 8:17 / /media/My\\040Disk rw,relatime shared:5 master:1 - vfat /dev/sdb1 rw\n"
    "41 28 8:18 /sub /srv/data rw - ext4 /dev/sdb2 rw\n"
    "garbage line\n"
    "x 28 8:18 / /bad rw - ext4 /dev/sdb2 rw\n"
    "50 28 0:50 / relative rw - tmpfs tmpfs rw\n"
    "60 28 0:60 / /noseparator rw ext4 x\n";

TEST(VolumesTest, ParsesMountInfo) {
  const auto mounts = Volumes::parseMountInfo(kMountInfo);
  ASSERT_EQ(mounts.size(), 7u);
  EXPECT_EQ(mounts[0].mountPoint, "/proc");
  EXPECT_EQ(mounts[0].fsType, "proc");
  EXPECT_EQ(mounts[1].major, 254u);
  EXPECT_EQ(mounts[1].source, "/dev/vda");
  // Optional fields before "-" and escaped spaces.
  EXPECT_EQ(mounts[4].mountPoint, "/media/My Disk");
  EXPECT_EQ(mounts[4].fsType, "vfat");
  EXPECT_EQ(mounts[4].source, "/dev/sdb1");
  EXPECT_EQ(mounts[5].root, "/sub");
  EXPECT_EQ(mounts[6].mountPoint, "/noseparator");
  EXPECT_EQ(mounts[6].fsType, "");
}

TEST(VolumesTest, LongestMountPointWins) {
  const auto mounts = Volumes::parseMountInfo(kMountInfo);
  struct Case {
    const char* path;
    int mountId;
  } cases[] = {
      {"/", 28},
      {"/home/user", 28},
      {"/proc", 22},
      {"/proc/self/status", 22},
      {"/procfile", 28},   // a prefix of characters is not enough
      {"/dev/shm/x", 31},  // of stacked mounts, the top one
      {"/media/My Disk/photo.jpg", 40},
      {"/media/My", 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Mount* m = Volumes::mountForResolvedPath(mounts, c.path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mountId, c.mountId);
  }
  EXPECT_EQ(Volumes::mountForResolvedPath({}, "/x"), nullptr);
}

TEST(VolumesTest, ReferenceNumbersAreSmallAndNonZero) {
  struct Case {
    int mountId;
    int16_t expected;
  } cases[] = {{1, 1}, {28, 28}, {32767, 32767}, {32768, 2}, {0, 1}, {65534, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mountId);
    Mount m;
    m.mountId = c.mountId;
    EXPECT_EQ(Volumes::referenceNumber(m), c.expected);
  }
}

TEST(VolumesTest, DisplayNames) {
  Mount root;
  root.mountPoint = "/";
  EXPECT_EQ(Volumes::displayName(root), "Root");
  Mount media;
  media.mountPoint = "/media/My Disk";
  media.major = 0;
  EXPECT_EQ(Volumes::displayName(media), "My Disk");

  // A label whose device matches the mount's device numbers names it. The
  // labels folder holds links to device nodes; /dev/null stands in for one
  // only if it is a block device, so use a real block device when present.
  test::TempDir labels;
  for (const auto& entry : fs::directory_iterator("/dev")) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    fs::create_symlink(entry.path(), labels / "Backup\\x20Drive");
    Mount disk;
    disk.mountPoint = "/mnt/disk";
    disk.major = major(st.st_rdev);
    disk.minor = minor(st.st_rdev);
    EXPECT_EQ(Volumes::displayName(disk, labels.path()), "Backup Drive");
    disk.minor += 1000;
    EXPECT_EQ(Volumes::displayName(disk, labels.path()), "disk");
    break;
  }
}

TEST(VolumesTest, RealMountTable) {
  const auto mounts = Volumes::currentMounts();
  ASSERT_FALSE(mounts->empty());
  const auto root = Volumes::mountForPath("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->mountPoint, "/");
  EXPECT_EQ(Volumes::displayName(*root), "Root");
  const auto proc = Volumes::mountForPath("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->mountPoint, "/proc");
  EXPECT_NE(Volumes::referenceNumber(*proc), Volumes::referenceNumber(*root));
  EXPECT_FALSE(Volumes::mountForPath("/no/such/path"));
  EXPECT_FALSE(Volumes::mountForPath(""));

  // Links are resolved: a link on one volume to a folder on another belongs
  // to the target's volume.
  test::TempDir dir;
  fs::create_symlink("/proc", dir / "to-proc");
  const auto linked = Volumes::mountForPath((dir / "to-proc").string());
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->mountPoint, "/proc");

  // An unchanged table is served from the cache.
  EXPECT_EQ(Volumes::currentMounts(), Volumes::currentMounts());
}

}  // namespace
}  // namespace qs
