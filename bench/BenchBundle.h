#pragma once

// The throw-away bundle of a benchmark that reaches a service through the
// client's own code: the build's bundle (next to the benchmark in bin/)
// copied into the benchmark's folder, its settings pointed at the service's
// address in place of the shipped "127.0.0.1:8470", and QS_BUNDLE_DIR
// naming the copy for this process and its children.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qs::bench {

// Empty when it worked; otherwise what went wrong.
inline std::string useBundlePointedAt(const std::filesystem::path& folder, const std::string& address) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot find this executable's folder";
  const fs::path bundle = folder / "bundle";
  fs::copy(self.parent_path() / "bundle", bundle, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
           ec);
  if (ec) return "cannot copy the build's bundle from " + self.parent_path().string() + ": " + ec.message();
  const fs::path settings = bundle / "Resources/WebServicesSettings.plist";
  std::ifstream in(settings, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string shipped = "127.0.0.1:8470";
  if (text.find(shipped) == std::string::npos) return "the bundle's settings do not name " + shipped;
  for (size_t at; (at = text.find(shipped)) != std::string::npos;) text.replace(at, shipped.size(), address);
  std::ofstream out(settings, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) return "cannot write " + settings.string();
  setenv("QS_BUNDLE_DIR", bundle.c_str(), 1);
  return {};
}

}  // namespace qs::bench
