#pragma once

// A certificate authority of the test's own and a server certificate for
// 127.0.0.1 signed by it, made with the openssl command in a folder the test
// chooses:
//
//   <folder>/ca.pem, ca.key          the authority
//   <folder>/server.pem, server.key  the server's (when asked for)
//
// Header-only; throws std::runtime_error when openssl fails.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qs::test {

class TestCertificates {
 public:
  TestCertificates(const std::filesystem::path& folder, const std::string& authorityName, bool withServer)
      : m_folder(folder) {
    std::filesystem::create_directories(folder);
    const std::string f = folder.string();
    shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
          authorityName +
          "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout '" + f +
          "/ca.key' -out '" + f + "/ca.pem'");
    if (!withServer) return;
    std::ofstream(folder / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout '" + f +
          "/server.key' -out '" + f + "/server.csr'");
    shell("openssl x509 -req -in '" + f + "/server.csr' -CA '" + f + "/ca.pem' -CAkey '" + f +
          "/ca.key' -CAcreateserial -days 2 -extfile '" + f + "/ext.cnf' -out '" + f + "/server.pem'");
  }

  std::filesystem::path authority() const { return m_folder / "ca.pem"; }
  std::filesystem::path serverCertificate() const { return m_folder / "server.pem"; }
  std::filesystem::path serverKey() const { return m_folder / "server.key"; }

 private:
  static void shell(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::filesystem::path m_folder;
};

}  // namespace qs::test
