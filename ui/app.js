// The dashboard page script: draws every snapshot whole and drives the few
// commands the page can start. Runs after charts.js, in the same global scope.
'use strict';

const NODE_COLORS = ['#00a3be', '#d9772c', '#9a72f5', '#e24a9c'];
const LEVEL_TEXT = { ok: 'NOMINAL', warn: 'DEGRADED', critical: 'CRITICAL', unknown: 'NO SIGNAL' };
const ACTIVITY_TEXT = { input: 'NEEDS YOU', working: 'WORKING', background: 'BACKGROUND', error: 'ERROR', idle: 'IDLE' };
const RUNNER_TEXT = { idle: 'IDLE', busy: 'BUSY', offline: 'OFFLINE', unknown: 'UNKNOWN' };
const STATE_MARK = { ok: '✓', failed: '✗', running: '▶', stopped: '■' };
const SHOWN_IDLE = 6;
const BUSY_PHASES = ['checking', 'downloading', 'verifying', 'waiting', 'installing'];
const RUNNERS_UNCONFIGURED =
  "To enable monitoring, set forgejo_token_ref in config.json to a 1Password reference for an organization owner's token limited to read:organization, then restart Corvenal.";
const NO_RUNNERS = 'No runners are registered for this organization. Open Forgejo to check the runner setup.';

const percentText = (v) => (v < 10 ? v.toFixed(1) : v.toFixed(0)) + '%';
const sumOf = (a, b) => (finite(a) && finite(b) ? a + b : NaN);
const METRICS = {
  cpu: { value: (p) => p.cpu, max: 100, format: percentText },
  memory: { value: (p) => p.memory, max: 100, format: percentText },
  net: { value: (p) => sumOf(p.net_up, p.net_down), max: null, format: (v, long) => bytes(v, long) },
  temp: { value: (p) => p.temp, max: null, format: (v) => v.toFixed(0) + '°' },
  disk: { value: (p) => sumOf(p.disk_read, p.disk_write), max: null, format: (v, long) => bytes(v, long) },
};
const WENDRA_CHART = {
  minutes: 1440,
  ticks: [1440, 1080, 720, 360, 0],
  step: true,
  minMax: 3,
  format: (v) => String(Math.round(v)),
};

const bridge = window.__CORVENAL__;
const invoke = bridge.core.invoke.bind(bridge.core);
const listen = bridge.event.listen.bind(bridge.event);

let current = null;
let resizeTimer = null;
let pairingRun = 0;
let expiresTimer = null;
const unmeasured = [];

// ---- shared helpers ------------------------------------------------------

const $ = (id) => document.getElementById(id);
const list = (v) => (Array.isArray(v) ? v.filter((x) => x !== null && typeof x === 'object') : []);
const text = (v) => (v === null || v === undefined ? '' : String(v));
const upper = (v) => text(v).toUpperCase();
const count = (v) => (finite(v) ? v : 0);
const own = (table, key) => typeof key === 'string' && Object.hasOwn(table, key);
const levelWord = (v) => (own(LEVEL_TEXT, v) ? v : 'unknown');
const isUp = (n) => n.status === 'up';
// The names the pair command takes (the program's own rule): letters, digits
// and '-', never the inventory's groups of every host or of the ungrouped.
const isNodeName = (name) =>
  typeof name === 'string' && /^[A-Za-z0-9-]+$/.test(name) && name !== 'all' && name.toLowerCase() !== 'ungrouped';
const collator = new Intl.Collator();
const SECONDS_FORMAT = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
const byName = (a, b) => collator.compare(text(a.name), text(b.name));

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const key of Object.keys(props)) {
      if (key === 'style') node.style.cssText = props[key];
      else node[key] = props[key];
    }
  }
  // One append for all children: thousands of rows are built per render.
  const kept = [];
  for (const child of children) {
    if (child === null || child === undefined) continue;
    kept.push(child instanceof Node ? child : String(child));
  }
  if (kept.length) node.append(...kept);
  return node;
}

// ---- updating in place -----------------------------------------------------
// A render builds its sections detached, then copies them into the page node
// by node: what did not change keeps its element, so the browser neither
// styles and lays it out again nor restarts its animation.

// Chart boxes are drawn after the build, into the element now in the page.
const drawnBoxes = new WeakSet();
const liveBoxes = new WeakMap();
const live = (box) => liveBoxes.get(box) || box;
const HANDLERS = ['onclick'];
const keyOf = (n) => (n.nodeType === Node.ELEMENT_NODE ? (n.getAttribute('data-key') ?? undefined) : undefined);
const sameKind = (a, b) => a.nodeType === b.nodeType && a.nodeName === b.nodeName;

