'use strict';
// The real program's connections and agents pages against the stand-in of the gateway's REST
// interface, under the headless desktop: connect a service through the (stand-in) browser and
// see its cards turn connected, create an agent from a template, open it and run it. Skipped
// when there is no display or no built program.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { freePort, startIdentityService, until, launchProgram } = require('./program');

const BUILD = path.resolve(__dirname, '../../build');
const BINARY = process.env.PELD_BINARY || path.join(BUILD, 'peld');
const REST_FAKE = path.join(BUILD, 'fake_rest_gateway');
const STAND_IN_BROWSER = path.resolve(__dirname, '../../native/tests/fakes/stand_in_browser.sh');
const skip = !process.env.DISPLAY ? 'needs the headless desktop of scripts/test.sh'
  : !fs.existsSync(BINARY) ? `no program at ${BINARY}`
    : !fs.existsSync(REST_FAKE) ? `no REST fake at ${REST_FAKE}` : false;

describe('connections and agents in the real program', { skip }, () => {
  let identity, shim, program, rest, browser, root, page;
  const requests = [];

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'peld-smoke-agents-'));
    const home = path.join(root, 'home');
    const data = path.join(root, 'data');
    // On a desktop xdg-open asks for the default handler of web addresses before it looks at
    // $BROWSER: make the stand-in that handler.
    fs.mkdirSync(path.join(home, '.config'), { recursive: true });
    fs.mkdirSync(path.join(data, 'applications'), { recursive: true });
    fs.writeFileSync(path.join(home, '.config', 'mimeapps.list'), '[Default Applications]\n' +
      'x-scheme-handler/http=peld-test-browser.desktop\nx-scheme-handler/https=peld-test-browser.desktop\n');
    fs.writeFileSync(path.join(data, 'applications', 'peld-test-browser.desktop'), '[Desktop Entry]\nType=Application\n' +
      `Name=Test browser\nExec=${STAND_IN_BROWSER} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
    identity = await startIdentityService();
    const idUrl = `http://127.0.0.1:${identity.address().port}`;

    rest = spawn(REST_FAKE, ['--port', String(await freePort())], { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: rest.stdout });
    const gatewayUrl = await new Promise((resolve, reject) => {
      rest.on('error', reject);
      lines.once('line', resolve);
    });
    lines.on('line', (l) => requests.push(l));

    // A runtime folder of its own, so that this program is not taken for a second launch of
    // the one another test file runs at the same time.
    const runtime = path.join(root, 'runtime');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const debugPort = await freePort();
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: data,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_RUNTIME_DIR: runtime,
      PELD_IDENTITY_URL: idUrl,
      PELD_SECURE_TOKEN_URL: idUrl,
      FIREBASE_API_KEY: 'test-api-key',
      PELD_GATEWAY_URL: gatewayUrl,
      BROWSER: STAND_IN_BROWSER,
      PELD_LOG: 'info',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      QT_QUICK_BACKEND: 'software',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-background-timer-throttling --disable-renderer-backgrounding',
    };
    if (process.env.XDG_RUNTIME_DIR && fs.existsSync(path.join(process.env.XDG_RUNTIME_DIR, 'pulse', 'native'))) {
      env.PULSE_SERVER = 'unix:' + path.join(process.env.XDG_RUNTIME_DIR, 'pulse', 'native');
    }
    if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    ({ program, shim, browser } = await launchProgram(BINARY, env, root, debugPort));

    // Sign up, then straight to the dashboard.
    page = await mainPage('welcome');
    await page.waitForSelector('#landing-view', { state: 'visible', timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('loading-state').style.display === 'none', null, { timeout: 30000 });
    await page.click('#email-btn');
    await page.fill('#email-input', 'grace@example.com');
    await page.fill('#password-input', 'correct horse');
    await page.click('#signup-btn');
    page = await mainPage('onboarding');
    await page.evaluate(() => {
      localStorage.setItem('peld_onboarding_complete', 'true');
      location.href = 'app.html#superpowers';
    });
    page = await mainPage('app');
  });

  after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (program && program.exitCode === null) {
      program.kill('SIGTERM');
      await new Promise((r) => { const t = setTimeout(() => { program.kill('SIGKILL'); r(); }, 5000); program.on('exit', () => { clearTimeout(t); r(); }); });
    }
    if (rest && rest.exitCode === null) rest.kill('SIGTERM');
    if (shim) shim.close();
    if (identity) identity.close();
    if (root && process.env.PELD_SMOKE_KEEP) console.log('kept', root);
    else if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  function mainPage(file) {
    const re = new RegExp(`/${file}\\.html`);
    return until(`the main window on ${file}`, async () => browser.contexts().flatMap((c) => c.pages())
      .find((p) => !p.isClosed() && re.test(p.url())));
  }

  const button = (key) => page.evaluate((k) => document.getElementById('btn-' + k).textContent, key);

  it('connects Google through the browser and sees every Google card connected', async () => {
    await page.waitForSelector('#page-superpowers', { state: 'visible', timeout: 30000 });
    await until('the status checks', async () => (await button('gmail')) === 'Connect' && (await button('whatsapp')) === 'Connect');
    assert.equal(await button('composio-discord'), 'Connect');
    await page.click('#btn-calendar');
    // the stand-in browser opens the authorisation address; the next poll (5 s) sees it
    await until('the Google cards connected', async () => {
      const texts = await Promise.all(['gmail', 'calendar', 'docs', 'drive', 'contacts', 'youtube', 'sheets'].map(button));
      return texts.every((t) => t === 'Disconnect');
    }, 20000).catch(async (e) => {
      throw new Error(`${e.message}; the button reads "${await button('calendar')}"; the gateway saw:\n${requests.join('\n')}`);
    });
    assert.equal(await page.textContent('#status-sheets'), 'Connected');
    assert.ok(requests.includes('POST /api/integrations/gmail/auth'), requests.join('\n'));
    assert.ok(requests.includes('GET /authorize/gmail'), requests.join('\n'));
  });

  it('creates an agent from a template, opens it and runs it', async () => {
    await page.click('.nav-item[data-route="agents"]');
    await page.waitForSelector('#agents-list-view', { state: 'visible' });
    await page.click('#agents-create-btn');
    await page.click('.agent-template-card:has-text("Slack Digest")');
    await page.waitForSelector('#agents-template-form-view', { state: 'visible' });
    await page.fill('#agent-template-name', 'Morning <Slack> digest');
    await page.click('#agent-template-create');
    await page.waitForSelector('.agent-card', { timeout: 15000 });
    assert.equal(await page.textContent('.agent-card-name'), 'Morning <Slack> digest');
    assert.match(await page.textContent('.agent-card-trigger'), /^Weekdays at 8:00 AM/);

    await page.click('.agent-card');
    await page.waitForFunction(() => document.getElementById('agent-detail-name').textContent === 'Morning <Slack> digest', null, { timeout: 15000 });
    await page.waitForSelector('#agent-exec-empty', { state: 'visible' });
    // The stand-in finishes a run at once; look for it sooner than the page would.
    await page.evaluate(() => { AGENT_DISCOVERY_FIRST_MS = 100; AGENT_DISCOVERY_RETRY_MS = 100; });
    await page.click('#agent-detail-run');
    await page.waitForSelector('#agent-exec-running');
    await page.waitForFunction(() => {
      const s = document.querySelector('.agent-exec-status');
      return s && s.textContent === '\u2713 Completed';
    }, null, { timeout: 15000 });
    assert.equal(await page.textContent('.agent-exec-preview'), 'Done.');
    assert.equal(await page.isVisible('#agent-exec-running'), false);
    assert.ok(requests.some((r) => /^POST \/api\/agents\/[^/]+\/execute$/.test(r)), requests.join('\n'));
    await page.click('.agent-exec-entry');
    await page.waitForSelector('.agent-exec-result p');
    assert.equal((await page.textContent('.agent-exec-result')).trim(), 'Done.');
  });
});
