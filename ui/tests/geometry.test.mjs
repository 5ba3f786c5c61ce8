// The page as a user sees it at every supported width, with 1, 4 and 12 nodes
// and names up to 40 characters: no text box overlaps another, none leaves its
// panel, and the page never scrolls sideways. Screenshots land under build/.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { GOLDEN, GOLDEN_TIME, layoutProblems, measureText, withNodes } from './geometry.mjs';
import { openPage, setup } from './harness.mjs';

const WIDTHS = [560, 700, 900, 1100, 1101, 1280, 1600];
const SHOTS = new Set([700, 1100, 1600]);
const VARIANTS = [
  ['golden', GOLDEN],
  ['one long name', withNodes(1, ['PRODUCTIONDATABASEREPLICATIONPRIMARYNODE'])],
  ['four long names', withNodes(4)],
  ['twelve nodes', withNodes(12)],
];
const here = dirname(fileURLToPath(import.meta.url));
const shotDir = process.env.CORVENAL_SCREENSHOT ? dirname(process.env.CORVENAL_SCREENSHOT) : join(here, 'test-results');

let env;
let page;
let problems;

before(async () => {
  env = await setup();
  ({ page, problems } = await openPage(env, { time: GOLDEN_TIME }));
});
after(async () => {
  await env.close();
});

async function resizeTo(width, height = 900) {
  await page.evaluate(() => {
    window.__resized = false;
    window.addEventListener('resize', () => (window.__resized = true), { once: true });
  });
  await page.setViewportSize({ width, height });
  for (let i = 0; i < 1500 && !(await page.evaluate(() => window.__resized)); i++) await new Promise((r) => setTimeout(r, 20));
}

const problemsNow = () => page.evaluate(`(() => { const measureText = ${measureText}; return (${layoutProblems})(); })()`);

describe('text geometry at every width', () => {
  for (const [name, snapshot] of VARIANTS) {
    test(name, async () => {
      const found = [];
      for (const width of WIDTHS) {
        await resizeTo(width);
        await page.evaluate((s) => window.__stub.emit('snapshot', s), snapshot);
        await page.clock.runFor(200);
        for (const p of await problemsNow()) found.push(`${width} px: ${p}`);
        if (name === 'twelve nodes' && SHOTS.has(width)) {
          const height = await page.evaluate(() => document.documentElement.scrollHeight);
          await page.setViewportSize({ width, height });
          await page.evaluate((s) => window.__stub.emit('snapshot', s), snapshot);
          await page.clock.runFor(200);
          mkdirSync(shotDir, { recursive: true });
          await page.screenshot({ path: join(shotDir, `page-${width}.png`), fullPage: true, animations: 'disabled' });
        }
      }
      assert.deepEqual(found, []);
      assert.deepEqual(problems, []);
    });
  }
});
