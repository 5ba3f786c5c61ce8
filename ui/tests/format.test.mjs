// Formatting helpers, niceMax, the daily schedule reader and node colours,
// called inside the real page with its clock held at NOW.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { NOW, openPage, setup } from './harness.mjs';

let env;
let page;
let problems;
const iso = (msBeforeNow) => new Date(NOW - msBeforeNow).toISOString();

before(async () => {
  env = await setup();
  ({ page, problems } = await openPage(env));
});
after(async () => {
  await env.close();
  assert.deepEqual(problems, []);
});

// Evaluates `fn(...args)` in the page for every case and compares with `want`.
async function table(name, cases) {
  const got = await page.evaluate(
    ([fnName, rows]) => rows.map((args) => String(window[fnName](...args))),
    [name, cases.map((c) => c[0])],
  );
  assert.deepEqual(
    got.map((g, i) => [cases[i][0], g]),
    cases.map((c) => [c[0], c[1]]),
  );
}

describe('formatters', () => {
  test('ago picks its unit before rounding, halves up, never negative', async () => {
    await table('ago', [
      [[iso(400)], '0s'],
      [[iso(59400)], '59s'],
      [[iso(59500)], '60s'],
      [[iso(59600)], '60s'],
      [[iso(90000)], '2m'],
      [[iso(3599000)], '60m'],
      [[iso(5400000)], '2h'],
      [[iso(1.5 * 86400000)], '2d'],
      [[iso(-60000)], '0s'],
      [['2026-12-17T11:58:00.123456789Z'], '2m'],
      [[null], ''],
      [[undefined], ''],
      [['not a date'], ''],
    ]);
  });

  test('duration counts whole seconds and has no hour unit', async () => {
    const start = '2026-12-17T10:00:00Z';
    await table('duration', [
      [[start, '2026-12-17T10:00:59.400Z'], '59s'],
      [[start, '2026-12-17T10:01:00Z'], '1m00s'],
      [[start, '2026-12-17T10:02:05Z'], '2m05s'],
      [[start, '2026-12-17T11:15:00Z'], '75m00s'],
      [[start, '2026-12-17T09:59:57Z'], '-3s'],
      [[start, null], ''],
      [[null, start], ''],
    ]);
  });

  test('uptime shows days and hours, or hours and minutes', async () => {
    await table('uptime', [
      [[59], '0h 0m'],
      [[18420], '5h 7m'],
      [[86399], '23h 59m'],
      [[86400], '1d 0h'],
      [[273900], '3d 4h'],
      [[null], '0h 0m'],
    ]);
  });

  test('bytes steps by 1000 up to GB, with the long form for rates', async () => {
    await table('bytes', [
      [[0], '0B'],
      [[340], '340B'],
      [[999], '999B'],
      [[1000], '1.0KB'],
      [[1234], '1.2KB'],
      [[999999], '1000KB'],
      [[123000000], '123MB'],
      [[5e12], '5000GB'],
      [[123456, true], '123 KB/s'],
      [[1200, true], '1.2 KB/s'],
      [[0, true], '0 B/s'],
      [[null], '0B'],
    ]);
  });

  test('chart value texts: percent decimals chosen before rounding, degrees, counts', async () => {
    const got = await page.evaluate(() => [
      [9.96, 10.4, 7.5, 42, 0].map((v) => METRICS.cpu.format(v)),
      [61.4, 78.6].map((v) => METRICS.temp.format(v)),
      [1234, 123456].map((v) => METRICS.net.format(v, true)),
      [2.5, 3.49].map((v) => WENDRA_CHART.format(v)),
    ]);
    assert.deepEqual(got, [
      ['10.0%', '10%', '7.5%', '42%', '0.0%'],
      ['61°', '79°'],
      ['1.2 KB/s', '123 KB/s'],
      ['3', '3'],
    ]);
  });

  test('time and clock give 24-hour local times', async () => {
    const got = await page.evaluate(() => [time('2026-12-17T07:05:09Z'), time(null), clock(Date.UTC(2026, 11, 17, 14, 5))]);
    assert.match(got[0], /^\d\d:\d\d:\d\d$/);
    assert.equal(got[1], '--:--:--');
    assert.match(got[2], /^\d\d:\d\d$/);
  });
});

test('niceMax gives the first of 1, 2, 2.5, 5, 10 times a power of ten at or above the value', async () => {
  const cases = [[0, 1], [-5, 1], [1, 1], [2.4, 2.5], [3.3, 5], [4.4, 5], [5.5, 10], [110, 200], [100.1, 200], [0.07, 0.1], [1000, 1000]];
  const got = await page.evaluate((vs) => vs.map((v) => niceMax(v)), cases.map((c) => c[0]));
  cases.forEach(([v, want], i) => assert.ok(Math.abs(got[i] - want) < 1e-12, `niceMax(${v}) = ${got[i]}, want ${want}`));
});

test('nextRun reads only daily "M H * * *" schedules, as UTC', async () => {
  const day = 86400000;
  const cases = [
    ['0 19 * * *', NOW, NOW + 7 * 3600000],
    ['0 12 * * *', NOW, NOW + day],
    ['15 4 * * *', Date.UTC(2026, 11, 17, 4, 15), Date.UTC(2026, 11, 18, 4, 15)],
    ['15 4 * * *', Date.UTC(2026, 11, 17, 4, 14, 59), Date.UTC(2026, 11, 17, 4, 15)],
    ['30 25 * * *', NOW, Date.UTC(2026, 11, 18, 1, 30)],
    ['*/5 * * * *', NOW, null],
    ['0 6 * * 1', NOW, null],
    [' 0 19 * * *', NOW, null],
    ['0 19 * * * ', NOW, null],
    ['0  19 * * *', NOW, null],
    [null, NOW, null],
  ];
  const got = await page.evaluate((rows) => rows.map(([cron, now]) => nextRun(cron, now)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test('colorOf orders names by character code; the page lists them by locale', async () => {
  const got = await page.evaluate(() => {
    const before = colorOf('alpha');
    render({ level: 'ok', headline: '', nodes: [{ name: 'alpha', status: 'up' }, { name: 'Zulu', status: 'up' }] });
    return [before, colorOf('Zulu'), colorOf('alpha'), colorOf('nobody'), [...document.querySelectorAll('.node-name')].map((n) => n.textContent)];
  });
  assert.deepEqual(got, ['#00a3be', '#00a3be', '#d9772c', '#00a3be', ['ALPHA', 'ZULU']]);
});

test('level compares against warn and critical limits', async () => {
  const got = await page.evaluate(() => [level(95, 90, 101), level(100, 90, 101), level(85, 80, 90), level(90, 80, 90), level(79.9, 80, 90), level(null, 80, 90)]);
  assert.deepEqual(got, ['warn', 'warn', 'warn', 'critical', 'ok', 'ok']);
});
