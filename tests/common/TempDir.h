#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qs::test {

// A fresh folder under the test process's temporary root, removed with the
// object. Not thread-safe; make one per test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // Path of a child named `name` (not created).
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// Writes `content` to `path`, creating parent folders.
void writeFile(const std::filesystem::path& path, const std::string& content);
// Reads the whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// `size` pseudo-random bytes, the same for the same seed (std::mt19937).
std::string randomBytes(size_t size, uint32_t seed);

}  // namespace qs::test
