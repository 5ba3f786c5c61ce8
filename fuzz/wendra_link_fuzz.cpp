// The pairing link from a task's output, the token endpoint's reply and the
// stored token: what is kept must be written back and read to the same
// token, and a kept base is text (it is stored and shown).
#include "corvenal/agents/wendra.hpp"
#include "fuzz_support.hpp"

using namespace corvenal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = fuzz::text(data, size);
  if (auto link = wendra::parse_pairing_link(s)) {
    fuzz::check(!link->bootstrap.empty(), "a link has a bootstrap token", s);
    fuzz::check(link->base.rfind("https://", 0) == 0, "a link's base is https", link->base);
    fuzz::check_utf8(link->base, "a link's base is UTF-8");
    wendra::WendraToken t{link->base, link->bootstrap, UtcTime{1'900'000'000, 0}};
    if (is_valid_utf8(t.token)) {
      auto back = wendra::parse_token_json(wendra::token_json(t));
      fuzz::check(back.has_value() && *back == t, "a token built from a link is stored intact",
                  wendra::token_json(t));
    }
  }

  json::ParseOptions opts;
  opts.max_bytes = 64u << 10;
  opts.max_depth = 16;
  (void)json::decode_text<wendra::TokenResponse>(s, opts);

  if (auto t = wendra::parse_token_json(s)) {
    std::string written = wendra::token_json(*t);
    fuzz::check_json(written, "a stored token is JSON");
    auto back = wendra::parse_token_json(written);
    fuzz::check(back.has_value(), "a stored token reads back", written);
    fuzz::check(*back == *t, "a stored token keeps its value", written);
  }
  return 0;
}
