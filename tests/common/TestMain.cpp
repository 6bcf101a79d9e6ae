// Test entry shared by every test executable. Before any test runs it points
// HOME and the XDG folders at a fresh temporary folder of this process, so
// that parallel test processes never share state and never touch the real
// user's configuration, store, keychain or logs. The folder is removed at exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string templ = (std::filesystem::temp_directory_path() / "qs-home-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 2;
  const std::filesystem::path home = templ;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("QS_KEYCHAIN_BACKEND", "file", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
