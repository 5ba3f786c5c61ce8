// The dashboard drawn from fixture snapshots in the real page: header, key
// figures, deck, node cards, runners, threads, task feed, layouts and look.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { withNodes } from './geometry.mjs';
import { NOW, fixture, openPage, setup } from './harness.mjs';

const RICH = fixture('rich');
const FAILED = fixture('failed');
const rich = () => structuredClone(RICH);

let env;
let page;
let problems;

before(async () => {
  env = await setup();
  ({ page, problems } = await openPage(env, { snapshot: RICH }));
});
after(async () => {
  await env.close();
});

// Sends a snapshot event at NOW, lets the card charts' frame run, and returns to NOW.
async function show(snapshot, at = NOW) {
  await page.clock.setSystemTime(at);
  await page.evaluate((s) => window.__stub.emit('snapshot', s), snapshot);
  await page.clock.runFor(20);
  await page.clock.setSystemTime(NOW);
  assert.deepEqual(problems, []);
}

const texts = (selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const textOf = (selector) => page.$eval(selector, (e) => e.textContent);
const classOf = (selector) => page.$eval(selector, (e) => e.className);

describe('start-up', () => {
  test('subscribes to the four events and asks for the snapshot, the keyring and update status', async () => {
    const stub = await page.evaluate(() => [window.__stub.listening(), window.__stub.calls.map((c) => c[0])]);
    assert.deepEqual(stub[0], ['keyring', 'pair', 'snapshot', 'update-status']);
    assert.deepEqual(stub[1], ['snapshot', 'keyring', 'update_status']);
  });

  test('while the keyring waits for its unlock the headline says so, then goes back', async () => {
    const fresh = await openPage(env, { keyringWaiting: true });
    const p = fresh.page;
    const headline = () => p.$eval('#headline', (e) => e.textContent);
    assert.equal(await headline(), 'Waiting for the keyring… unlock it to go on');
    await p.evaluate(() => window.__stub.emit('keyring', { waiting: false }));
    assert.equal(await headline(), 'Establishing uplink…');
    await p.evaluate((s) => window.__stub.emit('snapshot', s), RICH);
    await p.evaluate(() => window.__stub.emit('keyring', { waiting: true }));
    assert.equal(await headline(), 'Waiting for the keyring… unlock it to go on');
    await p.evaluate(() => window.__stub.emit('keyring', { waiting: false }));
    assert.equal(await headline(), RICH.headline);
    assert.deepEqual(fresh.problems, []);
    await p.close();
  });

  test('before any snapshot the document keeps its initial texts and only the clock moves', async () => {
    const fresh = await openPage(env);
    const p = fresh.page;
    const read = () =>
      p.evaluate(() => ({
        level: document.getElementById('level').className,
        levelText: document.getElementById('level-text').textContent,
        headline: document.getElementById('headline').textContent,
        sync: document.getElementById('sync').textContent,
        kpis: ['kpi-nodes', 'kpi-cpu', 'kpi-wendra', 'kpi-tasks'].map((id) => document.getElementById(id).textContent),
        runners: document.getElementById('runners-summary').textContent,
        hidden: ['alerts', 'tooltip', 'pair-result'].map((id) => document.getElementById(id).hidden),
        dialog: document.getElementById('pairing').open,
        charts: [...document.querySelectorAll('.charts .chart')].map((c) => c.dataset.metric + ':' + c.childElementCount),
        empty: ['nodes', 'radar', 'legend', 'runners', 'threads', 'feed', 'timeline'].map((id) => document.getElementById(id).childElementCount),
        title: document.title,
        version: document.getElementById('app-version').textContent,
        message: document.getElementById('update-message').textContent,
        clock: document.getElementById('clock').textContent,
      }));
    const first = await read();
    assert.deepEqual({ ...first, clock: undefined }, {
      level: 'level unknown',
      levelText: 'NO SIGNAL',
      headline: 'Establishing uplink…',
      sync: 'SYNC —',
      kpis: ['—', '—', '—', '—'],
      runners: 'Checking runners…',
      hidden: [true, true, true],
      dialog: false,
      charts: ['cpu:0', 'memory:0', 'net:0', 'temp:0', 'disk:0', 'wendra:0'],
      empty: [0, 0, 0, 0, 0, 0, 0],
      title: 'Corvenal',
      version: 'CORVENAL',
      message: 'Checks every 15 minutes; updates install and restart automatically.',
      clock: undefined,
    });
    assert.match(first.clock, /^\d\d:\d\d:\d\d$/);
    await p.click('#refresh');
    await p.clock.runFor(2500);
    const later = await read();
    assert.notEqual(later.clock, first.clock);
    assert.equal(later.sync, 'SYNCING…');
    assert.equal(later.headline, 'Establishing uplink…');
    assert.deepEqual(await p.evaluate(() => window.__stub.calls.map((c) => c[0])), ['snapshot', 'keyring', 'update_status', 'refresh']);
    await p.evaluate(() => window.__stub.emit('snapshot', null));
    assert.equal(await p.$eval('#headline', (e) => e.textContent), 'Establishing uplink…');
    assert.deepEqual(fresh.problems, []);
    await p.close();
  });
});

describe('security policy', () => {
  test('the page works under its policy, which refuses an inline script', async () => {
    const fresh = await openPage(env, { snapshot: RICH });
    const got = await fresh.page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = true';
      document.body.append(s);
      return [window.__inline === true, typeof render, document.getElementById('level').className];
    });
    assert.deepEqual(got, [false, 'function', 'level critical']);
    for (let i = 0; i < 1500 && fresh.problems.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(fresh.problems.length, 1);
    assert.match(fresh.problems[0], /Content Security Policy/);
    await fresh.page.close();
  });
});

describe('header', () => {
  test('level pill, headline, title and alerts for each level', async () => {
    const problemsOf = RICH.problems;
    const cases = [
      ['ok', [], 'NOMINAL', true, 'alerts'],
      ['warn', problemsOf.slice(2), 'DEGRADED', false, 'alerts'],
      ['critical', problemsOf, 'CRITICAL', false, 'alerts critical'],
      ['unknown', [{ level: 'unknown', text: 'no data' }], 'NO SIGNAL', false, 'alerts'],
      ['bogus', [], 'NO SIGNAL', true, 'alerts'],
    ];
    for (const [level, list, text, hidden, alertClass] of cases) {
      await show({ ...rich(), level, problems: list, headline: `all ${level}` });
      const got = await page.evaluate(() => ({
        pill: document.getElementById('level').className,
        text: document.getElementById('level-text').textContent,
        headline: document.getElementById('headline').textContent,
        title: document.title,
        hidden: document.getElementById('alerts').hidden,
        alertClass: document.getElementById('alerts').className,
        rows: [...document.querySelectorAll('#alerts > div')].map((d) => [d.firstChild.className, d.firstChild.textContent, d.lastChild.textContent]),
      }));
      assert.deepEqual(got, {
        pill: 'level ' + (level === 'bogus' ? 'unknown' : level),
        text,
        headline: `all ${level}`,
        title: `Corvenal — all ${level}`,
        hidden,
        alertClass,
        rows: list.map((p) => ['tag ' + p.level, p.level.toUpperCase(), p.text]),
      });
    }
    await show(rich());
    assert.equal(await page.$$eval('#alerts b', (b) => b.length), 0);
    assert.deepEqual(await texts('#alerts .tag'), ['CRITICAL', 'CRITICAL', 'WARN']);
  });

  test('sync age, and "SYNCING…" until the next tick after the sync button', async () => {
    await show(rich());
    assert.equal(await textOf('#sync'), 'SYNC 12s AGO');
    await page.click('#refresh');
    assert.equal(await textOf('#sync'), 'SYNCING…');
    await page.clock.runFor(1000);
    assert.match(await textOf('#sync'), /^SYNC 1[23]s AGO$/);
    await page.clock.setSystemTime(NOW);
  });

  test('a render ends with the clock tick: clock and sync age are current at once', async () => {
    await show(rich());
    await page.clock.setSystemTime(NOW + 5500);
    const got = await page.evaluate((NOW) => {
      const before = document.getElementById('clock').textContent;
      // No timer runs between here and the reads: only render itself can update them.
      render({ ...current, taken: new Date(NOW - 2000).toISOString() });
      return [before, document.getElementById('clock').textContent, SECONDS_FORMAT.format(new Date()), document.getElementById('sync').textContent];
    }, NOW);
    await page.clock.setSystemTime(NOW);
    assert.notEqual(got[0], got[2]);
    assert.deepEqual(got.slice(1), [got[2], got[2], 'SYNC 8s AGO']);
  });

  test('the service buttons ask the shell to open their pages', async () => {
    for (const sel of ['[data-open="beszel"]', '[data-open="semaphore"]', '[data-open="runners"]']) await page.click(sel);
    const calls = await page.evaluate(() => window.__stub.calls.filter((c) => c[0] === 'open_service').map((c) => c[1].service));
    assert.deepEqual(calls, ['beszel', 'semaphore', 'runners']);
  });
});

