// The tests' certificate and private key: made under the test environment's
// own temporary folder (TMPDIR) and gone once the process that made them ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace corvenal;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TestCert, IsMadeUnderTmpdirAndGoneWhenTheProcessEnds) {
  if (const char* said = std::getenv("CORVENAL_CERT_PROBE")) {
    // The child run: make the certificate and say where its key is.
    const auto& cert = test::test_cert();
    ASSERT_TRUE(fs::exists(cert.key_file));
    std::ofstream(said) << cert.key_file;
    return;
  }
  test::TempDir out;
  // A name a shell would split and run.
  const fs::path tmp = out / "tmp dir;touch x'\"$(id)";
  fs::create_directory(tmp);
  const fs::path said = out / "key-path";
  auto run = test::run_child(
      {fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=TestCert.IsMadeUnderTmpdirAndGoneWhenTheProcessEnds"},
      {"TMPDIR=" + tmp.string(), "CORVENAL_CERT_PROBE=" + said.string()}, 60s);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::stringstream key;
  key << std::ifstream(said).rdbuf();
  const fs::path key_file = key.str();
  EXPECT_EQ(key_file.parent_path().parent_path(), tmp) << key_file;
  EXPECT_EQ(key_file.parent_path().filename().string().rfind("corvenal-cert-", 0), 0u) << key_file;
  EXPECT_FALSE(fs::exists(key_file.parent_path())) << key_file;
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST(TestCert, TheTestEnvironmentHasATemporaryFolderOfItsOwn) {
  if (!std::getenv("CORVENAL_TEST_BUS")) FAIL() << "run inside scripts/test-env";
  const char* tmpdir = std::getenv("TMPDIR");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(tmpdir && runtime);
  EXPECT_TRUE(fs::is_directory(tmpdir));
  // Beside the environment's runtime folder, in the folder it removes at its end.
  EXPECT_EQ(fs::path(tmpdir).parent_path(), fs::path(runtime).parent_path());
  EXPECT_EQ(fs::temp_directory_path(), fs::path(tmpdir));
}
