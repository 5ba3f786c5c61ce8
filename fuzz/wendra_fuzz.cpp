// An agent server's shell answer (object or positional form), as the poll
// decodes it; its threads become the page's rows and the node's counts.
#include "corvenal/agents/wendra.hpp"
#include "corvenal/health/snapshot.hpp"
#include "corvenal/health/summary.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto shell = wendra::decode_shell(fuzz::text(data, size));
  if (!shell) {
    fuzz::check_utf8(shell.error().display(), "a shell failure is UTF-8");
    return 0;
  }
  const UtcTime now{1'800'000'000, 0};
  for (const auto& t : shell->threads) (void)classify_thread(t);
  auto rows = thread_rows(shell->threads, now, "alpha", shell->projects);
  sort_thread_rows(rows);
  for (const auto& row : rows) fuzz::check_row(row, "a thread row is JSON");
  std::vector<NodeShell> shells;
  shells.push_back(NodeShell{"alpha", std::move(shell).value()});
  auto step = thread_step(shells, now);
  for (const auto& w : step.wendra) fuzz::check_row(w, "a node's thread counts are JSON");
  return 0;
}
