// What another user of the machine sees of a backup in the process list:
// every process's arguments (/proc/<pid>/cmdline, `ps -ww -eo args`), sampled
// over and over while a real backup runs against a real service, in either
// SoapRelay transport. No password, Basic credential or account key may be
// among them, neither as it stands nor inside an argument in Base64 (a
// one-call helper's request travels so). Run as root, `ps` is also run as
// the user "nobody".

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "cli/CliTestSupport.h"
#include "service/ServiceTestSupport.h"
#include "util/Base64.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The arguments of every process that /proc shows, one entry per process
// (its arguments joined by spaces).
std::vector<std::string> procCommandLines() {
  std::vector<std::string> lines;
  DIR* proc = opendir("/proc");
  if (!proc) return lines;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    if (!text.empty()) lines.push_back(std::move(text));
  }
  closedir(proc);
  return lines;
}

// The standard output of `argv`, one entry per line.
std::vector<std::string> outputLines(const std::vector<std::string>& argv) {
  Process process;
  process.setArguments(argv);
  process.setStandardInput(Process::Stdio::Null);
  process.setStandardOutput(Process::Stdio::Pipe);
  process.setStandardError(Process::Stdio::Null);
  std::vector<std::string> lines;
  Error error;
  std::string out;
  if (!process.launch(&error)) {
    ADD_FAILURE() << argv[0] << ": " << error.description;
    return lines;
  }
  EXPECT_TRUE(process.readToEnd(&out, nullptr, 10000ms, &error)) << error.description;
  process.waitUntilExit();
  EXPECT_EQ(process.terminationStatus(), 0) << argv[0];
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Each word of `line` that may be Base64 (long, of its alphabet only),
// decoded.
std::vector<std::string> decodedWords(const std::string& line) {
  std::vector<std::string> decoded;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(start, end - start);
    start = end + 1;
    if (word.size() < 16 ||
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string::npos)
      continue;
    std::vector<uint8_t> bytes = Base64::dataWithBase64EncodedString(word);
    decoded.emplace_back(bytes.begin(), bytes.end());
  }
  return decoded;
}

struct Sighting {
  std::string what, where, line;
};

class ProcessListSecretsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcessListSecretsTest, NoSecretInAnyProcessArgumentsDuringABackup) {
  service::ServiceOptions options;
  // Each request waits a little, so that every helper lives long enough to
  // be seen by the sampling.
  options.faults.delay = 60ms;
  service::test::RunningService service(options);
  service.addAccount("dana", "harbour99");
  test::ClientHome client(service.address());
  client.setInfoValue("SK_ADM_SoapRelayMode", PlistValue(std::string(GetParam())));
  const fs::path sample = client.folder() / "sample";
  // Larger than a package member may be: each file is confirmed by a SOAP
  // call of its own.
  for (int i = 0; i < 8; ++i)
    test::writeFile(sample / ("file" + std::to_string(i) + ".txt"), test::randomBytes(1100000, 20 + i));
  ASSERT_EQ(client.run({"signin", "dana"}, "harbour99\n").code, 0);
  ASSERT_EQ(client.run({"settings", "include", "remove", (client.folder() / "home").string()}).code, 0);
  ASSERT_EQ(client.run({"settings", "include", "add", sample.string()}).code, 0);

  const std::string key = service.store().accountNamed("dana")->encryptionKey;
  ASSERT_FALSE(key.empty());
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"password", "harbour99"},
      {"Basic credential", service::test::basicAuthorization("dana", "harbour99").substr(6)},
      {"account key", key}};
  const bool root = geteuid() == 0;

  std::vector<Sighting> found;
  size_t samples = 0, helpersSeen = 0, backupsSeen = 0;
  auto inspect = [&](const std::vector<std::string>& lines, const char* where) {
    for (const std::string& line : lines) {
      // This build's processes only: other test runs may share the machine.
      helpersSeen += line.find(QS_BINARY_DIR "/bin/SoapRelay") != std::string::npos;
      backupsSeen += line.find(QS_BINARY_DIR "/bin/Quayside backup") != std::string::npos;
      std::vector<std::string> texts = decodedWords(line);
      texts.push_back(line);
      for (const std::string& text : texts)
        for (const auto& [what, secret] : secrets)
          if (text.find(secret) != std::string::npos) found.push_back({what, where, line.substr(0, 200)});
    }
  };

  test::ClientHome::Background backup(client, {"backup"}, client.folder() / "out", client.folder() / "err");
  int code = -1;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < deadline) {
    inspect(procCommandLines(), "/proc/*/cmdline");
    inspect(outputLines({"/bin/ps", "-ww", "-eo", "args"}), "ps -ww -eo args");
    if (root)
      inspect(outputLines({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "/bin/ps",
                           "-ww", "-eo", "args"}),
              "ps -ww -eo args as nobody");
    ++samples;
    if ((code = backup.wait(0ms)) != -1) break;
  }
  ASSERT_EQ(code, 0) << backup.out() << backup.err();
  // The sampling saw the backup and its helpers at work (a loaded machine
  // may take only a few samples: each runs ps two or three times).
  EXPECT_GE(samples, 3u);
  EXPECT_GT(backupsSeen, 0u);
  EXPECT_GT(helpersSeen, 0u);
  for (const Sighting& s : found) ADD_FAILURE() << s.what << " in " << s.where << ": " << s.line;
  RecordProperty("samples", static_cast<int>(samples));
  RecordProperty("helperSightings", static_cast<int>(helpersSeen));
}

INSTANTIATE_TEST_SUITE_P(Transports, ProcessListSecretsTest, ::testing::Values("serve", "per-call"),
                         [](const auto& info) { return std::string(info.param) == "serve" ? "Serve" : "PerCall"; });

}  // namespace
}  // namespace qs