describe('key figures and deck', () => {
  test('key figures from the rich snapshot', async () => {
    await show(rich());
    assert.deepEqual(await texts('.kpi .big'), ['3 / 5', '78.8 %', '3 / 13', '4 / 8']);
    assert.deepEqual(await texts('.kpi .big small'), [' / 5', ' %', ' / 13', ' / 8']);
    assert.equal(await textOf('#kpi-nodes-sub'), 'BETA ▼  ALPHA ▲  ZULU ▲  GAMMA ▼  DELTA ▲');
    assert.equal(await textOf('#kpi-wendra-sub'), '1 WAITING ON YOU');
    assert.equal(await textOf('#kpi-tasks-sub'), '2 FAILED');
    // One bucket per minute, shared by the three up nodes' series.
    const spark = await page.$eval('#kpi-cpu-spark path:last-child', (p) => [p.getAttribute('stroke'), p.getAttribute('d').split('L').length]);
    assert.deepEqual(spark, ['#5fd7e8', 60]);
  });

  test('key figure notes: linking nodes, threads across nodes, all succeeded, no up node', async () => {
    const s = rich();
    s.threads = s.threads.filter((t) => t.activity !== 'input');
    s.day = s.day.filter((r) => r.state === 'running' || r.state === 'stopped');
    await show(s);
    assert.equal(await textOf('#kpi-wendra-sub'), 'LINKING NODES…');
    assert.equal(await textOf('#kpi-tasks'), '0 / 2');
    assert.equal(await textOf('#kpi-tasks-sub'), 'ALL SUCCEEDED');
    s.wendra = s.wendra.filter((w) => w.error === null);
    s.nodes = s.nodes.filter((n) => n.status !== 'up');
    await show(s);
    assert.equal(await textOf('#kpi-wendra-sub'), 'THREADS ACROSS NODES');
    assert.equal(await textOf('#kpi-nodes'), '0 / 2');
    assert.equal(await textOf('#kpi-cpu'), '0.0 %');
  });

  test('radar, legend and charts list nodes by locale; colours follow character-code order', async () => {
    await show(rich());
    const legend = await page.$$eval('#legend > span', (spans) => spans.map((s) => [s.textContent, s.firstChild.style.backgroundColor]));
    assert.deepEqual(legend, [
      ['ALPHA', 'rgb(217, 119, 44)'],
      ['BETA', 'rgb(154, 114, 245)'],
      ['DELTA', 'rgb(226, 74, 156)'],
      ['GAMMA', 'rgb(0, 163, 190)'],
      ['ZULU', 'rgb(0, 163, 190)'],
    ]);
    assert.deepEqual(await texts('#radar .blip-name'), ['ALPHA', 'BETA', 'DELTA', 'GAMMA', 'ZULU']);
    assert.deepEqual(await texts('#radar .blip-value'), ['CPU 42.3%', 'OFFLINE', 'CPU 99.2%', 'OFFLINE', 'CPU 95.0%']);
    const alphaBlip = await page.$eval('#radar .blip circle', (c) => [Math.round(Number(c.getAttribute('cx')) * 1000) / 1000, c.getAttribute('fill')]);
    assert.deepEqual(alphaBlip, [150, '#d9772c']);

    const charts = await page.$$eval('.charts .chart', (boxes) =>
      boxes.map((b) => [
        b.dataset.metric,
        b.querySelectorAll('.hover-dot').length,
        [...b.querySelectorAll('.end-label')].map((t) => t.textContent.split(' ')[0]),
        [...b.querySelectorAll('.tick')].slice(3).map((t) => t.textContent).join(','),
      ]),
    );
    assert.deepEqual(charts, [
      ['cpu', 5, ['delta', 'Zulu', 'alpha'], '-1h,-45m,-30m,-15m,now'],
      ['memory', 5, ['delta', 'Zulu', 'alpha'], '-1h,-45m,-30m,-15m,now'],
      ['net', 5, ['delta', 'Zulu', 'alpha'], '-1h,-45m,-30m,-15m,now'],
      ['temp', 5, ['delta', 'alpha'], '-1h,-45m,-30m,-15m,now'],
      ['disk', 5, ['alpha', 'delta', 'Zulu'], '-1h,-45m,-30m,-15m,now'],
      ['wendra', 5, ['alpha', 'Zulu'], '-24h,-18h,-12h,-6h,now'],
    ]);
    // A real pointer over the CPU chart: one row per node with a sample near that time.
    const cpu = page.locator('.charts .chart[data-metric="cpu"] svg');
    await cpu.scrollIntoViewIfNeeded();
    const box = await cpu.boundingBox();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
    const tip = await page.$eval('#tooltip', (t) => [t.hidden, [...t.querySelectorAll('.t-row > span:first-child')].map((s) => s.textContent)]);
    assert.deepEqual(tip, [false, ['alpha', 'delta', 'Zulu']]);
    assert.equal(await page.$$eval('.charts .chart[data-metric="cpu"] .hover-dot[visibility="visible"]', (d) => d.length), 3);
    await page.mouse.move(box.x + box.width * 0.5, box.y - 30);
    assert.equal(await page.$eval('#tooltip', (t) => t.hidden), true);

    // alpha's samples stop for five minutes: its line breaks there.
    const alphaRuns = await page.$$eval('.charts .chart[data-metric="cpu"] path.series', (ps) => ps.filter((p) => p.getAttribute('stroke') === '#d9772c').length);
    assert.equal(alphaRuns, 2);
  });
});

