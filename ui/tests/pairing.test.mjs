// The pairing dialog (run counter, QR code, link, copy, countdown) and the
// update bar, driven through the stub bridge.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { NOW, fixture, openPage, setup } from './harness.mjs';

const RICH = fixture('rich');
const QR =
  '<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="232" height="232" viewBox="0 0 232 232" shape-rendering="crispEdges"><rect x="0" y="0" width="232" height="232" fill="#fff"/><path fill="#000" d="M32 32h8v8H32V32M48 32h8v8H48V32"/></svg>';
const STANDING = 'Checks every 15 minutes; updates install and restart automatically.';

let env;
let page;
let problems;

before(async () => {
  env = await setup();
  ({ page, problems } = await openPage(env, { snapshot: RICH }));
});
after(async () => {
  await env.close();
  assert.deepEqual(problems, []);
});

const reply = (over = {}) => ({
  node: 'alpha',
  url: 'https://alpha.lab:8443/pair#bootstrap-token',
  expires: new Date(NOW + 65000).toISOString(),
  task_id: 4711,
  qr_svg: QR,
  ...over,
});

const dialog = (p = page) =>
  p.evaluate(() => ({
    open: document.getElementById('pairing').open,
    title: document.getElementById('pair-title').textContent,
    status: [document.getElementById('pair-status').className, document.getElementById('pair-status').textContent],
    result: !document.getElementById('pair-result').hidden,
    qr: document.querySelector('#pair-qr svg')?.getAttribute('viewBox') ?? null,
    url: document.getElementById('pair-url').value,
    expires: document.getElementById('pair-expires').textContent,
    pairs: window.__stub.pairs.map((x) => x.node),
  }));