// Like box.replaceChildren(...fresh). Children with a data-key are matched by
// it, the others by their place.
function patch(box, ...fresh) {
  const nodes = [];
  for (const n of fresh) {
    if (n !== null && n !== undefined) nodes.push(n instanceof Node ? n : document.createTextNode(String(n)));
  }
  patchChildren(box, nodes);
}

// The same for an array of nodes, however long (no argument list).
function patchChildren(box, nodes) {
  const wanted = new Set();
  for (const n of nodes) if (keyOf(n) !== undefined) wanted.add(keyOf(n));
  const byKey = new Map();
  for (const old of [...box.childNodes]) {
    const k = keyOf(old);
    if (k === undefined) continue;
    if (wanted.has(k) && !byKey.has(k)) byKey.set(k, old);
    else old.remove();
  }
  let cursor = box.firstChild;
  for (const n of nodes) {
    const k = keyOf(n);
    let old = null;
    if (k !== undefined) {
      old = byKey.get(k) || null;
      byKey.delete(k);
    } else if (cursor && keyOf(cursor) === undefined) {
      old = cursor;
    }
    if (old && sameKind(old, n)) {
      if (old === cursor) cursor = cursor.nextSibling;
      else box.insertBefore(old, cursor);
      patchNode(old, n);
      continue;
    }
    if (old) {
      if (old === cursor) cursor = cursor.nextSibling;
      old.remove();
    }
    box.insertBefore(n, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
}

function patchNode(a, b) {
  if (a === b) return;
  if (a.nodeType !== Node.ELEMENT_NODE) {
    if (a.nodeValue !== b.nodeValue) a.nodeValue = b.nodeValue;
    return;
  }
  const attrs = b.attributes;
  for (let i = 0; i < attrs.length; i++) {
    const { name, value } = attrs[i];
    if (a.getAttribute(name) !== value) a.setAttribute(name, value);
  }
  // a now holds all of b's attributes: it has others only when it has more.
  if (a.attributes.length !== attrs.length) {
    for (const { name } of [...a.attributes]) if (!b.hasAttribute(name)) a.removeAttribute(name);
  }
  for (const h of HANDLERS) if (a[h] !== b[h]) a[h] = b[h];
  if (drawnBoxes.has(b)) {
    liveBoxes.set(b, a);
    return;
  }
  patchChildren(a, [...b.childNodes]);
}

let colorNames = { of: undefined, names: [] };

function colorOf(name) {
  if (colorNames.of !== current) {
    const names = current ? list(current.nodes).map((n) => text(n.name)) : [];
    colorNames = { of: current, names: names.sort() };
  }
  const i = colorNames.names.indexOf(name);
  return NODE_COLORS[i < 0 ? 0 : i % NODE_COLORS.length];
}

// Seconds in the largest unit that keeps them under its next step: 42s, 5m, 7h, 2d.
function span(s) {
  if (s < 60) return Math.round(s) + 's';
  if (s < 3600) return Math.round(s / 60) + 'm';
  if (s < 86400) return Math.round(s / 3600) + 'h';
  return Math.round(s / 86400) + 'd';
}

function ago(iso) {
  const t = parseTime(iso);
  if (!Number.isFinite(t)) return '';
  return span(Math.max(0, (Date.now() - t) / 1000));
}

function duration(start, end) {
  const s = Math.round((parseTime(end) - parseTime(start)) / 1000);
  if (!Number.isFinite(s)) return '';
  if (s < 60) return s + 's';
  return Math.floor(s / 60) + 'm' + String(s % 60).padStart(2, '0') + 's';
}

function uptime(secs) {
  const v = Math.max(0, count(secs));
  const d = Math.floor(v / 86400);
  const h = Math.floor((v % 86400) / 3600);
  if (d !== 0) return `${d}d ${h}h`;
  return `${h}h ${Math.floor((v % 3600) / 60)}m`;
}

function bytes(v, long) {
  const units = ['B', 'KB', 'MB', 'GB'];
  let n = count(v);
  let u = 0;
  while (n >= 1000 && u < units.length - 1) {
    n /= 1000;
    u++;
  }
  const digits = u === 0 || n >= 100 ? 0 : 1;
  return long ? `${n.toFixed(digits)} ${units[u]}/s` : n.toFixed(digits) + units[u];
}

function time(iso) {
  const t = parseTime(iso);
  if (!Number.isFinite(t)) return '--:--:--';
  return SECONDS_FORMAT.format(new Date(t));
}

// ---- render cycle, header and clock ---------------------------------------

// Charts that the running render draws once every section is built: reading
// their sizes mid-build would lay out the page once per section.
let drawing = null;

function drawIn(box, draw) {
  if (drawing) drawing.push([box, draw]);
  else draw();
}

function render(s) {
  if (!s || typeof s !== 'object') return;
  current = s;
  drawing = [];
  // A section that trips over an odd snapshot must not keep the others from drawing.
  for (const section of [renderHeader, renderKpis, renderDeck, renderNodes, renderRunners, renderThreads, renderFeed]) {
    try {
      section(s);
    } catch (e) {
      console.error(section.name, e);
    }
  }
  const charts = drawing;
  drawing = null;
  measure(charts.map((c) => c[0]));
  for (const [box, draw] of charts) {
    try {
      draw();
    } catch (e) {
      console.error('chart', e);
    }
  }
  dropLostTooltip();
  tick();
}

function renderHeader(s) {
  const lvl = levelWord(s.level);
  $('level').className = 'level ' + lvl;
  $('level-text').textContent = LEVEL_TEXT[lvl];
  $('headline').textContent = text(s.headline);
  document.title = 'Corvenal — ' + text(s.headline);
  const problems = list(s.problems);
  const alerts = $('alerts');
  alerts.hidden = problems.length === 0;
  alerts.className = s.level === 'critical' ? 'alerts critical' : 'alerts';
  patch(
    alerts,
    ...problems.map((p) =>
      el('div', null, el('span', { className: 'tag ' + levelWord(p.level) }, upper(p.level)), el('span', null, text(p.text))),
    ),
  );
}

function tick() {
  $('clock').textContent = SECONDS_FORMAT.format(new Date());
  if (current) $('sync').textContent = 'SYNC ' + ago(current.taken) + ' AGO';
}

// ---- key figures, deck and node cards ------------------------------------

// A service that could not be read shows "—" with the failure as its note
// (the error text in the tooltip): no figure of it stands for a quiet lab.
function unreachable(figure, sub, service, error) {
  $(figure).textContent = '—';
  $(sub).textContent = service + ' UNREACHABLE';
  $(sub).title = text(error);
}

function renderKpis(s) {
  const nodes = list(s.nodes);
  const up = nodes.filter(isUp);
  $('kpi-nodes-sub').title = '';
  $('kpi-tasks-sub').title = '';
  if (s.beszel_error != null) {
    unreachable('kpi-nodes', 'kpi-nodes-sub', 'BESZEL', s.beszel_error);
    $('kpi-cpu').textContent = '—';
    patch($('kpi-cpu-spark'));
  } else {
    patch($('kpi-nodes'), String(up.length), el('small', null, ' / ' + nodes.length));
    $('kpi-nodes-sub').textContent = nodes.map((n) => upper(n.name) + ' ' + (isUp(n) ? '▲' : '▼')).join('  ');
    renderCpu(s, up);
  }

  renderWendraKpi(s);
  const day = list(s.day);
  const failed = day.filter((r) => r.state === 'failed').length;
  if (s.semaphore_error != null) {
    unreachable('kpi-tasks', 'kpi-tasks-sub', 'SEMAPHORE', s.semaphore_error);
    return;
  }
  patch($('kpi-tasks'), String(day.filter((r) => r.state === 'ok').length), el('small', null, ' / ' + day.length));
  $('kpi-tasks-sub').textContent = failed > 0 ? failed + ' FAILED' : 'ALL SUCCEEDED';
}

function renderCpu(s, up) {
  const cpus = up.map((n) => n.cpu).filter(finite);
  const mean = cpus.length ? cpus.reduce((a, b) => a + b, 0) / cpus.length : 0;
  patch($('kpi-cpu'), mean.toFixed(1), el('small', null, ' %'));
  const buckets = new Map();
  for (const series of list(s.history)) {
    for (const p of list(series.points)) {
      if (!finite(p.t) || !finite(p.cpu)) continue;
      const key = Math.round(p.t / 60000) * 60000;
      const b = buckets.get(key) || { sum: 0, n: 0 };
      b.sum += p.cpu;
      b.n += 1;
      buckets.set(key, b);
    }
  }
  const spark = [...buckets.entries()].sort((a, b) => a[0] - b[0]).map(([t, b]) => [t, b.sum / b.n]);
  drawIn($('kpi-cpu-spark'), () => sparkline($('kpi-cpu-spark'), spark, CHROME, null));
}

function renderWendraKpi(s) {
  $('kpi-wendra-sub').title = '';
  // No count is known when no agent server was asked (their nodes come from
  // Beszel's node list, and none was asked without it: no summaries), or
  // when every one asked failed.
  if (s.wendra_error != null) {
    if (list(s.wendra).length > 0) {
      unreachable('kpi-wendra', 'kpi-wendra-sub', 'WENDRA', s.wendra_error);
      return;
    }
    $('kpi-wendra').textContent = '—';
    $('kpi-wendra-sub').textContent = 'NODES UNKNOWN';
    $('kpi-wendra-sub').title = text(s.wendra_error);
    return;
  }
  const threads = list(s.threads);
  const running = threads.filter((t) => t.activity === 'working' || t.activity === 'background').length;
  const waiting = threads.filter((t) => t.activity === 'input').length;
  patch($('kpi-wendra'), String(running), el('small', null, ' / ' + threads.length));
  $('kpi-wendra-sub').textContent =
    waiting > 0
      ? waiting + ' WAITING ON YOU'
      : list(s.wendra).some((w) => w.error != null)
        ? 'LINKING NODES…'
        : 'THREADS ACROSS NODES';
}

function renderDeck(s) {
  const nodes = list(s.nodes).sort(byName);
  radar(
    $('radar'),
    nodes.map((n) => ({ name: text(n.name), color: colorOf(n.name), cpu: n.cpu, level: n.level, up: isUp(n) })),
  );
  patch(
    $('legend'),
    ...nodes.map((n) => {
      const c = colorOf(n.name);
      return el('span', null, el('i', { style: `background:${c};color:${c}` }), upper(n.name));
    }),
  );
  drawCharts();
}

function drawCharts() {
  if (!current) return;
  const history = list(current.history).sort(byName);
  for (const box of document.querySelectorAll('.charts .chart')) {
    const metric = box.dataset.metric;
    if (metric === 'wendra') {
      const series = history.map((h) => ({ name: text(h.name), color: colorOf(h.name), points: wendraPoints(current, h.name) }));
      drawIn(box, () => lineChart(box, series, WENDRA_CHART));
      continue;
    }
    const m = METRICS[metric];
    if (!m) continue;
    const series = history.map((h) => ({ name: text(h.name), color: colorOf(h.name), points: metricPoints(h.points, m.value) }));
    drawIn(box, () => lineChart(box, series, { minutes: 60, max: m.max, format: m.format }));
  }
}

// [t, value] of each sample that has both: one pass, as five charts read
// every node's hour of samples on each render.
function metricPoints(samples, value) {
  const points = [];
  if (!Array.isArray(samples)) return points;
  for (const p of samples) {
    if (p === null || typeof p !== 'object' || !finite(p.t)) continue;
    const v = value(p);
    if (finite(v)) points.push([p.t, v]);
  }
  return points;
}

// Up to 1440 samples per node, read several times per render: kept per samples list.
const wendraPointsOf = new WeakMap();

function wendraPoints(s, node) {
  const nodes = s && s.wendra_history && s.wendra_history.nodes;
  if (!nodes || typeof nodes !== 'object' || !Object.hasOwn(nodes, node)) return [];
  const samples = nodes[node];
  if (!Array.isArray(samples)) return [];
  let points = wendraPointsOf.get(samples);
  if (!points) {
    points = metricPoints(samples, (x) => x.working);
    wendraPointsOf.set(samples, points);
  }
  return points;
}

function level(value, warn, critical) {
  if (value >= critical) return 'critical';
  if (value >= warn) return 'warn';
  return 'ok';
}

function fact(label, value) {
  return el('div', null, el('label', null, label), el('b', null, ...[value].flat()));
}

// What a node card is drawn from. `shows` holds all of it that the card's
// texts and shapes show (its charts are drawn again on every render anyway).
function cardInputs(n, s) {
  const color = colorOf(n.name);
  const summary = list(s.wendra).find((w) => w.node === n.name) || null;
  const series = list(s.history).find((h) => h.id === n.id) || null;
  const points = series ? list(series.points) : [];
  const last = points.length ? points[points.length - 1] : null;
  const peak = wendraPoints(s, n.name).reduce((m, p) => Math.max(m, p[1]), 0);
  return { color, summary, points, last, peak, shows: JSON.stringify([n, color, summary, last, peak]) };
}

function nodeCard(n, s, inputs) {
  const { color, summary, points, last } = inputs;
  const up = isUp(n);

  const card = el('article', { className: 'node panel ' + levelWord(n.level) });
  card.dataset.key = text(n.id) + ' ' + text(n.name);
  card.style.setProperty('--node-color', color);
  const pair = up && isNodeName(n.name) ? el('button', { textContent: 'PAIR WENDRA', onclick: () => startPairing(n.name) }) : null;
  card.append(
    el(
      'div',
      { className: 'node-head' },
      el(
        'div',
        null,
        el('div', { className: 'node-name' }, el('i'), upper(n.name)),
        el('div', { className: 'host' }, `${text(n.host)} · ${upper(n.status)} · AGENT ${text(n.version) || '?'}`),
      ),
      pair,
    ),
  );
  const reasons = Array.isArray(n.reasons) ? n.reasons.map(text) : [];
  if (reasons.length) card.append(el('div', { className: 'reasons' }, '⚠ ' + reasons.join(' · ')));
  if (!up) return card;

  card.append(
    el(
      'div',
      { className: 'gauges' },
      gauge('CPU', n.cpu, level(n.cpu, 90, 101)),
      gauge('MEM', n.memory, level(n.memory, 90, 101)),
      gauge('DISK', n.disk, level(n.disk, 80, 90)),
    ),
  );
  const pairOf = (a, b) => (last ? [el('span', null, bytes(last[a])), ' / ', el('span', null, bytes(last[b]))] : ['—']);
  const total = count(n.services_total);
  card.append(
    el(
      'div',
      { className: 'facts' },
      fact('TEMP', finite(n.temp) ? n.temp.toFixed(0) + '°C' : '—'),
      fact('LOAD 1M', finite(n.load) ? n.load.toFixed(2) : '—'),
      fact('UPTIME', uptime(n.uptime)),
      fact('NET ↓/↑', pairOf('net_down', 'net_up')),
      fact('SERVICES', total ? `${total - count(n.services_failed)}/${total}` : '—'),
      fact('DISK R/W', pairOf('disk_read', 'disk_write')),
    ),
  );
  const spark = el('div', { className: 'spark', title: 'CPU, last 60 min' });
  const block = wendraBlock(n, summary, inputs.peak);
  card.append(spark, block);
  const chart = block.querySelector('.chart');
  for (const box of [spark, chart]) if (box) drawnBoxes.add(box);
  drawCardCharts(n, s, inputs, spark, chart);
  return card;
}

// Card charts wait for layout so that they are drawn at the card's real size;
// the first card's frame callback measures the boxes of all of them.
function drawCardCharts(n, s, inputs, spark, chart) {
  if (!spark) return;
  const { color, points } = inputs;
  unmeasured.push(spark, ...(chart ? [chart] : []));
  requestAnimationFrame(() => {
    if (unmeasured.length) measure(unmeasured.splice(0).map(live));
    const cpu = points.filter((p) => finite(p.t) && finite(p.cpu)).map((p) => [p.t, p.cpu]);
    sparkline(live(spark), cpu, color, 100);
    if (chart) {
      const series = [{ name: 'running', color, points: wendraPoints(s, n.name) }];
      lineChart(live(chart), series, { ...WENDRA_CHART, ticks: [1440, 720, 0] });
    }
  });
}

function wendraBlock(n, summary, peak) {
  const block = el(
    'div',
    { className: 'wendra-block' },
    el('div', { className: 'wendra-head' }, el('label', null, 'WENDRA THREADS'), el('span', { className: 'sub' }, 'RUNNING · 24H')),
  );
  if (!summary || summary.error != null) {
    const why = summary ? 'WENDRA: ' + upper(summary.error) : 'WENDRA: NOT LINKED YET';
    block.append(el('div', { className: 'wendra-error' }, why));
    return block;
  }
  const running = count(summary.working) + count(summary.background);
  const input = count(summary.input);
  const cell = (label, value, cls) => el('div', cls ? { className: cls } : null, el('b', null, String(value)), el('label', null, label));
  block.append(
    el(
      'div',
      { className: 'wendra-counts' },
      cell('RUNNING', running, 'now'),
      cell('NEEDS YOU', input, input > 0 ? 'needs' : null),
      cell('OPEN', count(summary.total)),
      cell('24H ACTIVE', count(summary.today)),
      cell('24H PEAK', Math.max(peak, running)),
    ),
    el('div', { className: 'chart' }),
  );
  return block;
}

function renderNodes(s) {
  const nodes = list(s.nodes).sort(byName);
  if (nodes.length === 0) {
    const note = s.beszel_error != null ? 'BESZEL: ' + text(s.beszel_error) : 'NO NODES';
    patch($('nodes'), el('p', { className: 'empty-note' }, note));
    return;
  }
  // A card whose inputs did not change since the last render is kept whole.
  const box = $('nodes');
  const kept = new Map();
  // The first card of a key is the one patchChildren matches; each is kept once.
  for (const c of box.children) if (cardShows.has(c) && !kept.has(keyOf(c))) kept.set(keyOf(c), c);
  const shown = [];
  const cards = nodes.map((n) => {
    const inputs = cardInputs(n, s);
    shown.push(inputs.shows);
    const key = text(n.id) + ' ' + text(n.name);
    const card = kept.get(key);
    kept.delete(key);
    if (!card || cardShows.get(card) !== inputs.shows) return nodeCard(n, s, inputs);
    drawCardCharts(n, s, inputs, card.querySelector(':scope > .spark'), card.querySelector('.wendra-block .chart'));
    return card;
  });
  patchChildren(box, cards);
  [...box.children].forEach((c, i) => cardShows.set(c, shown[i]));
}

// Each node card's inputs as last drawn (see cardInputs).
const cardShows = new WeakMap();

// ---- runners, threads and task feed --------------------------------------

function renderRunners(s) {
  const r = s.runners && typeof s.runners === 'object' ? s.runners : {};
  const summary = $('runners-summary');
  summary.className = 'runners-summary ' + levelWord(r.level);
  summary.textContent = text(r.summary);
  const rows = list(r.runners);
  let note = null;
  if (r.configured !== true) note = RUNNERS_UNCONFIGURED;
  else if (r.error != null) note = text(r.error) + '. Corvenal retries automatically.';
  else if (rows.length === 0) note = NO_RUNNERS;
  if (note !== null) {
    patch($('runners'), el('p', { className: 'runner-note' }, note));
    return;
  }
  summary.append(
    el('span', { className: 'runner-capacity' }, `${count(r.online)}/${rows.length} ONLINE · ${count(r.busy)} BUSY · ${count(r.idle)} IDLE`),
  );
  patch(
    $('runners'),
    ...rows.map((row) =>
      el(
        'article',
        { className: 'runner' },
        el(
          'div',
          { className: 'runner-info' },
          el('b', { className: 'runner-name' }, text(row.name)),
          el('div', { className: 'runner-labels' }, labelLine(row)),
        ),
        el(
          'span',
          { className: 'runner-state ' + levelWord(row.level) },
          el('i', { ariaHidden: 'true' }),
          own(RUNNER_TEXT, row.state) ? RUNNER_TEXT[row.state] : upper(row.state),
        ),
      ),
    ),
  );
}

function labelLine(row) {
  const os = text(row.os);
  const labels = Array.isArray(row.labels) ? row.labels.map(text) : [];
  const kept = labels.filter((l) => l.toLowerCase() !== os.toLowerCase());
  return [os === 'unknown' ? '' : os, ...kept].filter((x) => x !== '').join(' · ');
}

function renderThreads(s) {
  const summaries = list(s.wendra);
  $('wendra-nodes').textContent = summaries.map((w) => upper(w.node) + ' ' + (w.error != null ? '·' : '●')).join('  ');
  const threads = list(s.threads);
  const active = threads.filter((t) => t.activity !== 'idle');
  const idle = threads.filter((t) => t.activity === 'idle');
  const shown = [...active, ...idle.slice(0, SHOWN_IDLE)];
  const box = $('threads');
  if (shown.length === 0) {
    const failing = summaries.filter((w) => w.error != null);
    const note =
      s.wendra_error != null && summaries.length === 0
        ? 'NODES UNKNOWN · ' + text(s.wendra_error)
        : failing.length
          ? 'LINKING WENDRA: ' + failing.map((w) => `${text(w.node)} (${text(w.error)})`).join(', ')
          : 'NO THREADS';
    for (const row of box.children) rowTexts.delete(row);
    patch(box, el('div', { className: 'empty-note' }, note));
    return;
  }
  // Rows are kept and only their changed texts written: hundreds of rows are
  // shown, and most of them stay the same from one snapshot to the next.
  const old = [...box.children];
  const rows = old.filter((r) => rowTexts.has(r));
  const wanted = shown.map((t, i) => fillThreadRow(rows[i] || newThreadRow(), threadTexts(t)));
  if (idle.length > SHOWN_IDLE) {
    const more = old.find((r) => r.className === 'more') || el('div', { className: 'more' });
    const line = `+ ${idle.length - SHOWN_IDLE} IDLE`;
    if (more.textContent !== line) more.textContent = line;
    wanted.push(more);
  }
  keepInOrder(box, old, wanted);
}

// Makes `wanted` the children of box without moving any node that stays (a
// move would restart its animations): `old` are the children now, and those
// of them that stay are in `wanted` in the same order.
function keepInOrder(box, old, wanted) {
  const stay = new Set(wanted);
  for (const n of old) if (!stay.has(n)) n.remove();
  let cursor = box.firstChild;
  for (const n of wanted) {
    if (n === cursor) cursor = cursor.nextSibling;
    else box.insertBefore(n, cursor);
  }
}

function threadTexts(t) {
  const known = own(ACTIVITY_TEXT, t.activity);
  const model = t.model != null ? t.model : t.provider;
  const plan = t.plan && typeof t.plan === 'object' ? t.plan : null;
  return {
    activity: known ? 'activity ' + t.activity : 'activity',
    label: known ? ACTIVITY_TEXT[t.activity] : upper(t.activity),
    title: text(t.title),
    meta: [upper(t.node), t.project, model, t.branch].map(text).filter((x) => x !== '').join(' · '),
    step: plan ? text(plan.step) : null,
    width: plan ? (count(plan.completedSteps) / Math.max(count(plan.totalSteps), 1)) * 100 : 0,
    when: t.activity === 'working' && t.turn_started ? '▶ ' + ago(t.turn_started) : ago(t.updated),
    color: colorOf(t.node),
  };
}

// The texts each thread row shows now.
const rowTexts = new WeakMap();

function newThreadRow() {
  const row = el(
    'div',
    { className: 'thread' },
    el('span', null, el('i')),
    el('div', { style: 'min-width:0' }, el('div', { className: 'title' }), el('div', { className: 'meta' })),
    el('span', { className: 'when' }),
  );
  rowTexts.set(row, {});
  return row;
}

function fillThreadRow(row, r) {
  const was = rowTexts.get(row);
  const [activity, body, when] = row.children;
  if (was.color !== r.color) row.setAttribute('style', '--node-color:' + r.color);
  if (was.activity !== r.activity) activity.className = r.activity;
  if (was.label !== r.label) {
    while (activity.lastChild !== activity.firstChild) activity.lastChild.remove();
    if (r.label !== '') activity.append(r.label);
  }
  if (was.title !== r.title) body.children[0].textContent = r.title;
  if (was.meta !== r.meta) body.children[1].textContent = r.meta;
  let plan = body.children[2] || null;
  if (r.step === null) {
    if (plan) plan.remove();
  } else {
    if (!plan) plan = body.appendChild(el('div', { className: 'plan' }, el('div')));
    if (plan.title !== r.step) plan.title = r.step;
    const width = `width:${r.width}%`;
    if (plan.firstChild.getAttribute('style') !== width) plan.firstChild.setAttribute('style', width);
  }
  if (was.when !== r.when) when.textContent = r.when;
  rowTexts.set(row, r);
  return row;
}

// Next run of a daily "M H * * *" schedule, read as UTC; null for any other text.
function nextRun(cron, now = Date.now()) {
  const m = /^(\d+) (\d+) \* \* \*$/.exec(typeof cron === 'string' ? cron : '');
  if (!m) return null;
  const d = new Date(now);
  let t = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), Number(m[2]), Number(m[1]), 0, 0);
  if (!Number.isFinite(t)) return null;
  if (t <= now) t += 86400000;
  return t;
}