describe('node cards', () => {
  const cards = () =>
    page.$$eval('#nodes > article', (arts) =>
      arts.map((a) => ({
        cls: a.className,
        color: a.style.getPropertyValue('--node-color'),
        name: a.querySelector('.node-name').textContent,
        host: a.querySelector('.host').textContent,
        reasons: a.querySelector('.reasons')?.textContent ?? null,
        pair: a.querySelector('.node-head button')?.textContent ?? null,
        gauges: [...a.querySelectorAll('.gauge')].map((g) => g.querySelector('.value').textContent + ' ' + g.querySelector('.fill').getAttribute('stroke')),
        facts: [...a.querySelectorAll('.facts > div')].map((f) => f.querySelector('label').textContent + '=' + f.querySelector('b').textContent),
        wendra: a.querySelector('.wendra-error')?.textContent ?? [...a.querySelectorAll('.wendra-counts > div')].map((c) => [c.querySelector('label').textContent, c.querySelector('b').textContent, c.className]),
        spark: a.querySelector('.spark')?.childElementCount ?? null,
        chartTicks: [...a.querySelectorAll('.wendra-block .chart .tick')].slice(3).map((t) => t.textContent),
      })),
    );

  test('cards for up, warn, critical, down and paused nodes', async () => {
    await show(rich());
    const got = await cards();
    assert.deepEqual(got.map((c) => c.name), ['ALPHA', 'BETA', 'DELTA', 'GAMMA', 'ZULU']);
    assert.deepEqual(got[0], {
      cls: 'node panel warn',
      color: '#d9772c',
      name: 'ALPHA',
      host: '10.0.0.11 · UP · AGENT 0.12.3',
      reasons: '⚠ Disk 85%',
      pair: 'PAIR WENDRA',
      gauges: ['42% var(--chrome)', '63% var(--chrome)', '85% var(--warn)'],
      facts: ['TEMP=61°C', 'LOAD 1M=1.23', 'UPTIME=3d 4h', 'NET ↓/↑=164KB / 69.2KB', 'SERVICES=11/12', 'DISK R/W=200KB / 37.7KB'],
      wendra: [['RUNNING', '1', 'now'], ['NEEDS YOU', '1', 'needs'], ['OPEN', '9', ''], ['24H ACTIVE', '6', ''], ['24H PEAK', '4', '']],
      spark: 1,
      chartTicks: ['-24h', '-12h', 'now'],
    });
    const empty = { gauges: [], facts: [], pair: null, spark: null, chartTicks: [] };
    assert.deepEqual(got[1], { ...empty, cls: 'node panel critical', color: '#9a72f5', name: 'BETA', host: '10.0.0.12 · DOWN · AGENT ?', reasons: '⚠ Node is down', wendra: [] });
    assert.deepEqual(got[3], { ...empty, cls: 'node panel unknown', color: '#00a3be', name: 'GAMMA', host: '10.0.0.13 · PAUSED · AGENT 0.11.0', reasons: null, wendra: [] });
    assert.equal(got[2].cls, 'node panel critical');
    assert.equal(got[2].reasons, '⚠ Disk 93% · CPU 99%');
    assert.deepEqual(got[2].gauges, ['99% var(--warn)', '91% var(--warn)', '93% var(--critical)']);
    assert.equal(got[2].wendra, 'WENDRA: CONNECTING…');
    assert.deepEqual(got[2].chartTicks, []);
    assert.equal(got[4].host, 'zulu.lab · UP · AGENT ?');
    assert.deepEqual(got[4].gauges, ['95% var(--warn)', '13% var(--chrome)', '40% var(--chrome)']);
    assert.deepEqual(got[4].facts.slice(0, 3), ['TEMP=—', 'LOAD 1M=—', 'UPTIME=5h 7m']);
    assert.equal(got[4].facts[4], 'SERVICES=—');
    assert.deepEqual(got[4].wendra[1], ['NEEDS YOU', '0', '']);
  });

  test('missing summary, empty histories and the peak floor', async () => {
    const s = rich();
    s.wendra = s.wendra.filter((w) => w.node !== 'Zulu');
    s.wendra_history = { nodes: {} };
    s.history.find((h) => h.name === 'alpha').points = [];
    await show(s);
    const got = await cards();
    assert.equal(got[4].wendra, 'WENDRA: NOT LINKED YET');
    assert.deepEqual(got[0].wendra[4], ['24H PEAK', '1', '']);
    assert.deepEqual([got[0].facts[3], got[0].facts[5], got[0].spark], ['NET ↓/↑=—', 'DISK R/W=—', 0]);
  });

  test('PAIR WENDRA only on cards whose name the pair command takes', async () => {
    const s = rich();
    const alpha = s.nodes.find((n) => n.name === 'alpha');
    const names = ['all', 'ungrouped', 'UnGrouped', 'web*', 'a_b', 'a b', 'All', 'edge-2', 'alpha'];
    s.nodes = names.map((name, i) => ({ ...alpha, id: 'p' + i, name }));
    await show(s);
    const got = (await cards()).map((c) => `${c.name} ${c.pair}`).sort();
    // "All" is a name of its own: the rule refuses "all" as written only.
    assert.deepEqual(got, [
      'A B null',
      'ALL PAIR WENDRA',
      'ALL null',
      'ALPHA PAIR WENDRA',
      'A_B null',
      'EDGE-2 PAIR WENDRA',
      'UNGROUPED null',
      'UNGROUPED null',
      'WEB* null',
    ]);
  });

  test('no nodes: the Beszel error, or NO NODES', async () => {
    await show({ ...rich(), nodes: [], history: [], beszel_error: 'HTTP 401: check the Beszel credentials' });
    assert.deepEqual(await texts('#nodes > *'), ['BESZEL: HTTP 401: check the Beszel credentials']);
    assert.equal(await classOf('#nodes > *'), 'empty-note');
    await show({ ...rich(), nodes: [], history: [] });
    assert.deepEqual(await texts('#nodes > *'), ['NO NODES']);
  });
});

describe('runners panel', () => {
  const panel = () =>
    page.evaluate(() => ({
      summary: document.getElementById('runners-summary').className,
      capacity: document.querySelector('.runner-capacity')?.textContent ?? null,
      note: document.querySelector('.runner-note')?.textContent ?? null,
      rows: [...document.querySelectorAll('#runners .runner')].map((r) => [
        r.querySelector('.runner-name').textContent,
        r.querySelector('.runner-labels').textContent,
        r.querySelector('.runner-state').className,
        r.querySelector('.runner-state').textContent,
        r.querySelector('.runner-state i').getAttribute('aria-hidden'),
      ]),
    }));

  test('runner rows with their label lines and states', async () => {
    await show(rich());
    assert.deepEqual(await panel(), {
      summary: 'runners-summary warn',
      capacity: '2/3 ONLINE · 1 BUSY · 1 IDLE',
      note: null,
      rows: [
        ['build-01', 'linux · docker', 'runner-state ok', 'BUSY', 'true'],
        ['build-02', 'self-hosted', 'runner-state warn', 'OFFLINE', 'true'],
        ['mac-mini', 'macos · arm64', 'runner-state ok', 'IDLE', 'true'],
      ],
    });
  });

  test('a note instead of rows: not configured, an error, no runner', async () => {
    const base = rich().runners;
    const cases = [
      [{ ...base, configured: false, error: 'ignored' }, /^To enable monitoring, set forgejo_token_ref in config\.json .* then restart Corvenal\.$/],
      [{ ...base, error: 'Forgejo refused the token (HTTP 403)' }, /^Forgejo refused the token \(HTTP 403\)\. Corvenal retries automatically\.$/],
      [{ ...base, runners: [] }, /^No runners are registered for this organization\. Open Forgejo to check the runner setup\.$/],
      [null, /^To enable monitoring/],
    ];
    for (const [runners, note] of cases) {
      await show({ ...rich(), runners });
      const got = await panel();
      assert.match(got.note, note);
      assert.equal(got.capacity, null);
      assert.deepEqual(got.rows, []);
    }
  });
});

describe('threads panel', () => {
  const rows = () =>
    page.$$eval('#threads > *', (els) =>
      els.map((r) =>
        r.classList.contains('thread')
          ? [
              r.querySelector('.activity').className,
              r.querySelector('.activity').textContent,
              r.querySelector('.title').textContent,
              r.querySelector('.meta').textContent,
              r.querySelector('.when').textContent,
              r.querySelector('.plan > div')?.style.width ?? null,
            ]
          : [r.className, r.textContent],
      ),
    );

  test('active threads, then six idle ones and a count of the rest', async () => {
    await show(rich());
    assert.equal(await textOf('#wendra-nodes'), 'ALPHA ●  ZULU ●  DELTA ·');
    const got = await rows();
    assert.equal(got.length, 12);
    assert.deepEqual(got.slice(0, 6), [
      ['activity input', 'NEEDS YOU', 'Approve the migration plan', 'ALPHA · lab · gpt-5 · main', '40s', null],
      ['activity working', 'WORKING', 'Refactor the poller <b>loop</b>', 'ALPHA · lab · claude · poller', '▶ 2m', '75%'],
      ['activity working', 'WORKING', 'Rotate backup keys', 'DELTA · local-llm', '1m', null],
      ['activity background', 'BACKGROUND', 'Index the wiki', 'ZULU · lab · small', '5m', null],
      ['activity error', 'ERROR', 'Upgrade the kernel', 'DELTA · lab · gpt-5', '1h', null],
      ['activity idle', 'IDLE', 'Old thread 1', 'ALPHA · lab · gpt-5', '2h', null],
    ]);
    assert.deepEqual(got[11], ['more', '+ 2 IDLE']);
    assert.equal(await page.$$eval('#threads b', (b) => b.length), 0);
    const plan = await page.$eval('#threads .plan', (p) => p.title);
    assert.equal(plan, 'Write tests');
    const colors = await page.$$eval('#threads .thread', (t) => t.slice(0, 4).map((r) => r.style.getPropertyValue('--node-color')));
    assert.deepEqual(colors, ['#d9772c', '#d9772c', '#e24a9c', '#00a3be']);
  });

  test('thread texts arrive as they are, whatever characters they hold', async () => {
    const s = rich();
    const odd = ['a & b <i>x</i> "q" \'s\'', 'line\r\nnext', 'nul\u0000here', '&amp; &#13;'];
    s.threads = odd.map((title, i) => ({ ...s.threads[0], title, branch: odd[(i + 1) % odd.length], plan: { step: odd[(i + 2) % odd.length], completedSteps: 1, totalSteps: 3 } }));
    await show(s);
    const got = await page.$$eval('#threads .thread', (els) =>
      els.map((r) => [r.querySelector('.title').textContent, r.querySelector('.meta').textContent.split(' · ').pop(), r.querySelector('.plan').title]),
    );
    assert.deepEqual(got, odd.map((title, i) => [title, odd[(i + 1) % odd.length], odd[(i + 2) % odd.length]]));
    assert.equal(await page.$$eval('#threads i', (els) => els.filter((e) => !e.parentElement.classList.contains('activity')).length), 0);
  });

  test('nine idle threads, plan widths and a bare meta line', async () => {
    const s = rich();
    const idle = s.threads.filter((t) => t.activity === 'idle');
    s.threads = [
      { ...idle[0], activity: 'working', plan: { step: 'a', completedSteps: 2, totalSteps: 5 } },
      { ...idle[0], activity: 'working', plan: { step: 'b', completedSteps: 0, totalSteps: 0 } },
      { ...idle[0], activity: 'input', project: '', model: null, provider: null, branch: null },
    ];
    await show(s);
    const got = await rows();
    assert.deepEqual(got.map((r) => r[5]), ['40%', '0%', null]);
    assert.equal(got[2][3], 'ALPHA');
    s.threads = [...idle, idle[0]].map((t) => ({ ...t }));
    await show(s);
    const nine = await rows();
    assert.equal(nine.length, 7);
    assert.deepEqual(nine[6], ['more', '+ 3 IDLE']);
  });

  test('no threads: the linking note, or NO THREADS', async () => {
    const s = rich();
    s.threads = [];
    s.wendra = [
      { node: 'alpha', error: 'connecting…', total: 0, working: 0, background: 0, input: 0, today: 0 },
      { node: 'beta', error: 'timed out', total: 0, working: 0, background: 0, input: 0, today: 0 },
      { node: 'gamma', error: null, total: 0, working: 0, background: 0, input: 0, today: 0 },
    ];
    await show(s);
    assert.deepEqual(await rows(), [['empty-note', 'LINKING WENDRA: alpha (connecting…), beta (timed out)']]);
    assert.equal(await textOf('#wendra-nodes'), 'ALPHA ·  BETA ·  GAMMA ●');
    // Every agent server asked failed: the poller says why, and each node's
    // reason still stands here.
    s.wendra = s.wendra.slice(0, 2);
    s.wendra_error = 'Wendra unreachable: alpha: connecting…; beta: timed out';
    await show(s);
    assert.deepEqual(await rows(), [['empty-note', 'LINKING WENDRA: alpha (connecting…), beta (timed out)']]);
    s.wendra_error = null;
    s.wendra = [];
    await show(s);
    assert.deepEqual(await rows(), [['empty-note', 'NO THREADS']]);
  });
});

