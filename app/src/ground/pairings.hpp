// What every pairing quick task goes through, whoever asks for it (the
// pair command, enrolment): one task at a time, the user's before
// enrolments; only for a node of Beszel's last list; and never a second
// task for a node while Semaphore still holds one the program gave up on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvenal/agents/pairing.hpp"

namespace corvenal {

class Pairings {
 public:
  enum class Who { User, Enrolment };

  // The turn, held until released or dropped.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Turn& operator=(Turn&& o) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    void release();

   private:
    friend class Pairings;
    explicit Turn(Pairings* p) : p_(p) {}
    Pairings* p_ = nullptr;
  };

  Pairings() = default;
  Pairings(const Pairings&) = delete;
  Pairings& operator=(const Pairings&) = delete;

  // Waits while another pairing holds the turn. A waiting user goes ahead of
  // every waiting enrolment; each kind in the order it came. Each holder
  // runs one bounded pairing flow, so the wait is bounded too.
  Turn take_turn(Who who);
  // Callers waiting right now, for the turn or for Beszel's first list (tests).
  uint64_t waiting() const;

  // The node names of Beszel's last answer (set by the poller).
  void set_nodes(std::vector<std::string> names);
  // Why no pairing task may start for the name; nothing when it may. Before
  // Beszel's first answer it waits up to `first_list` for it (a pairing
  // asked for at start-up).
  std::optional<std::string> refusal(
      const std::string& node,
      std::chrono::milliseconds first_list = std::chrono::milliseconds(0)) const;

  PairingTasks& unfinished() { return unfinished_; }

 private:
  void leave();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool busy_ = false;
  // Tickets per kind (User, Enrolment): handed out and served.
  uint64_t issued_[2] = {0, 0};
  uint64_t served_[2] = {0, 0};
  std::optional<std::vector<std::string>> nodes_;
  mutable uint64_t waiting_for_list_ = 0;
  PairingTasks unfinished_;
};

// "Beszel's node list has not been read yet: try again after the next poll"
std::string no_node_list_text();
// "Not a Beszel node: {}"
std::string not_a_beszel_node_text(const std::string& name);

}  // namespace corvenal
