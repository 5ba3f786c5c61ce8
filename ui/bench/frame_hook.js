// Counts the time the page's own frame callbacks and its render() take; run
// once in the dashboard before the deliveries. The same script serves both
// page benchmarks: page_bench (WebKitGTK) has it built in, render.mjs
// (Chromium) reads it.
if (!window.__bench) {
  const raf = window.requestAnimationFrame.bind(window);
  const draw = window.render;
  window.__bench = { t0: 0, frame: 0, fn: 0, raf };
  window.render = (s) => {
    const t = performance.now();
    try {
      return draw(s);
    } finally {
      window.__bench.fn += performance.now() - t;
    }
  };
  window.requestAnimationFrame = (cb) => raf((ts) => {
    const t = performance.now();
    cb(ts);
    window.__bench.frame += performance.now() - t;
  });
}
