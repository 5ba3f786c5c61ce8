// Page benchmark: draws a large snapshot (40 nodes, 400 threads, 500 task
// runs, a full day of thread history per node) ten times in headless Chromium
// and prints the median times. Not run by CI.
//
//   (cd ui/tests && ./run.sh)   # once, installs playwright-core; or: npm ci
//   node ui/bench/render.mjs
import { launch, startServer, stubBridge } from '../tests/harness.mjs';

const RUNS = 10;
const NOW = Date.now();
const iso = (msAgo) => new Date(NOW - msAgo).toISOString();
const ACTIVITIES = ['input', 'working', 'background', 'error', 'idle'];
const STATES = ['ok', 'ok', 'ok', 'failed', 'running', 'stopped'];

function bigSnapshot() {
  const names = Array.from({ length: 40 }, (_, i) => `node-${String(i + 1).padStart(2, '0')}`);
  const up = (i) => i % 8 !== 7;
  const nodes = names.map((name, i) => ({
    id: `id${i}`,
    name,
    host: `10.0.1.${i + 1}`,
    status: up(i) ? 'up' : 'down',
    level: ['ok', 'warn', 'critical', 'ok'][i % 4],
    reasons: i % 4 === 1 ? ['Disk 85%'] : [],
    cpu: (i * 7.3) % 100,
    memory: (i * 11.1) % 100,
    disk: (i * 13.7) % 100,
    temp: i % 5 ? 40 + (i % 30) : null,
    load: i / 10,
    uptime: 86400 * (i % 9) + 3600 * i,
    services_total: 10,
    services_failed: i % 3,
    version: '0.12.3',
  }));
  const history = names.map((name, i) => ({
    id: `id${i}`,
    name,
    points: Array.from({ length: 60 }, (_, k) => ({
      t: NOW - 30000 - (59 - k) * 60000,
      cpu: (i * 3 + k) % 100,
      memory: 50 + (k % 20),
      net_up: 1000 * k,
      net_down: 5000 * k,
      temp: 50 + (k % 10),
      disk_read: 2000 * k,
      disk_write: 1000 * k,
      load: 1,
    })),
  }));
  const threads = Array.from({ length: 400 }, (_, i) => ({
    node: names[i % 40],
    activity: ACTIVITIES[Math.min(4, Math.floor(i / 40))],
    title: `Thread ${i} with a reasonably long title that needs cutting`,
    project: 'lab',
    model: 'gpt-5',
    provider: null,
    branch: 'main',
    turn_started: iso(60000),
    updated: iso(i * 60000),
    plan: i % 3 ? null : { step: 'step', completedSteps: i % 5, totalSteps: 5 },
  }));
  const wendra = names.filter((_, i) => up(i)).map((node, i) => ({
    node,
    error: i % 10 === 9 ? 'connecting…' : null,
    total: 10,
    working: 1,
    background: 1,
    input: i % 2,
    today: 5,
  }));
  const wendraNodes = {};
  for (const w of wendra) {
    wendraNodes[w.node] = Array.from({ length: 1440 }, (_, k) => ({ t: NOW - (1440 - k) * 60000, working: (k >> 5) % 6, input: 0, open: 5 }));
  }
  const runs = Array.from({ length: 500 }, (_, i) => ({
    name: `Template ${i % 17}`,
    state: STATES[i % STATES.length],
    started: iso(i * 170000),
    ended: iso(i * 170000 - 60000),
    user: 'alice',
    message: 'done',
  }));
  return {
    taken: iso(2000),
    level: 'critical',
    headline: 'many problems',
    problems: [{ level: 'critical', text: 'node-08 is down' }],
    nodes,
    history,
    threads,
    wendra,
    wendra_history: { nodes: wendraNodes },
    day: runs,
    recent: runs.slice(0, 15),
    schedules: [{ name: 'Nightly', cron: '0 3 * * *', active: true }],
    runners: { configured: true, level: 'ok', summary: 'all online', online: 3, busy: 1, idle: 2, error: null, runners: [] },
    beszel_error: null,
    semaphore_error: null,
  };
}

const { server, url } = await startServer();
const browser = await launch();
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.addInitScript(stubBridge, { snapshot: null });
  await page.goto(url + 'index.html');
  const times = await page.evaluate(
    async ([snapshot, runs]) => {
      // Time the card charts drawn in the next animation frame as well.
      const frameWork = { ms: 0 };
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) =>
        raf((ts) => {
          const t = performance.now();
          cb(ts);
          frameWork.ms += performance.now() - t;
        });
      const out = [];
      for (let i = 0; i < runs; i++) {
        frameWork.ms = 0;
        const t0 = performance.now();
        render(snapshot);
        void document.body.offsetHeight; // style and layout of the new content
        const t1 = performance.now();
        await new Promise((done) => raf(() => raf(done)));
        out.push({ render: t1 - t0, frame: frameWork.ms });
      }
      return out;
    },
    [bigSnapshot(), RUNS],
  );
  // A yardstick for the machine's speed: plain elements built and laid out.
  const reference = await page.evaluate(() => {
    const box = document.createElement('div');
    document.body.append(box);
    const t = performance.now();
    box.replaceChildren(...Array.from({ length: 10000 }, (_, i) => Object.assign(document.createElement('div'), { textContent: 'row ' + i })));
    void document.body.offsetHeight;
    const ms = performance.now() - t;
    box.remove();
    return ms;
  });
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2;
  };
  const render = median(times.map((t) => t.render));
  const frame = median(times.map((t) => t.frame));
  const total = median(times.map((t) => t.render + t.frame));
  console.log(`snapshot: 40 nodes, 400 threads, 500 task runs; ${RUNS} renders`);
  console.log(`median render + layout: ${render.toFixed(1)} ms`);
  console.log(`median card charts (next frame): ${frame.toFixed(1)} ms`);
  console.log(`median total: ${total.toFixed(1)} ms (target < 30 ms)`);
  console.log(`reference: 10,000 plain divs built and laid out in ${reference.toFixed(1)} ms on this machine`);
} finally {
  await browser.close();
  server.close();
}
