// Settings only the tests and the demo give, through the environment.
#pragma once

#include <optional>
#include <string>

#include "corvenal/ground/result.hpp"
#include "update/updater.hpp"

namespace corvenal {

inline constexpr const char* kTestUpdateFeedVar = "CORVENAL_TEST_UPDATE_FEED";

// The value of CORVENAL_TEST_UPDATE_FEED: nothing when unset or empty; an
// https address on this machine (localhost or a loopback address, no user
// or password) replaces the built-in feed; anything else is refused, so the
// hook can never send the updater to another host. Packages are still
// checked against the built-in key.
Result<std::optional<std::string>> test_update_feed(const char* value);

// True for "localhost" and literal loopback addresses (127.0.0.0/8, ::1).
bool is_loopback_host(const std::string& host);

// Applies CORVENAL_TEST_UPDATE_FEED's value to the updater's settings and
// options (its feed, the tests' trust anchor, and every request of the
// updater kept on this machine); a refused value changes nothing and is
// returned for the log.
Status<> apply_test_update_feed(const char* value, UpdaterSettings& settings,
                                UpdaterOptions& options);

}  // namespace corvenal
