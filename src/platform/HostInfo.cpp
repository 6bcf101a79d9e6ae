/*
 * Reads facts about the machine. The host name comes from gethostname, an identity UUID is
 * reformatted from the first well-formed machine-id file, and the version is the VERSION_ID line
 * of /etc/os-release. Every function gives an empty string or nullopt rather than an error.
 */
#include "platform/HostInfo.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <iterator>

namespace qs::HostInfo {

namespace {

// A missing file, or one with no line at all, gives nullopt. An empty first line gives "", which
// uuidFromMachineId then rejects.
std::optional<std::string> readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

std::string shortHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is withheld from gethostname, so name stays terminated even
  // when the name is cut short.
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  std::string host(name);
  // For example, "host.local" becomes "host".
  if (const auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  return host;
}

std::optional<std::string> uuidFromMachineId(std::string_view machineId) {
  while (!machineId.empty() && std::isspace(static_cast<unsigned char>(machineId.front()))) machineId.remove_prefix(1);
  while (!machineId.empty() && std::isspace(static_cast<unsigned char>(machineId.back()))) machineId.remove_suffix(1);
  // Exactly 32 characters must remain after trimming white space on both ends.
  if (machineId.size() != 32) return std::nullopt;
  std::string uuid;
  uuid.reserve(36);
  for (size_t i = 0; i < machineId.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(machineId[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    // Dashes go before digits 8, 12, 16 and 20, giving 8-4-4-4-12: 32 digits plus 4 dashes, the 36
    // reserved above.
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
    uuid.push_back(static_cast<char>(std::toupper(c)));
  }
  return uuid;
}

std::optional<std::string> hardwareUUID() {
  // The second file is read only when the first is missing or does not hold a well-formed id.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto line = readFirstLine(path)) {
      if (auto uuid = uuidFromMachineId(*line)) return uuid;
    }
  }
  return std::nullopt;
}

std::optional<std::string> osVersion() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test. Only the first VERSION_ID line counts.
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    // 11 is the length of "VERSION_ID=".
    std::string value = line.substr(11);
    // Quotes are stripped only when the same quote opens and closes the value, so "12" becomes 12
    // while a value with only an opening quote is kept as is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // An empty value is reported as absent.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace qs::HostInfo
