// Hand-drawn SVG charts of the dashboard. Loaded before app.js; both scripts
// share one global scope. Every chart rebuilds its drawing whole on each call,
// unless it does not move with the clock and would come out the same.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';

// Status colours as values (the style sheet holds the same ones as variables).
const STATUS_COLORS = { ok: '#3ddc84', warn: '#ffd23f', critical: '#ff3b5c', unknown: '#6b7785' };
const CHROME = '#5fd7e8';
const RUN_COLORS = { ok: '#3ddc84', running: '#ffd23f', failed: '#ff3b5c', stopped: '#6b7785' };

function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG, tag);
  if (attrs) {
    for (const [key, value] of Object.entries(attrs)) {
      if (value !== null && value !== undefined) node.setAttribute(key, String(value));
    }
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Milliseconds since the epoch of an RFC 3339 text, NaN when unreadable.
// Fractions finer than a millisecond are cut first: not every engine reads them.
function parseTime(iso) {
  if (typeof iso !== 'string') return NaN;
  return Date.parse(iso.replace(/(\.\d{3})\d+/, '$1'));
}

const pick = (table, key, fallback) => (typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : fallback);
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Sizes read ahead by a caller that draws many charts at once: one layout for
// all of them instead of one per chart. Each is used once, then read live again.
const measured = new WeakMap();

function measure(boxes) {
  for (const box of boxes) measured.set(box, [box.clientWidth, box.clientHeight]);
}

function boxSize(el) {
  const size = measured.get(el);
  if (!size) return [el.clientWidth, el.clientHeight];
  measured.delete(el);
  return size;
}

function showTooltip(x, y, head, rows) {
  const tip = document.getElementById('tooltip');
  const parts = [Object.assign(document.createElement('div'), { className: 't-head', textContent: head })];
  for (const [color, label, value] of rows) {
    const swatch = document.createElement('i');
    swatch.style.background = color;
    const left = document.createElement('span');
    left.append(swatch, String(label));
    const right = document.createElement('span');
    right.textContent = String(value);
    const row = document.createElement('div');
    row.className = 't-row';
    row.append(left, right);
    parts.push(row);
  }
  tip.replaceChildren(...parts);
  tip.hidden = false;
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  tip.style.left = Math.min(window.innerWidth - w - 8, x + 14) + 'px';
  tip.style.top = Math.max(8, y - h - 10) + 'px';
}

function hideTooltip() {
  document.getElementById('tooltip').hidden = true;
}

// The pointer's state over each chart box. The listeners sit on the box, which
// stays in the document, and not on its drawing, which every redraw replaces.
// WebKitGTK makes up no pointer move when the page changes under a still
// pointer, and once the element under the pointer is gone it sends no leave at
// all (2.50): the pointer's next move outside the box stands for the leave.
const hovers = new WeakMap();
// The box the pointer is over, as far as its moves tell.
let pointedBox = null;

function leaveBox(el) {
  const h = hovers.get(el);
  if (h) {
    h.at = null;
    if (h.clear) h.clear();
  }
  if (pointedBox === el) pointedBox = null;
  hideTooltip();
}

document.addEventListener(
  'pointermove',
  (ev) => {
    if (pointedBox && !pointedBox.contains(ev.target)) leaveBox(pointedBox);
  },
  true,
);

// A render that takes the pointed box out of the document sends nothing either.
function dropLostTooltip() {
  if (pointedBox && !pointedBox.isConnected) leaveBox(pointedBox);
}

// Hands the box's pointer to a new drawing. `move(x, y, target)` answers the
// pointer at client (x, y) over `target`; `clear()` takes the drawing's marks
// away. A pointer resting on the box is shown the new drawing at once.
function hoverDrawing(el, move, clear) {
  let h = hovers.get(el);
  if (!h) {
    h = { at: null, move: null, clear: null };
    hovers.set(el, h);
    el.addEventListener('pointermove', (ev) => {
      h.at = [ev.clientX, ev.clientY];
      pointedBox = el;
      if (h.move) h.move(ev.clientX, ev.clientY, ev.target);
    });
    el.addEventListener('pointerleave', () => leaveBox(el));
  }
  h.move = move;
  h.clear = clear;
  if (!h.at) return;
  const target = document.elementFromPoint(h.at[0], h.at[1]);
  if (move && target && el.contains(target)) move(h.at[0], h.at[1], target);
  else {
    if (clear) clear();
    hideTooltip();
  }
}

function niceMax(v) {
  if (!(v > 0)) return 1;
  const e = Math.floor(Math.log10(v));
  const p = e >= 0 ? 10 ** e : 1 / 10 ** -e;
  for (const m of [1, 2, 2.5, 5, 10]) {
    if (m * p >= v) return m * p;
  }
  return 10 * p;
}

// Building a formatter per call costs far more than formatting: one is kept.
const CLOCK_FORMAT = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });

function clock(t) {
  return CLOCK_FORMAT.format(new Date(t));
}

function tickLabel(m) {
  if (m === 0) return 'now';
  if (m >= 60 && m % 60 === 0) return '-' + m / 60 + 'h';
  return '-' + m + 'm';
}

// The same text as v.toFixed(1), which is slow for the many thousands of
// path points of one render; a value near a rounding tie is left to toFixed.
function fixed1(v) {
  if (v >= 0 && v < 1e6) {
    const n = v * 10;
    const r = Math.round(n);
    const off = n - r;
    if (off < 0.4999 && off > -0.4999) return Math.floor(r / 10) + '.' + (r % 10);
  }
  return v.toFixed(1);
}

// Splits points into runs wherever two samples lie more than 3 minutes apart.
function splitRuns(points) {
  const runs = [];
  let run = null;
  for (const p of points) {
    if (!run || p[0] - run[run.length - 1][0] > 180000) {
      run = [];
      runs.push(run);
    }
    run.push(p);
  }
  return runs;
}

// Text widths are estimated, not measured (a measurement would lay the page out
// mid-render): a monospace advance of 0.62 em, a little above the real one.
const TICK_CHAR = 5.6;
const TICK_GAP = 8;

// Time labels from "now" backwards, every label, then every second, fourth...
// until no two would touch; "now" alone when even two do not fit.
function fittingTicks(ticks, x) {
  const width = (m) => tickLabel(m).length * TICK_CHAR;
  for (let stride = 1; stride < ticks.length; stride *= 2) {
    const kept = ticks.filter((_, i) => (ticks.length - 1 - i) % stride === 0);
    let fits = true;
    for (let i = 1; i < kept.length && fits; i++) {
      fits = x(kept[i]) - x(kept[i - 1]) >= (width(kept[i]) + width(kept[i - 1])) / 2 + TICK_GAP;
    }
    if (fits) return kept;
  }
  return ticks.slice(-1);
}

// "name value" cut to `chars` characters by shortening the name with "…".
function cutLabel(name, value, chars) {
  const room = Math.max(1, chars - 1 - value.length);
  const shown = [...name];
  return { text: (shown.length > room ? shown.slice(0, room - 1).join('') + '…' : name) + ' ' + value, cut: shown.length > room };
}