function renderFeed(s) {
  const day = list(s.day);
  drawIn($('timeline'), () => timeline($('timeline'), day));

  const now = Date.now();
  let next = null;
  for (const sc of list(s.schedules)) {
    if (sc.active !== true) continue;
    const t = nextRun(sc.cron, now);
    if (t !== null && (next === null || t < next.t)) next = { t, name: sc.name };
  }
  $('next-schedule').textContent = next ? `NEXT: ${upper(next.name)} IN ${span((next.t - now) / 1000)}` : '';

  const recent = list(s.recent);
  if (recent.length === 0) {
    const note = s.semaphore_error != null ? 'SEMAPHORE: ' + text(s.semaphore_error) : 'NO RUNS';
    patch($('feed'), el('div', { className: 'empty-note' }, note));
    return;
  }
  patch(
    $('feed'),
    ...recent.map((r) =>
      el(
        'div',
        { className: 'row', title: text(r.message) },
        el('span', { className: 'time' }, r.started ? time(r.started) : '--:--:--'),
        el('span', { className: own(STATE_MARK, r.state) ? 'state ' + r.state : 'state' }, own(STATE_MARK, r.state) ? STATE_MARK[r.state] : ''),
        el('span', { className: 'name' }, text(r.name)),
        el('span', { className: 'who' }, upper(r.user)),
        el('span', { className: 'dur' }, duration(r.started, r.ended)),
      ),
    ),
  );
}

