'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
before(async () => { h = await setup(); });
after(async () => { await h.teardown(); });

const KEYS = ['peld_mode', 'peld_input_lang', 'peld_output_lang', 'peld_dictation_mode', 'peld_sounds', 'peld_start_on_login', 'peld_wand_screenshot'];

async function openSettings(config = {}) {
  const page = await h.open('app.html#settings', config);
  await page.waitForLog('Settings page ready');
  return page;
}

async function stored(page) {
  return page.evaluate((keys) => keys.map((k) => localStorage.getItem(k)), KEYS);
}

async function marked(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#page-settings .choice-btn.active')).map((b) => b.id));
}

async function languagePushes(page) {
  return (await page.calls('update_language_settings')).map((c) => c.args);
}

describe('settings page: voice and language', () => {
  it('on a first visit writes the defaults and pushes them twice', async () => {
    const page = await openSettings({ replies: { set_sounds_enabled: { error: 'Command set_sounds_enabled not found' } } });
    assert.deepEqual(await stored(page), ['typing', 'en-US', 'en-US', 'CHAT', 'true', 'true', 'true']);
    assert.deepEqual(await marked(page), ['mode-typing', 'dictation-chat']);
    assert.equal(await page.isVisible('#translate-to-row'), false);
    assert.equal(await page.textContent('#mode-hint'), 'Typing Mode: Speak in your language, output in the same language.');
    const defaults = { mode: 'typing', inputLang: 'en-US', outputLang: 'en-US', dictationMode: 'CHAT' };
    assert.deepEqual(await languagePushes(page), [defaults, defaults]);
    assert.deepEqual((await page.calls('set_wand_screenshot_enabled')).map((c) => c.args), [{ enabled: true }, { enabled: true }]);
    await page.waitForLog('Could not sync sound settings: Command set_sounds_enabled not found');
    assert.equal((await page.calls('recheck_prereq_status')).length, 0);
    assert.equal(await page.isVisible('#permissions-section'), false);
  });

  it('keeps what was stored and reads it back into the controls', async () => {
    const storage = { peld_mode: 'translation', peld_input_lang: 'ja-JP', peld_output_lang: 'de', peld_dictation_mode: 'EMAIL',
      peld_sounds: 'false', peld_start_on_login: 'true', peld_wand_screenshot: 'false' };
    const page = await openSettings({ storage });
    assert.deepEqual(await stored(page), KEYS.map((k) => storage[k]));
    assert.deepEqual(await marked(page), ['mode-translation', 'dictation-email']);
    assert.equal(await page.isVisible('#translate-to-row'), true);
    assert.equal(await page.textContent('#mode-hint'), 'Translation Mode: Speak in one language, output in another.');
    assert.deepEqual(await page.evaluate(() => ['sound-effects', 'start-on-login', 'wand-screenshot'].map((id) => document.getElementById(id).checked)), [false, true, false]);
    assert.deepEqual((await languagePushes(page)).pop(), { mode: 'translation', inputLang: 'ja-JP', outputLang: 'de', dictationMode: 'EMAIL' });
  });

  it('a stored code not in its list leaves the list blank and saves the fall-back codes', async () => {
    const page = await openSettings({ storage: { peld_input_lang: 'xx-XX', peld_output_lang: 'en-GB' } });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('input-language').value, document.getElementById('output-language').value]), ['', '']);
    assert.deepEqual((await stored(page)).slice(1, 3), ['en-US', 'en-GB']);
  });

  it('reports mode, style, language and switch changes and saves each', async () => {
    const page = await openSettings();
    await page.click('#mode-typing');
    await page.click('#mode-translation');
    await page.click('#dictation-chat');
    await page.click('#dictation-notes');
    await page.selectOption('#output-language', 'hi');
    await page.selectOption('#input-language', 'es-ES');
    await page.click('#page-settings .toggle-switch:has(#sound-effects)');
    await page.click('#page-settings .toggle-switch:has(#wand-screenshot)');
    const events = (await page.analytics()).filter((c) => c[0] !== 'pageViewed' && c[0] !== 'identify');
    assert.deepEqual(events, [
      ['modeSwitched', 'typing', 'translation'],
      ['dictationModeChanged', 'CHAT'],
      ['dictationModeChanged', 'NOTES'],
      ['languageSelected', 'hi'],
      ['languageSelected', 'es-ES'],
      ['settingsChanged', 'sound_effects', false],
      ['settingsChanged', 'wand_screenshot', false],
    ]);
    assert.deepEqual(await stored(page), ['translation', 'es-ES', 'hi', 'NOTES', 'false', 'true', 'false']);
    // two at start, then one per change
    assert.equal((await languagePushes(page)).length, 2 + 8);
    assert.deepEqual((await page.calls('set_wand_screenshot_enabled')).pop().args, { enabled: false });
  });

  it('works without a bridge: stores every change and sends nothing', async () => {
    const page = await openSettings({ bridgeDelayMs: null });
    await page.click('#dictation-email');
    assert.equal(await page.storage('peld_dictation_mode'), 'EMAIL');
    assert.equal((await page.calls()).length, 0);
  });
});

