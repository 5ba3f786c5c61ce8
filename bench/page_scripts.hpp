// The scripts page_bench runs in the dashboard and in the yardstick's blank
// page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// kFrameHook and kYardstick, generated from ui/bench/frame_hook.js and
// ui/bench/yardstick.js (shared with render.mjs).
#include "frame_hook_js.hpp"
#include "yardstick_js.hpp"

namespace corvenal::bench {

// With CORVENAL_PAGE_SECTIONS=1: the time spent in each of the page's
// sections and chart functions (nested ones are counted in both; `measure`
// is the layout forced before the charts are drawn). L_renderX is the layout
// forced right after section X, so the layout is charged to the section that
// caused it; the totals then differ from a plain run.
inline constexpr const char* kSectionHook = R"JS(
window.__sections = {};
for (const name of ['renderHeader', 'renderKpis', 'renderDeck', 'renderNodes', 'renderRunners',
    'renderThreads', 'renderFeed', 'measure', 'radar', 'lineChart', 'sparkline', 'timeline', 'tick']) {
  const f = window[name];
  if (typeof f !== 'function') continue;
  window[name] = function (...args) {
    const t = performance.now();
    try {
      return f.apply(this, args);
    } finally {
      window.__sections[name] = (window.__sections[name] || 0) + performance.now() - t;
      if (name.startsWith('render')) {
        const l = performance.now();
        void document.body.offsetHeight;
        window.__sections['L_' + name] = (window.__sections['L_' + name] || 0) + performance.now() - l;
      }
    }
  };
}
)JS";

inline constexpr const char* kSectionRead = R"JS(
const s = JSON.stringify(window.__sections);
window.__sections = {};
return s;
)JS";

inline constexpr const char* kStart =
    "window.__bench.t0 = performance.now(); window.__bench.frame = 0; window.__bench.fn = 0;";

// After the event's script has run: layout, then the next frame (the page's
// callbacks were queued first and run before ours), then layout again.
inline std::string probe(const std::string& marker) {
  return R"JS(
const b = window.__bench;
const l0 = performance.now();
void document.body.offsetHeight;
const render = performance.now() - b.t0;
const layout = performance.now() - l0;
const fn = b.fn;
await new Promise((r) => b.raf(r));
const f0 = performance.now();
void document.body.offsetHeight;
const frame = b.frame + (performance.now() - f0);
const shown = document.body.textContent.includes()JS" +
         nlohmann::json(marker).dump() + R"JS();
return JSON.stringify({ render, fn, layout, frame, shown });
)JS";
}

inline constexpr const char* kPauseAnimations = R"JS(
document.getAnimations().forEach((a) => a.pause());
return 'paused';
)JS";

// Played again a frame before the delivery, so their restart is not counted.
inline constexpr const char* kResumeAnimations = R"JS(
document.getAnimations().forEach((a) => a.play());
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return 'playing';
)JS";

inline constexpr const char* kFirstDrawn = R"JS(
for (let i = 0; i < 400; i++) {
  if (document.title.startsWith('Corvenal — ')) return 'ready';
  await new Promise((r) => setTimeout(r, 50));
}
return 'the page did not draw its first snapshot';
)JS";

}  // namespace corvenal::bench
