// The command line (arguments separated by NUL bytes in the input) and the
// page-file lookup of a request path (the input's last argument): the pair
// page names exactly the node it was given, and a path only ever answers
// with one of the embedded files.
#include "corvenal/ground/url.hpp"
#include "fuzz_support.hpp"
#include "page/assets.hpp"
#include "shell/startup.hpp"

using namespace corvenal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const WebAssets assets = embedded_assets();
  auto s = fuzz::text(data, size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t end = s.find('\0', start);
    args.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  (void)has_autostart_flag(args);
  if (auto node = pair_argument(args)) {
    std::string page = pair_page(*node);
    constexpr std::string_view prefix = "index.html?pair=";
    fuzz::check(page.rfind(prefix, 0) == 0, "the pair page is the dashboard", page);
    std::string_view query = std::string_view(page).substr(prefix.size());
    fuzz::check(
        query.find_first_of("&#?/ +%") == std::string_view::npos || percent_decode(query) == *node,
        "the pair page names exactly its node", page);
    fuzz::check(query.find_first_of("&#? +") == std::string_view::npos,
                "the node stays one query value", page);
  }
  for (bool first_run : {false, true})
    for (bool autostart : {false, true}) {
      auto action = setup_action(args, first_run, autostart);
      if (action.kind == LaunchAction::OpenPair)
        fuzz::check(pair_argument(args) == action.node, "a pair launch names the --pair node");
    }
  (void)second_launch_action(args);

  const std::string& path = args.back();
  if (auto answer = serve_asset(assets, path)) {
    fuzz::check(assets.files.count(answer->path) == 1, "an answer is one of the page files",
                answer->path);
    fuzz::check(!answer->body.empty(), "an answer has a body", answer->path);
    fuzz::check(
        answer->csp.has_value() ==
            (answer->path.size() > 5 && answer->path.substr(answer->path.size() - 5) == ".html"),
        "only pages carry a policy", answer->path);
  }
  (void)file_for_path(assets, path);
  (void)content_type_for(path);
  (void)page_policy(assets, path);
  return 0;
}
