// RFC 3339 and the services' looser date forms: every date read is written
// back in a form that reads again to the same instant. The time helpers get
// raw 64-bit values as well (they must saturate, never overflow).
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"

using namespace corvenal;

namespace {

void round_trip(const UtcTime& t, std::string_view input) {
  std::string written = format_rfc3339(t);
  auto again = parse_rfc3339(written);
  fuzz::check(again.has_value(), "a written date reads back",
              written + " from " + std::string(input));
  fuzz::check(*again == t, "a written date keeps its instant", written);
  auto c = to_civil(t);
  auto back = from_civil(c);
  fuzz::check(back.has_value() && *back == t, "civil time converts back", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  if (auto t = parse_rfc3339(s)) round_trip(*t, s);
  if (auto t = parse_datetime_lenient(s)) round_trip(*t, s);

  FuzzedDataProvider in(data, size);
  UtcTime a{in.ConsumeIntegral<int64_t>(), in.ConsumeIntegralInRange<uint32_t>(0, 999'999'999)};
  UtcTime b{in.ConsumeIntegral<int64_t>(), in.ConsumeIntegralInRange<uint32_t>(0, 999'999'999)};
  int64_t n = in.ConsumeIntegral<int64_t>();
  (void)seconds_between(a, b);
  (void)seconds_between_f(a, b);
  (void)add_seconds(a, n);
  (void)a.millis();
  (void)UtcTime::from_millis(n);
  (void)saturating_add(std::chrono::steady_clock::now(), in.ConsumeIntegral<uint64_t>());
  std::string written = format_rfc3339(a);
  fuzz::check_utf8(written, "a written date is text");
  return 0;
}
