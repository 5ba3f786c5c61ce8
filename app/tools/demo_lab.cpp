// The demo's lab: starts the fake services on loopback, writes config.json
// into the given data folder and the secrets into the Secret Service of this
// session, prints what the demo script needs, then serves until SIGINT,
// SIGTERM or SIGHUP.
// Usage: demo_lab DATA_FOLDER
// Output: "CA=FILE", "FEED=URL", then "ready: ADDRESSES".
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "demo_lab_services.hpp"
#include "platform/secret_store.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;

int serve(const fs::path& data, const sigset_t& stop) {
  corvenal::demo::DemoLab demo;
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  std::ofstream(data / "config.json") << demo.lab.config_json();

  corvenal::SecretServiceStore store;
  const std::pair<std::string, std::string> secrets[] = {
      {"beszel-identity", "lab-beszel-identity"},
      {"beszel-password", "lab-beszel-password"},
      {"semaphore-token", "lab-semaphore-token"},
      {"forgejo-token", "lab-forgejo-token"},
      {"wendra-alpha", demo.lab.wendra_token_json("alpha")},
      {"wendra-beta", demo.lab.wendra_token_json("beta")},
  };
  for (const auto& [name, value] : secrets) {
    if (auto failed = store.write(name, value)) {
      std::fprintf(stderr, "demo_lab: couldn't store %s: %s\n", name.c_str(), failed->c_str());
      return 1;
    }
  }
  const auto& cert = corvenal::test::test_cert();
  std::printf("CA=%s\nFEED=%s\nready: %s\n", cert.cert_file.c_str(), demo.update_feed().c_str(),
              demo.addresses().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::error_code ignored;
  fs::remove_all(fs::path(cert.cert_file).parent_path(), ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
    return 2;
  }
  // Blocked before any service thread starts, so that every thread leaves
  // these signals to the sigwait in serve().
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    return serve(argv[1], stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_lab: %s\n", e.what());
    return 1;
  }
}