describe('settings page: updates', () => {
  async function updateSection(page) {
    return page.evaluate(() => ({
      status: document.getElementById('update-status').textContent,
      cls: document.getElementById('update-status').className,
      check: getComputedStyle(document.getElementById('check-update-btn')).display === 'none' ? null : document.getElementById('check-update-btn').textContent,
      restart: getComputedStyle(document.getElementById('restart-btn')).display !== 'none',
    }));
  }

  it('shows the version and walks check, up to date, failure and install', async () => {
    const page = await openSettings({ updater: null });
    await page.waitForFunction(() => document.getElementById('app-version').textContent === '1.10.0');
    await page.click('#check-update-btn');
    await page.waitForFunction(() => document.getElementById('update-status').textContent === "You're up to date");
    assert.deepEqual(await updateSection(page), { status: "You're up to date", cls: 'update-status', check: 'Check for Updates', restart: false });

    await page.evaluate(() => { window.__stub.updaterConfig = { checkError: 'network unreachable' }; });
    await page.click('#check-update-btn');
    await page.waitForFunction(() => document.getElementById('update-status').textContent.startsWith('Update failed'));
    assert.deepEqual(await updateSection(page), { status: 'Update failed: network unreachable', cls: 'update-status update-error', check: 'Check for Updates', restart: false });
    await page.waitForLog('Update failed: network unreachable');

    await page.evaluate(() => { window.__stub.updaterConfig = { version: '1.11.0', holdInstall: true }; });
    await page.click('#check-update-btn');
    await page.waitForFunction(() => window.__stub.finishInstall);
    assert.deepEqual(await updateSection(page), { status: 'Downloading v1.11.0...', cls: 'update-status update-available', check: 'Installing...', restart: false });
    assert.equal(await page.evaluate(() => document.getElementById('check-update-btn').classList.contains('check-update-btn-disabled')), true);
    await page.evaluate(() => window.__stub.finishInstall());
    await page.waitForSelector('#restart-btn', { state: 'visible' });
    assert.deepEqual(await updateSection(page), { status: 'Update ready \u2014 restart to apply', cls: 'update-status update-available', check: null, restart: true });
    await page.click('#restart-btn');
    assert.equal(await page.evaluate(() => window.__stub.relaunches), 1);
  });

  it('says so when the bridge has no updater', async () => {
    const page = await openSettings();
    await page.click('#check-update-btn');
    assert.equal(await page.textContent('#update-status'), 'Updater not available');
    assert.equal(await page.textContent('#check-update-btn'), 'Check for Updates');
  });

  it('offers an update the background check found, installs it and removes the sidebar dot', async () => {
    const page = await h.open('app.html#home', { updater: { version: '1.12.0', installError: 'disk full' } });
    await page.waitForLog('Auto-install failed');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.update-dot').length), 1);
    await page.evaluate(() => { window.__stub.updaterConfig = { version: '1.12.0' }; navigateTo('settings'); });
    await page.waitForLog('Settings page ready');
    const section = await updateSection(page);
    assert.deepEqual(section, { status: 'v1.12.0 available', cls: 'update-status update-available', check: 'Download & Install', restart: false });
    const checksBefore = (await page.calls('updater.check')).length;
    await page.click('#check-update-btn');
    await page.waitForSelector('#restart-btn', { state: 'visible' });
    assert.equal((await page.calls('updater.check')).length, checksBefore, 'the found update is used, not a new check');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.update-dot').length), 0);
    assert.equal(await page.evaluate(() => window._availableUpdate), null);
  });

  it('opens ready to restart when the background check already installed an update', async () => {
    const page = await h.open('app.html#home', { updater: { version: '1.12.0' } });
    await page.waitForSelector('#update-widget', { state: 'visible' });
    await page.evaluate(() => navigateTo('settings'));
    await page.waitForLog('Settings page ready');
    assert.deepEqual(await updateSection(page), { status: 'Update ready \u2014 restart to apply', cls: 'update-status update-available', check: null, restart: true });
  });
});

describe('settings page: permissions', () => {
  it('on macOS shows the permission badges and refreshes them', async () => {
    const page = await openSettings({ platform: 'MacIntel', replies: { recheck_prereq_status: { value: { macos_accessibility: false, macos_microphone: true } } } });
    await page.waitForFunction(() => document.getElementById('perm-accessibility-badge').textContent === 'Not Granted');
    assert.equal(await page.isVisible('#permissions-section'), true);
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('perm-accessibility-badge').className, document.getElementById('perm-microphone-badge').textContent,
      getComputedStyle(document.getElementById('perm-accessibility-btn')).display !== 'none',
      getComputedStyle(document.getElementById('perm-microphone-btn')).display !== 'none']),
    ['perm-badge perm-missing', 'Granted', true, false]);
    await page.evaluate(() => window.__stub.setReply('recheck_prereq_status', { value: { macos_accessibility: true } }));
    await page.evaluate(() => _refreshPermissionStatuses());
    assert.deepEqual(await page.evaluate(() => [document.getElementById('perm-accessibility-badge').textContent,
      document.getElementById('perm-microphone-badge').textContent]), ['Granted', 'Granted on first use']);
    await page.click('#perm-screen-btn');
    await page.waitForCall('open_screen_recording_settings');
  });
});
