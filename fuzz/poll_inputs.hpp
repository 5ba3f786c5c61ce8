// One poll cycle's answers from one fuzz input: six documents separated by
// "\n---\n" lines (systems, statistics, tasks, schedules, runners, one
// agent-server shell), each decoded as the poller decodes it.
#pragma once

#include "corvenal/agents/wendra.hpp"
#include "corvenal/health/summary.hpp"
#include "corvenal/services/beszel.hpp"
#include "corvenal/services/forgejo.hpp"
#include "corvenal/services/semaphore.hpp"
#include "fuzz_support.hpp"

namespace fuzz {

inline std::string failure_text(const corvenal::HttpError& e) { return e.display(); }

// T is named by the caller and R is deduced from the decoder's result; a failure is flattened to
// its display text, a success is moved out.
template <class T, class R>
corvenal::Result<T> as_result(R decoded) {
  if (!decoded) return corvenal::err(failure_text(decoded.error()));
  return std::move(decoded).value();
}

// Indexes parts 0 to 5 unchecked, so callers must pass at least six; split_parts pads a short
// input with empty views to guarantee that.
inline corvenal::PollInputs poll_inputs(const std::vector<std::string_view>& parts) {
  using namespace corvenal;
  PollInputs in;
  if (auto systems = decode_json<beszel::List<beszel::System>>(parts[0]))
    in.systems = std::move(systems->items);
  else
    in.systems = err(failure_text(systems.error()));
  // Unlike the other documents, a failed decode records no error here: in.stats just keeps its
  // initial value.
  if (auto stats =
          decode_json<beszel::List<beszel::StatRecord>>(parts[1], beszel::stats_parse_options()))
    in.stats = std::move(stats->items);
  in.tasks =
      as_result<std::vector<semaphore::Task>>(decode_json<std::vector<semaphore::Task>>(parts[2]));
  in.schedules = as_result<std::vector<semaphore::Schedule>>(
      decode_json<std::vector<semaphore::Schedule>>(parts[3]));
  // Tested before decoding, so an absent or empty fifth document gives the not-configured state
  // instead of going through the decoder.
  if (parts[4].empty()) {
    in.runners = RunnersResult::not_configured();
  } else if (auto raws = decode_json<std::vector<forgejo::Raw>>(parts[4])) {
    std::vector<forgejo::Runner> runners;
    for (auto& raw : raws.value()) runners.push_back(forgejo::Runner::from_raw(std::move(raw)));
    in.runners = RunnersResult::listed(std::move(runners));
  } else {
    in.runners = RunnersResult::failed(failure_text(raws.error()));
  }
  // The entry is added even when decoding fails; its result then carries the error text.
  in.shells.push_back(NodeShell{"alpha", as_result<wendra::Shell>(wendra::decode_shell(parts[5]))});
  return in;
}

}  // namespace fuzz
