// Page test harness: serves src/ on 127.0.0.1, drives Debian's Chromium through
// playwright-core, and injects a stub page bridge that records every command and plays
// the replies and events a test asks for.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SRC = path.resolve(__dirname, '../../src');
const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png',
  '.ttf': 'font/ttf', '.svg': 'image/svg+xml', '.json': 'application/json', '.txt': 'text/plain',
};

// Libraries from npm that the program packs beside src/ under these names.
const MODULES = path.resolve(__dirname, '../../node_modules');
const LIBRARIES = {
  'marked.umd.js': path.join(MODULES, 'marked/lib/marked.umd.js'),
  'purify.js': path.join(MODULES, 'dompurify/dist/purify.min.js'),
};

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    const file = Object.prototype.hasOwnProperty.call(LIBRARIES, rel) ? LIBRARIES[rel] : path.resolve(SRC, rel);
    if (!(rel in LIBRARIES) && !file.startsWith(SRC + path.sep)) { res.writeHead(403); res.end(); return; }
    fs.readFile(file, (err, body) => {
      if (err) { res.writeHead(404); res.end('not found'); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page before its scripts. `config`:
//   replies: { command: {value} | {error} | {hold: true} }   (default: resolve null)
//   rules: { command: [{ match: {argument: value, ...}, reply }] }: the reply for calls whose
//     arguments hold those values; later rules (also those added by __stub.setRule) win
//   bridgeDelayMs: install the bridge this late (null: never; 'manual': __stub.installBridge())
//   updater: null | {version, installError?, holdInstall?} | {checkError}
//   platform: navigator.platform override
//   storage: local-storage entries to set before the page runs
//   focused: what document.hasFocus() answers
//   label: the label of the page's own window (default 'main')
//   setSizeError: when set, the window's setSize rejects with this text
function installStub() {
  // A test passes its configuration in the address of its first page; later pages of the
  // same test (after a navigation) find it in session storage.
  let config;
  const fromUrl = new URLSearchParams(location.search).get('__stub');
  if (fromUrl !== null) {
    config = JSON.parse(decodeURIComponent(escape(atob(fromUrl))));
    sessionStorage.clear();
    localStorage.clear();
    sessionStorage.setItem('__stub_config', JSON.stringify(config));
    for (const [k, v] of Object.entries(config.storage || {})) localStorage.setItem(k, v);
    // The page's own query (for example ?mode=agent) stays readable by its script.
    const rest = new URLSearchParams(location.search);
    rest.delete('__stub');
    const query = rest.toString();
    history.replaceState(null, '', location.pathname + (query ? '?' + query : '') + location.hash);
  } else {
    const saved = sessionStorage.getItem('__stub_config');
    if (saved === null) return;
    config = JSON.parse(saved);
  }
  if (config.platform !== undefined) {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => config.platform, configurable: true });
  }
  if (config.focused !== undefined) {
    document.hasFocus = () => window.__stub.focused;
  }
  // Records every Analytics call the page makes, whatever the library does.
  const analytics = [];
  let wrapped;
  Object.defineProperty(window, 'Analytics', {
    configurable: true,
    get: () => wrapped,
    set(value) {
      wrapped = {};
      for (const [name, fn] of Object.entries(value || {})) {
        wrapped[name] = typeof fn !== 'function' ? fn : (...args) => {
          analytics.push([name, ...JSON.parse(JSON.stringify(args))]);
          return fn(...args);
        };
      }
    },
  });
  const calls = [];
  const listeners = new Map();
  const held = new Map();
  const stub = {
    calls,
    analytics,
    historyAtStart: history.length,
    focused: config.focused,
    replies: Object.assign({}, config.replies || {}),
    rules: JSON.parse(JSON.stringify(config.rules || {})),
    relaunches: 0,
    titles: [],
    windowCalls: [],
    updaterEvents: [],
    setReply(name, reply) { stub.replies[name] = reply; },
    setRule(name, match, reply) {
      if (!stub.rules[name]) stub.rules[name] = [];
      stub.rules[name].push({ match, reply });
    },
    emit(name, payload) {
      for (const h of Array.from(listeners.get(name) || [])) h({ event: name, payload });
    },
    listening(name) { return (listeners.get(name) || new Set()).size; },
    release(name, reply) {
      const queue = held.get(name) || [];
      const p = queue.shift();
      if (!p) throw new Error('nothing held for ' + name);
      if ('error' in reply) p.reject(reply.error); else p.resolve(reply.value);
    },
    heldCount(name) { return (held.get(name) || []).length; },
    names() { return calls.map((c) => c.name); },
  };
  window.__stub = stub;

  function invoke(name, args) {
    calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    let reply = stub.replies[name];
    const rules = stub.rules[name] || [];
    for (let i = rules.length - 1; i >= 0; i--) {
      const match = rules[i].match || {};
      if (Object.keys(match).every((k) => args && args[k] === match[k])) { reply = rules[i].reply; break; }
    }
    if (reply && reply.hold) {
      return new Promise((resolve, reject) => {
        if (!held.has(name)) held.set(name, []);
        held.get(name).push({ resolve, reject });
      });
    }
    if (reply && 'error' in reply) return Promise.reject(reply.error);
    return Promise.resolve(reply && 'value' in reply ? JSON.parse(JSON.stringify(reply.value)) : null);
  }

  function makeUpdate(u) {
    return {
      version: u.version, date: '', body: '',
      downloadAndInstall(onEvent) {
        calls.push({ name: 'updater.downloadAndInstall', args: null });
        // The outcome follows the updater configuration in force when the install starts.
        if (stub.updaterConfig) u = stub.updaterConfig;
        const emit = (e) => { stub.updaterEvents.push(e.event); if (onEvent) onEvent(e); };
        emit({ event: 'Started', data: { contentLength: 10 } });
        emit({ event: 'Progress', data: { chunkLength: 10 } });
        if (u.holdInstall) {
          return new Promise((resolve, reject) => {
            stub.finishInstall = (error) => {
              if (error) { reject(error); return; }
              emit({ event: 'Finished' });
              resolve();
            };
          });
        }
        if (u.installError) return Promise.reject(u.installError);
        emit({ event: 'Finished' });
        return Promise.resolve();
      },
    };
  }

  const bridge = {
    core: { invoke },
    event: {
      listen(name, handler) {
        calls.push({ name: 'event.listen', args: { event: name } });
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(handler);
        return Promise.resolve(() => listeners.get(name).delete(handler));
      },
    },
    window: {
      getCurrentWindow() {
        return {
          label: config.label || 'main',
          startDragging: () => { stub.windowCalls.push(['startDragging']); return Promise.resolve(); },
          setSize: (w, hgt) => {
            stub.windowCalls.push(['setSize', w, hgt]);
            return config.setSizeError ? Promise.reject(config.setSizeError) : Promise.resolve();
          },
          setTitle: (t) => { stub.titles.push(t); return Promise.resolve(); },
        };
      },
    },
    app: { getVersion: () => Promise.resolve('1.10.0') },
    process: { relaunch: () => { stub.relaunches++; return Promise.resolve(); } },
  };
  if (config.updater !== undefined) {
    bridge.updater = {
      check() {
        calls.push({ name: 'updater.check', args: null });
        const u = stub.updaterConfig;
        if (u && u.checkError) return Promise.reject(u.checkError);
        return Promise.resolve(u ? makeUpdate(u) : null);
      },
    };
    stub.updaterConfig = config.updater;
  }

  if (config.bridgeDelayMs === null) return;
  if (config.bridgeDelayMs === 'manual') {
    stub.installBridge = () => { window.__PELD__ = bridge; };
    return;
  }
  if (!config.bridgeDelayMs) window.__PELD__ = bridge;
  else setTimeout(() => { window.__PELD__ = bridge; }, config.bridgeDelayMs);
}

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

// One browser, page and server per test file; each open() starts the page afresh.
async function setup() {
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: process.env.PELD_TEST_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const base = `http://127.0.0.1:${server.address().port}/`;

  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  // Nothing leaves the machine: any address but the local server is refused.
  await context.route((url) => !url.href.startsWith(base), (route) => route.abort());
  await context.addInitScript(installStub);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base.replace(/\/$/, '') });
  // Files a test serves in place of the ones in src/ (path -> body).
  const overrides = new Map();
  await context.route((url) => url.href.startsWith(base) && overrides.has(new URL(url.href).pathname),
    (route) => {
      const { body, type } = overrides.get(new URL(route.request().url()).pathname);
      route.fulfill({ status: 200, contentType: type, body });
    });
  const page = await context.newPage();
  // window.confirm: answered by page.confirmAnswer, every message kept in page.dialogs.
  page.confirmAnswer = true;
  page.dialogs = [];
  page.on('dialog', (d) => {
    page.dialogs.push(d.message());
    if (page.confirmAnswer) d.accept(); else d.dismiss();
  });
  let logs = [];
  page.on('console', (m) => logs.push(m.text()));
  page.on('pageerror', (e) => logs.push('pageerror: ' + e.message));
  page.calls = (name) => page.evaluate((n) => window.__stub.calls.filter((c) => !n || c.name === n), name);
  page.fire = (name, payload) => page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);
  page.analytics = () => page.evaluate(() => window.__stub.analytics);
  page.routed = () => page.waitForFunction(() => window._currentRoute, null, { timeout: 5000 });
  page.storage = (key) => page.evaluate((k) => localStorage.getItem(k), key);
  page.waitForCall = (name, count = 1) => page.waitForFunction(([n, c]) =>
    window.__stub && window.__stub.calls.filter((x) => x.name === n).length >= c, [name, count]);
  page.waitForLog = async (text) => {
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline) {
      if (logs.some((l) => l.includes(text))) return;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`no console line with "${text}" in:\n${logs.join('\n')}`);
  };

  function override(file, body, type = 'text/javascript') {
    overrides.set('/' + file, { body, type });
  }

  async function open(pagePath, config = {}) {
    const [fileAndQuery, hash = ''] = pagePath.split('#');
    const [file, query = ''] = fileAndQuery.split('?');
    page.confirmAnswer = true;
    page.dialogs.length = 0;
    const encoded = Buffer.from(JSON.stringify(config), 'utf8').toString('base64');
    logs = [];
    page.logs = logs;
    await page.goto(`${base}${file}?${query ? query + '&' : ''}__stub=${encodeURIComponent(encoded)}${hash ? '#' + hash : ''}`);
    return page;
  }

  async function teardown() {
    await browser.close();
    await new Promise((r) => server.close(r));
  }

  return { open, teardown, base, override, overrides, SRC };
}

module.exports = { setup, SRC };