describe('task feed', () => {
  const feed = () =>
    page.$$eval('#feed > *', (els) =>
      els.map((r) => (r.classList.contains('row') ? [...r.children].map((c) => c.className + '=' + c.textContent).concat(r.title) : [r.className, r.textContent])),
    );

  test('runs newest first with marks, users and durations; the timeline and next schedule', async () => {
    await show(rich());
    const got = await feed();
    assert.equal(got.length, 9);
    assert.deepEqual(got[0], ['time=--:--:--', 'state running=▶', 'name=Queued job', 'who=', 'dur=', 'waiting for a runner']);
    assert.match(got[1][0], /^time=\d\d:\d\d:\d\d$/);
    assert.deepEqual(got[1].slice(1, 5), ['state running=▶', 'name=Update hosts', 'who=ALICE', 'dur=']);
    assert.deepEqual(got[2].slice(1, 5), ['state ok=✓', 'name=Nightly backup', 'who=ALICE', 'dur=2m05s']);
    assert.deepEqual(got[3].slice(1), ['state failed=✗', 'name=Deploy web', 'who=ALICE', 'dur=42s', 'exit code 2']);
    assert.deepEqual(got[5].slice(1, 3), ['state stopped=■', 'name=Prune images']);
    assert.deepEqual(got[6].slice(2, 4), ['name=Template 7', 'who=']);
    assert.equal(got[8][4], 'dur=75m00s');
    assert.equal(await page.$$eval('#timeline rect', (r) => r.length), 16);
    assert.equal(await textOf('#next-schedule'), 'NEXT: NIGHTLY BACKUP IN 7h');

    // A real pointer over the first run's hover area, then away from it.
    const area = page.locator('#timeline rect[fill="transparent"]').first();
    await area.scrollIntoViewIfNeeded();
    const box = await area.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    assert.deepEqual(await page.$eval('#tooltip', (t) => [t.hidden, t.querySelector('.t-row').textContent]), [false, 'Nightly backupOK']);
    await page.mouse.move(box.x + box.width / 2, box.y - 40);
    assert.equal(await page.$eval('#tooltip', (t) => t.hidden), true);
  });

  test('next schedule: only active daily ones count, read as UTC', async () => {
    const s = rich();
    s.schedules = [
      { name: 'Disabled daily', cron: '30 12 * * *', active: false },
      { name: 'Every five', cron: '*/5 * * * *', active: true },
    ];
    await show(s);
    assert.equal(await textOf('#next-schedule'), '');
    s.schedules = [
      { name: 'Early', cron: '15 4 * * *', active: true },
      { name: 'Later', cron: '16 4 * * *', active: true },
    ];
    await show(s, Date.UTC(2026, 11, 17, 4, 15));
    assert.equal(await textOf('#next-schedule'), 'NEXT: LATER IN 1m');
    await show(s, Date.UTC(2026, 11, 17, 4, 16));
    assert.equal(await textOf('#next-schedule'), 'NEXT: EARLY IN 24h');
  });

  test('no runs: the Semaphore error, or NO RUNS', async () => {
    await show({ ...rich(), recent: [], day: [], semaphore_error: 'HTTP 500' });
    assert.deepEqual(await feed(), [['empty-note', 'SEMAPHORE: HTTP 500']]);
    assert.equal(await page.$$eval('#timeline rect', (r) => r.length), 0);
    await show({ ...rich(), recent: [] });
    assert.deepEqual(await feed(), [['empty-note', 'NO RUNS']]);
  });
});