// Each pairing request is a promise of its own: `pair` starts one and returns
// the handle that answers or fails exactly that request.
const answer = (i, r) => page.evaluate(([i, r]) => window.__stub.answerPair(i, r), [i, r]);
const fail = (i, e) => page.evaluate(([i, e]) => window.__stub.failPair(i, e), [i, e]);
const emit = (name, payload) => page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);
const latestRequest = () => page.evaluate(() => window.__stub.pairs.length - 1);
async function pair(node) {
  const before = await latestRequest();
  await emit('pair', node);
  const request = await latestRequest();
  assert.equal(request, before + 1, 'one request per pairing');
  return request;
}
// Waits (real time, bounded) until the page has handled the dialog's close event.
async function closed(runBefore) {
  for (let i = 0; i < 1500 && (await page.evaluate(() => pairingRun)) === runBefore; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal((await dialog()).open, false);
}
async function close() {
  const run = await page.evaluate(() => pairingRun);
  await page.click('#pairing form button');
  await closed(run);
}
// Lets promise callbacks run without moving the page clock.
const settle = () => page.evaluate(() => new Promise((r) => queueMicrotask(r)));

describe('pairing dialog', () => {
  test('a card button starts a pairing; the reply shows QR code, link and countdown', async () => {
    await page.click('#nodes article:first-child .node-head button');
    const request = await latestRequest();
    assert.deepEqual(await dialog(), {
      open: true,
      title: 'PAIR WENDRA // ALPHA',
      status: ['sub', 'RUNNING "PAIR WENDRA DEVICE" ON ALPHA…'],
      result: false,
      qr: null,
      url: '',
      expires: '',
      pairs: ['alpha'],
    });
    await answer(request, reply());
    await settle();
    assert.deepEqual(await dialog(), {
      open: true,
      title: 'PAIR WENDRA // ALPHA',
      status: ['sub', 'SEMAPHORE TASK #4711'],
      result: true,
      qr: '0 0 232 232',
      url: 'https://alpha.lab:8443/pair#bootstrap-token',
      expires: 'EXPIRES IN 1:05',
      pairs: ['alpha'],
    });
    assert.equal(await page.$eval('#pairing', (d) => d.getBoundingClientRect().width), 420);
    await page.clock.runFor(1000);
    assert.equal((await dialog()).expires, 'EXPIRES IN 1:04');
    await close();
    // The link is a live credential: closing removes it from the page.
    const cleared = await dialog();
    assert.deepEqual([cleared.qr, cleared.url], [null, '']);
    await page.clock.runFor(3000);
    assert.equal((await dialog()).expires, 'EXPIRES IN 1:04', 'the countdown stopped with the dialog');
    await page.clock.setSystemTime(NOW);
  });

  test('countdown to expiry, an expired reply, and a reply without expiry', async () => {
    await answer(await pair('alpha'), reply({ expires: new Date(NOW + 2000).toISOString() }));
    await settle();
    assert.equal((await dialog()).expires, 'EXPIRES IN 0:02');
    await page.clock.runFor(1000);
    assert.equal((await dialog()).expires, 'EXPIRES IN 0:01');
    await page.clock.runFor(1000);
    const expired = await dialog();
    assert.deepEqual([expired.expires, expired.result, expired.qr, expired.url !== ''], ['EXPIRED: PAIR AGAIN.', true, '0 0 232 232', true]);
    assert.equal(await page.evaluate(() => expiresTimer), null);
    await page.clock.setSystemTime(NOW);

    await answer(await pair('alpha'), reply({ expires: '2026-12-17T11:00:00.123456789Z' }));
    await settle();
    assert.equal((await dialog()).expires, 'EXPIRED: PAIR AGAIN.');
    assert.equal(await page.evaluate(() => expiresTimer), null);

    await answer(await pair('alpha'), reply({ expires: null }));
    await settle();
    assert.equal((await dialog()).expires, '');
    assert.equal(await page.evaluate(() => expiresTimer), null);
    await answer(await pair('alpha'), reply({ expires: new Date(NOW + 12 * 60000).toISOString() }));
    await settle();
    assert.equal((await dialog()).expires, 'EXPIRES IN 12:00');
    // Seconds left are rounded, not cut or raised: 65.4 s reads 1:05, 65.6 s reads 1:06.
    for (const [ms, want] of [[65400, 'EXPIRES IN 1:05'], [65600, 'EXPIRES IN 1:06'], [400, 'EXPIRED: PAIR AGAIN.']]) {
      await answer(await pair('alpha'), reply({ expires: new Date(NOW + ms).toISOString() }));
      await settle();
      assert.equal((await dialog()).expires, want, `${ms} ms left`);
    }
    await close();
  });

  test('a failure shows the error text unchanged; the next pairing drops the error style', async () => {
    await fail(await pair('alpha'), 'Not a node name: <b>alpha beta</b>');
    await settle();
    const failed = await dialog();
    assert.deepEqual([failed.status, failed.result], [['sub error', 'Not a node name: <b>alpha beta</b>'], false]);
    assert.equal(await page.$$eval('#pair-status b', (b) => b.length), 0);
    await emit('pair', 'beta');
    assert.deepEqual((await dialog()).status, ['sub', 'RUNNING "PAIR WENDRA DEVICE" ON BETA…']);
    await close();
  });

  test('a newer pairing or a closed dialog drops the late reply or failure', async () => {
    const alpha = await pair('alpha');
    const beta = await pair('beta');
    const running = await dialog();
    assert.equal(running.title, 'PAIR WENDRA // BETA');
    await answer(alpha, reply());
    await settle();
    assert.deepEqual((await dialog()).status, ['sub', 'RUNNING "PAIR WENDRA DEVICE" ON BETA…']);
    assert.equal((await dialog()).result, false);
    await answer(beta, reply({ node: 'beta', task_id: 9 }));
    await settle();
    assert.deepEqual((await dialog()).status, ['sub', 'SEMAPHORE TASK #9']);

    // A failure of an older run is dropped too, before and after the newer run's reply.
    const gamma = await pair('gamma');
    const delta = await pair('delta');
    await fail(gamma, 'late failure of gamma');
    await settle();
    assert.deepEqual((await dialog()).status, ['sub', 'RUNNING "PAIR WENDRA DEVICE" ON DELTA…']);
    const epsilon = await pair('epsilon');
    await answer(epsilon, reply({ task_id: 12 }));
    await fail(delta, 'late failure of delta');
    await settle();
    assert.deepEqual([(await dialog()).status, (await dialog()).result], [['sub', 'SEMAPHORE TASK #12'], true]);
    await close();

    const closedRun = await pair('gamma');
    await close();
    await answer(closedRun, reply());
    await settle();
    const closedFail = await pair('gamma');
    await close();
    await fail(closedFail, 'late failure');
    await settle();
    const after = await dialog();
    assert.deepEqual([after.open, after.result, after.qr, after.url], [false, false, null, '']);

    // Escape closes it too, with the same effect.
    const escaped = await pair('delta');
    const run = await page.evaluate(() => pairingRun);
    await page.keyboard.press('Escape');
    await closed(run);
    await answer(escaped, reply());
    await settle();
    assert.deepEqual([(await dialog()).qr, (await dialog()).url], [null, '']);
  });

  test('copy writes the link to the clipboard and says so for 1.5 s; a refused write shows nothing', async () => {
    await answer(await pair('alpha'), reply());
    await settle();
    await page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = (t) => (window.__copied.push(t), Promise.resolve());
    });
    await page.click('#pair-copy');
    await settle();
    assert.equal(await page.$eval('#pair-copy', (b) => b.textContent), 'COPIED');
    assert.deepEqual(await page.evaluate(() => window.__copied), ['https://alpha.lab:8443/pair#bootstrap-token']);
    await page.clock.runFor(1499);
    assert.equal(await page.$eval('#pair-copy', (b) => b.textContent), 'COPIED');
    await page.clock.runFor(1);
    assert.equal(await page.$eval('#pair-copy', (b) => b.textContent), 'COPY');
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    });
    await page.click('#pair-copy');
    await settle();
    assert.equal(await page.$eval('#pair-copy', (b) => b.textContent), 'COPY');
    await close();
    await page.clock.setSystemTime(NOW);
  });

  test('the QR code keeps only an svg root with its path and rect shapes, their geometry and plain fills', async () => {
    const hostile =
      '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 232 232" width="232" onload="window.__ran = 1" style="background:url(https://example.invalid/)">' +
      '<script>window.__ran = 2</script>' +
      '<rect x="0" y="0" width="232" height="232" fill="#fff" onclick="window.__ran = 3"/>' +
      '<foreignObject width="10" height="10"><div xmlns="http://www.w3.org/1999/xhtml">text</div></foreignObject>' +
      '<a xlink:href="javascript:window.__ran = 4"><path d="M1 1h1v1H1z"/></a>' +
      '<path d="M32 32h8v8H32V32" fill="url(https://example.invalid/#p)" class="x"/>' +
      '<image href="https://example.invalid/i.png" width="5" height="5"/><g><path d="M2 2h1v1H2z"/></g>' +
      '<style>rect { fill: red }</style><animate attributeName="fill" to="red"/><path d="M40 40h8v8H40z" fill="black"/></svg>';
    const noticed = problems.length;
    await answer(await pair('alpha'), reply({ qr_svg: hostile }));
    await settle();
    const got = await page.evaluate(() => {
      const root = document.querySelector('#pair-qr svg');
      const describe = (e) => [e.localName, ...[...e.attributes].map((a) => `${a.name}=${a.value}`)];
      return [document.getElementById('pair-qr').childElementCount, describe(root), [...root.children].map(describe), window.__ran ?? null];
    });
    assert.deepEqual(got, [
      1,
      ['svg', 'viewBox=0 0 232 232', 'width=232'],
      [
        ['rect', 'x=0', 'y=0', 'width=232', 'height=232', 'fill=#fff'],
        ['path', 'd=M32 32h8v8H32V32'],
        ['path', 'd=M40 40h8v8H40z', 'fill=black'],
      ],
      null,
    ]);
    // Parsing the reply already makes the browser refuse its handlers (and say so);
    // no other complaint is expected.
    const refused = problems.splice(noticed);
    assert.ok(refused.every((p) => /inline event handler violates the following Content Security Policy/.test(p)), refused.join('\n'));
    // Not even a root: nothing is shown.
    await answer(await pair('alpha'), reply({ qr_svg: '<html xmlns="http://www.w3.org/1999/xhtml"><path d="M0 0"/></html>' }));
    await settle();
    assert.equal(await page.$eval('#pair-qr', (q) => q.childElementCount), 0);
    await close();
  });

  test('the dialog is 420 px wide, or 92 % of a narrower window', async () => {
    for (const [width, want] of [[1400, 420], [450, 414], [400, 368]]) {
      const fresh = await openPage(env, { query: '?pair=alpha', width });
      assert.equal(await fresh.page.$eval('#pairing', (d) => d.getBoundingClientRect().width), want, `at ${width} px`);
      assert.deepEqual(fresh.problems, []);
      await fresh.page.close();
    }
  });

  test('the query key pair starts a pairing at start-up; an empty value does not', async () => {
    for (const [query, want] of [
      ['?pair=gamma', 'gamma'],
      ['?pair=node%2D7', 'node-7'],
      ['?pair=', null],
      ['', null],
    ]) {
      const fresh = await openPage(env, { query });
      const got = await dialog(fresh.page);
      assert.deepEqual([got.open, got.pairs], want ? [true, [want]] : [false, []], query);
      assert.deepEqual(fresh.problems, []);
      await fresh.page.close();
    }
  });
});

