'use strict';
// The real program's dashboard, driven over its remote-debugging port under the headless
// desktop: create an account against a loopback identity service, go through onboarding to
// the home page, change settings and see them reach the native side. Skipped when there is
// no display or no built program.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const net = require('node:net');
const { spawn } = require('node:child_process');
const WebSocket = require('ws');
const { chromium } = require('playwright-core');

const BINARY = process.env.PELD_BINARY || path.resolve(__dirname, '../../build/peld');
const skip = !process.env.DISPLAY ? 'needs the headless desktop of scripts/test.sh'
  : !fs.existsSync(BINARY) ? `no program at ${BINARY}` : false;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Account and secure-token endpoints of the identity service, with its reply shapes.
function startIdentityService() {
  const accounts = new Map();
  let next = 1;
  const tokens = (acc) => ({ idToken: `id-${acc.uid}-${next++}`, refreshToken: `rt-${acc.uid}`, expiresIn: '3600', localId: acc.uid, email: acc.email });
  const fail = (res, message) => { res.writeHead(400, { 'Content-Type': 'application/json' }); res.end(JSON.stringify({ error: { code: 400, message, errors: [] } })); };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      let data = {};
      try { data = body.startsWith('{') ? JSON.parse(body) : Object.fromEntries(new URLSearchParams(body)); } catch { /* empty */ }
      const ok = (reply) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(reply)); };
      if (url.pathname === '/v1/accounts:signUp') {
        if (accounts.has(data.email)) return fail(res, 'EMAIL_EXISTS');
        const acc = { uid: `uid${accounts.size + 1}`, email: data.email, password: data.password };
        accounts.set(data.email, acc);
        return ok({ kind: 'identitytoolkit#SignupNewUserResponse', ...tokens(acc) });
      }
      if (url.pathname === '/v1/accounts:signInWithPassword') {
        const acc = accounts.get(data.email);
        if (!acc) return fail(res, 'EMAIL_NOT_FOUND');
        if (acc.password !== data.password) return fail(res, 'INVALID_PASSWORD');
        return ok({ kind: 'identitytoolkit#VerifyPasswordResponse', registered: true, displayName: '', ...tokens(acc) });
      }
      if (url.pathname === '/v1/token') {
        const acc = [...accounts.values()].find((a) => `rt-${a.uid}` === data.refresh_token);
        if (!acc) return fail(res, 'INVALID_REFRESH_TOKEN');
        const t = tokens(acc);
        return ok({ id_token: t.idToken, refresh_token: t.refreshToken, expires_in: '3600', token_type: 'Bearer', user_id: acc.uid, project_id: 'test' });
      }
      return fail(res, 'UNSUPPORTED');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The engine refuses one browser-level call that playwright makes on connecting; answer it
// here and pass everything else through.
function startCdpShim(listenPort, upstreamPort) {
  const FAKE = { 'Browser.setDownloadBehavior': {} };
  const server = http.createServer((req, res) => http.get({ host: '127.0.0.1', port: upstreamPort, path: req.url }, (up) => {
    let b = '';
    up.on('data', (d) => { b += d; });
    up.on('end', () => {
      res.writeHead(up.statusCode, { 'Content-Type': 'application/json' });
      res.end(b.split(`127.0.0.1:${upstreamPort}`).join(`127.0.0.1:${listenPort}`));
    });
  }).on('error', () => { res.writeHead(502); res.end(); }));
  new WebSocket.Server({ server }).on('connection', (client, req) => {
    const up = new WebSocket(`ws://127.0.0.1:${upstreamPort}${req.url}`, { perMessageDeflate: false, maxPayload: 256 << 20 });
    const queue = [];
    up.on('open', () => queue.splice(0).forEach((m) => up.send(m)));
    client.on('message', (d) => {
      const m = JSON.parse(d.toString());
      if (m.method in FAKE) return client.send(JSON.stringify({ id: m.id, sessionId: m.sessionId, result: FAKE[m.method] }));
      if (up.readyState === WebSocket.OPEN) up.send(d.toString()); else queue.push(d.toString());
    });
    up.on('message', (d) => client.send(d.toString()));
    const close = () => { try { client.close(); } catch { /* gone */ } try { up.close(); } catch { /* gone */ } };
    client.on('close', close); up.on('close', close); up.on('error', close);
  });
  return new Promise((resolve) => server.listen(listenPort, '127.0.0.1', () => resolve(server)));
}

