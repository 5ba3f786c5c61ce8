// The signed-feed updater: reads the feed, downloads this platform's package
// with progress, verifies its minisign signature and hands it to the
// installer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvenal/ground/result.hpp"
#include "update/installer.hpp"

namespace corvenal {

// The updater's build settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the feed addresses (https)
  std::string pubkey;                  // Base64 of the minisign public key file
  bool require_signed_version = true;  // the trusted comment must name the feed's version
  std::string install_mode = "quiet";  // this platform installs without a window in every mode
  std::string platform;                // the feed's key for this system
  std::string current_version;
};

// The values built into the program.
UpdaterSettings built_in_updater_settings();

struct UpdaterOptions {
  std::chrono::milliseconds request_timeout{300'000};
  std::chrono::milliseconds check_timeout{30'000};  // the whole check
  std::string ca_file;                              // extra trust anchor (tests)
  long max_redirects = 5;
  size_t max_feed_bytes = 1u << 20;
  size_t max_package_bytes = 256u << 20;
  // Every address contacted (feed, package, each redirect) must be on this
  // machine; set with the test feed hook.
  bool loopback_only = false;
};

inline constexpr const char* kCheckTimedOut = "update check timed out";

struct AvailableUpdate {
  std::string version;  // as the feed writes it
  std::string url;
  std::string signature;
};

class Updater {
 public:
  using ChunkFn = std::function<void(uint64_t chunk_bytes, std::optional<uint64_t> total)>;
  virtual ~Updater() = default;
  // A strictly newer version, none, or a failure text.
  virtual Result<std::optional<AvailableUpdate>> check() = 0;
  // The package bytes, returned only once the signature is good; on_finished
  // comes when the body is complete, before the signature check.
  virtual Result<std::string> download(const AvailableUpdate& update, const ChunkFn& on_chunk,
                                       const std::function<void()>& on_finished) = 0;
  // Normally ends the process; returns a failure text otherwise.
  virtual Status<> install(const std::string& bytes) = 0;
};

Result<std::unique_ptr<Updater>> build_updater(const UpdaterSettings& settings,
                                               const UpdaterOptions& options,
                                               std::shared_ptr<Installer> installer);

}  // namespace corvenal
