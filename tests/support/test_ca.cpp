#include "support/test_ca.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "corvenal/ground/http.hpp"

namespace corvenal::test {

const TestCert& test_cert() {
  static TestCert cert;
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/corvenal-cert-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) throw std::runtime_error("test cert: mkdtemp failed");
    cert.cert_file = std::string(dir) + "/cert.pem";
    cert.key_file = std::string(dir) + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,DNS:*.corvenal.test,IP:127.0.0.1"
        " -keyout " + cert.key_file + " -out " + cert.cert_file + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("test cert: openssl failed");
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