describe('failed and odd snapshots', () => {
  test('every service failed: each section shows its failure', async () => {
    await show(FAILED);
    const got = await page.evaluate(() => ({
      level: document.getElementById('level').className,
      alerts: [document.getElementById('alerts').className, [...document.querySelectorAll('#alerts .tag')].map((t) => t.className + ':' + t.textContent)],
      kpis: [...document.querySelectorAll('.kpi')].map((k) => k.querySelector('.big').textContent + '|' + k.lastElementChild.textContent),
      blips: document.querySelectorAll('#radar .blip').length,
      rings: document.querySelectorAll('#radar .ring').length,
      legend: document.getElementById('legend').childElementCount,
      empty: [...document.querySelectorAll('.charts .empty')].length,
      nodes: document.getElementById('nodes').textContent,
      runners: [document.getElementById('runners-summary').className, document.getElementById('runners').textContent],
      threads: document.getElementById('threads').textContent,
      feed: document.getElementById('feed').textContent,
      next: document.getElementById('next-schedule').textContent,
    }));
    assert.deepEqual(got, {
      level: 'level unknown',
      alerts: ['alerts', ['tag unknown:UNKNOWN', 'tag unknown:']],
      kpis: ['—|BESZEL UNREACHABLE', '—|', '—|NODES UNKNOWN', '—|SEMAPHORE UNREACHABLE'],
      blips: 0,
      rings: 4,
      legend: 0,
      empty: 6,
      nodes: 'BESZEL: connection refused',
      runners: ['runners-summary critical', 'HTTP 502 from Forgejo. Corvenal retries automatically.'],
      threads: 'NODES UNKNOWN · Beszel unreachable: connection refused',
      feed: 'SEMAPHORE: timed out after 15 s',
      next: '',
    });
  });

  test('a failed read reads as a failure in the key figures, never as an empty lab', async () => {
    // Each key figure: its text, its note, the note's tooltip, and the
    // elements beside the figure (the CPU figure's sparkline).
    const figures = () =>
      page.evaluate(() =>
        ['kpi-nodes', 'kpi-cpu', 'kpi-wendra', 'kpi-tasks'].map((id) => {
          const sub = document.getElementById(id).nextElementSibling;
          return [document.getElementById(id).textContent, sub.textContent, sub.title, sub.childElementCount];
        }),
      );
    const NODES = ['3 / 5', 'BETA ▼  ALPHA ▲  ZULU ▲  GAMMA ▼  DELTA ▲', '', 0];
    const CPU = ['78.8 %', '', '', 1];
    const WENDRA = ['3 / 13', '1 WAITING ON YOU', '', 0];
    const TASKS = ['4 / 8', '2 FAILED', '', 0];
    // Without Beszel's node list no agent server is asked: the poller sends
    // no nodes, no history, no threads, no per-node summaries and says why.
    const beszelFailed = (s) =>
      Object.assign(s, { nodes: [], history: [], threads: [], wendra: [], beszel_error: 'connection refused', wendra_error: 'Beszel unreachable: connection refused' });
    const semaphoreFailed = (s) => Object.assign(s, { recent: [], day: [], schedules: [], semaphore_error: 'timed out after 15 s' });
    const BESZEL_DOWN = [
      ['—', 'BESZEL UNREACHABLE', 'connection refused', 0],
      ['—', '', '', 0],
      ['—', 'NODES UNKNOWN', 'Beszel unreachable: connection refused', 0],
    ];
    const agentFailed = (w) => ({ ...w, error: 'timed out', total: 0, working: 0, background: 0, input: 0, today: 0 });
    const SEMAPHORE_DOWN = ['—', 'SEMAPHORE UNREACHABLE', 'timed out after 15 s', 0];
    const AGENTS_DOWN = ['—', 'WENDRA UNREACHABLE', 'Wendra unreachable: alpha: timed out; Zulu: timed out; delta: timed out', 0];
    const cases = [
      ['every service read', (s) => s, [NODES, CPU, WENDRA, TASKS]],
      ['Beszel failed', beszelFailed, [...BESZEL_DOWN, TASKS]],
      ['Semaphore failed', semaphoreFailed, [NODES, CPU, WENDRA, SEMAPHORE_DOWN]],
      ['Beszel and Semaphore failed', (s) => semaphoreFailed(beszelFailed(s)), [...BESZEL_DOWN, SEMAPHORE_DOWN]],
      [
        "one more node's agent server failed: the others' threads count",
        (s) => Object.assign(s, { threads: s.threads.filter((t) => t.node !== 'Zulu'), wendra: s.wendra.map((w) => (w.node === 'Zulu' ? agentFailed(w) : w)) }),
        [NODES, CPU, ['2 / 8', '1 WAITING ON YOU', '', 0], TASKS],
      ],
      [
        // The poller counts no thread when none answered, and says why.
        'every agent server failed',
        (s) => Object.assign(s, { threads: [], wendra: s.wendra.map(agentFailed), wendra_error: AGENTS_DOWN[2] }),
        [NODES, CPU, AGENTS_DOWN, TASKS],
      ],
      ['Forgejo failed', (s) => Object.assign(s, { runners: { ...s.runners, error: 'HTTP 502', runners: [] } }), [NODES, CPU, WENDRA, TASKS]],
    ];
    for (const [name, change, want] of cases) {
      await show(change(rich()));
      assert.deepEqual(await figures(), want, name);
    }
    await show(rich());
    assert.deepEqual(await figures(), [NODES, CPU, WENDRA, TASKS]);
  });

  test('nulls and missing members draw the rest of the page without an exception', async () => {
    await show({});
    assert.equal(await textOf('#level-text'), 'NO SIGNAL');
    await show({
      level: 'warn',
      headline: null,
      problems: [null, {}],
      nodes: [null, { name: 'n1', status: 'up', cpu: null, memory: null, disk: null, reasons: null, uptime: null }, { status: 'down' }],
      history: [{ id: 'x', name: 'n1', points: [null, { t: NOW - 60000 }, { t: NOW, cpu: 5, temp: null, net_up: null }] }],
      threads: [{}, { activity: 'working', plan: {}, turn_started: 'garbage' }],
      wendra: [{ node: 'n1' }],
      wendra_history: { nodes: { n1: [null, { t: NOW }, { t: NOW, working: 2 }] } },
      day: [{}, { started: 'not a date', state: 'ok' }],
      recent: [{}],
      schedules: [{}, { cron: 7, active: true }],
      runners: { configured: true, runners: [{}] },
    });
    assert.equal(await textOf('#level-text'), 'DEGRADED');
    assert.deepEqual(await texts('#nodes .node-name'), ['', 'N1']);
    assert.deepEqual(await texts('#nodes .gauge .value'), ['—', '—', '—']);
    assert.equal(await page.$$eval('#threads .thread', (t) => t.length), 2);
    assert.equal(await page.$$eval('#feed .row', (r) => r.length), 1);
    assert.equal(await page.$$eval('#runners .runner', (r) => r.length), 1);
    await show(rich());
  });
});

describe('updates in place', () => {
  const BOXES = ['alerts', 'kpi-nodes', 'kpi-cpu-spark', 'radar', 'legend', 'nodes', 'runners', 'threads', 'feed'];
  const markup = () => page.evaluate((ids) => ids.map((id) => document.getElementById(id).innerHTML), BOXES);

  test('a new snapshot keeps the elements that stay, and their running animations', async () => {
    await show(rich());
    await page.evaluate(() => {
      window.__kept = {
        card: document.querySelector('#nodes > article'),
        spark: document.querySelector('#nodes .spark'),
        thread: document.querySelector('#threads .thread'),
        run: document.querySelector('#feed .row'),
        animations: document.getAnimations(),
      };
    });
    const s = rich();
    s.nodes[0].cpu = 71.5;
    s.threads[0].title = 'A title that changed';
    s.recent[0].name = 'A run that changed';
    await show(s);
    const got = await page.evaluate(() => {
      const k = window.__kept;
      const now = new Set(document.getAnimations());
      return {
        card: k.card === document.querySelector('#nodes > article'),
        spark: k.spark === document.querySelector('#nodes .spark') && k.spark.querySelector('svg') !== null,
        thread: k.thread === document.querySelector('#threads .thread'),
        title: document.querySelector('#threads .thread .title').textContent,
        run: k.run === document.querySelector('#feed .row'),
        name: document.querySelector('#feed .row .name').textContent,
        restarted: k.animations.filter((a) => a.effect.target.isConnected && !now.has(a)).length,
        animations: k.animations.length,
      };
    });
    assert.ok(got.animations > 5);
    assert.deepEqual(
      { ...got, animations: 0 },
      { card: true, spark: true, thread: true, title: 'A title that changed', run: true, name: 'A run that changed', restarted: 0, animations: 0 },
    );
  });

  // After any first page, the second snapshot draws exactly what it draws on an empty page.
  const failedWithRows = () => ({ ...structuredClone(FAILED), recent: rich().recent });
  const nulTitles = () => {
    const s = rich();
    s.threads[1].title = 'nul\u0000here';
    return s;
  };
  const reordered = () => {
    const s = rich();
    s.nodes.reverse();
    s.nodes.pop();
    s.threads.reverse();
    s.recent = s.recent.slice(1);
    return s;
  };
  const twice = () => {
    const s = rich();
    s.nodes.push(structuredClone(s.nodes[1]));
    s.threads.push(structuredClone(s.threads[1]));
    return s;
  };
  const cases = [
    ['a node and a thread listed twice, then again', twice, twice],
    ['rich, then failed', rich, () => structuredClone(FAILED)],
    ['failed, then rich', () => structuredClone(FAILED), rich],
    ['rich, then twelve nodes', rich, () => withNodes(12)],
    ['twelve nodes, then rich', () => withNodes(12), rich],
    ['rich, then fewer and reordered', rich, reordered],
    ['a row with a NUL, then none', nulTitles, rich],
    ['failed with runs, then rich', failedWithRows, rich],
    // One value changed, all else the same: a part that looks unchanged and
    // is left as it was must still show the new value.
    ...[
      ['a thread title', (s) => (s.threads[1].title = 'Another title')],
      ['a thread activity', (s) => (s.threads[1].activity = 'error')],
      ['a thread branch', (s) => (s.threads[1].branch = 'other')],
      ['a thread node', (s) => (s.threads[1].node = 'Zulu')],
      ['a thread turn start', (s) => (s.threads[1].turn_started = '2026-12-17T11:40:00Z')],
      ['a thread plan step', (s) => (s.threads[1].plan.step = 'Another step')],
      ['a thread plan progress', (s) => (s.threads[1].plan.completedSteps = 1)],
      ['a thread plan dropped', (s) => (s.threads[1].plan = null)],
      ['a thread plan added', (s) => (s.threads[0].plan = { step: 'New', completedSteps: 1, totalSteps: 2 })],
      ['a node CPU', (s) => (s.nodes[1].cpu = 12.5)],
      ['a node temperature', (s) => (s.nodes[1].temp = 61)],
      ['a node reason', (s) => (s.nodes[1].reasons = ['Disk almost full'])],
      ['a node level', (s) => (s.nodes[2].level = 'warn')],
      ['a node name', (s) => (s.nodes[2].name = 'Yankee')],
      ['a node status', (s) => (s.nodes[2].status = 'down')],
      ['a node version', (s) => (s.nodes[2].version = '9.9.9')],
      ['a node last net reading', (s) => (s.history.find((h) => h.name === 'alpha').points.at(-1).net_down = 1)],
      ['a node thread count', (s) => (s.wendra.find((w) => w.node === 'alpha').input = 4)],
      ['a node thread peak', (s) => (s.wendra_history.nodes.alpha.at(-1).working = 40)],
      ['a CPU reading of the last hour', (s) => (s.history.find((h) => h.name === 'alpha').points.at(-20).cpu = 99)],
    ].map(([what, change]) => [`rich, then only ${what} changed`, rich, () => {
      const s = rich();
      change(s);
      return s;
    }]),
  ];
  for (const [name, first, second] of cases) {
    test(`the same page as a fresh render: ${name}`, async () => {
      await show(first());
      await show(second());
      const updated = await markup();
      await page.evaluate((ids) => ids.forEach((id) => document.getElementById(id).replaceChildren()), BOXES);
      await show(second());
      assert.deepEqual(updated, await markup());
    });
  }
  test('the same snapshot an hour later: kept cards and rows show the later times', async () => {
    const later = NOW + 3600000;
    await show(rich());
    await show(rich(), later);
    const updated = await markup();
    await page.evaluate((ids) => ids.forEach((id) => document.getElementById(id).replaceChildren()), BOXES);
    await show(rich(), later);
    assert.deepEqual(updated, await markup());
    const first = await page.$eval('#nodes .wendra-block .chart path.series', (p) => p.getAttribute('d'));
    await show(rich());
    assert.notEqual(await page.$eval('#nodes .wendra-block .chart path.series', (p) => p.getAttribute('d')), first);
  });
  test('leaves the rich page', async () => {
    await show(rich());
    assert.equal(await page.$$eval('#nodes > article', (c) => c.length), rich().nodes.length);
  });
});

