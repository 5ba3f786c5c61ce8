/*
 * Turns an UpdateStatus and its parts into text: phase words, sentences with the version filled
 * in, compact JSON and the check time. to_json writes message and checked_at as they stand, so
 * both must be formatted before they are stored in the status.
 */
#include "update/update_status.hpp"

#include <fmt/format.h>

#include "corvenal/ground/json.hpp"

namespace corvenal {

const char* phase_word(UpdatePhase p) {
  switch (p) {
    case UpdatePhase::Idle:
      return "idle";
    case UpdatePhase::Checking:
      return "checking";
    case UpdatePhase::Current:
      return "current";
    case UpdatePhase::Downloading:
      return "downloading";
    case UpdatePhase::Verifying:
      return "verifying";
    case UpdatePhase::Waiting:
      return "waiting";
    case UpdatePhase::Installing:
      return "installing";
    case UpdatePhase::Error:
      return "error";
  }
  // The switch has no default, so a compiler can warn about a phase without a word; a value
  // outside the enum reads as "error".
  return "error";
}

namespace update_text {
std::string up_to_date() { return fmt::format("Corvenal {} is up to date.", kCurrentVersion); }
std::string downloading(std::string_view version) {
  return fmt::format("Downloading Corvenal {}\u2026", version);
}
std::string downloading(std::string_view version, uint64_t percent) {
  return fmt::format("Downloading Corvenal {} \u00b7 {}%", version, percent);
}
std::string installing(std::string_view version) {
  return fmt::format("Installing Corvenal {} and restarting\u2026", version);
}
}  // namespace update_text

std::string to_json(const UpdateStatus& s) {
  json::Writer w;
  w.begin_object()
      .key("currentVersion")
      .string(s.current_version)
      .key("phase")
      .string(phase_word(s.phase))
      .key("version")
      .optional_string(s.version)
      .key("message")
      .string(s.message)
      .key("checkedAt")
      .optional_string(s.checked_at)
      .end_object();
  return std::move(w).str();
}

std::string format_checked_at(UtcTime t) {
  std::string text = format_rfc3339(t);
  // Only a final 'Z' is replaced, T10:00:00Z becoming T10:00:00+00:00; other text, empty included,
  // passes unchanged.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

}  // namespace corvenal
