'use strict';
// The real program's sign-in page against the local identity service and speech gateway that
// scripts/run.sh starts, as a new user meets them: refusals in the page's own words, an
// account created, a sign-out and sign-in, then a restart that remembers the sign-in and
// shows the account's statistics from the local gateway. Skipped when there is no display
// or nothing built.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { freePort, until, launchProgram } = require('./program');

const BUILD = path.resolve(__dirname, '../../build');
const BINARY = process.env.PELD_BINARY || path.join(BUILD, 'peld');
const IDENTITY = path.join(BUILD, 'local_identity');
const GATEWAY = path.join(BUILD, 'local_gateway');
const skip = !process.env.DISPLAY ? 'needs the headless desktop of scripts/test.sh'
  : ![BINARY, IDENTITY, GATEWAY].every((f) => fs.existsSync(f)) ? `the program or a local service is not built in ${BUILD}` : false;

// Starts a local service and answers its URL, read from the first line it prints.
function startService(file, args) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${file} ended with ${code}`)));
    lines.once('line', (l) => resolve({ child, url: l.replace(/.* listening on /, '') }));
  });
}

function stop(child) {
  if (!child || child.exitCode !== null) return Promise.resolve();
  return new Promise((r) => { child.on('exit', r); child.kill('SIGTERM'); });
}

describe('the real program with the local services', { skip }, () => {
  let root, services, identity, gateway, program, shim, browser;

  async function startGateway() {
    gateway = await startService(GATEWAY, ['--identity-url', identity.url, '--data-dir', services]);
  }

  async function launch() {
    // A runtime folder of its own, so that this program is not taken for a second launch of
    // one another test file runs at the same time.
    const runtime = path.join(root, 'runtime');
    fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
    const debugPort = await freePort();
    const env = {
      ...process.env,
      HOME: path.join(root, 'home'),
      XDG_DATA_HOME: path.join(root, 'data'),
      XDG_RUNTIME_DIR: runtime,
      PELD_IDENTITY_URL: identity.url,
      PELD_SECURE_TOKEN_URL: identity.url,
      PELD_GATEWAY_URL: gateway.url,
      PELD_LOG: 'info',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      QT_QUICK_BACKEND: 'software',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-background-timer-throttling --disable-renderer-backgrounding',
    };
    delete env.FIREBASE_API_KEY;
    if (process.env.XDG_RUNTIME_DIR && fs.existsSync(path.join(process.env.XDG_RUNTIME_DIR, 'pulse', 'native'))) {
      env.PULSE_SERVER = 'unix:' + path.join(process.env.XDG_RUNTIME_DIR, 'pulse', 'native');
    }
    if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    ({ program, shim, browser } = await launchProgram(BINARY, env, root, debugPort));
  }

  async function quit() {
    if (browser) await browser.close().catch(() => {});
    if (program && program.exitCode === null) {
      program.kill('SIGTERM');
      await new Promise((r) => { const t = setTimeout(() => { program.kill('SIGKILL'); r(); }, 5000); program.on('exit', () => { clearTimeout(t); r(); }); });
    }
    if (shim) shim.close();
    browser = program = shim = null;
  }

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'peld-local-services-'));
    fs.mkdirSync(path.join(root, 'home'));
    services = path.join(root, 'data', 'com.peld.mac', 'local-services');
    identity = await startService(IDENTITY, ['--data-dir', services]);
    await startGateway();
    await launch();
  });

  after(async () => {
    await quit();
    await stop(gateway && gateway.child);
    await stop(identity && identity.child);
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  function mainPage(file) {
    const re = new RegExp(`/${file}\\.html`);
    return until(`the main window on ${file}`, async () => browser.contexts().flatMap((c) => c.pages())
      .find((p) => !p.isClosed() && re.test(p.url())));
  }

  // The dashboard's home page, past onboarding when the page store does not remember it.
  async function home() {
    let page = await mainPage('(onboarding|app)');
    if (/onboarding\.html/.test(page.url())) {
      await page.evaluate(() => { localStorage.setItem('peld_onboarding_complete', 'true'); location.href = 'app.html#home'; });
      page = await mainPage('app');
    }
    await page.waitForFunction(() => document.getElementById('user-email').textContent === 'ada@example.com', null, { timeout: 30000 });
    return page;
  }

  async function submit(page, button, email, password) {
    await page.fill('#email-input', email);
    await page.fill('#password-input', password);
    await page.click(button);
  }

  async function refusal(page, button, email, password) {
    await page.evaluate(() => { document.getElementById('error-message').textContent = ''; });
    await submit(page, button, email, password);
    await page.waitForFunction(() => document.getElementById('error-message').textContent !== '', null, { timeout: 15000 });
    return page.textContent('#error-message');
  }

  it('creates an account, refuses in the page\'s own words, and signs out and in again', async () => {
    let page = await mainPage('welcome');
    await page.waitForSelector('#landing-view', { state: 'visible', timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('loading-state').style.display === 'none', null, { timeout: 30000 });
    await page.click('#email-btn');
    assert.equal(await refusal(page, '#signin-btn', 'ada@example.com', 'correct horse'), 'No account found with this email');
    assert.equal(await refusal(page, '#signup-btn', 'ada@example.com', 'short'), 'Password must be at least 6 characters');
    await submit(page, '#signup-btn', 'ada@example.com', 'correct horse');
    page = await home();
    await page.waitForFunction(() => document.getElementById('stat-words').textContent === '0', null, { timeout: 15000 });

    await page.click('#sign-out-btn');
    page = await mainPage('welcome');
    await page.waitForSelector('#landing-view', { state: 'visible', timeout: 30000 });
    await page.click('#email-btn');
    assert.equal(await refusal(page, '#signin-btn', 'ada@example.com', 'wrong horse'), 'Incorrect password');
    assert.equal(await refusal(page, '#signup-btn', 'ada@example.com', 'correct horse'), 'An account already exists with this email');
    await submit(page, '#signin-btn', 'ada@example.com', 'correct horse');
    await home();

    const accounts = JSON.parse(fs.readFileSync(path.join(services, 'accounts.json'), 'utf8'));
    assert.equal(accounts.accounts.length, 1);
    assert.ok(!JSON.stringify(accounts).includes('correct horse'), 'the password is not kept in clear');
  });

  it('remembers the sign-in across a restart and shows the account\'s statistics', async () => {
    await quit();
    // Usage as earlier sessions through the gateway left it: 1,234 words, three minutes
    // saved, a session today.
    await stop(gateway.child);
    const uid = JSON.parse(fs.readFileSync(path.join(services, 'accounts.json'), 'utf8')).accounts[0].uid;
    const now = new Date();
    const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
    fs.writeFileSync(path.join(services, 'usage.json'),
      JSON.stringify({ [uid]: { total_words: 1234, total_time_saved_ms: 180000, days: [today] } }));
    await startGateway();
    await launch();
    const page = await home();
    await page.waitForFunction(() => document.getElementById('stat-words').textContent === '1.2k', null, { timeout: 30000 });
    assert.equal(await page.textContent('#stat-saved'), '3');
    assert.equal(await page.textContent('#stat-streak'), '1');
  });
});
