#include "support/test_ca.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "corvenal/ground/http.hpp"
#include "support/child_process.hpp"

namespace corvenal::test {
namespace {

// The folder holds a private key: it goes when the process that made it
// ends (a forked child leaving through exit() must not take it along).
std::string g_dir;
pid_t g_maker = 0;

void remove_cert_dir() {
  if (g_dir.empty() || getpid() != g_maker) return;
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

const TestCert& test_cert() {
  static TestCert cert;
  static std::once_flag once;
  std::call_once(once, [] {
    // Under TMPDIR: the test environment's own folder, removed with it.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "corvenal-cert-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("test cert: mkdtemp failed");
    g_dir = tmpl;
    g_maker = getpid();
    std::atexit(remove_cert_dir);
    cert.cert_file = g_dir + "/cert.pem";
    cert.key_file = g_dir + "/key.pem";
    // No shell: the folder's name comes from TMPDIR.
    auto made = run_child({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3",
                           "-subj", "/CN=localhost", "-addext",
                           "subjectAltName=DNS:localhost,DNS:*.corvenal.test,IP:127.0.0.1",
                           "-keyout", cert.key_file, "-out", cert.cert_file},
                          {}, std::chrono::seconds(60));
    if (made.exit_code != 0) {
      remove_cert_dir();
      throw std::runtime_error("test cert: openssl failed: " + made.err);
    }
  });
  return cert;
}

void trust_test_cert(long timeout_ms) {
  HttpOptions o;
  o.ca_file = test_cert().cert_file;
  o.timeout = std::chrono::milliseconds(timeout_ms);
  set_http_defaults(o);
}

}  // namespace corvenal::test
