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
const { freePort, startIdentityService, until, launchProgram } = require('./program');

const BINARY = process.env.PELD_BINARY || path.resolve(__dirname, '../../build/peld');
const skip = !process.env.DISPLAY ? 'needs the headless desktop of scripts/test.sh'
  : !fs.existsSync(BINARY) ? `no program at ${BINARY}` : false;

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
      PELD_IDENTITY_URL: idUrl,
      PELD_SECURE_TOKEN_URL: idUrl,
      FIREBASE_API_KEY: 'test-api-key',
      PELD_GATEWAY_URL: `http://127.0.0.1:${await freePort()}/`,
      PELD_LOG: 'info',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      QT_QUICK_BACKEND: 'software',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-background-timer-throttling --disable-renderer-backgrounding',
    };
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

  // The faces the engine draws a page's text with, for every element that holds text and is
  // shown, that are not sans-serif: a face missing from the stack falls back to the engine's
  // standard face, a serif one.
  async function serifText(page) {
    const cdp = await page.context().newCDPSession(page);
    try {
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
      const holders = [];
      (function walk(node) {
        if (node.nodeType === 1 && (node.children || []).some((c) => c.nodeType === 3 && c.nodeValue.trim())) holders.push(node);
        for (const c of node.children || []) walk(c);
      })(root);
      const serif = [];
      for (const node of holders) {
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId: node.nodeId });
        for (const f of fonts) {
          if (/serif|roman|times|c059|p052|bookman|z003|georgia/i.test(f.familyName) && !/sans/i.test(f.familyName)) {
            serif.push(`${node.localName}${node.attributes && node.attributes.includes('id') ? '#' + node.attributes[node.attributes.indexOf('id') + 1] : ''}: ${f.familyName}`);
          }
        }
      }
      return serif;
    } finally {
      await cdp.detach().catch(() => {});
    }
  }

  const logHas = (text) => until(`"${text}" in the log`, async () => fs.readFileSync(logFile, 'utf8').includes(text), 10000);

  it('walks from sign-up through onboarding to the dashboard and pushes settings', async () => {
    let page = await mainPage('welcome');
    await page.waitForSelector('#landing-view', { state: 'visible', timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('loading-state').style.display === 'none', null, { timeout: 30000 });
    assert.deepEqual(await serifText(page), []);
    await page.click('#email-btn');
    assert.deepEqual(await serifText(page), []);
    await page.fill('#email-input', 'ada@example.com');
    await page.fill('#password-input', 'correct horse');
    await page.click('#signup-btn');

    page = await mainPage('onboarding');
    await page.waitForSelector('#step-2.active', { timeout: 30000 });
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await serifText(page), []);
    await page.click('#capture-wand');
    await page.keyboard.press('ShiftRight');
    await page.click('#hotkey-continue-btn');
    await page.waitForSelector('#step-3.active', { timeout: 30000 });
    assert.deepEqual(await serifText(page), []);
    const saved = await until('the new key in the native configuration', async () => {
      const cfg = JSON.parse(fs.readFileSync(path.join(dataDir, 'hotkey_config.json'), 'utf8'));
      return cfg.wand_key === 'ShiftRight' && cfg;
    }, 10000);
    assert.deepEqual(saved, { dictation_key: 'ControlRight', wand_key: 'ShiftRight', agent_key: 'CapsLock' });
    await page.click('#skip-btn');

    page = await mainPage('app');
    await page.waitForFunction(() => document.getElementById('user-email').textContent === 'ada@example.com', null, { timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('wand-hotkey-display').textContent === 'RightShift', null, { timeout: 30000 });
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await serifText(page), []);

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
    assert.deepEqual(await serifText(page), []);
  });

  it('draws the bubble and the response popup\'s page in sans-serif faces too', async () => {
    const bubble = await until('the bubble page', async () => browser.contexts().flatMap((c) => c.pages())
      .find((p) => !p.isClosed() && /\/index\.html/.test(p.url())));
    await bubble.evaluate(() => { document.getElementById('transcript').textContent = 'Hello there'; });
    assert.deepEqual(await serifText(bubble), []);
    let page = await mainPage('app');
    await page.evaluate(() => { location.href = 'response.html'; });
    page = await mainPage('response');
    await page.waitForLoadState('load');
    await page.evaluate(() => { for (const el of document.querySelectorAll('[style*="display: none"], .hidden')) { el.style.display = ''; el.classList.remove('hidden'); } });
    assert.deepEqual(await serifText(page), []);
  });
});
