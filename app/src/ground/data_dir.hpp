#pragma once

#include <filesystem>

#include "corvenal/ground/result.hpp"

namespace corvenal {

// The data folder: $APPDATA/corvenal when APPDATA is set; otherwise this
// platform's per-user configuration folder ($XDG_CONFIG_HOME, default
// ~/.config) joined with "corvenal". Never the shared temporary folder,
// where another local user could create it first.
std::filesystem::path data_dir();

// Creates the folder (and its parents) with mode 0700 when missing.
Status<> ensure_data_dir(const std::filesystem::path& dir);

}  // namespace corvenal
