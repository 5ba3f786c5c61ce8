// A self-signed certificate made once per test process, valid for
// localhost, 127.0.0.1 and *.corvenal.test; its file doubles as the CA file
// that clients under test are told to trust.
#pragma once

#include <string>

namespace corvenal::test {

struct TestCert {
  std::string cert_file;  // PEM certificate (also the CA file to trust)
  std::string key_file;   // PEM private key
};

const TestCert& test_cert();

// Sets the process-wide HTTP defaults to trust the test certificate. The
// default time-out holds on a heavily loaded machine; a test that wants a
// request to time out sets a short one and a far longer delay.
void trust_test_cert(long timeout_ms = 30000);

}  // namespace corvenal::test
