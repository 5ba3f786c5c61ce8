// Geometry of the hand-drawn charts, drawn into test boxes of known size in
// the real page with its clock held at NOW.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { NOW, openPage, setup } from './harness.mjs';

let env;
let page;
let problems;
const MIN = 60000;

before(async () => {
  env = await setup();
  ({ page, problems } = await openPage(env));
});
after(async () => {
  await env.close();
  assert.deepEqual(problems, []);
});

// Draws a line chart into a fresh W x H box and returns what the tests read.
function drawLine(series, opts, w = 540, h = 130) {
  return page.evaluate(
    ([series, opts, w, h]) => {
      const box = document.createElement('div');
      box.id = 'test-box';
      box.style.cssText = `position:absolute;left:10px;top:10px;width:${w}px;height:${h}px`;
      document.getElementById('test-box')?.remove();
      document.body.append(box);
      const fmt = opts.format === 'pct' ? METRICS.cpu.format : WENDRA_CHART.format;
      lineChart(box, series, { ...opts, format: fmt });
      const all = (sel, f) => [...box.querySelectorAll(sel)].map(f);
      return {
        viewBox: box.querySelector('svg').getAttribute('viewBox'),
        grid: all('line.grid', (l) => [l.getAttribute('x1'), l.getAttribute('x2'), l.getAttribute('y1')].map(Number)),
        gridText: all('line.grid + text.tick', (t) => t.textContent),
        ticks: all('text.tick', (t) => [t.textContent, Number(t.getAttribute('x'))]).filter((_, i) => i >= 3),
        series: all('path.series', (p) => p.getAttribute('d')),
        areas: all('path.area', (p) => p.getAttribute('d')),
        labels: all('text.end-label', (t) => [t.textContent, Number(t.getAttribute('y'))]),
        empty: all('text.empty', (t) => [t.textContent, Number(t.getAttribute('x')), Number(t.getAttribute('y'))]),
        hoverArea: all('rect', (r) => ['x', 'y', 'width', 'height'].map((a) => Number(r.getAttribute(a)))),
        dots: box.querySelectorAll('circle.hover-dot').length,
      };
    },
    [series, opts, w, h],
  );
}

