/*
 * Places a restored file into a chosen folder under a name that cannot leave that folder, and
 * never overwrites an existing entry. placeFile checks the name, asks uniqueFileNameInFolder for a
 * free name and moves the file with a rename that refuses to replace; when another entry takes
 * that name first, it asks again. When the move crosses file systems, it copies once into a hidden
 * temporary file in the folder and moves that instead. uuid is a separate helper for random
 * identifiers.
 */
#include "restore/RestorePlacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

#include "util/StringMethods.h"

namespace qs {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link, even a dangling one, counts as an existing entry and its name is
// not reused.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames without replacing; EEXIST when `to` exists. Falls back to a hard
// link and an unlink where the file system cannot rename without replacing.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means the no-replace rename is unsupported here; link also fails with EEXIST
  // on an existing target, so the fallback keeps the same no-replace rule.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

bool copyToHiddenTemporary(const std::string& source, const std::string& folder, std::string* temporary, Error* error) {
  // mkstemp fills in the X's and creates the file exclusively, so the temporary cannot collide
  // with another entry; putting it in the target folder keeps the later rename on one file system.
  std::string pattern = (fs::path(folder) / ".quayside-restore-XXXXXX").string();
  const int out = ::mkstemp(pattern.data());
  if (out < 0) {
    setError(error, Error::fromErrno(errno, folder));
    return false;
  }
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  // errno is captured right after open because the later calls may overwrite it.
  int failure = ok ? 0 : errno;
  char buffer[1 << 16];
  while (ok) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes would loop forever, so it is treated as a full disk (ENOSPC).
      if (w <= 0) {
        failure = w < 0 ? errno : ENOSPC;
        ok = false;
        break;
      }
      done += w;
    }
  }
  if (ok && ::fsync(out) != 0) {
    failure = errno;
    ok = false;
  }
  if (in >= 0) ::close(in);
  if (::close(out) != 0 && ok) {
    failure = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(pattern.c_str());
    setError(error, Error::fromErrno(failure, pattern));
    return false;
  }
  *temporary = pattern;
  return true;
}

}  // namespace

bool RestorePlacement::isSafeItemName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 5 keeps the NUL inside the set; built from the literal alone, the string
  // would end before it.
  return name.find_first_of(std::string("/\\\n\r\0", 5)) == std::string::npos;
}

std::string RestorePlacement::uniqueFileNameInFolder(const std::string& folder, const std::string& origFileName) {
  if (!exists((fs::path(folder) / origFileName).string())) return origFileName;
  const size_t dot = origFileName.rfind('.');
  // A dot at index 0 does not start an extension: ".profile" becomes ".profile (2)", while
  // "a.tar.gz" becomes "a.tar (2).gz".
  const bool hasExtension = dot != std::string::npos && dot > 0;
  const std::string base = hasExtension ? origFileName.substr(0, dot) : origFileName;
  const std::string extension = hasExtension ? origFileName.substr(dot) : std::string();
  for (int n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + extension;
    if (!exists((fs::path(folder) / candidate).string())) return candidate;
  }
}

std::string RestorePlacement::placeFile(const std::string& source, const std::string& folder, const std::string& name,
                                        Error* error) {
  if (!isSafeItemName(name)) {
    setError(error, Error::make(Error::kApplicationDomain, Error::kServiceFailure,
                                "The service named the item in a way that cannot be a file name"));
    return std::string();
  }
  // The local name again: ":" and "\\" travel in the service's path form.
  const std::string localName = StringMethods::SK_localNameFromServicePathComponent(name);
  std::string from = source;
  std::string temporary;
  // Each EEXIST spends one of 1000 attempts, and uniqueFileNameInFolder is asked again so that the
  // next free name is tried; after 1000 attempts the loop gives up with EEXIST.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string target = (fs::path(folder) / uniqueFileNameInFolder(folder, localName)).string();
    if (renameNoReplace(from, target) == 0) return target;
    if (errno == EEXIST) continue;  // taken meanwhile: the next free name
    if (errno == EXDEV && temporary.empty()) {
      if (!copyToHiddenTemporary(source, folder, &temporary, error)) return std::string();
      from = temporary;
      // The copy does not use up an attempt, and since temporary is now set, a second EXDEV is
      // reported as an error instead of copying again.
      --attempt;
      continue;
    }
    const int failure = errno;
    if (!temporary.empty()) ::unlink(temporary.c_str());
    setError(error, Error::fromErrno(failure, target));
    return std::string();
  }
  if (!temporary.empty()) ::unlink(temporary.c_str());
  setError(error, Error::fromErrno(EEXIST, folder));
  return std::string();
}

std::string RestorePlacement::uuid() {
  // Seeded once per thread from random_device; each identifier takes two 64-bit draws, 32 hex
  // digits in all, split 8-4-4-4-12.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  const uint64_t a = generator(), b = generator();
  char text[37];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
           static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff), static_cast<unsigned>(b >> 48),
           static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

}  // namespace qs
