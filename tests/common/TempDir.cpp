/*
 * A per-test folder made with mkdtemp under the system temporary folder and removed with
 * everything in it on destruction, plus helpers that write and read whole files and make seeded,
 * repeatable pseudo-random bytes.
 */
#include "common/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qs::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "qs-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so templ then holds the created path.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  m_path = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(m_path, ec);
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

}  // namespace qs::test
