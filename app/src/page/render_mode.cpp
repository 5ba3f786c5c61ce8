/*
 * Finds out whether a GPU render node exists and supplies the script that marks the page for
 * stepped motion.
 */
#include "page/render_mode.hpp"

#include <system_error>

namespace corvenal {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing; the answer is then
  // false.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

const char* stepped_motion_script() {
  // Scripts injected at document start may run before <html> exists.
  return R"js((() => {
  const mark = () => document.documentElement.classList.add('stepped-motion');
  if (document.documentElement) return mark();
  new MutationObserver((_, watch) => {
    if (!document.documentElement) return;
    watch.disconnect();
    mark();
  }).observe(document, { childList: true });
})();)js";
}

}  // namespace corvenal
