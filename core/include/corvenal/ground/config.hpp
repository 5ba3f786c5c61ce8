// config.json: addresses, project, interval, thresholds and the 1Password
// references of the secrets (never the secrets themselves).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "corvenal/ground/result.hpp"

namespace corvenal {

struct Thresholds {
  double cpu_warn = 90.0;
  double memory_warn = 90.0;
  double disk_warn = 80.0;
  double disk_critical = 90.0;
  double temp_warn = 85.0;
  bool operator==(const Thresholds&) const = default;
};

struct Config {
  std::string beszel_url;
  std::string semaphore_url;
  uint32_t semaphore_project = 1;
  uint64_t poll_seconds = 20;
  std::string op_account;
  std::string beszel_identity_ref;
  std::string beszel_password_ref;
  std::string semaphore_token_ref;
  std::string forgejo_url;
  std::string forgejo_address;
  std::string forgejo_org;
  std::string forgejo_token_ref;
  Thresholds thresholds;

  bool operator==(const Config&) const = default;

  // The built-in configuration.
  static Config defaults();
  // Reads the file strictly; a missing file is created with the defaults.
  // Errors: "{path}: {description with line and column}" and the like.
  static Result<Config> load(const std::filesystem::path& path);
  Config clone() const { return *this; }

  // The file form written when it is missing: two-space indent, floats with
  // a fraction, no final line break.
  std::string to_pretty_json() const;
};

// Built-in defaults that name the owner's installation.
namespace config_defaults {
inline constexpr const char* kLabHost = "hub.drumal.ts.net";
inline constexpr const char* kForgejoUrl = "https://git.drumal.ts.net";
inline constexpr const char* kForgejoAddress = "100.101.12.7";
inline constexpr const char* kForgejoOrg = "drumal-lab";
inline constexpr const char* kOpAccount = "drumal.1password.com";
inline constexpr const char* kBeszelItemRef = "op://Drumal/Beszel hub";
inline constexpr const char* kSemaphoreTokenRef = "op://Drumal/Semaphore API/credential";
inline constexpr const char* kForgejoTokenRef = "op://Forge/Forgejo runners token/credential";
}  // namespace config_defaults

// The Forgejo runners settings page of the configured organisation.
std::string runners_page_url(const Config& c);

}  // namespace corvenal
