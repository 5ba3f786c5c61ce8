// Where the update machinery stands, as the page and the tray show it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvenal/ground/time.hpp"

namespace corvenal {

enum class UpdatePhase {
  Idle,
  Checking,
  Current,
  Downloading,
  Verifying,
  Waiting,
  Installing,
  Error
};

// "idle", "checking", "current", "downloading", "verifying", "waiting",
// "installing", "error".
const char* phase_word(UpdatePhase p);

// The version the running program compares against ("0.4.4").
inline constexpr const char* kCurrentVersion = CORVENAL_VERSION;

// The fixed and formatted status sentences.
namespace update_text {
inline constexpr const char* kIdle =
    "Checks every 15 minutes; updates install and restart automatically.";
inline constexpr const char* kChecking = "Checking for updates\u2026";
inline constexpr const char* kVerifying = "Verifying the signed update\u2026";
inline constexpr const char* kWaiting =
    "Update verified. Waiting for pairing and history saves to finish\u2026";
inline constexpr const char* kError =
    "Couldn\u2019t update Corvenal. Check your connection and try again.";
std::string up_to_date();                           // "Corvenal 0.4.4 is up to date."
std::string downloading(std::string_view version);  // "Downloading Corvenal {}…"
std::string downloading(std::string_view version, uint64_t percent);  // "... {} · {}%"
std::string installing(std::string_view version);  // "Installing Corvenal {} and restarting…"
}  // namespace update_text

struct UpdateStatus {
  std::string current_version = kCurrentVersion;
  UpdatePhase phase = UpdatePhase::Idle;
  std::optional<std::string> version;  // what the feed offers
  std::string message = update_text::kIdle;
  std::optional<std::string> checked_at;  // last completed check, see format_checked_at

  bool operator==(const UpdateStatus&) const = default;
};

// Compact JSON, keys in this order: currentVersion, phase, version,
// message, checkedAt (absent values as null).
std::string to_json(const UpdateStatus& s);

// RFC 3339 in UTC with "+00:00" (never "Z"); a fraction of 3, 6 or 9 digits
// only when it is not zero.
std::string format_checked_at(UtcTime t);

}  // namespace corvenal