describe('update bar', () => {
  const bar = (p = page) =>
    p.evaluate(() => {
      const b = document.getElementById('check-update');
      return [document.getElementById('app-version').textContent, document.getElementById('update-message').textContent, b.disabled, b.textContent, b.title];
    });
  const status = (over) => ({ currentVersion: '0.4.4', phase: 'idle', version: null, message: STANDING, checkedAt: null, ...over });

  test('phases: busy ones disable the button and read UPDATING…', async () => {
    const cases = [
      ['idle', false],
      ['checking', true],
      ['downloading', true],
      ['verifying', true],
      ['waiting', true],
      ['installing', true],
      ['current', false],
      ['error', false],
    ];
    for (const [phase, busy] of cases) {
      await emit('update-status', status({ phase, message: `phase ${phase}` }));
      const got = await bar();
      assert.deepEqual(got.slice(0, 4), ['CORVENAL 0.4.4', `phase ${phase}`, busy, busy ? 'UPDATING…' : 'CHECK FOR UPDATES'], phase);
    }
    await emit('update-status', status({ checkedAt: null }));
    assert.equal((await bar())[4], 'Check now; new versions install automatically');
    await emit('update-status', status({ checkedAt: '2026-12-17T11:45:00Z' }));
    assert.match((await bar())[4], /^Last checked \S.*\d/);
  });

  test('the start-up status adds only the version; a refused status keeps the document texts', async () => {
    const withStatus = await openPage(env, { updateStatus: status() });
    assert.deepEqual(await bar(withStatus.page), ['CORVENAL 0.4.4', STANDING, false, 'CHECK FOR UPDATES', 'Check now; new versions install automatically']);
    await withStatus.page.close();
    const without = await openPage(env);
    assert.deepEqual((await bar(without.page)).slice(0, 4), ['CORVENAL', STANDING, false, 'CHECK FOR UPDATES']);
    assert.deepEqual(without.problems, []);
    await without.page.close();
  });

  test('the button asks for a check; a refused request says so', async () => {
    await emit('update-status', status());
    await page.click('#check-update');
    await settle();
    assert.equal(await page.evaluate(() => window.__stub.calls.filter((c) => c[0] === 'check_for_updates').length), 1);
    assert.equal((await bar())[1], STANDING);
    const refusing = await openPage(env, { checkFails: true });
    await refusing.page.click('#check-update');
    await refusing.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    assert.equal((await bar(refusing.page))[1], 'Couldn’t start the update check. Try again.');
    await refusing.page.close();
  });
});
