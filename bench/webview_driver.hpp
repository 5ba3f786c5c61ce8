// Drives a web view from a plain program: waits on the main loop with a
// time limit, runs script in the page and gives its string result.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace corvenal::bench {

// Runs the main loop until done() holds; false after `seconds`.
bool wait_until(const std::function<bool()>& done, double seconds);

// Loads a page (an address, or HTML text when html is set) and waits until
// it has finished loading.
bool load_and_wait(WebKitWebView* view, const std::string& uri_or_html, bool html, double seconds);

// Runs an async function body in the page; its value must be a string.
// On failure (script error or time limit) nothing, with the reason in *why.
std::optional<std::string> call_page(WebKitWebView* view, const std::string& body, double seconds,
                                     std::string* why);

// Runs a script in the page without waiting for it.
void post_script(WebKitWebView* view, const std::string& script);

}  // namespace corvenal::bench
