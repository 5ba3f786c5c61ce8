// Pairing a node with the Wendra app: the quick task's output lines, the QR
// code of the pairing link, the reply to the page, and the quick-task flow.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvenal/ground/clock.hpp"
#include "corvenal/ground/http.hpp"
#include "corvenal/ground/result.hpp"
#include "corvenal/ground/time.hpp"
#include "corvenal/services/semaphore.hpp"

namespace corvenal {

// ---- task output ----

struct PairingLink {
  std::string node;  // as printed, byte for byte
  std::string url;   // one word beginning with "https://"
  std::optional<UtcTime> expires;
  bool operator==(const PairingLink&) const = default;
};

// Finds `"msg": "NODE: https://… (expires DATE)"` in one output line.
std::optional<PairingLink> parse_pairing_line(std::string_view line);
std::vector<PairingLink> parse_pairing_output(const std::vector<std::string>& lines);
// The first link whose node equals the name exactly.
std::optional<PairingLink> link_for_node(std::vector<PairingLink> links, std::string_view node);
// The last four lines, escape sequences removed and trimmed, joined by " · ".
std::string output_tail(const std::vector<std::string>& lines);
// Removes every ESC and what follows it up to and including the next ASCII
// letter (or to the end of the line).
std::string strip_ansi(std::string_view line);

// Unicode White_Space.
bool is_white_space(char32_t c);
// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view s);

// ---- QR code and reply ----

// The link's QR code (byte mode, level M, smallest version) as one line of
// SVG with 8-pixel modules and a 4-module quiet zone; or the encoder's
// failure text ("data too long").
Result<std::string> render_qr_svg(std::string_view link);

struct PairReply {
  std::string node;
  std::string url;
  std::optional<UtcTime> expires;
  uint64_t task_id = 0;
  std::string qr_svg;
};

// Compact {"node","url","expires","task_id","qr_svg"}, expires null when
// absent.
std::string pair_reply_json(const PairReply& r);

// ---- the quick-task flow ----

// A node name is non-empty ASCII letters, digits and "-", and not "all": it
// becomes the task's host limit, so nothing may widen it ("all", "a,b",
// patterns). The one rule for the pair command, the page, the tray and
// enrolment.
bool is_node_name(std::string_view name);
// "Not a node name: {}"
std::string not_a_node_name_text(std::string_view name);

inline constexpr const char* kQuickTaskProject = "Drumal quick tasks";
inline constexpr const char* kPairTemplate = "Pair Wendra device";

// The id of the one project named "Drumal quick tasks"; none or several: the
// status failure 409.
Result<uint32_t, HttpError> find_quick_task_project(
    const std::vector<semaphore::Project>& projects);
// "Semaphore refused: …" for 401 and 403; otherwise the error's own text.
std::string semaphore_refusal_text(const HttpError& e);

// The pairing tasks the flow stopped waiting for, per node: Semaphore may
// still queue or run them, and no second task may start for that node
// while it does. Shared by every caller of the flow.
class PairingTasks {
 public:
  struct Entry {
    uint32_t project = 0;
    uint64_t task = 0;
  };
  std::optional<Entry> find(const std::string& node) const;
  void remember(const std::string& node, Entry e);
  // Forgets the node's entry when it still names this task.
  void forget(const std::string& node, uint64_t task);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// How long a task may stay "waiting" in Semaphore's queue (a template runs
// one task at a time), and how long it may run once it has left it.
inline constexpr std::chrono::seconds kPairQueueLimit{1800};
inline constexpr std::chrono::seconds kPairRunLimit{180};

// Whether a task of this template on a server of this version runs only on
// its host limit. 2.10-2.12 read the task's top-level limit unless the
// template carries prompts without the limit; 2.13+, and a server whose
// version cannot be read, read it only when the template allows it.
bool template_limits_hosts(const semaphore::Template& tpl,
                           const std::optional<semaphore::Version>& version);

// Runs "Pair Wendra device" on the node (already validated by the caller)
// and reads its link. Polls every 1.5 s on the given clock: at most 1800 s
// while the task waits in Semaphore's queue, then at most 180 s from when it
// leaves it. Takes no lock and wakes nobody. Starts nothing when the task
// could run on more than that node (the template's prompts, the server's
// version), or while Semaphore still holds a task for the node that
// `unfinished` remembers; a started task it stops waiting for is
// remembered there.
Result<PairReply> request_pairing_link(const SemaphoreClient& client, const std::string& token,
                                       const std::string& node, Clock& clock,
                                       PairingTasks& unfinished);

}  // namespace corvenal
