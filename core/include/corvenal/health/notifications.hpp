// The desktop notifications worth an interruption between two successive
// snapshots: nodes turning critical or recovering, runners going offline or
// coming back, threads newly waiting for the user, runs newly failed.
#pragma once

#include <vector>

#include "corvenal/health/notification.hpp"
#include "corvenal/health/snapshot.hpp"

namespace corvenal {

// previous is null on the first cycle after start-up.
std::vector<Notification> notifications_between(const Snapshot* previous, const Snapshot& current);

}  // namespace corvenal