describe('line chart', () => {
  // 540 x 130: plot 400 x 104 from (44, 8); 60 minutes span 400 units.
  test('grid, value labels and default time labels', async () => {
    const r = await drawLine([{ name: 'a', color: '#00a3be', points: [[NOW - 30 * MIN, 50]] }], { minutes: 60, max: 100, format: 'pct' });
    assert.equal(r.viewBox, '0 0 540 130');
    assert.deepEqual(r.grid, [[44, 444, 112], [44, 444, 60], [44, 444, 8]]);
    assert.deepEqual(r.gridText, ['0.0%', '50%', '100%']);
    assert.deepEqual(r.ticks, [['-1h', 44], ['-45m', 144], ['-30m', 244], ['-15m', 344], ['now', 444]]);
    assert.deepEqual(r.hoverArea, [[44, 0, 400, 130]]);
    assert.deepEqual(r.labels, [['a 50%', 63]]);
  });

  test('time labels beyond the span are left out; hours and minutes forms', async () => {
    const one = await drawLine([], { minutes: 60, ticks: [1440, 720, 0], format: 'n' });
    assert.deepEqual(one.ticks.map((t) => t[0]), ['now']);
    const two = await drawLine([], { minutes: 120, ticks: [120, 90, 0], format: 'n' });
    assert.deepEqual(two.ticks.map((t) => t[0]), ['-2h', '-90m', 'now']);
    const day = await drawLine([], { minutes: 1440, ticks: [1440, 1080, 720, 360, 0], format: 'n' });
    assert.deepEqual(day.ticks.map((t) => t[0]), ['-24h', '-18h', '-12h', '-6h', 'now']);
  });

  test('no point at all: NO TELEMETRY at the plot centre and nothing to hover', async () => {
    const r = await drawLine([{ name: 'a', color: '#fff', points: [] }], { minutes: 60, format: 'n' });
    assert.deepEqual(r.empty, [['NO TELEMETRY', 244, 60]]);
    assert.deepEqual(r.series, []);
    assert.deepEqual(r.hoverArea, []);
    assert.equal(r.dots, 0);
  });

  test('a 0 x 0 box is drawn at 400 x 130', async () => {
    const r = await drawLine([], { minutes: 60, format: 'n' }, 0, 0);
    assert.equal(r.viewBox, '0 0 400 130');
  });

  test('automatic top: niceMax of 1.1 times the largest value, floored by minMax', async () => {
    const top = async (values, minMax) => {
      const points = values.map((v, i) => [NOW - (10 - i) * MIN, v]);
      const r = await drawLine([{ name: 'a', color: '#fff', points }], { minutes: 60, minMax, format: 'n' });
      return r.gridText[2];
    };
    assert.equal(await top([10, 91]), '200');
    assert.equal(await top([1, 3], 3), '5');
    assert.equal(await top([4], 3), '5');
    assert.equal(await top([5], 3), '10');
    assert.equal(await top([0], 3), '5');
  });

  test('points older than the window count for the top but draw nothing', async () => {
    const r = await drawLine(
      [
        { name: 'old', color: '#fff', points: [[NOW - 61 * MIN, 900]] },
        { name: 'new', color: '#fff', points: [[NOW - MIN, 1]] },
      ],
      { minutes: 60, format: 'n' },
    );
    assert.equal(r.gridText[2], '1000');
    assert.equal(r.series.length, 1);
    assert.deepEqual(r.labels.map((l) => l[0]), ['new 1']);
    assert.deepEqual(r.empty, []);
    assert.equal(r.dots, 2);
  });

  test('runs break only where samples lie more than 3 minutes apart', async () => {
    const t = NOW - 30 * MIN;
    const r = await drawLine(
      [{ name: 'a', color: '#fff', points: [[t, 50], [t + 180000, 50], [t + 360001, 50]] }],
      { minutes: 60, max: 100, format: 'pct' },
    );
    assert.deepEqual(r.series, ['M244.0,60.0L264.0,60.0', 'M284.0,60.0']);
    assert.deepEqual(r.areas, ['M244.0,60.0L264.0,60.0L264.0,112.0L244.0,112.0Z', 'M284.0,60.0L284.0,112.0L284.0,112.0Z']);
  });

  test('step mode holds a value until the next sample, then rises', async () => {
    const r = await drawLine(
      [{ name: 'a', color: '#fff', points: [[NOW - 30 * MIN, 2], [NOW - 27 * MIN, 5]] }],
      { minutes: 60, max: 10, step: true, format: 'n' },
    );
    assert.deepEqual(r.series, ['M244.0,91.2H264.0V60.0']);
  });

  test('end labels stack 11 units apart and the stack moves up from the bottom edge', async () => {
    const same = (v) => ['a', 'b', 'c'].map((name) => ({ name, color: '#fff', points: [[NOW - MIN, v]] }));
    const mid = await drawLine(same(50), { minutes: 60, max: 100, format: 'pct' });
    assert.deepEqual(mid.labels, [['a 50%', 63], ['b 50%', 74], ['c 50%', 85]]);
    const low = await drawLine(same(0), { minutes: 60, max: 100, format: 'pct' });
    assert.deepEqual(low.labels, [['a 0.0%', 93], ['b 0.0%', 104], ['c 0.0%', 115]]);
  });

  test('step mode writes a corner only where the value changes', async () => {
    const t = NOW - 30 * MIN;
    const r = await drawLine(
      [{ name: 'a', color: '#fff', points: [[t, 2], [t + 3 * MIN, 2], [t + 6 * MIN, 5], [t + 9 * MIN, 5], [t + 12 * MIN, 5]] }],
      { minutes: 60, max: 10, step: true, format: 'n' },
    );
    assert.deepEqual(r.series, ['M244.0,91.2H284.0V60.0H324.0']);
    assert.deepEqual(r.areas, ['M244.0,91.2H284.0V60.0H324.0L324.0,112.0L244.0,112.0Z']);
  });

  test('time labels that would collide are dropped; "now" and even spacing stay', async () => {
    const kept = async (w, opts) => (await drawLine([], { minutes: 60, format: 'n', ...opts }, w)).ticks.map((t) => t[0]);
    assert.deepEqual(await kept(540), ['-1h', '-45m', '-30m', '-15m', 'now']);
    assert.deepEqual(await kept(260), ['-1h', '-30m', 'now']);
    assert.deepEqual(await kept(170), ['-1h', 'now']);
    assert.deepEqual(await kept(150), ['now']);
    assert.deepEqual(await kept(260, { minutes: 1440, ticks: [1440, 1080, 720, 360, 0] }), ['-24h', '-12h', 'now']);
    // Whatever is kept, no two drawn labels share a pixel.
    for (const w of [150, 180, 200, 230, 260, 300, 340]) {
      const gaps = await page.evaluate(() =>
        [...document.querySelectorAll('#test-box text.tick')].slice(3).map((t) => t.getBoundingClientRect()),
      );
      for (let i = 1; i < gaps.length; i++) assert.ok(gaps[i].left >= gaps[i - 1].right, `labels ${i - 1} and ${i} collide at ${w}`);
      await drawLine([], { minutes: 60, format: 'n' }, w);
    }
  });

  test('end labels are cut to the right margin with "…"; the full text is their tooltip', async () => {
    const long = 'storage-array-north-rack-07-primary-node';
    const r = await drawLine(
      [
        { name: long, color: '#fff', points: [[NOW - MIN, 50]] },
        { name: 'nas', color: '#fff', points: [[NOW - MIN, 20]] },
      ],
      { minutes: 60, max: 100, format: 'pct' },
    );
    const got = await page.evaluate(() => {
      const box = document.getElementById('test-box').getBoundingClientRect();
      return [...document.querySelectorAll('#test-box text.end-label')].map((t) => [
        t.textContent.replace(t.querySelector('title')?.textContent ?? '', ''),
        t.querySelector('title')?.textContent ?? null,
        t.getBoundingClientRect().right <= box.right,
      ]);
    });
    assert.deepEqual(got, [
      ['storage-ar… 50%', `${long} 50%`, true],
      ['nas 20%', null, true],
    ]);
    assert.equal(r.labels.length, 2);
  });

  test('twelve end labels stay between the top edge and the time labels', async () => {
    const series = Array.from({ length: 12 }, (_, i) => ({ name: 'n' + i, color: '#fff', points: [[NOW - MIN, 50]] }));
    const r = await drawLine(series, { minutes: 60, max: 100, format: 'pct' }, 540, 138);
    assert.equal(r.labels.length, 12);
    const ys = r.labels.map((l) => l[1]);
    assert.ok(ys[0] >= 9 - 1e-9, `top label at ${ys[0]}`);
    assert.ok(ys[11] <= 138 - 13, `bottom label at ${ys[11]}`);
    for (let i = 1; i < ys.length; i++) assert.ok(ys[i] - ys[i - 1] >= 10, `labels ${i - 1} and ${i} ${ys[i] - ys[i - 1]} apart`);
  });

  test('values above a fixed top are drawn at the top edge but labelled truly', async () => {
    const r = await drawLine([{ name: 'a', color: '#fff', points: [[NOW - 30 * MIN, 105]] }], { minutes: 60, max: 100, format: 'pct' });
    assert.deepEqual(r.series, ['M244.0,8.0']);
    assert.deepEqual(r.labels, [['a 105%', 11]]);
  });
});

