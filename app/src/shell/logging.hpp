// Logging set-up: corvenal.log in the data folder, emptied at every start,
// or standard error when the folder or the file cannot be made.
#pragma once

#include <spdlog/common.h>

#include <filesystem>
#include <optional>
#include <string>

namespace corvenal {

inline constexpr const char* kLogFilterVar = "CORVENAL_LOG";
inline constexpr const char* kLogFile = "corvenal.log";

// A level name ("trace", "debug", "info", "warn", "error", "off", ...);
// nothing when the text is not a valid filter.
std::optional<spdlog::level::level_enum> parse_log_filter(const std::string& text);
// The filter from the environment: "info" when unset or not valid.
spdlog::level::level_enum log_filter_from_env();

enum class LogTarget { File, Stderr };

// Creates the data folder and the log file (O_NOFOLLOW, mode 0600) and
// installs the logger; standard error, silently, when either fails.
LogTarget setup_logging(const std::filesystem::path& data_dir, spdlog::level::level_enum level);

}  // namespace corvenal
