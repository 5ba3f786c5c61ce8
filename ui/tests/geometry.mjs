// Text geometry of the drawn page, read from the browser's layout: which text
// boxes overlap, which leave their panel, and whether the page scrolls sideways.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// The poller's own output for its fixed inputs: the page is fed exactly what the program writes.
export const GOLDEN = JSON.parse(readFileSync(join(here, '..', '..', 'app', 'tests', 'fixtures', 'poller', 'expected_snapshot.json'), 'utf8'));
export const GOLDEN_TIME = Date.parse(GOLDEN.taken);

// Names up to 40 characters, with and without places to break.
export const LONG_NAMES = [
  'storage-array-north-rack-07-primary-node',
  'PRODUCTIONDATABASEREPLICATIONPRIMARYNODE',
  'edge',
  'build-farm-worker-with-a-long-name-03',
  'gpu',
  'kiosk-lobby',
  'ci-runner-arm64-graviton-spot-instance',
  'nas',
  'backup-target-offsite-cold-storage-vault',
  'media',
  'home-assistant-controller-second-floor',
  'x',
];

// A copy of the golden snapshot with `count` nodes named from `names`: every
// node has history, up nodes have Wendra counts, some are down or paused.
export function withNodes(count, names = LONG_NAMES) {
  const s = structuredClone(GOLDEN);
  const alpha = GOLDEN.nodes[0];
  const points = GOLDEN.history[0].points;
  const statuses = ['up', 'up', 'down', 'up', 'paused', 'up'];
  s.nodes = [];
  s.history = [];
  s.wendra = [];
  s.wendra_history = { nodes: {} };
  for (let i = 0; i < count; i++) {
    const name = names[i % names.length];
    const id = 'n' + i;
    const status = count === 1 ? 'up' : statuses[i % statuses.length];
    const level = status === 'down' ? 'critical' : ['ok', 'warn', 'critical'][i % 3];
    s.nodes.push({ ...alpha, id, name, host: `${name}.lab.example:45876`, status, level, cpu: (i * 9.7) % 100, memory: 40 + i, disk: 50 + i });
    s.history.push({ id, name, points: points.map((p, k) => ({ ...p, cpu: (p.cpu + i * 7 + k) % 100, net_up: 48000 + i * 1000, net_down: 12000 })) });
    if (status === 'up') {
      s.wendra.push({ node: name, error: i % 4 === 3 ? 'connection refused' : null, total: 12, working: 3, background: 1, input: 2, today: 17 });
      s.wendra_history.nodes[name] = GOLDEN.wendra_history.nodes.alpha;
    }
  }
  return s;
}

// Runs in the page. Every text box of the page (a line of an HTML text node,
// or an SVG text element), cut to the scrolling or clipping boxes around it,
// its height cut to its font size (the box of the glyphs, not of the line).
export function measureText() {
  const out = [];
  const clipOf = (first) => {
    let r = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
    for (let a = first; a; a = a.parentElement) {
      if (a === document.body || a === document.documentElement) break;
      const cs = getComputedStyle(a);
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') {
        if (a instanceof SVGElement && a.localName === 'svg') continue;
        const b = a.getBoundingClientRect();
        r = { left: Math.max(r.left, b.left), top: Math.max(r.top, b.top), right: Math.min(r.right, b.right), bottom: Math.min(r.bottom, b.bottom) };
      }
    }
    return r;
  };
  let source = 0;
  const add = (el, rect, text, clipFrom) => {
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || Number(cs.opacity) === 0 || rect.width === 0) return;
    const fs = parseFloat(cs.fontSize);
    const mid = (rect.top + rect.bottom) / 2;
    let box = { left: rect.left, right: rect.right, top: mid - fs / 2, bottom: mid + fs / 2 };
    const c = clipOf(clipFrom);
    box = { left: Math.max(box.left, c.left), right: Math.min(box.right, c.right), top: Math.max(box.top, c.top), bottom: Math.min(box.bottom, c.bottom) };
    if (box.right - box.left < 1 || box.bottom - box.top < 1) return;
    const panel = el.closest('.panel, dialog');
    const label = (el.id ? '#' + el.id : el.className?.baseVal ?? el.className) || el.localName;
    out.push({ text: text.trim().slice(0, 40), where: label, panel, source, ...box });
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.data.trim() || !el || el.closest('svg, script, style, #tooltip')) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    source++;
    for (const r of range.getClientRects()) add(el, r, n.data, el);
  }
  for (const t of document.querySelectorAll('svg text')) {
    if (!t.textContent.trim() || t.closest('#tooltip')) continue;
    source++;
    add(t, t.getBoundingClientRect(), t.textContent, t.parentElement);
  }
  return out;
}

// Runs in the page: the problems of measureText's boxes, as readable lines.
export function layoutProblems() {
  const boxes = measureText();
  const problems = [];
  const EPS = 0.5;
  const sorted = [...boxes].sort((a, b) => a.left - b.left);
  for (let i = 0; i < sorted.length; i++) {
    const a = sorted[i];
    for (let j = i + 1; j < sorted.length && sorted[j].left < a.right - EPS; j++) {
      const b = sorted[j];
      // The boxes of one text (its lines, an ellipsis) are one piece of text.
      if (a.source === b.source) continue;
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > EPS && h > EPS) problems.push(`overlap: "${a.text}" (${a.where}) and "${b.text}" (${b.where})`);
    }
  }
  for (const b of boxes) {
    const p = b.panel ? b.panel.getBoundingClientRect() : { left: 0, right: document.documentElement.clientWidth };
    if (b.left < p.left - EPS || b.right > p.right + EPS) {
      problems.push(`outside: "${b.text}" (${b.where}) spans ${b.left.toFixed(1)}..${b.right.toFixed(1)}, panel ${p.left.toFixed(1)}..${p.right.toFixed(1)}`);
    }
  }
  if (document.documentElement.scrollWidth > window.innerWidth) {
    problems.push(`sideways scroll: ${document.documentElement.scrollWidth} > ${window.innerWidth}`);
  }
  return problems;
}
