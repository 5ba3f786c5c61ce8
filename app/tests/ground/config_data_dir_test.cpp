/*
 * Checks how the data folder is chosen from the environment and with what mode it is created. Each
 * case changes variables through scoped guards, whose destructors put the old values back before
 * the next case runs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "ground/data_dir.hpp"
#include "support/temp_dir.hpp"

namespace corvenal {
namespace {

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, because either may invalidate the
    // pointer getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, FollowsAppDataThenTheUserConfigFolder) {
  {
    EnvVar a("APPDATA", "/srv/appdata");
    EXPECT_EQ(data_dir(), "/srv/appdata/corvenal");
  }
  {
    // Set but empty still counts as set, which gives a relative path rather than the fallback.
    EnvVar a("APPDATA", "");
    EXPECT_EQ(data_dir(), "corvenal");
  }
  {
    EnvVar a("APPDATA", nullptr);
    EnvVar x("XDG_CONFIG_HOME", "/home/u/.cfg");
    EXPECT_EQ(data_dir(), "/home/u/.cfg/corvenal");
  }
  {
    EnvVar a("APPDATA", nullptr);
    EnvVar x("XDG_CONFIG_HOME", nullptr);
    EnvVar h("HOME", "/home/u");
    EXPECT_EQ(data_dir(), "/home/u/.config/corvenal");
  }
}

TEST(DataDir, IsCreatedPrivate) {
  test::TempDir tmp;
  auto dir = tmp / "a/b/corvenal";
  ASSERT_TRUE(ensure_data_dir(dir).ok());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_data_dir(dir).ok()) << "an existing folder is fine";
  tmp.write("file", "x");
  EXPECT_FALSE(ensure_data_dir(tmp / "file").ok());
}

}  // namespace
}  // namespace corvenal