describe('line chart hover', () => {
  // 10 minutes over 400 units: 1.5 s per unit, fine enough to test the 90 s reach.
  async function hover(offsetMs) {
    return page.evaluate(
      ([NOW, offsetMs]) => {
        const box = document.createElement('div');
        box.style.cssText = 'position:absolute;left:0;top:300px;width:540px;height:130px';
        document.body.append(box);
        const T = NOW - 5 * 60000;
        lineChart(
          box,
          [
            { name: 'first', color: '#00a3be', points: [[T - 240000, 1], [T, 2]] },
            { name: 'none', color: '#d9772c', points: [[T - 240000, 7]] },
            { name: 'second', color: '#9a72f5', points: [[T + 60000, 3]] },
          ],
          { minutes: 10, format: (v, long) => (long ? `${v} long` : String(v)) },
        );
        const svgEl = box.querySelector('svg');
        const rect = svgEl.getBoundingClientRect();
        const x = 44 + ((T + offsetMs - (NOW - 600000)) / 600000) * 400;
        const area = box.querySelector('rect');
        area.dispatchEvent(new PointerEvent('pointermove', { clientX: rect.left + (x / 540) * rect.width, clientY: 360, bubbles: true }));
        const tip = document.getElementById('tooltip');
        const out = {
          hidden: tip.hidden,
          head: tip.querySelector('.t-head')?.textContent,
          rows: tip.hidden ? [] : [...tip.querySelectorAll('.t-row')].map((r) => r.textContent),
          dots: [...box.querySelectorAll('.hover-dot')].map((d) => d.getAttribute('visibility')),
          cross: box.querySelector('.cross').getAttribute('visibility'),
          crossX: Number(box.querySelector('.cross').getAttribute('x1')),
          wantX: 44 + ((T - (NOW - 600000)) / 600000) * 400,
          head0: clock(T),
        };
        // The pointer leaves the chart: the plot area and the box.
        for (const e of [area, box]) e.dispatchEvent(new PointerEvent('pointerleave'));
        out.afterLeave = [tip.hidden, box.querySelector('.cross').getAttribute('visibility')];
        box.remove();
        return out;
      },
      [NOW, offsetMs],
    );
  }

  test('the first series with a near sample sets head and crosshair', async () => {
    const r = await hover(20000);
    assert.equal(r.hidden, false);
    assert.equal(r.head, r.head0);
    assert.deepEqual(r.rows, ['first2 long', 'second3 long']);
    assert.deepEqual(r.dots, ['visible', 'hidden', 'visible']);
    assert.equal(r.cross, 'visible');
    assert.ok(Math.abs(r.crossX - r.wantX) < 1e-9);
    assert.deepEqual(r.afterLeave, [true, 'hidden']);
  });

  test('the reach ends at exactly 90 s: included at 90 s, gone 1.5 s later', async () => {
    // The pointer lands on whole plot units, so these times are exact.
    assert.deepEqual((await hover(90000)).rows, ['first2 long', 'second3 long']);
    assert.deepEqual((await hover(-90000)).rows, ['first2 long']);
    const beyond = await hover(-91500);
    assert.deepEqual([beyond.rows, beyond.hidden], [[], true]);
  });

  test('samples reach 90 s from the pointer time and no further', async () => {
    const near = await hover(-88000);
    assert.deepEqual(near.rows, ['first2 long']);
    const far = await hover(152000);
    assert.deepEqual(far.rows, []);
    assert.equal(far.hidden, true);
    assert.deepEqual(far.dots, ['hidden', 'hidden', 'hidden']);
  });

  test('the tooltip keeps 8 px from the right and top edges', async () => {
    const r = await page.evaluate(() => {
      showTooltip(window.innerWidth - 5, 5, 'HEAD', [['#fff', 'label <b>', 'value']]);
      const tip = document.getElementById('tooltip');
      const out = [parseFloat(tip.style.left), window.innerWidth - tip.offsetWidth - 8, parseFloat(tip.style.top), tip.querySelector('.t-row').textContent, tip.querySelectorAll('b').length];
      showTooltip(100, 300, 'HEAD', []);
      out.push(parseFloat(tip.style.left), parseFloat(tip.style.top) + tip.offsetHeight);
      hideTooltip();
      return out;
    });
    assert.deepEqual(r, [r[1], r[1], 8, 'label <b>value', 0, 114, 290]);
  });
});

