// The demo's lab: starts the fake services of the tests on loopback, writes
// config.json into the given data folder and the secrets into the Secret
// Service of this session, then serves until it is stopped.
// Usage: demo_lab DATA_FOLDER
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/secret_store.hpp"
#include "support/lab_fixture.hpp"
#include "support/test_ca.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path data = argv[1];
  corvenal::test::LabFixture lab;
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  std::ofstream(data / "config.json") << lab.config_json();

  corvenal::SecretServiceStore store;
  const std::pair<std::string, std::string> secrets[] = {
      {"beszel-identity", "lab-beszel-identity"},
      {"beszel-password", "lab-beszel-password"},
      {"semaphore-token", "lab-semaphore-token"},
      {"forgejo-token", "lab-forgejo-token"},
      {"wendra-alpha", lab.wendra_token_json("alpha")},
      {"wendra-beta", lab.wendra_token_json("beta")},
  };
  for (const auto& [name, value] : secrets) {
    if (auto failed = store.write(name, value)) {
      std::fprintf(stderr, "demo_lab: couldn't store %s: %s\n", name.c_str(), failed->c_str());
      return 1;
    }
  }
  std::printf("CA=%s\n", corvenal::test::test_cert().cert_file.c_str());
  std::printf("ready: Beszel %s, Semaphore %s, Forgejo %s\n", lab.beszel.base().c_str(),
              lab.semaphore.base().c_str(), lab.forgejo.base().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