// ---- pairing dialog and update bar ---------------------------------------

function stopExpiry() {
  clearInterval(expiresTimer);
  expiresTimer = null;
}

function tickExpiry(expires) {
  const line = $('pair-expires');
  const t = parseTime(expires);
  if (!Number.isFinite(t)) {
    line.textContent = '';
    stopExpiry();
    return;
  }
  const secs = Math.round((t - Date.now()) / 1000);
  if (secs > 0) {
    line.textContent = `EXPIRES IN ${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;
  } else {
    line.textContent = 'EXPIRED: PAIR AGAIN.';
    stopExpiry();
  }
}

// What a QR code is made of: an svg root holding path and rect shapes, with
// their geometry and plain colours. Nothing else of the reply's SVG is taken.
const QR_ATTRIBUTES = {
  svg: ['viewBox', 'width', 'height', 'shape-rendering', 'fill'],
  path: ['d', 'fill'],
  rect: ['x', 'y', 'width', 'height', 'fill'],
};
const PLAIN_PAINT = /^(#[0-9a-fA-F]{3,8}|[a-zA-Z]+)$/;

function qrCopy(node, isRoot) {
  const shape = node.localName === 'path' || node.localName === 'rect';
  if (node.namespaceURI !== SVG || (isRoot ? node.localName !== 'svg' : !shape)) return null;
  const copy = document.createElementNS(SVG, node.localName);
  for (const name of QR_ATTRIBUTES[node.localName]) {
    const value = node.getAttributeNS(null, name);
    if (value !== null && (name !== 'fill' || PLAIN_PAINT.test(value))) copy.setAttribute(name, value);
  }
  if (isRoot) {
    for (const child of node.children) {
      const shape = qrCopy(child, false);
      if (shape) copy.append(shape);
    }
  }
  return copy;
}

function showPairing(reply) {
  const r = reply && typeof reply === 'object' ? reply : {};
  $('pair-status').textContent = 'SEMAPHORE TASK #' + text(r.task_id);
  // The QR code is SVG from the program's own encoder, parsed as XML; only its shapes are copied over.
  const root = new DOMParser().parseFromString(text(r.qr_svg), 'image/svg+xml').documentElement;
  const qr = root && root.localName === 'svg' ? qrCopy(root, true) : null;
  if (qr) $('pair-qr').replaceChildren(qr);
  else $('pair-qr').replaceChildren();
  $('pair-url').value = text(r.url);
  $('pair-result').hidden = false;
  tickExpiry(r.expires);
  if (Number.isFinite(parseTime(r.expires)) && $('pair-expires').textContent.startsWith('EXPIRES IN')) {
    expiresTimer = setInterval(() => tickExpiry(r.expires), 1000);
  }
}

function startPairing(node) {
  const name = text(node);
  const run = ++pairingRun;
  stopExpiry();
  $('pair-title').textContent = 'PAIR WENDRA // ' + name.toUpperCase();
  const status = $('pair-status');
  status.className = 'sub';
  status.textContent = `RUNNING "PAIR WENDRA DEVICE" ON ${name.toUpperCase()}…`;
  $('pair-result').hidden = true;
  const dialog = $('pairing');
  if (!dialog.open) dialog.showModal();
  invoke('pair', { node: name }).then(
    (reply) => {
      if (run === pairingRun) showPairing(reply);
    },
    (error) => {
      if (run !== pairingRun) return;
      status.className = 'sub error';
      status.textContent = typeof error === 'string' ? error : text(error && error.message ? error.message : error);
    },
  );
}

function closePairing() {
  // The link is a live credential: nothing of it stays once the dialog is closed.
  pairingRun++;
  stopExpiry();
  $('pair-qr').replaceChildren();
  $('pair-url').value = '';
}

function copyLink() {
  const button = $('pair-copy');
  const value = $('pair-url').value;
  Promise.resolve()
    .then(() => navigator.clipboard.writeText(value))
    .then(
      () => {
        button.textContent = 'COPIED';
        setTimeout(() => {
          button.textContent = 'COPY';
        }, 1500);
      },
      () => {},
    );
}

function renderUpdate(status) {
  if (!status || typeof status !== 'object') return;
  $('app-version').textContent = 'CORVENAL ' + text(status.currentVersion);
  $('update-message').textContent = text(status.message);
  const busy = BUSY_PHASES.includes(status.phase);
  const button = $('check-update');
  button.disabled = busy;
  button.textContent = busy ? 'UPDATING…' : 'CHECK FOR UPDATES';
  const checked = parseTime(status.checkedAt);
  button.title = Number.isFinite(checked)
    ? 'Last checked ' + new Date(checked).toLocaleString()
    : 'Check now; new versions install automatically';
}

function checkForUpdates() {
  invoke('check_for_updates').catch(() => {
    $('update-message').textContent = 'Couldn’t start the update check. Try again.';
  });
}

// ---- start-up ------------------------------------------------------------

$('refresh').addEventListener('click', () => {
  $('sync').textContent = 'SYNCING…';
  invoke('refresh');
});
for (const button of document.querySelectorAll('[data-open]')) {
  button.addEventListener('click', () => invoke('open_service', { service: button.dataset.open }));
}
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    resizeTimer = null;
    if (current) render(current);
  }, 150);
});
$('pair-copy').addEventListener('click', copyLink);
$('pairing').addEventListener('close', closePairing);
listen('pair', (event) => startPairing(event.payload));
listen('snapshot', (event) => render(event.payload));
invoke('snapshot').then((s) => {
  if (s) render(s);
});
// While the keyring's unlock prompt is open the poll waits for the person.
function renderKeyring(k) {
  if (k && k.waiting === true) $('headline').textContent = 'Waiting for the keyring… unlock it to go on';
  else $('headline').textContent = current ? text(current.headline) : 'Establishing uplink…';
}
listen('keyring', (event) => renderKeyring(event.payload));
invoke('keyring').then(renderKeyring, () => {});
const pairQuery = new URLSearchParams(location.search).get('pair');
if (pairQuery) startPairing(pairQuery);
tick();
setInterval(tick, 1000);
listen('update-status', (event) => renderUpdate(event.payload));
invoke('update_status').then(renderUpdate, () => {});
$('check-update').addEventListener('click', checkForUpdates);
