// Shared pieces of the page tests: a loopback server for ui/ that sends the
// page's security policy, headless Chromium, and a stub of the shell's bridge.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = normalize(join(here, '..'));
// 2026-12-17T12:00:00Z: the moment the fixtures were taken around.
export const NOW = Date.UTC(2026, 11, 17, 12, 0, 0);

export function fixture(name) {
  return JSON.parse(readFileSync(join(here, 'fixtures', name + '.json'), 'utf8'));
}

function scriptHash(file) {
  const digest = createHash('sha256').update(readFileSync(join(UI_DIR, file))).digest('base64');
  return `'sha256-${digest}'`;
}

export const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  `script-src 'self' ${scriptHash('app.js')} ${scriptHash('charts.js')}`;

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };
const PAGE_FILES = new Set(['/index.html', '/app.js', '/charts.js', '/style.css']);

// Serves only the four page files; like the shell, any other path gets the page.
export function startServer() {
  const server = createServer(async (req, res) => {
    let path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (!PAGE_FILES.has(path)) path = '/index.html';
    const body = await readFile(join(UI_DIR, path));
    const headers = { 'Content-Type': TYPES[extname(path)], 'Cache-Control': 'no-store' };
    if (path.endsWith('.html')) headers['Content-Security-Policy'] = POLICY;
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` }));
  });
}

export async function launch(opts = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'corvenal-page-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
    viewport: { width: 1400, height: 900 },
    ...(opts.timezoneId ? { timezoneId: opts.timezoneId } : {}),
  });
  return {
    context: browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its scripts: the shell's bridge, answering from the
// test's configuration and recording every call.
export function stubBridge(config) {
  const calls = [];
  const listeners = {};
  const pairs = [];
  window.__stub = {
    calls,
    pairs,
    emit(name, payload) {
      for (const handler of listeners[name] || []) handler({ payload });
    },
    answerPair(index, reply) {
      pairs[index].resolve(reply);
    },
    failPair(index, error) {
      pairs[index].reject(error);
    },
    listening: () => Object.keys(listeners).sort(),
  };
  const answer = (cmd, args) => {
    switch (cmd) {
      case 'snapshot':
        return Promise.resolve(config.snapshot ?? null);
      case 'update_status':
        return config.updateStatus ? Promise.resolve(config.updateStatus) : Promise.reject('no update status');
      case 'check_for_updates':
        return config.checkFails ? Promise.reject('check refused') : Promise.resolve(null);
      case 'refresh':
        return Promise.resolve(null);
      case 'keyring':
        return Promise.resolve({ waiting: config.keyringWaiting === true });
      case 'open_service':
        return ['beszel', 'semaphore', 'runners'].includes(args && args.service)
          ? Promise.resolve(null)
          : Promise.reject('unknown service ' + (args && args.service));
      case 'pair':
        return new Promise((resolve, reject) => pairs.push({ node: args && args.node, resolve, reject }));
      default:
        return Promise.reject('unknown command ' + cmd);
    }
  };
  window.__CORVENAL__ = {
    core: {
      invoke(cmd, args) {
        calls.push([cmd, args === undefined ? null : args]);
        return answer(cmd, args);
      },
    },
    event: {
      listen(name, handler) {
        (listeners[name] ||= []).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
}

// Opens the dashboard with a stub bridge. Options: snapshot, updateStatus,
// checkFails, keyringWaiting, query (the address' query), width, height, time (default NOW).
// The page clock starts a minute early and is paused at `time` once the page
// has loaded; tests move it with page.clock. Page errors and console errors
// (a refused script, a policy violation, a section that threw) land in `problems`.
export async function openPage(env, opts = {}) {
  const time = opts.time ?? NOW;
  const page = await env.context.newPage();
  await page.setViewportSize({ width: opts.width || 1400, height: opts.height || 900 });
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text());
  });
  await page.clock.install({ time: time - 60000 });
  await page.addInitScript(stubBridge, {
    snapshot: opts.snapshot ?? null,
    updateStatus: opts.updateStatus ?? null,
    checkFails: !!opts.checkFails,
    keyringWaiting: !!opts.keyringWaiting,
  });
  await page.goto(env.url + 'index.html' + (opts.query || ''));
  await page.clock.pauseAt(time);
  return { page, problems };
}

// One server and one browser for a test file; `timezoneId` sets the browser's time zone.
export async function setup(opts = {}) {
  const { server, url } = await startServer();
  const browser = await launch(opts);
  return {
    url,
    context: browser.context,
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

export const text = (page, selector) => page.locator(selector).innerText();
