// Semaphore answers: task lists, one task, schedules, templates, projects
// and task output, as the client decodes them; tasks and schedules become
// the page's rows.
#include "corvenal/health/snapshot.hpp"
#include "corvenal/health/summary.hpp"
#include "corvenal/services/semaphore.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  if (auto tasks = decode_json<std::vector<semaphore::Task>>(s)) {
    auto rows = task_rows(tasks.value());
    for (const auto& row : rows) fuzz::check_row(row, "a task row is JSON");
    (void)latest_per_template(rows);
    (void)recent_runs(rows);
    (void)runs_last_day(rows, UtcTime{1'800'000'000, 0});
  }
  if (auto task = decode_json<semaphore::Task>(s))
    fuzz::check_row(task_row(*task), "a task row is JSON");
  if (auto schedules = decode_json<std::vector<semaphore::Schedule>>(s))
    for (const auto& sc : schedules.value())
      fuzz::check_row(schedule_row(sc), "a schedule row is JSON");
  (void)decode_json<std::vector<semaphore::Template>>(s);
  (void)decode_json<std::vector<semaphore::Project>>(s);
  (void)decode_json<std::vector<semaphore::OutputLine>>(s);
  return 0;
}
