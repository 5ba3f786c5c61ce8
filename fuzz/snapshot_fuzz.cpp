// A whole poll cycle: the six answers decoded, folded into one snapshot and
// written as the page's JSON, which must read back strictly with the page's
// fixed keys.
#include "corvenal/health/snapshot.hpp"
#include "poll_inputs.hpp"

using namespace corvenal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split_parts(fuzz::text(data, size), 6);
  const UtcTime now{1'772'370'309, 0};
  Snapshot snap = build_snapshot(fuzz::poll_inputs(parts), Thresholds{}, now);
  std::string written = to_json(snap);
  auto v = fuzz::check_json(written, "the page's snapshot is JSON");
  for (const char* key : {"taken", "level", "headline", "problems", "nodes", "threads", "runners"})
    fuzz::check(v.contains(key), "the page's snapshot has its keys", written);
  fuzz::check_utf8(snap.headline, "the headline is UTF-8");
  fuzz::check(v["headline"].get<std::string>() == snap.headline, "the headline is written as it is",
              written);
  for (const auto& p : snap.problems) fuzz::check_utf8(p.text, "a problem's text is UTF-8");
  return 0;
}
