'use strict';
// The real program's History page, open on the dashboard while sessions end: against the fake
// gateway (build/fake_gateway, which answers every session with one text), a session's entry
// shows up on the page as it is, without the dashboard loading again, with the relative time of
// a session just ended. Skipped when there is no display or nothing built.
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
const GATEWAY = path.join(BUILD, 'fake_gateway');
const ANSWER = 'Hello from the fake gateway.';
const skip = !process.env.DISPLAY ? 'needs the headless desktop of scripts/test.sh'
  : ![BINARY, GATEWAY].every((f) => fs.existsSync(f)) ? `the program or the fake gateway is not built in ${BUILD}` : false;

describe('the real program\'s History page', { skip }, () => {
  let gateway, shim, program, browser, root;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'peld-live-data-'));
    const home = path.join(root, 'home');
    fs.mkdirSync(home);
    const dataDir = path.join(root, 'data', 'com.peld.mac');
    fs.mkdirSync(dataDir, { recursive: true });
    const older = Date.now() - 2 * 86400000;
    fs.writeFileSync(path.join(dataDir, 'history.json'),
      JSON.stringify([{ id: String(older), text: 'An older session.', mode: 'dictation', timestamp_ms: older }]));
    gateway = spawn(GATEWAY, [], { stdio: ['ignore', 'pipe', 'ignore'] });
    const url = await new Promise((resolve, reject) => {
      gateway.on('error', reject);
      readline.createInterface({ input: gateway.stdout }).on('line', (l) => {
        const m = /http:\/\/\S+/.exec(l);
        if (m) resolve(m[0]);
      });
    });
    // A runtime folder of its own, so that this program is not taken for a second launch of
    // the one another test file runs at the same time.
    const runtime = path.join(root, 'runtime');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const debugPort = await freePort();
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(root, 'data'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_RUNTIME_DIR: runtime,
      PELD_GATEWAY_URL: url,
      PELD_LOG: 'info',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-background-timer-throttling --disable-renderer-backgrounding',
    };
    if (process.env.XDG_RUNTIME_DIR && fs.existsSync(path.join(process.env.XDG_RUNTIME_DIR, 'pulse', 'native'))) {
      env.PULSE_SERVER = 'unix:' + path.join(process.env.XDG_RUNTIME_DIR, 'pulse', 'native');
    }
    if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    ({ program, shim, browser } = await launchProgram(BINARY, env, root, debugPort));
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (program && program.exitCode === null) {
      program.kill('SIGTERM');
      await new Promise((r) => { const t = setTimeout(() => { program.kill('SIGKILL'); r(); }, 5000); program.on('exit', () => { clearTimeout(t); r(); }); });
    }
    if (shim) shim.close();
    if (gateway) gateway.kill('SIGTERM');
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  function mainPage(file) {
    const re = new RegExp(`/${file}\\.html`);
    return until(`the main window on ${file}`, async () => browser.contexts().flatMap((c) => c.pages())
      .find((p) => !p.isClosed() && re.test(p.url())));
  }

  const cards = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#history-list .history-card')).map((c) =>
    [c.querySelector('.history-text').textContent, c.querySelector('.history-time').textContent]));

  // An agent session from the dashboard, as the tray starts one: held until it listens, then stopped.
  async function agentSession(page) {
    await page.evaluate(() => {
      window.__states = [];
      return sharedListen('state-changed', (e) => window.__states.push(e.payload)).then(() => true);
    });
    await page.evaluate(() => sharedInvoke('start_agent_session').then(() => true));
    await page.waitForFunction(() => window.__states.includes('listening'), null, { timeout: 30000 });
    await page.evaluate(() => sharedInvoke('stop_session').then(() => true));
  }

  it('shows each session that ends while it is open, without a reload', async () => {
    let page = await mainPage('welcome');
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.evaluate(() => { location.href = 'app.html#history'; });
    page = await mainPage('app');
    await page.waitForFunction(() => document.querySelectorAll('.history-card').length === 1, null, { timeout: 30000 });
    assert.deepEqual(await cards(page), [['An older session.', '2d ago']]);
    // Gone if the document were loaded again.
    await page.evaluate(() => { window.__sameDocument = true; });

    await agentSession(page);
    await page.waitForFunction(() => document.querySelectorAll('.history-card').length === 2, null, { timeout: 30000 });
    assert.deepEqual(await cards(page), [[ANSWER, 'Just now'], ['An older session.', '2d ago']]);

    await agentSession(page);
    await page.waitForFunction(() => document.querySelectorAll('.history-card').length === 3, null, { timeout: 30000 });
    assert.deepEqual((await cards(page)).map((c) => c[0]), [ANSWER, ANSWER, 'An older session.']);
    assert.equal(await page.evaluate(() => window.__sameDocument === true && _currentRoute), 'history');
  });
});
