/*
 * Lets one pairing run at a time and checks node names against the last list. take_turn queues
 * callers by ticket and returns a Turn, whose release calls leave. Queue and list share mu_ and
 * one condition variable, so each change wakes all waiters and their predicates decide who goes
 * on.
 */
#include "ground/pairings.hpp"

#include <algorithm>

namespace corvenal {

Pairings::Turn& Pairings::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    // Gives back a turn already held; overwriting p_ would leave busy_ set and block every later
    // caller.
    release();
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}

void Pairings::Turn::release() {
  if (p_) p_->leave();
  // Makes a second release do nothing, so a holder may release early and still let the destructor
  // run.
  p_ = nullptr;
}

Pairings::Turn Pairings::take_turn(Who who) {
  const size_t k = who == Who::User ? 0 : 1;
  std::unique_lock lock(mu_);
  const uint64_t ticket = issued_[k]++;
  cv_.wait(lock, [&] {
    if (busy_ || served_[k] != ticket) return false;
    // Enrolments wait while a user waits.
    return k == 0 || served_[0] == issued_[0];
  });
  busy_ = true;
  ++served_[k];
  return Turn(this);
}

uint64_t Pairings::waiting() const {
  std::lock_guard lock(mu_);
  return (issued_[0] - served_[0]) + (issued_[1] - served_[1]) + waiting_for_list_;
}

void Pairings::leave() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

void Pairings::set_nodes(std::vector<std::string> names) {
  {
    std::lock_guard lock(mu_);
    nodes_ = std::move(names);
  }
  cv_.notify_all();
}

std::optional<std::string> Pairings::refusal(const std::string& node,
                                             std::chrono::milliseconds first_list) const {
  // The name becomes the task's host limit: a host pattern ("localhost", a
  // group) that is no node would run the play elsewhere.
  if (!is_node_name(node)) return not_a_node_name_text(node);
  std::unique_lock lock(mu_);
  if (!nodes_ && first_list.count() > 0) {
    ++waiting_for_list_;
    cv_.wait_for(lock, first_list, [&] { return nodes_.has_value(); });
    --waiting_for_list_;
  }
  if (!nodes_) return no_node_list_text();
  if (std::find(nodes_->begin(), nodes_->end(), node) == nodes_->end())
    return not_a_beszel_node_text(node);
  return std::nullopt;
}

std::string no_node_list_text() {
  return "Beszel's node list has not been read yet: try again after the next poll";
}

std::string not_a_beszel_node_text(const std::string& name) { return "Not a Beszel node: " + name; }

}  // namespace corvenal