describe('small charts', () => {
  test('sparkline: fewer than 2 points empties; flat zeros lie on H - 2', async () => {
    const r = await page.evaluate((NOW) => {
      const box = document.createElement('div');
      box.style.cssText = 'width:200px;height:30px';
      document.body.append(box);
      box.textContent = 'old';
      sparkline(box, [[NOW, 5]], '#fff', null);
      const one = box.childNodes.length;
      sparkline(box, [[NOW - 60000, 0], [NOW, 0]], '#5fd7e8', null);
      const paths = [...box.querySelectorAll('path')].map((p) => p.getAttribute('d'));
      const svgAttrs = ['viewBox', 'preserveAspectRatio', 'width', 'height'].map((a) => box.querySelector('svg').getAttribute(a));
      sparkline(box, [[NOW, 50], [NOW, 150]], '#fff', 100);
      const same = box.querySelectorAll('path')[1].getAttribute('d');
      box.remove();
      return { one, paths, svgAttrs, same };
    }, NOW);
    assert.equal(r.one, 0);
    assert.deepEqual(r.paths, ['M0.0,28.0L200.0,28.0L200,30L0,30Z', 'M0.0,28.0L200.0,28.0']);
    assert.deepEqual(r.svgAttrs, ['0 0 200 30', 'none', '100%', '100%']);
    assert.equal(r.same, 'M0.0,15.0L0.0,2.0');
  });

  test('gauge: 270 degree arc, value rounded halves up, colour by level', async () => {
    const r = await page.evaluate(() =>
      [
        ['CPU', 105, 'ok'],
        ['MEM', 49.5, 'warn'],
        ['DISK', 0, 'critical'],
        ['CPU', 50, 'unknown'],
        ['CPU', null, 'ok'],
      ].map(([label, value, lvl]) => {
        const g = gauge(label, value, lvl);
        const fill = g.querySelector('.fill');
        return [
          g.className,
          fill.getAttribute('stroke'),
          Number(fill.getAttribute('stroke-dasharray').split(' ')[0]),
          g.querySelector('.value').textContent,
          g.querySelector('.unit').textContent,
          g.querySelector('.track').getAttribute('stroke-dasharray'),
          fill.getAttribute('transform'),
        ];
      }),
    );
    const C = 2 * Math.PI * 34;
    const A = 0.75 * C;
    const track = `${A} ${C}`;
    const rot = 'rotate(135 44 44)';
    assert.deepEqual(r, [
      ['gauge', 'var(--chrome)', A, '105%', 'CPU', track, rot],
      ['gauge', 'var(--warn)', 0.495 * A, '50%', 'MEM', track, rot],
      ['gauge', 'var(--critical)', 0, '0%', 'DISK', track, rot],
      ['gauge', 'var(--chrome)', 0.5 * A, '50%', 'CPU', track, rot],
      ['gauge', 'var(--chrome)', 0, '—', 'CPU', track, rot],
    ]);
  });

  test('radar: logarithmic distances, offline ring, label sides', async () => {
    const r = await page.evaluate(() => {
      const box = document.createElement('div');
      document.body.append(box);
      const node = (name, cpu, up = true, lvl = 'ok') => ({ name, color: '#00a3be', cpu, level: lvl, up });
      const blips = (nodes) => {
        radar(box, nodes);
        return [...box.querySelectorAll('.blip')].map((b) => {
          const c = b.querySelector('circle');
          const t = b.querySelector('.blip-name');
          return [
            Math.round(Number(c.getAttribute('cx')) * 100) / 100,
            Math.round(Number(c.getAttribute('cy')) * 100) / 100,
            t.getAttribute('text-anchor'),
            t.textContent,
            b.querySelector('.blip-value').textContent,
          ];
        }).map((row, i) => [...row, box.querySelectorAll('.ping')[i].style.color]);
      };
      const out = {
        one: blips([node('alpha', 0.05)]),
        single: [1, 250].map((c) => blips([node('n', c)])[0][1]),
        offline: blips([node('down', 50, false, 'critical')]),
        four: blips([node('top', 10), node('right', 10, true, 'warn'), node('bottom', 10, true, 'weird'), node('left', 10)]),
      };
      radar(box, []);
      out.rings = [...box.querySelectorAll('.ring')].map((c) => Math.round(Number(c.getAttribute('r')) * 1000) / 1000);
      out.ringLabels = [...box.querySelectorAll('.ring-label')].map((t) => [t.textContent, Number(t.getAttribute('x'))]);
      out.axes = box.querySelectorAll('.axis').length;
      out.sweep = box.querySelector('.sweep path').getAttribute('d');
      out.blipsWhenEmpty = box.querySelectorAll('.blip').length;
      box.remove();
      return out;
    });
    const [OK, WARN, CRITICAL, UNKNOWN] = ['rgb(61, 220, 132)', 'rgb(255, 210, 63)', 'rgb(255, 59, 92)', 'rgb(107, 119, 133)'];
    assert.deepEqual(r.one, [[150, 134, 'start', 'ALPHA', 'CPU 0.1%', OK]]);
    assert.deepEqual(r.single, [100, 32]);
    assert.deepEqual(r.offline, [[150, 24, 'start', 'DOWN', 'OFFLINE', CRITICAL]]);
    assert.deepEqual(r.four, [
      [150, 66, 'start', 'TOP', 'CPU 10.0%', OK],
      [234, 150, 'start', 'RIGHT', 'CPU 10.0%', WARN],
      [150, 234, 'start', 'BOTTOM', 'CPU 10.0%', UNKNOWN],
      [66, 150, 'end', 'LEFT', 'CPU 10.0%', OK],
    ]);
    assert.deepEqual(r.rings, [16, 50, 84, 118]);
    assert.deepEqual(r.ringLabels, [['0.1%', 147], ['1%', 147], ['10%', 147], ['100%', 147]]);
    assert.equal(r.axes, 12);
    assert.match(r.sweep, /^M150,150 L268,150 A118,118 0 0 0 240\.25\d*,73\.98\d* Z$/);
    assert.equal(r.blipsWhenEmpty, 0);
  });

  test('radar labels: none overlaps another or a ring label, all stay in the drawing, long names cut', async () => {
    const names = ['storage-array-north-rack-07-primary-node', 'PRODUCTIONDATABASEREPLICATIONPRIMARYNODE', 'edge', 'gamma', 'build-farm-03', 'nas'];
    const r = await page.evaluate((names) => {
      const box = document.createElement('div');
      box.style.cssText = 'position:absolute;left:0;top:0;width:300px';
      document.body.append(box);
      const out = [];
      for (const count of [1, 4, 6, 12]) {
        const nodes = Array.from({ length: count }, (_, i) => ({
          name: names[i % names.length],
          color: '#00a3be',
          cpu: [12.5, 3, 0.4, 99, 40, 7][i % 6],
          level: 'ok',
          up: i % 5 !== 3,
        }));
        radar(box, nodes);
        const svgBox = box.querySelector('svg[aria-label]').getBoundingClientRect();
        const texts = [...box.querySelectorAll('.ring-label, .blip-name, .blip-value')].map((t) => [t.textContent, t.getBoundingClientRect()]);
        for (const [text, b] of texts) {
          if (b.left < svgBox.left - 0.5 || b.right > svgBox.right + 0.5) out.push(`${count}: "${text}" leaves the drawing`);
        }
        for (let i = 0; i < texts.length; i++) {
          for (let j = i + 1; j < texts.length; j++) {
            const [a, b] = [texts[i][1], texts[j][1]];
            const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
            const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) - 2;
            if (w > 0.5 && h > 0.5) out.push(`${count}: "${texts[i][0]}" overlaps "${texts[j][0]}"`);
          }
        }
        if (count === 1) {
          const blip = box.querySelector('.blip');
          out.push([blip.querySelector('.blip-name').textContent, blip.querySelector('title')?.textContent]);
        }
      }
      box.remove();
      return out;
    }, names);
    assert.deepEqual(r, [['STORAGE-ARRAY-N…', 'STORAGE-ARRAY-NORTH-RACK-07-PRIMARY-NODE · CPU 12.5%']]);
  });

  test('timeline: bars stand on the axis, failed runs taller, labels at the ends', async () => {
    const r = await page.evaluate((NOW) => {
      const box = document.createElement('div');
      box.style.cssText = 'width:400px;height:46px';
      document.body.append(box);
      const at = (h) => new Date(NOW - h * 3600000).toISOString();
      timeline(box, [
        { name: 'backup', state: 'ok', started: at(12) },
        { name: 'deploy', state: 'failed', started: at(6) },
        { name: 'never', state: 'ok', started: null },
        { name: 'odd', state: 'other', started: at(0) },
      ]);
      const rects = [...box.querySelectorAll('rect')].map((e) => ['x', 'y', 'width', 'height', 'fill'].map((a) => e.getAttribute(a)));
      const ticks = [...box.querySelectorAll('.tick')].map((t) => [t.textContent, Number(t.getAttribute('x')), t.getAttribute('text-anchor')]);
      const axis = ['x1', 'x2', 'y1'].map((a) => Number(box.querySelector('.axis').getAttribute(a)));
      const area = box.querySelectorAll('rect')[3];
      area.dispatchEvent(new PointerEvent('pointermove', { clientX: 50, clientY: 50, bubbles: true }));
      const tip = document.getElementById('tooltip');
      const shown = [tip.hidden, tip.querySelector('.t-head').textContent === clock(NOW - 6 * 3600000), tip.querySelector('.t-row').textContent];
      area.dispatchEvent(new PointerEvent('pointerout', { bubbles: true }));
      shown.push(tip.hidden);
      box.remove();
      return { rects, ticks, axis, shown };
    }, NOW);
    assert.deepEqual(r.axis, [4, 396, 32]);
    assert.deepEqual(r.ticks, [['-24h', 4, 'start'], ['-18h', 102, 'middle'], ['-12h', 200, 'middle'], ['-6h', 298, 'middle'], ['now', 396, 'end']]);
    assert.deepEqual(r.rects, [
      ['198.5', '14', '3', '18', '#3ddc84'],
      ['195', '0', '10', '32', 'transparent'],
      ['296.5', '6', '3', '26', '#ff3b5c'],
      ['293', '0', '10', '32', 'transparent'],
      ['394.5', '14', '3', '18', '#6b7785'],
      ['391', '0', '10', '32', 'transparent'],
    ]);
    assert.deepEqual(r.shown, [false, true, 'deployFAILED', true]);
  });
});