async function until(what, fn, timeoutMs = 30000, failure = () => null) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const error = failure();
    if (error) throw error;
    const value = await fn().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('the real program', { skip }, () => {
  let identity, shim, program, browser, root, logFile, dataDir;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'peld-smoke-'));
    const home = path.join(root, 'home');
    fs.mkdirSync(home);
    dataDir = path.join(root, 'data', 'com.peld.mac');
    logFile = path.join(home, 'Library/Logs/Peld/peld.log');
    identity = await startIdentityService();
    const idUrl = `http://127.0.0.1:${identity.address().port}`;
    const debugPort = await freePort();
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(root, 'data'),
      PELD_TEST_IDENTITY_URL: idUrl,
      PELD_TEST_SECURE_TOKEN_URL: idUrl,
      FIREBASE_API_KEY: 'test-api-key',
      PELD_GATEWAY_URL: `http://127.0.0.1:${await freePort()}/`,
      PELD_LOG: 'info',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      QT_QUICK_BACKEND: 'software',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-background-timer-throttling --disable-renderer-backgrounding',
    };
    if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    program = spawn(BINARY, [], { env, cwd: root, stdio: ['ignore', 'ignore', 'ignore'] });
    let startError = null;
    program.on('error', (e) => { startError = e; });
    program.on('exit', (code) => { startError = startError || new Error(`the program ended with ${code}`); });
    const shimPort = await freePort();
    shim = await startCdpShim(shimPort, debugPort);
    await until('the remote-debugging port', () => new Promise((resolve) => {
      http.get({ host: '127.0.0.1', port: debugPort, path: '/json/version' }, (r) => { r.resume(); resolve(r.statusCode === 200); })
        .on('error', () => resolve(false));
    }), 30000, () => startError);
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${shimPort}`);
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (program && program.exitCode === null) {
      program.kill('SIGTERM');
      await new Promise((r) => { const t = setTimeout(() => { program.kill('SIGKILL'); r(); }, 5000); program.on('exit', () => { clearTimeout(t); r(); }); });
    }
    if (shim) shim.close();
    if (identity) identity.close();
    if (root && process.env.PELD_SMOKE_KEEP) console.log('kept', root);
    else if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  // The main window's page showing `file`; found again after each navigation, since the
  // engine may hand a new document to a new target.
  function mainPage(file = '(welcome|onboarding|app)') {
    const re = new RegExp(`/${file}\\.html`);
    return until(`the main window on ${file}`, async () => browser.contexts().flatMap((c) => c.pages())
      .find((p) => !p.isClosed() && re.test(p.url())));
  }

  const logHas = (text) => until(`"${text}" in the log`, async () => fs.readFileSync(logFile, 'utf8').includes(text), 10000);

  it('walks from sign-up through onboarding to the dashboard and pushes settings', async () => {
    let page = await mainPage('welcome');
    await page.waitForSelector('#landing-view', { state: 'visible', timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('loading-state').style.display === 'none', null, { timeout: 30000 });
    await page.click('#email-btn');
    await page.fill('#email-input', 'ada@example.com');
    await page.fill('#password-input', 'correct horse');
    await page.click('#signup-btn');

    page = await mainPage('onboarding');
    await page.waitForSelector('#step-2.active', { timeout: 30000 });
    await page.click('#capture-wand');
    await page.keyboard.press('ShiftRight');
    await page.click('#hotkey-continue-btn');
    await page.waitForSelector('#step-3.active', { timeout: 30000 });
    const saved = await until('the new key in the native configuration', async () => {
      const cfg = JSON.parse(fs.readFileSync(path.join(dataDir, 'hotkey_config.json'), 'utf8'));
      return cfg.wand_key === 'ShiftRight' && cfg;
    }, 10000);
    assert.deepEqual(saved, { dictation_key: 'ControlRight', wand_key: 'ShiftRight', agent_key: 'CapsLock' });
    await page.click('#skip-btn');

    page = await mainPage('app');
    await page.waitForFunction(() => document.getElementById('user-email').textContent === 'ada@example.com', null, { timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('wand-hotkey-display').textContent === 'RightShift', null, { timeout: 30000 });

    await page.click('.nav-item[data-route="settings"]');
    await page.waitForSelector('#page-settings', { state: 'visible' });
    await page.click('#page-settings .toggle-switch:has(#wand-screenshot)');
    await logHas('Wand screenshot enabled: false');
    await page.click('#dictation-email');
    await logHas('dictation=EMAIL');

    // A key the native side refuses is not shown as taken.
    await page.click('#current-hotkey');
    await page.keyboard.press('F8');
    await page.waitForSelector('#hotkey-error', { state: 'visible' });
    assert.match(await page.textContent('#hotkey-error'), /not supported on this platform/);
    assert.equal(await page.textContent('#current-hotkey'), 'RightCtrl');
  });
});
