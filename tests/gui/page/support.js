// What the page tests share: Debian's Chromium driven by playwright-core, the page assembled as the
// build lays it out, and a stand-in for the client's script bridge that replays state records and
// records every call.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../../..');

// Flags for a headless Chromium that reaches nothing outside this machine.
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--font-render-hinting=none',
];

// The page's folder: QOX_WEB_DIR (the build's bin/web), or the sources with the fonts from
// node_modules copied beside them in a temporary folder, removed when the test process ends
// (failing tests included).
function webDir() {
  if (process.env.QOX_WEB_DIR) return path.resolve(process.env.QOX_WEB_DIR);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-page-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  fs.cpSync(path.join(ROOT, 'agent/gui/web'), dir, { recursive: true });
  fs.mkdirSync(path.join(dir, 'fonts'), { recursive: true });
  const fonts = path.join(ROOT, 'node_modules/geist/dist/fonts');
  fs.copyFileSync(path.join(fonts, 'geist-sans/Geist-Variable.woff2'), path.join(dir, 'fonts/Geist-Variable.woff2'));
  fs.copyFileSync(path.join(fonts, 'geist-mono/GeistMono-Variable.woff2'), path.join(dir, 'fonts/GeistMono-Variable.woff2'));
  return dir;
}

function shotsDir() {
  const dir = path.resolve(process.env.QOX_PAGE_SHOTS || path.join(ROOT, 'build/page-shots'));
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Runs in the page before its own script: window.webkit.messageHandlers.qox as WebKit offers it,
// answering from window.__qox. get_state answers __qox.state; other methods __qox.answers[method]:
// a value, {__error: text} to reject, or {__cases: [[text, answer], ...], __default: answer} to
// answer by the first argument (the first case whose text it contains). A method listed in
// __qox.hold waits until the test calls __qox.release(method).
function standInBridge() {
  const qox = {
    calls: [],
    state: null,
    answers: {},
    hold: {},
    waiting: [],
    release(method) {
      const ready = this.waiting.filter((w) => w.method === method);
      this.waiting = this.waiting.filter((w) => w.method !== method);
      ready.forEach((w) => w.answer());
      return ready.length;
    },
    count(method) {
      return this.calls.filter((c) => c.method === method).length;
    },
  };
  window.__qox = qox;
  window.webkit = {
    messageHandlers: {
      qox: {
        postMessage(text) {
          const { method, args } = JSON.parse(text);
          qox.calls.push({ method, args });
          return new Promise((resolve, reject) => {
            const answer = () => {
              let a = method === 'get_state' ? qox.state : qox.answers[method];
              if (a && typeof a === 'object' && Array.isArray(a.__cases)) {
                const hit = a.__cases.find(([key]) => String(args[0]).includes(key));
                a = hit ? hit[1] : a.__default;
              }
              if (a && typeof a === 'object' && a.__error !== undefined) reject(new Error(a.__error));
              else resolve(JSON.stringify(a === undefined ? null : a));
            };
            if (qox.hold[method]) qox.waiting.push({ method, answer });
            else answer();
          });
        },
      },
    },
  };
}

let browserPromise = null;
function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: process.env.QOX_CHROMIUM || '/usr/bin/chromium',
      args: CHROMIUM_ARGS,
      headless: true,
    });
  }
  return browserPromise;
}

async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// A fresh page at the client's window size with the stand-in bridge answering `state`, the clock
// under the test's control (polls run when the test advances it) and every console error kept.
async function openPage(state, answers = {}) {
  const b = await browser();
  const context = await b.newContext({ viewport: { width: 420, height: 640 }, deviceScaleFactor: 1, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure() && r.failure().errorText}`));
  await page.clock.install({ time: new Date('2026-12-15T09:30:00+08:00') });
  await page.addInitScript(standInBridge);
  await page.addInitScript(([s, a]) => {
    window.__qox.state = s;
    Object.assign(window.__qox.answers, a);
  }, [state, answers]);
  await page.goto(pathToFileURL(path.join(WEB_DIR, 'index.html')).href);
  await page.evaluate(() => document.fonts.ready);
  await settle(page);
  return { page, context, problems };
}

// Lets queued promise callbacks run (the stand-in answers at once) without advancing the clock:
// one round through the page's task queue, which the fake clock does not hold back.
async function settle(page) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(0);
    }));
  }
}

// Replaces the state the next polls see and lets one poll run.
async function setState(page, state) {
  await page.evaluate((s) => { window.__qox.state = s; }, state);
  await tick(page);
}

// Advances the page's clock by `ms` (one poll per second) and lets the answers arrive.
async function tick(page, ms = 1000) {
  await page.clock.runFor(ms);
  await settle(page);
}

async function calls(page, method) {
  const all = await page.evaluate(() => window.__qox.calls);
  return method ? all.filter((c) => c.method === method) : all;
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shotsDir(), `${name}.png`) });
}

const WEB_DIR = webDir();

module.exports = { ROOT, WEB_DIR, openPage, closeBrowser, setState, tick, settle, calls, shot };
