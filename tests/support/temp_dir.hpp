// A private temporary folder removed at the end of the test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvenal::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file (creating folders) and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// The names of a folder's entries, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& dir);

}  // namespace corvenal::test
