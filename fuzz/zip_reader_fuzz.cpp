// libFuzzer target: opens arbitrary bytes as a zip archive, reads every
// entry to /dev/null and extracts the whole archive into a fresh folder.
// Any outcome but a crash, a hang or a sanitizer report is fine, as long as
// nothing lands outside that folder and an extraction never writes more
// than the archive declares.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "format/ZipReader.h"

namespace fs = std::filesystem;

static fs::path g_dir;

static void writeAll(const fs::path& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/qs-zip-fuzz-XXXXXX";
  if (!mkdtemp(templ)) abort();
  g_dir = templ;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = g_dir / "in.zip";
  const fs::path out = g_dir / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directory(out);
  writeAll(archive, data, size);

  qs::Error error;
  std::unique_ptr<qs::ZipReader> reader = qs::ZipReader::open(archive.string(), &error);
  if (!reader) return 0;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (size_t i = 0; i < reader->entries().size() && i < 64; ++i) (void)reader->extractEntry(i, null, &error);
  ::close(null);

  qs::ZipReader::ExtractOptions options;
  options.byteLimit = 64u << 20;
  (void)reader->extractAll(out.string(), options, &error);

  uintmax_t written = 0;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) abort();  // extraction never makes links
    if (it->is_regular_file(ec)) written += it->file_size(ec);
  }
  if (written > reader->declaredSize()) abort();
  for (const auto& entry : fs::directory_iterator(g_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "in.zip" && name != "out") abort();  // something landed outside the folder
  }
  return 0;
}