function lineChart(el, series, opts) {
  const [cw, ch] = boxSize(el);
  const W = cw || 400;
  const H = ch || 130;
  const iw = W - 140;
  const ih = H - 26;
  const base = 8 + ih;
  const now = Date.now();
  const t0 = now - opts.minutes * 60000;
  const x = (t) => 44 + ((t - t0) / (now - t0)) * iw;
  let top = opts.max;
  if (top === null || top === undefined) {
    let m = opts.minMax || 0;
    for (const s of series) for (const p of s.points) if (p[1] > m) m = p[1];
    top = niceMax(1.1 * m);
  }
  const y = (v) => base - (Math.min(v, top) / top) * ih;
  const format = opts.format;

  const root = svg('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img' });
  for (const f of [0, 0.5, 1]) {
    const gy = y(top * f);
    root.append(
      svg('line', { class: 'grid', x1: 44, x2: W - 96, y1: gy, y2: gy }),
      svg('text', { class: 'tick', x: 38, y: gy + 3, 'text-anchor': 'end' }, format(top * f)),
    );
  }
  const minutesAgo = (opts.ticks || [60, 45, 30, 15, 0]).filter((m) => m <= opts.minutes);
  for (const m of fittingTicks(minutesAgo, (m) => x(now - m * 60000))) {
    root.append(svg('text', { class: 'tick', x: x(now - m * 60000), y: H - 4, 'text-anchor': 'middle' }, tickLabel(m)));
  }
  if (!series.some((s) => s.points.length > 0)) {
    root.append(svg('text', { class: 'empty', x: 44 + iw / 2, y: 8 + ih / 2, 'text-anchor': 'middle' }, 'NO TELEMETRY'));
    el.replaceChildren(root);
    hoverDrawing(el, null, null);
    return;
  }

  // Heights repeat (a day of thread counts holds a handful of values): each
  // value's text is made once per chart.
  const heights = new Map();
  const yText = (v) => {
    let t = heights.get(v);
    if (t === undefined) {
      t = fixed1(y(v));
      heights.set(v, t);
    }
    return t;
  };
  const labels = [];
  for (const s of series) {
    const shown = s.points.filter((p) => p[0] >= t0);
    if (shown.length === 0) continue;
    for (const run of splitRuns(shown)) {
      let d = `M${fixed1(x(run[0][0]))},${yText(run[0][1])}`;
      // A step line turns only where the value changes; a flat stretch is one H.
      let level = yText(run[0][1]);
      let flatTo = -1;
      for (let i = 1; i < run.length; i++) {
        const py = yText(run[i][1]);
        if (!opts.step) d += `L${fixed1(x(run[i][0]))},${py}`;
        else if (py === level) flatTo = i;
        else {
          d += `H${fixed1(x(run[i][0]))}V${py}`;
          level = py;
          flatTo = -1;
        }
      }
      if (flatTo >= 0) d += `H${fixed1(x(run[flatTo][0]))}`;
      const area = `${d}L${fixed1(x(run[run.length - 1][0]))},${fixed1(y(0))}L${fixed1(x(run[0][0]))},${fixed1(y(0))}Z`;
      root.append(
        svg('path', { class: 'area', fill: s.color, d: area }),
        svg('path', { class: 'series', stroke: s.color, d, style: `filter: drop-shadow(0 0 3px ${s.color})` }),
      );
    }
    const last = shown[shown.length - 1];
    labels.push({ pos: y(last[1]), name: s.name, value: format(last[1]) });
  }
  // End labels stack 11 units apart, closer (down to 10) when many share the
  // band between the top edge and the time labels; what still does not fit is
  // left to the tooltip. Each is cut to the 90-unit margin.
  labels.sort((a, b) => a.pos - b.pos);
  const band = base - 6;
  const gap = labels.length > 1 ? Math.min(11, Math.max(10, band / (labels.length - 1))) : 11;
  labels.splice(Math.max(0, Math.floor(band / gap) + 1));
  for (let i = 1; i < labels.length; i++) labels[i].pos = Math.max(labels[i].pos, labels[i - 1].pos + gap);
  const excess = labels.length ? labels[labels.length - 1].pos - base : 0;
  const chars = Math.floor(88 / TICK_CHAR);
  for (const l of labels) {
    if (excess > 0) l.pos -= excess;
    const { text, cut } = cutLabel(l.name, l.value, chars);
    root.append(svg('text', { class: 'end-label', x: W - 90, y: l.pos + 3 }, text, cut ? svg('title', null, `${l.name} ${l.value}`) : null));
  }

  const cross = svg('line', { class: 'cross', y1: 8, y2: base, visibility: 'hidden' });
  const dots = series.map((s) => svg('circle', { class: 'hover-dot', r: 4, fill: s.color, visibility: 'hidden' }));
  const hover = svg('rect', { x: 44, y: 0, width: iw, height: H, fill: 'transparent' });
  root.append(cross, ...dots, hover);

  const clear = () => {
    cross.setAttribute('visibility', 'hidden');
    for (const d of dots) d.setAttribute('visibility', 'hidden');
  };
  const move = (clientX, clientY, target) => {
    if (target !== hover) {
      clear();
      hideTooltip();
      return;
    }
    const box = root.getBoundingClientRect();
    const px = ((clientX - box.left) / box.width) * W;
    const t = t0 + ((px - 44) / iw) * (now - t0);
    const rows = [];
    let crossT = null;
    series.forEach((s, i) => {
      let best = null;
      let gap = Infinity;
      for (const p of s.points) {
        const d = Math.abs(p[0] - t);
        if (d < gap) {
          gap = d;
          best = p;
        }
      }
      if (!best || gap > 90000) {
        dots[i].setAttribute('visibility', 'hidden');
        return;
      }
      if (crossT === null) crossT = best[0];
      dots[i].setAttribute('cx', x(best[0]));
      dots[i].setAttribute('cy', y(best[1]));
      dots[i].setAttribute('visibility', 'visible');
      rows.push([s.color, s.name, format(best[1], true)]);
    });
    if (rows.length === 0) {
      cross.setAttribute('visibility', 'hidden');
      hideTooltip();
      return;
    }
    const cx = x(crossT);
    cross.setAttribute('x1', cx);
    cross.setAttribute('x2', cx);
    cross.setAttribute('visibility', 'visible');
    showTooltip(clientX, clientY, clock(crossT), rows);
  };
  el.replaceChildren(root);
  hoverDrawing(el, move, clear);
}