describe('chart tooltips across a redraw', () => {
  // WebKitGTK's way: a redraw under a still pointer makes up no pointer move,
  // and a leave goes only to the elements that were under the pointer and are
  // still in the document; 2.50 under Xvfb sends none at all once the element
  // under the pointer is gone, and enters the new place as if from outside.
  // The events are sent by hand: Chromium's own pointer would make up a move
  // after the redraw and hide the fault.
  const CASES = [
    ['60-minute chart', '.charts .chart[data-metric="cpu"] svg > rect:last-child', true],
    ['24-hour chart', '.charts .chart[data-metric="wendra"] svg > rect:last-child', true],
    ['card chart', '#nodes .wendra-block .chart svg > rect:last-child', true],
    ['task timeline', '#timeline svg > rect[fill="transparent"]', false],
  ];

  let p;
  let seen;
  before(async () => {
    ({ page: p, problems: seen } = await openPage(env, { snapshot: RICH }));
    await p.clock.runFor(20);
    await p.evaluate(() => {
      // The pointer goes from the elements under it (innermost first) to `to`;
      // without `leaves`, those elements hear nothing of it.
      window.__pointTo = (to, x, y, leaves = true) => {
        const init = { clientX: x, clientY: y, pointerType: 'mouse', isPrimary: true, view: window };
        const send = (e, type, bubbles) =>
          e.dispatchEvent(type.startsWith('pointer') ? new PointerEvent(type, { ...init, bubbles }) : new MouseEvent(type, { ...init, bubbles }));
        const chain = [];
        for (let e = to; e; e = e.parentElement) chain.push(e);
        const before = leaves ? (window.__under || []).filter((e) => e.isConnected) : [];
        if (before.length && before[0] !== to) ['pointerout', 'mouseout'].forEach((t) => send(before[0], t, true));
        for (const e of before) if (!chain.includes(e)) ['pointerleave', 'mouseleave'].forEach((t) => send(e, t, false));
        if (before[0] !== to) ['pointerover', 'mouseover'].forEach((t) => send(to, t, true));
        for (const e of chain.slice().reverse()) if (!before.includes(e)) ['pointerenter', 'mouseenter'].forEach((t) => send(e, t, false));
        ['pointermove', 'mousemove'].forEach((t) => send(to, t, true));
        window.__under = chain;
      };
      // The pointer comes to rest where the area first shows a tooltip: its
      // middle, else from its right end on. Answers [x, y], or null.
      window.__restOn = (area) => {
        area.scrollIntoView({ block: 'center' });
        const r = area.getBoundingClientRect();
        for (const f of [0.5, ...Array.from({ length: 19 }, (_, i) => 0.95 - i * 0.05)]) {
          const [x, y] = [r.left + r.width * f, r.top + r.height / 2];
          window.__pointTo(document.elementFromPoint(x, y), x, y);
          if (window.__tip()) return [x, y];
        }
        return null;
      };
      window.__tip = () => {
        const tip = document.getElementById('tooltip');
        return tip.hidden ? null : tip.textContent;
      };
    });
  });
  after(async () => {
    await p.close();
    assert.deepEqual(seen, []);
  });

  const LEAVES = [
    ['a leave to the elements still there', true],
    ['no leave at all', false],
  ];
  for (const [name, selector, crossed] of CASES) {
    for (const [how, leaves] of LEAVES) {
      test(`${name}: the tooltip follows the new drawing, and goes when the pointer leaves (${how})`, async () => {
        await p.clock.setSystemTime(NOW);
        await p.evaluate((s) => window.__stub.emit('snapshot', s), RICH);
        await p.clock.runFor(20);
        const at = await p.evaluate((selector) => window.__restOn(document.querySelector(selector)), selector);
        assert.ok(at, 'no place shows a tooltip');

        // A poll two minutes later redraws the chart under the still pointer.
        await p.clock.setSystemTime(NOW + 2 * 60000);
        await p.evaluate((s) => window.__stub.emit('snapshot', { ...s, taken: new Date(Date.now()).toISOString() }), RICH);
        await p.clock.runFor(20);
        const redrawn = await p.evaluate(
          ([selector, x, y, leaves]) => {
            const box = document.querySelector(selector).closest('.chart, #timeline');
            const out = {
              replaced: !window.__under[0].isConnected,
              tip: window.__tip(),
              cross: box.querySelector('.cross')?.getAttribute('visibility') ?? null,
            };
            window.__pointTo(document.getElementById('headline'), 20, 20, leaves);
            out.afterLeave = [window.__tip(), [...box.querySelectorAll('.cross, .hover-dot')].filter((e) => e.getAttribute('visibility') !== 'hidden').length];
            // The same place, pointed at anew in the new drawing.
            window.__pointTo(document.elementFromPoint(x, y), x, y);
            out.fresh = window.__tip();
            window.__pointTo(document.getElementById('headline'), 20, 20);
            return out;
          },
          [selector, at[0], at[1], leaves],
        );
        assert.equal(redrawn.replaced, true);
        assert.deepEqual(redrawn.afterLeave, [null, 0]);
        assert.equal(redrawn.tip, redrawn.fresh);
        assert.notEqual(redrawn.fresh, null);
        if (crossed) assert.equal(redrawn.cross, 'visible');
      });
    }
  }

  test('a chart that a render takes away under the still pointer takes its tooltip along', async () => {
    await p.clock.setSystemTime(NOW);
    await p.evaluate((s) => window.__stub.emit('snapshot', s), RICH);
    await p.clock.runFor(20);
    const key = await p.evaluate(() => {
      const area = document.querySelector('#nodes .wendra-block .chart svg > rect:last-child');
      return window.__restOn(area) && area.closest('article').getAttribute('data-key');
    });
    assert.ok(key, 'no place shows a tooltip');
    const gone = { ...RICH, nodes: RICH.nodes.filter((n) => `${n.id} ${n.name}` !== key) };
    await p.evaluate((s) => window.__stub.emit('snapshot', s), gone);
    await p.clock.runFor(20);
    assert.deepEqual(await p.evaluate(() => [window.__under[0].isConnected, window.__tip()]), [false, null]);
  });
});

