// Forgejo answers: one page of runners as the client decodes it, and the
// Retry-After header of a 429; the runners become the page's summary.
#include "corvenal/health/snapshot.hpp"
#include "corvenal/health/summary.hpp"
#include "corvenal/services/forgejo.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  uint64_t delay =
      forgejo::retry_after_secs(Headers{{"Retry-After", std::string(s.substr(0, 64))}});
  fuzz::check(delay >= forgejo::kMinRetryAfterSecs, "a retry waits at least the minimum");
  auto raws = decode_json<std::vector<forgejo::Raw>>(s);
  if (!raws) return 0;
  std::vector<forgejo::Runner> runners;
  for (auto& raw : raws.value()) runners.push_back(forgejo::Runner::from_raw(std::move(raw)));
  auto summary = runners_summary(RunnersResult::listed(runners));
  fuzz::check_utf8(summary.summary, "the runners summary is UTF-8");
  fuzz::check_row(summary, "the runners summary is JSON");
  return 0;
}
