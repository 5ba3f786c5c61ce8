// The page fed the poller's own golden snapshot (the file the native tests
// compare the poller's output with): a key renamed on either side fails here.
// Also the page in a time zone east of UTC, where local and UTC times differ.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { GOLDEN, GOLDEN_TIME } from './geometry.mjs';
import { openPage, setup } from './harness.mjs';

const all = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

describe('the poller golden snapshot', () => {
  let env;
  let page;
  let problems;
  before(async () => {
    env = await setup();
    ({ page, problems } = await openPage(env, { snapshot: GOLDEN, time: GOLDEN_TIME }));
    await page.clock.runFor(50);
  });
  after(async () => {
    await env.close();
    assert.deepEqual(problems, []);
  });

  test('header, key figures and deck read every key they draw from', async () => {
    assert.equal(await page.$eval('#level', (e) => e.className), 'level critical');
    assert.deepEqual(await all(page, '#headline'), ['alpha: disk 96%, memory 90%, 86°C, 1 failed service (+4 more)']);
    assert.deepEqual(await all(page, '#alerts > div'), [
      'CRITICALalpha: disk 96%, memory 90%, 86°C, 1 failed service',
      'WARNLast "Deploy" run failed',
      'WARNLast "Backup" run failed',
      'WARN1 Forgejo runner offline',
      'UNKNOWNdelta: pending',
    ]);
    assert.deepEqual(await all(page, '#sync'), ['SYNC 0s AGO']);
    assert.deepEqual(await all(page, '.kpi .big'), ['2 / 4', '7.8 %', '0 / 3', '0 / 2']);
    assert.deepEqual(await all(page, '.kpi .sub'), ['ALPHA ▲  BETA ▲  DELTA ▼  GAMMA ▼', '2 WAITING ON YOU', '2 FAILED']);
    assert.deepEqual(await all(page, '#radar .blip-value'), ['CPU 12.5%', 'CPU 3.0%', 'OFFLINE', 'OFFLINE']);
    const ends = await page.$$eval('.charts .chart', (charts) => charts.map((c) => [...c.querySelectorAll('.end-label')].map((l) => l.textContent)));
    assert.deepEqual(ends, [
      ['alpha 13%', 'beta 3.0%'],
      ['alpha 91%', 'beta 20%'],
      ['beta 5B', 'alpha 0B'],
      ['alpha 86°'],
      ['alpha 0B', 'beta 0B'],
      ['alpha 0', 'beta 0'],
    ]);
  });

  test('node cards, runners, threads and task feed', async () => {
    assert.deepEqual(await all(page, '.host'), [
      '10.0.0.11 · UP · AGENT 0.12.3',
      '10.0.0.12 · UP · AGENT 0.12.3',
      '10.0.0.14 · PENDING · AGENT ?',
      '10.0.0.13 · PAUSED · AGENT ?',
    ]);
    assert.deepEqual(await all(page, '.reasons'), ['⚠ disk 96% · memory 90% · 86°C · 1 failed service', '⚠ pending']);
    assert.deepEqual(await all(page, '.gauge .value'), ['13%', '91%', '96%', '3%', '20%', '30%']);
    const facts = await page.$$eval('.facts > div', (fs) => fs.map((f) => f.querySelector('label').textContent + '=' + f.querySelector('b').textContent));
    assert.deepEqual(facts, [
      'TEMP=86°C', 'LOAD 1M=1.25', 'UPTIME=1d 0h', 'NET ↓/↑=0B / 0B', 'SERVICES=11/12', 'DISK R/W=0B / 0B',
      'TEMP=—', 'LOAD 1M=—', 'UPTIME=0h 11m', 'NET ↓/↑=0B / 5B', 'SERVICES=4/4', 'DISK R/W=0B / 0B',
    ]);
    const counts = await page.$$eval('.wendra-counts', (rows) => rows.map((r) => [...r.querySelectorAll('b')].map((b) => b.textContent).join(' ')));
    assert.deepEqual(counts, ['0 1 2 1 2', '0 1 1 1 0']);
    assert.deepEqual(await all(page, '#runners-summary'), ['1 Forgejo runner offline1/2 ONLINE · 0 BUSY · 1 IDLE']);
    assert.deepEqual(await all(page, '#runners .runner'), ['r0dockerIDLE', 'r1linux · ubuntu-latestOFFLINE']);
    assert.deepEqual(await all(page, '#threads > *'), [
      'NEEDS YOUFix the trayALPHA · corvenal · gpt-5 · fix/tray0s',
      'NEEDS YOUNeeds approvalBETA2m',
      'IDLEOld ideaALPHA6d',
    ]);
    assert.equal(await page.$eval('#threads .plan', (p) => [p.title, p.firstChild.style.width].join(' ')), 'write tests 60%');
    assert.deepEqual(await all(page, '#wendra-nodes'), ['ALPHA ●  BETA ●']);
    assert.deepEqual(await all(page, '#feed > *'), ['09:05:11✗DeployANN29s', '08:00:01✓DeployANN3m00s', '09:00:00✗Backup5m30s', '--:--:--■Template 9']);
    assert.deepEqual(await page.$$eval('#feed .row', (rows) => rows.map((r) => r.title)), ['release 1.3', 'release 1.2', '', '']);
    assert.deepEqual(await all(page, '#next-schedule'), ['NEXT: NIGHTLY BACKUP IN 18h']);
    assert.equal(await page.$$eval('#timeline rect', (r) => r.length), 4);
  });

  test('a card takes its history by node id: names in the history do not count', async () => {
    const s = structuredClone(GOLDEN);
    // The series keep their ids but carry each other's names (a node renamed between polls).
    [s.history[0].name, s.history[1].name] = [s.history[1].name, s.history[0].name];
    await page.evaluate((snap) => window.__stub.emit('snapshot', snap), s);
    await page.clock.runFor(50);
    const net = await page.$$eval('.facts > div:nth-child(4) b', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(net, ['0B / 0B', '0B / 5B']);
    const sparks = await page.$$eval('.node .spark', (sp) => sp.map((e) => e.childElementCount));
    assert.deepEqual(sparks, [1, 0]);
  });
});

describe('a time zone east of UTC', () => {
  let env;
  let page;
  let problems;
  before(async () => {
    env = await setup({ timezoneId: 'Asia/Kolkata' });
    ({ page, problems } = await openPage(env, { snapshot: GOLDEN, time: GOLDEN_TIME }));
    await page.clock.runFor(50);
  });
  after(async () => {
    await env.close();
    assert.deepEqual(problems, []);
  });

  test('run times and the clock are local; daily schedules are read as UTC', async () => {
    assert.deepEqual(await page.$$eval('#feed .time', (ts) => ts.map((t) => t.textContent)), ['14:35:11', '13:30:01', '14:30:00', '--:--:--']);
    assert.equal(await page.$eval('#clock', (c) => c.textContent), '14:36:00');
    // 03:00 UTC is 17 h 54 min away; 03:00 in Kolkata would be 12 h 24 min away.
    assert.deepEqual(await all(page, '#next-schedule'), ['NEXT: NIGHTLY BACKUP IN 18h']);
    const next = await page.evaluate((now) => [nextRun('0 3 * * *', now), nextRun('30 20 * * *', now)], GOLDEN_TIME);
    assert.deepEqual(next, [Date.UTC(2025, 2, 8, 3, 0), Date.UTC(2025, 2, 7, 20, 30)]);
    const tip = await page.evaluate(() => clock(Date.UTC(2025, 2, 7, 23, 45)));
    assert.equal(tip, '05:15');
  });
});