describe('layout and look', () => {
  // Resizes the viewport and waits (real time, bounded) for the page's resize event.
  async function resizeTo(width) {
    await page.evaluate(() => {
      window.__resized = false;
      window.addEventListener('resize', () => (window.__resized = true), { once: true });
    });
    await page.setViewportSize({ width, height: 900 });
    for (let i = 0; i < 1500 && !(await page.evaluate(() => window.__resized)); i++) await new Promise((r) => setTimeout(r, 20));
  }

  const columns = () =>
    page.evaluate(() => {
      const n = (sel) => getComputedStyle(document.querySelector(sel)).gridTemplateColumns.split(' ').length;
      return {
        deck: n('.deck'),
        lower: n('.lower'),
        kpis: n('.kpis'),
        topbar: n('.topbar'),
        charts: n('.charts'),
        update: getComputedStyle(document.querySelector('.update-bar')).flexDirection,
        clockAlign: getComputedStyle(document.querySelector('.clock-block')).textAlign,
        overflow: document.documentElement.scrollWidth > window.innerWidth,
        cardWidth: document.querySelector('#nodes > article').getBoundingClientRect().width,
      };
    });

  test('wide, 1100 px and 700 px layouts (bounds inclusive)', async () => {
    // The deck's charts take three columns only where each plot stays readable.
    const cases = [
      [1400, { deck: 2, lower: 2, kpis: 4, topbar: 4, charts: 3, update: 'row', clockAlign: 'right' }],
      [1399, { deck: 2, lower: 2, kpis: 4, topbar: 4, charts: 2, update: 'row', clockAlign: 'right' }],
      [1101, { deck: 2, lower: 2, kpis: 4, topbar: 4, charts: 2, update: 'row', clockAlign: 'right' }],
      [1100, { deck: 1, lower: 1, kpis: 2, topbar: 2, charts: 3, update: 'row', clockAlign: 'right' }],
      [1000, { deck: 1, lower: 1, kpis: 2, topbar: 2, charts: 3, update: 'row', clockAlign: 'right' }],
      [999, { deck: 1, lower: 1, kpis: 2, topbar: 2, charts: 2, update: 'row', clockAlign: 'right' }],
      [701, { deck: 1, lower: 1, kpis: 2, topbar: 2, charts: 2, update: 'row', clockAlign: 'right' }],
      [700, { deck: 1, lower: 1, kpis: 2, topbar: 1, charts: 2, update: 'column', clockAlign: 'left' }],
      [641, { deck: 1, lower: 1, kpis: 2, topbar: 1, charts: 2, update: 'column', clockAlign: 'left' }],
      [640, { deck: 1, lower: 1, kpis: 2, topbar: 1, charts: 1, update: 'column', clockAlign: 'left' }],
    ];
    for (const [width, want] of cases) {
      await resizeTo(width);
      await page.clock.runFor(200);
      const got = await columns();
      assert.deepEqual({ ...got, overflow: undefined, cardWidth: undefined }, { ...want, overflow: undefined, cardWidth: undefined }, `at ${width} px`);
      assert.equal(got.overflow, false, `no sideways scrolling at ${width} px`);
      assert.ok(got.cardWidth >= 330, `cards keep 330 px at ${width} px`);
    }
    await resizeTo(1400);
    await page.clock.runFor(200);
    await page.clock.setSystemTime(NOW);
    assert.deepEqual(problems, []);
  });

  test('node cards with long names: contents stay inside, counts as cells, readings unbroken, own heights', async () => {
    const found = [];
    for (const [s, width] of [[withNodes(4), 1058], [withNodes(4), 1101], [withNodes(4), 1280], [rich(), 1058]]) {
      await resizeTo(width);
      await show(s);
      const got = await page.evaluate(() => {
        const out = [];
        const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
        for (const card of document.querySelectorAll('#nodes > article')) {
          const name = card.querySelector('.node-name').textContent.slice(0, 12);
          const box = card.getBoundingClientRect();
          for (const e of card.querySelectorAll('.node-name, .host, .node-head button, .facts b')) {
            if (!inside(e.getBoundingClientRect(), box)) out.push(`${name}: ${e.className || e.localName} leaves the card`);
          }
          for (const e of card.querySelectorAll('.wendra-counts > div')) {
            if (!inside(e.getBoundingClientRect(), e.closest('.wendra-block').getBoundingClientRect())) out.push(`${name}: a count leaves its block`);
          }
          const cells = [...card.querySelectorAll('.wendra-counts > div')].map((c) => c.getBoundingClientRect());
          card.querySelectorAll('.wendra-counts > div').forEach((c, i) => {
            for (const part of c.children) {
              const text = document.createRange();
              text.selectNodeContents(part);
              if (!inside(text.getBoundingClientRect(), cells[i])) out.push(`${name}: count ${i} is not over its label`);
            }
            if (i > 0 && cells[i].left < cells[i - 1].right) out.push(`${name}: counts ${i - 1} and ${i} run together`);
          });
          // Every character of one reading stands on one line.
          for (const b of card.querySelectorAll('.facts b')) {
            const lineOf = [];
            const walker = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
            for (let n = walker.nextNode(); n; n = walker.nextNode()) {
              for (let k = 0; k < n.length; k++) {
                const r = document.createRange();
                r.setStart(n, k);
                r.setEnd(n, k + 1);
                lineOf.push([n.data[k], Math.round(r.getBoundingClientRect().top)]);
              }
            }
            let word = [];
            for (const [ch, top] of [...lineOf, [' ', NaN]]) {
              if (ch === ' ' || ch === '/') {
                if (new Set(word.map((w) => w[1])).size > 1) out.push(`${name}: "${word.map((w) => w[0]).join('')}" breaks inside`);
                word = [];
              } else word.push([ch, top]);
            }
          }
          const last = card.lastElementChild.getBoundingClientRect();
          if (box.bottom - last.bottom > 20) out.push(`${name}: ${Math.round(box.bottom - last.bottom)} px empty below its contents`);
        }
        return out;
      });
      found.push(...got.map((g) => `${width} px: ${g}`));
    }
    assert.deepEqual(found, []);
    await resizeTo(1400);
    await show(rich());
  });

  test('long texts are cut or wrapped, long lists scroll inside their panels', async () => {
    const s = rich();
    const long = 'x'.repeat(400);
    s.headline = 'headline ' + long;
    s.threads = Array.from({ length: 30 }, (_, i) => ({ ...s.threads[1], title: `title ${i} ${long}`, branch: long }));
    s.recent = Array.from({ length: 25 }, () => ({ ...s.recent[2], name: 'task ' + long }));
    s.runners.runners[0] = { ...s.runners.runners[0], name: 'runner-' + long, labels: [long] };
    await show(s);
    const got = await page.evaluate(() => {
      const oneLine = (e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow, e.getBoundingClientRect().height < 30];
      const inside = (e) => e.getBoundingClientRect().right <= e.closest('.panel').getBoundingClientRect().right;
      const threads = document.getElementById('threads');
      const feed = document.getElementById('feed');
      return {
        headline: oneLine(document.getElementById('headline')),
        title: oneLine(document.querySelector('.thread .title')),
        meta: oneLine(document.querySelector('.thread .meta')),
        task: oneLine(document.querySelector('.feed .name')),
        runner: [document.querySelector('.runner-name').getBoundingClientRect().height > 30, inside(document.querySelector('.runner-name')), inside(document.querySelector('.runner-labels'))],
        threads: [threads.clientHeight <= 460, threads.scrollHeight > threads.clientHeight],
        feed: [feed.clientHeight <= 400, feed.scrollHeight > feed.clientHeight],
        page: document.documentElement.scrollWidth <= window.innerWidth,
      };
    });
    assert.deepEqual(got, {
      headline: [true, 'ellipsis', true],
      title: [true, 'ellipsis', true],
      meta: [true, 'ellipsis', true],
      task: [true, 'ellipsis', true],
      runner: [true, true, true],
      threads: [true, true],
      feed: [true, true],
      page: true,
    });
    await show(rich());
  });

  test('a render lays the page out once, after every section is built', async () => {
    // The browser's own count of layouts, around a render followed by a read of
    // the finished page (so that no frame lays it out between the counts): one
    // layout for the chart sizes once all is built, one for the finished page.
    // A size read in the middle of the build forces one more.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const layouts = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
    const counts = [];
    for (const s of [rich(), withNodes(12), rich()]) {
      await page.evaluate(() => document.body.offsetHeight);
      const before = await layouts();
      await page.evaluate((snap) => {
        render(snap);
        return document.body.offsetHeight;
      }, s);
      counts.push((await layouts()) - before);
    }
    await cdp.detach();
    assert.deepEqual(counts, [2, 2, 2]);
    await show(rich());
  });

  test('a second resize cancels the redraw the first one planned', async () => {
    await page.evaluate(() => {
      window.__renders = 0;
      window.__render = window.render;
      window.render = (s) => {
        window.__renders++;
        window.__render(s);
      };
    });
    const renders = () => page.evaluate(() => window.__renders);
    await resizeTo(1200);
    await page.clock.runFor(100);
    await resizeTo(1300);
    await page.clock.runFor(100);
    assert.equal(await renders(), 0, '200 ms after the first resize, 100 ms after the second');
    await page.clock.runFor(60);
    assert.equal(await renders(), 1);
    await page.clock.runFor(1000);
    assert.equal(await renders(), 1);
    await page.evaluate(() => {
      window.render = window.__render;
    });
    await resizeTo(1400);
    await page.clock.runFor(200);
    await page.clock.setSystemTime(NOW);
  });

  test('a resize redraws the charts once, 150 ms after the last resize event', async () => {
    const width = () => page.$eval('.charts .chart svg', (s) => s.getAttribute('viewBox'));
    const before = await width();
    await resizeTo(1200);
    await page.clock.runFor(100);
    assert.equal(await width(), before);
    await page.clock.runFor(60);
    assert.notEqual(await width(), before);
    await resizeTo(1400);
    await page.clock.runFor(200);
    await page.clock.setSystemTime(NOW);
  });

  test('reduced motion stops every animation and transition', async () => {
    const motion = () =>
      page.evaluate(() => [
        getComputedStyle(document.querySelector('.logo')).animationName,
        getComputedStyle(document.querySelector('.pip')).animationName,
        getComputedStyle(document.querySelector('.glitch'), '::before').animationName,
        getComputedStyle(document.querySelector('button')).transitionDuration,
        getComputedStyle(document.querySelector('.node.critical > .node-head'), '::after').animationName,
        getComputedStyle(document.querySelector('#radar .sweep')).animationName,
        getComputedStyle(document.querySelector('#radar .ping')).animationName,
      ]);
    assert.deepEqual(await motion(), ['spin', 'pulse', 'glitch', '0.15s, 0.15s, 0.15s', 'alarm', 'spin', 'ping']);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await motion(), ['none', 'none', 'none', '0s', 'none', 'none', 'none']);
    // Without the animation the alarm glow stays off, as the still card always looked.
    assert.equal(await page.$eval('.node.critical > .node-head', (h) => getComputedStyle(h, '::after').opacity), '0');
    // The heading's two tinted copies then stand still over it.
    const copies = await page.evaluate(() => ['::before', '::after'].map((p) => getComputedStyle(document.querySelector('.glitch'), p).opacity));
    assert.deepEqual(copies, ['0.7', '0.7']);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
  });

  test('the five endless animations move only transform and opacity, never inside an SVG drawing', async () => {
    await show(rich());
    const got = await page.evaluate(() => {
      const names = new Set();
      const wrong = [];
      for (const a of document.getAnimations()) {
        if (!(a instanceof CSSAnimation)) continue;
        names.add(a.animationName);
        const target = a.effect.target;
        const where = `${a.animationName} on ${target.localName}.${target.getAttribute('class')}${a.effect.pseudoElement || ''}`;
        const props = new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)));
        for (const p of ['offset', 'computedOffset', 'easing', 'composite']) props.delete(p);
        for (const p of props) if (p !== 'transform' && p !== 'opacity') wrong.push(`${where} animates ${p}`);
        if (target instanceof SVGElement && target.ownerSVGElement) wrong.push(`${where} is inside an SVG drawing`);
      }
      return { names: [...names].sort(), wrong };
    });
    assert.deepEqual(got, { names: ['alarm', 'glitch', 'ping', 'pulse', 'spin'], wrong: [] });
  });

  test('drawn without a GPU, the endless animations move in steps of about 100 ms, the ping along its curve', async () => {
    await show(rich());
    // The step length of every keyframe interval of every endless animation, in ms,
    // or its easing where it does not step.
    const steps = () =>
      page.evaluate(() => {
        const out = {};
        for (const a of document.getAnimations()) {
          if (!(a instanceof CSSAnimation) || a.animationName === 'glitch') continue;
          const target = a.effect.target;
          const where = `${target.localName}.${target.getAttribute('class') || target.parentElement.getAttribute('class')}${a.effect.pseudoElement || ''}`;
          const duration = a.effect.getComputedTiming().duration;
          const frames = a.effect.getKeyframes();
          out[where] = [
            ...new Set(
              frames.slice(0, -1).map((k, i) => {
                const n = /^steps\((\d+)/.exec(k.easing);
                return n ? Math.round(((frames[i + 1].computedOffset - k.computedOffset) * duration) / Number(n[1])) : k.easing;
              }),
            ),
          ];
        }
        return out;
      });
    const smooth = await steps();
    await page.evaluate(() => document.documentElement.classList.add('stepped-motion'));
    try {
      const stepped = await steps();
      assert.deepEqual(Object.keys(stepped).sort(), Object.keys(smooth).sort());
      assert.ok(Object.keys(stepped).length >= 6, Object.keys(stepped).join(', '));
      for (const [where, lengths] of Object.entries(stepped)) {
        for (const ms of lengths) assert.ok(typeof ms === 'number' && ms >= 80 && ms <= 150, `${where}: ${lengths}`);
      }
      // Smooth where a GPU draws: only the input pip blinks in steps there.
      for (const [where, lengths] of Object.entries(smooth)) {
        if (where !== 'i.activity input') assert.ok(lengths.every((l) => typeof l === 'string'), `${where}: ${lengths}`);
      }
      // Each stepped ping keyframe sits on the smooth ping's ease-out curve.
      const off = await page.evaluate(() => {
        const ping = document.querySelector('#radar .ping');
        const frames = ping.getAnimations()[0].effect.getKeyframes();
        const probe = document.createElement('span');
        probe.className = 'ping';
        probe.style.animation = 'none';
        document.getElementById('radar').append(probe);
        const smooth = probe.animate(
          [
            { transform: 'scale(1)', opacity: 0.9 },
            { transform: 'scale(3.2)', opacity: 0 },
          ],
          { duration: 1000, easing: 'ease-out', fill: 'forwards' },
        );
        smooth.pause();
        const scale = (t) => new DOMMatrix(t).a;
        let worst = 0;
        for (const k of frames) {
          smooth.currentTime = k.computedOffset * 1000;
          const style = getComputedStyle(probe);
          worst = Math.max(worst, Math.abs(scale(style.transform) - scale(k.transform)), Math.abs(Number(style.opacity) - Number(k.opacity)));
        }
        probe.remove();
        return { keyframes: frames.length, worst };
      });
      assert.ok(off.keyframes >= 6 && off.worst < 0.01, JSON.stringify(off));
      // Reduced motion still stops them all.
      await page.emulateMedia({ reducedMotion: 'reduce' });
      assert.deepEqual(await page.evaluate(() => document.getAnimations().filter((a) => a instanceof CSSAnimation).length), 0);
    } finally {
      await page.emulateMedia({ reducedMotion: 'no-preference' });
      await page.evaluate(() => document.documentElement.classList.remove('stepped-motion'));
    }
  });

  test('the scanline overlay takes no pointer input; the tooltip stands above it', async () => {
    const got = await page.evaluate(() => {
      window.scrollTo(0, 0);
      const crt = getComputedStyle(document.querySelector('.crt'));
      const tip = getComputedStyle(document.getElementById('tooltip'));
      const r = document.getElementById('refresh').getBoundingClientRect();
      return [crt.pointerEvents, crt.position, Number(tip.zIndex) > Number(crt.zIndex), document.elementFromPoint(r.x + 5, r.y + 5).id];
    });
    assert.deepEqual(got, ['none', 'fixed', true, 'refresh']);
  });

  test('screenshot of the rich dashboard', async () => {
    // One viewport as tall as the page, so the fixed scanline overlay covers all of it.
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.setViewportSize({ width: 1400, height });
    await show(rich());
    const here = dirname(fileURLToPath(import.meta.url));
    const path = process.env.CORVENAL_SCREENSHOT || join(here, 'test-results', 'page-screenshot.png');
    mkdirSync(dirname(path), { recursive: true });
    await page.screenshot({ path, fullPage: true, animations: 'disabled' });
    assert.deepEqual(problems, []);
  });
});
