// Page benchmark in headless Chromium: the dashboard gets ten different
// snapshots (metrics and thread rows change each time) for a small and a large
// lab, each as a `snapshot` event, and the median time from delivery to render
// and layout, plus the card charts of the next frame, is printed. The
// snapshots are the program's own JSON, written by page_bench, so that both
// engines draw the same data. The yardstick, measured in the same run: 10,000
// plain divs built and laid out in a second, blank page, once before every
// delivery. Not run by CI.
//
//   cmake --build build --target page_bench   # once
//   (cd ui/tests && npm ci)                   # once, installs playwright-core
//   node ui/bench/render.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { UI_DIR, launch, startServer, stubBridge } from '../tests/harness.mjs';

const RUNS = 10;
const ROUNDS = [
  { name: 'small', title: '5 nodes / 20 threads / 60 runs', first: 1, goal: 0.2 },
  { name: 'large', title: '40 nodes / 400 threads / 500 runs', first: 100, goal: 1.0 },
];
const pageBench = process.env.PAGE_BENCH || join(UI_DIR, '..', 'build', 'bench', 'page_bench');

function readSnapshots() {
  const dir = mkdtempSync(join(tmpdir(), 'corvenal-snapshots-'));
  try {
    execFileSync(pageBench, ['--write-snapshots', dir], { stdio: ['ignore', 'ignore', 'inherit'] });
    const read = (file) => readFileSync(join(dir, file), 'utf8');
    return {
      start: read('start.json'),
      rounds: ROUNDS.map((r) => Array.from({ length: RUNS + 1 }, (_, i) => read(`${r.name}-${i}.json`))),
    };
  } catch (e) {
    console.error(`render.mjs: couldn't get the snapshots from ${pageBench} (build it first): ${e.message}`);
    process.exit(1);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2;
};

// A script of ui/bench (a function body, shared with page_bench) as an expression.
const benchScript = (file) => `(() => {\n${readFileSync(new URL(file, import.meta.url), 'utf8')}\n})()`;

// The yardstick's blank page; one build of 10,000 plain divs from an empty box.
async function blankPage(context) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.setContent('<!doctype html><html><body></body></html>');
  return page;
}

// page_bench runs the same script: a function body that returns the time as text.
const yardstickScript = benchScript('yardstick.js');
async function yardstickOnce(page) {
  const text = await page.evaluate(yardstickScript);
  const ms = Number(text);
  if (typeof text !== 'string' || !Number.isFinite(ms)) throw new Error(`the yardstick gave ${text}, not a time`);
  return ms;
}

// The dashboard's endless animations slow down everything beside them: they
// are paused while the yardstick runs, and played again a frame before the
// delivery, so that their restart is not counted.
const pauseAnimations = () => document.getAnimations().forEach((a) => a.pause());
function resumeAnimations() {
  document.getAnimations().forEach((a) => a.play());
  return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
}

// One delivery: parse and hand over the event, layout, then the next frame
// (the page's own callbacks were queued first), then layout again.
function deliver([text, marker]) {
  const b = window.__bench;
  return new Promise((done) => {
    b.frame = 0;
    b.fn = 0;
    const t0 = performance.now();
    window.__stub.emit('snapshot', JSON.parse(text));
    const l0 = performance.now();
    void document.body.offsetHeight;
    const render = performance.now() - t0;
    const layout = performance.now() - l0;
    const fn = b.fn;
    b.raf(() => {
      const f0 = performance.now();
      void document.body.offsetHeight;
      const frame = b.frame + (performance.now() - f0);
      done({ render, fn, layout, frame, shown: document.body.textContent.includes(marker) });
    });
  });
}

// Counts the time the page's own frame callbacks and its render() take.
const frameHook = benchScript('frame_hook.js');

const snapshots = readSnapshots();
const { server, url } = await startServer();
const browser = await launch();
try {
  // The yardstick runs in a second page, once before every delivery, so
  // that both see the same load of the machine.
  const blank = await blankPage(browser.context);
  for (let i = 0; i < 3; i++) await yardstickOnce(blank); // warm-up
  const yard = [];
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.addInitScript(stubBridge, { snapshot: JSON.parse(snapshots.start) });
  await page.goto(url + 'index.html');
  await page.waitForFunction(() => document.title.startsWith('Corvenal — '), null, { timeout: 60000 });
  await page.evaluate(frameHook);
  const figures = [];
  for (const [r, round] of ROUNDS.entries()) {
    const times = [];
    for (let i = 0; i <= RUNS; i++) {
      await page.evaluate(pauseAnimations);
      const y = await yardstickOnce(blank);
      await page.evaluate(resumeAnimations);
      if (i > 0) yard.push(y);
      const t = await page.evaluate(deliver, [snapshots.rounds[r][i], `Poll ${round.first + i}:`]);
      if (!t.shown) throw new Error(`the page did not show snapshot ${i} of ${round.title}`);
      if (i > 0) times.push(t); // the first one warms up
    }
    figures.push({
      bytes: snapshots.rounds[r][RUNS].length,
      render: median(times.map((t) => t.render)),
      fn: median(times.map((t) => t.fn)),
      layout: median(times.map((t) => t.layout)),
      frame: median(times.map((t) => t.frame)),
      total: median(times.map((t) => t.render + t.frame)),
    });
  }
  const agent = await page.evaluate(() => navigator.userAgent);
  const y = median(yard);
  const version = (agent.match(/Chrome\/[\d.]+/) || ['Chromium'])[0];
  console.log(`${version}, load average: ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  console.log(`yardstick: 10,000 plain divs built and laid out in a blank page: ${y.toFixed(1)} ms (median of ${yard.length})`);
  for (const [r, round] of ROUNDS.entries()) {
    const f = figures[r];
    console.log(`${round.title} (${Math.round(f.bytes / 1024)} KB), median of ${RUNS} different snapshots:`);
    console.log(
      `  delivery to render + layout ${f.render.toFixed(1)} ms (render() ${f.fn.toFixed(1)}, then layout ${f.layout.toFixed(1)}), ` +
        `next-frame charts + layout ${f.frame.toFixed(1)} ms`,
    );
    console.log(`  total ${f.total.toFixed(1)} ms = ${(f.total / y).toFixed(2)}x yardstick (goal <= ${round.goal.toFixed(1)}x)`);
  }
} finally {
  await browser.close();
  server.close();
}