// Each sparkline box's drawing as last made (size, colour and line).
const sparkDrawn = new WeakMap();

function sparkline(el, points, color, max) {
  const [cw, ch] = boxSize(el);
  const W = cw || 200;
  const H = ch || 30;
  if (points.length < 2) {
    sparkDrawn.delete(el);
    el.replaceChildren();
    return;
  }
  const t0 = points[0][0];
  const span = points[points.length - 1][0] - t0 || 1;
  let top = max;
  if (top === null || top === undefined) {
    top = 1;
    for (const p of points) if (p[1] > top) top = p[1];
  }
  const x = (t) => ((t - t0) / span) * W;
  const y = (v) => H - 2 - (Math.min(v, top) / top) * (H - 4);
  let d = '';
  points.forEach((p, i) => {
    d += `${i ? 'L' : 'M'}${fixed1(x(p[0]))},${fixed1(y(p[1]))}`;
  });
  // A sparkline does not move with the clock: the same drawing is left as it is.
  const drawn = `${W} ${H} ${color} ${d}`;
  const last = sparkDrawn.get(el);
  if (last && last.drawn === drawn && el.childNodes.length === 1 && el.firstChild === last.root) return;
  const root = svg(
    'svg',
    { viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none', width: '100%', height: '100%' },
    svg('path', { d: `${d}L${W},${H}L0,${H}Z`, fill: color, opacity: 0.12 }),
    svg('path', { d, fill: 'none', stroke: color, 'stroke-width': 1.5, style: `filter: drop-shadow(0 0 3px ${color})` }),
  );
  sparkDrawn.set(el, { drawn, root });
  el.replaceChildren(root);
}

const GAUGE_C = 2 * Math.PI * 34;
const GAUGE_A = 0.75 * GAUGE_C;

function gauge(label, value, level) {
  const color = level === 'warn' ? 'var(--warn)' : level === 'critical' ? 'var(--critical)' : 'var(--chrome)';
  const known = finite(value);
  const filled = known ? (Math.max(0, Math.min(value, 100)) / 100) * GAUGE_A : 0;
  const ring = { cx: 44, cy: 44, r: 34, transform: 'rotate(135 44 44)' };
  const box = document.createElement('div');
  box.className = 'gauge';
  box.append(
    svg(
      'svg',
      { viewBox: '0 0 88 88' },
      svg('circle', { class: 'track', ...ring, 'stroke-dasharray': `${GAUGE_A} ${GAUGE_C}` }),
      svg('circle', { class: 'fill', ...ring, stroke: color, style: `color:${color}`, 'stroke-dasharray': `${filled} ${GAUGE_C}` }),
      svg('circle', { class: 'ticks', ...ring }),
      svg('text', { class: 'value', x: 44, y: 47 }, known ? `${Math.round(value)}%` : '—'),
      svg('text', { class: 'unit', x: 44, y: 76 }, label),
    ),
  );
  return box;
}

const RADAR_R = 118;

// Logarithmic, so that idle nodes do not pile up at the centre.
function radarDist(cpu) {
  const c = Math.min(100, Math.max(0.1, finite(cpu) ? cpu : 0));
  return 16 + ((Math.log10(c) + 1) / 3) * (RADAR_R - 16);
}

// Estimated text boxes of the radar (units of its 300 x 300 drawing).
const NAME_CHAR = 8.2; // 11 units, letter-spacing 0.12 em
const VALUE_CHAR = 5.6;
const RING_CHAR = 5;

const overlaps = (a, b) => a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;

// A node's two label lines beside its blip: on the outer side when they fit,
// else on the inner side, else above or below it, the name cut with "…" to
// the room left in the drawing; left out (the blip's tooltip keeps them) when
// every place is taken.
function placeBlipLabel(bx, by, outerRight, name, value, taken) {
  const valueW = value.length * VALUE_CHAR;
  const sides = outerRight ? ['start', 'end'] : ['end', 'start'];
  const places = [
    ...sides.map((anchor) => ({ anchor, tx: anchor === 'start' ? bx + 10 : bx - 10, ny: by - 2, vy: by + 10 })),
    { anchor: 'middle', tx: bx, ny: by - 21, vy: by - 10 },
    { anchor: 'middle', tx: bx, ny: by + 17, vy: by + 28 },
  ];
  for (const p of places) {
    const room = p.anchor === 'start' ? 298 - p.tx : p.anchor === 'end' ? p.tx - 2 : 2 * Math.min(p.tx - 2, 298 - p.tx);
    const chars = [...name];
    const fit = Math.floor(room / NAME_CHAR);
    if (fit < Math.min(chars.length, 4) || room < valueW) continue;
    const shown = chars.length > fit ? chars.slice(0, fit - 1).join('') + '…' : name;
    const w = Math.max([...shown].length * NAME_CHAR, valueW);
    const x1 = p.anchor === 'start' ? p.tx : p.anchor === 'end' ? p.tx - w : p.tx - w / 2;
    const box = { x1, x2: x1 + w, y1: p.ny - 10, y2: p.vy + 3 };
    if (box.y1 < 0 || box.y2 > 300 || taken.some((t) => overlaps(t, box))) continue;
    taken.push(box);
    return { ...p, shown };
  }
  return null;
}

// Each radar box's nodes as last drawn, and the drawing.
const radarDrawn = new WeakMap();

function radar(el, nodes) {
  // The radar does not move with the clock: for the same nodes the drawing,
  // and its sweep and pings, are left running as they are.
  const shows = JSON.stringify(nodes);
  const last = radarDrawn.get(el);
  if (last && last.shows === shows && el.childNodes.length === 1 && el.firstChild === last.frame) return;
  const root = svg('svg', { viewBox: '0 0 300 300', role: 'img', 'aria-label': 'CPU load radar' });
  // Ring labels sit left of the upward axis, where the first node's label never goes.
  const taken = [];
  for (const [pct, text] of [[0.1, '0.1%'], [1, '1%'], [10, '10%'], [100, '100%']]) {
    const d = radarDist(pct);
    root.append(
      svg('circle', { class: 'ring', cx: 150, cy: 150, r: d }),
      svg('text', { class: 'ring-label', x: 147, y: 150 - d + 9, 'text-anchor': 'end' }, text),
    );
    taken.push({ x1: 147 - text.length * RING_CHAR, x2: 147, y1: 150 - d + 2, y2: 150 - d + 11 });
  }
  for (let k = 0; k < 12; k++) {
    const a = (k * Math.PI) / 6;
    root.append(svg('line', { class: 'axis', x1: 150, y1: 150, x2: 150 + Math.cos(a) * RADAR_R, y2: 150 + Math.sin(a) * RADAR_R }));
  }
  // The sweep and the ping rings turn and fade on layers of their own under the
  // drawing, so that their endless animations never repaint it.
  const ex = 150 + Math.cos(-0.7) * RADAR_R;
  const ey = 150 + Math.sin(-0.7) * RADAR_R;
  const sweep = svg(
    'svg',
    { class: 'sweep', viewBox: '0 0 300 300', 'aria-hidden': 'true' },
    svg(
      'defs',
      null,
      svg(
        'linearGradient',
        { id: 'sweep-grad', x1: '0', y1: '0', x2: '1', y2: '0' },
        svg('stop', { offset: '0', 'stop-color': CHROME, 'stop-opacity': '0' }),
        svg('stop', { offset: '1', 'stop-color': CHROME, 'stop-opacity': '0.35' }),
      ),
    ),
    svg('path', { d: `M150,150 L${150 + RADAR_R},150 A${RADAR_R},${RADAR_R} 0 0 0 ${ex},${ey} Z`, fill: 'url(#sweep-grad)' }),
  );
  const pings = [];
  const n = nodes.length;
  // Every blip is placed first, so that no label is drawn under a later blip.
  const spots = nodes.map((node, i) => {
    const angle = ((-90 + (i / Math.max(n, 1)) * 360) * Math.PI) / 180;
    const d = node.up ? radarDist(node.cpu) : RADAR_R + 8;
    const bx = 150 + Math.cos(angle) * d;
    const by = 150 + Math.sin(angle) * d;
    taken.push({ x1: bx - 7, x2: bx + 7, y1: by - 7, y2: by + 7 });
    return { angle, bx, by };
  });
  nodes.forEach((node, i) => {
    const { angle, bx, by } = spots[i];
    const name = String(node.name).toUpperCase();
    const value = node.up ? (finite(node.cpu) ? `CPU ${node.cpu.toFixed(1)}%` : 'CPU —') : 'OFFLINE';
    const label = placeBlipLabel(bx, by, Math.cos(angle) >= -0.1, name, value, taken);
    const ping = document.createElement('span');
    ping.className = 'ping';
    ping.style.cssText = `left:${bx / 3}%;top:${by / 3}%;color:${pick(STATUS_COLORS, node.level, STATUS_COLORS.unknown)}`;
    pings.push(ping);
    root.append(
      svg(
        'g',
        { class: 'blip' },
        label && label.shown === name ? null : svg('title', null, `${name} · ${value}`),
        svg('circle', { cx: bx, cy: by, r: 5.5, fill: node.color, stroke: '#05070b', 'stroke-width': 2, style: `filter: drop-shadow(0 0 6px ${node.color})` }),
        label && svg('text', { class: 'blip-name', x: label.tx, y: label.ny, 'text-anchor': label.anchor }, label.shown),
        label && svg('text', { class: 'blip-value', x: label.tx, y: label.vy, 'text-anchor': label.anchor }, value),
      ),
    );
  });
  const frame = document.createElement('div');
  frame.className = 'radar-box';
  frame.append(sweep, ...pings, root);
  radarDrawn.set(el, { shows, frame });
  el.replaceChildren(frame);
}

function timeline(el, runs) {
  const [cw, ch] = boxSize(el);
  const W = cw || 400;
  const H = ch || 46;
  const now = Date.now();
  const t0 = now - 86400000;
  const x = (t) => 4 + ((t - t0) / (now - t0)) * (W - 8);
  const axis = H - 14;
  // A day may hold hundreds of runs: their bars go in as one piece of markup,
  // built from numbers and fixed colours only (names stay in the tooltips).
  let markup = `<line class="axis" x1="4" x2="${W - 4}" y1="${axis}" y2="${axis}"/>`;
  for (const h of [24, 18, 12, 6, 0]) {
    const anchor = h === 24 ? 'start' : h === 0 ? 'end' : 'middle';
    markup += `<text class="tick" x="${x(now - h * 3600000)}" y="${H - 2}" text-anchor="${anchor}">${h ? `-${h}h` : 'now'}</text>`;
  }
  const tips = [];
  for (const run of runs) {
    const t = parseTime(run.started);
    if (!Number.isFinite(t)) continue;
    const color = pick(RUN_COLORS, run.state, RUN_COLORS.stopped);
    const height = run.state === 'failed' ? 26 : 18;
    markup +=
      `<rect x="${x(t) - 1.5}" y="${axis - height}" width="3" height="${height}" fill="${color}"/>` +
      `<rect x="${x(t) - 5}" y="0" width="10" height="${axis}" fill="transparent"/>`;
    tips.push([t, color, run]);
  }
  const root = svg('svg', { viewBox: `0 0 ${W} ${H}` });
  root.innerHTML = markup;
  // One pair of handlers for all hover areas; each run's area follows its bar.
  const hovered = new Map();
  const shapes = root.children;
  tips.forEach((tip, i) => hovered.set(shapes[7 + 2 * i], tip));
  const move = (x, y, target) => {
    // A run's texts are made when it is pointed at, not for every run of the day.
    const hit = hovered.get(target);
    if (!hit) {
      hideTooltip();
      return;
    }
    const [t, color, run] = hit;
    showTooltip(x, y, clock(t), [[color, String(run.name ?? ''), String(run.state ?? '').toUpperCase()]]);
  };
  root.addEventListener('pointerout', (ev) => {
    if (hovered.has(ev.target)) hideTooltip();
  });
  el.replaceChildren(root);
  hoverDrawing(el, move, null);
}
