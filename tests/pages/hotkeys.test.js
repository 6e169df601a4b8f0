'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
before(async () => { h = await setup(); });
after(async () => { await h.teardown(); });

const NATIVE = { dictation_key: 'ControlRight', wand_key: 'AltRight', agent_key: 'CapsLock' };

async function keyCaps(page) {
  return page.evaluate(() => ['current-hotkey', 'wand-hotkey', 'agent-hotkey']
    .map((id) => document.getElementById(id).textContent));
}

async function cache(page) {
  return page.evaluate(() => ['peld_dictation_key', 'peld_wand_key', 'peld_agent_key'].map((k) => localStorage.getItem(k)));
}

// Counts how often a class is put on an element, however briefly it stays.
async function watchClass(page, selector, cls) {
  await page.evaluate(([sel, c]) => {
    const el = document.querySelector(sel);
    window.__flashes = window.__flashes || {};
    window.__flashes[c] = 0;
    const hasClass = (value) => (value || '').split(/\s+/).includes(c);
    new MutationObserver((records) => {
      // Each record holds the value before its change; the next one (or the element now)
      // holds the value after it.
      records.forEach((r, i) => {
        const after = i + 1 < records.length ? records[i + 1].oldValue : el.getAttribute('class');
        if (!hasClass(r.oldValue) && hasClass(after)) window.__flashes[c]++;
      });
    }).observe(el, { attributes: true, attributeFilter: ['class'], attributeOldValue: true });
  }, [selector, cls]);
  return () => page.evaluate((c) => window.__flashes[c], cls);
}

async function openSettings(config = {}) {
  const page = await h.open('app.html#settings', {
    ...config,
    replies: { get_hotkey_config: { value: NATIVE }, ...(config.replies || {}) },
  });
  await page.waitForLog('Settings page ready');
  return page;
}

describe('key labels', () => {
  it('gives full and short labels per platform', async () => {
    const cases = [
      // platform, key, full, short
      ['Linux x86_64', 'ControlRight', 'RightCtrl', 'RCtrl'],
      ['Linux x86_64', 'AltRight', 'RightAlt', 'RAlt'],
      ['Linux x86_64', 'CapsLock', 'CapsLock', 'Caps'],
      ['Linux x86_64', 'AltLeft', 'LeftAlt', '\u2325'],
      ['Linux x86_64', 'ShiftLeft', 'LeftShift', '\u21E7'],
      ['Linux x86_64', 'MetaRight', 'RightSuper', 'R\u2318'],
      ['Linux x86_64', 'Escape', 'Esc', 'Esc'],
      ['Linux x86_64', 'Backquote', '`', '`'],
      ['Linux x86_64', 'IntlBackslash', '\\', '\\'],
      ['Linux x86_64', 'fn', '\uD83C\uDF10 (Fn)', '\uD83C\uDF10 (Fn)'],
      ['Linux x86_64', 'ArrowUp', 'ArrowUp', 'ArrowUp'],
      ['Linux x86_64', 'F8', 'F8', 'F8'],
      ['MacIntel', 'ControlLeft', 'Control', 'Ctrl'],
      ['MacIntel', 'AltRight', 'RightOption', 'R\u2325'],
      ['MacIntel', 'MetaLeft', 'Command', '\u2318'],
      ['MacIntel', 'ShiftLeft', 'LeftShift', '\u21E7'],
      ['MacIntel', 'ShiftRight', 'RightShift', 'RShift'],
    ];
    for (const platform of ['Linux x86_64', 'MacIntel']) {
      const page = await h.open('app.html', { platform, bridgeDelayMs: null });
      const rows = cases.filter((c) => c[0] === platform);
      const got = await page.evaluate((rs) => rs.map(([, k]) =>
        [HotkeyUtils.getKeyDisplayName(k), HotkeyUtils.getShortKeyDisplayName(k)]), rows);
      assert.deepEqual(got, rows.map((r) => [r[2], r[3]]), platform);
    }
  });

  it('uses the platform defaults for absent or empty cache entries', async () => {
    const page = await h.open('app.html', { bridgeDelayMs: null, storage: { peld_wand_key: '', peld_agent_key: 'ShiftLeft' } });
    assert.deepEqual(await page.evaluate(() => HotkeyUtils.getCachedConfig()),
      { dictation_key: 'ControlRight', wand_key: 'AltRight', agent_key: 'ShiftLeft' });
    assert.equal(await page.textContent('#summary-agent-key'), 'LeftShift');
    const mac = await h.open('app.html', { bridgeDelayMs: null, platform: 'MacIntel' });
    assert.deepEqual(await mac.evaluate(() => [HotkeyUtils.isMac, HotkeyUtils.getCachedConfig()]),
      [true, { dictation_key: 'fn', wand_key: 'ControlLeft', agent_key: 'AltLeft' }]);
  });

  it('fetches the native keys into the cache, or falls back to the cache without writing', async () => {
    const page = await h.open('app.html', { bridgeDelayMs: null, storage: { peld_dictation_key: 'ShiftRight' } });
    const fallback = await page.evaluate(() => HotkeyUtils.fetchHotkeyConfig(() => Promise.reject('no backend')));
    assert.deepEqual(fallback, { dictation_key: 'ShiftRight', wand_key: 'AltRight', agent_key: 'CapsLock' });
    assert.deepEqual(await cache(page), ['ShiftRight', null, null]);
    await page.waitForLog('Could not fetch hotkey config from backend: no backend');
    const fetched = await page.evaluate(() => HotkeyUtils.fetchHotkeyConfig(() =>
      Promise.resolve({ dictation_key: 'MetaLeft', wand_key: 'AltLeft', agent_key: 'CapsLock' })));
    assert.deepEqual(fetched, { dictation_key: 'MetaLeft', wand_key: 'AltLeft', agent_key: 'CapsLock' });
    assert.deepEqual(await cache(page), ['MetaLeft', 'AltLeft', 'CapsLock']);
    // A reply missing a role keeps that role's cached key.
    const partial = await page.evaluate(() => HotkeyUtils.fetchHotkeyConfig(() => Promise.resolve({ dictation_key: 'ShiftLeft', wand_key: '' })));
    assert.deepEqual(partial, { dictation_key: 'ShiftLeft', wand_key: 'AltLeft', agent_key: 'CapsLock' });
  });

  it('relabels every key element of the dashboard from the cache', async () => {
    const page = await h.open('app.html', { bridgeDelayMs: null, storage: { peld_dictation_key: 'ShiftLeft', peld_wand_key: 'MetaRight', peld_agent_key: 'AltLeft' } });
    const got = await page.evaluate(() => ({
      full: ['hotkey-display', 'hotkey-test', 'next-step-hotkey', 'summary-dictation-key', 'current-hotkey',
        'summary-wand-key', 'wand-hotkey-display', 'wand-hotkey', 'summary-agent-key', 'agent-hotkey-display', 'agent-hotkey']
        .map((id) => document.getElementById(id).textContent),
      short: ['.toggle-key-fn', '.toggle-key-ctrl', '.toggle-key-agent'].map((s) => document.querySelector(s).textContent),
      empty: ['.hotkey-fn', '.hotkey-ctrl', '.hotkey-agent'].map((s) => document.querySelector(s).textContent),
      wand: document.getElementById('wand-screenshot-label').textContent,
    }));
    assert.deepEqual(got, {
      full: ['LeftShift', 'LeftShift', 'LeftShift', 'LeftShift', 'LeftShift',
        'RightSuper', 'RightSuper', 'RightSuper', 'LeftAlt', 'LeftAlt', 'LeftAlt'],
      short: ['\u21E7', 'R\u2318', '\u2325'],
      empty: ['LeftShift', 'RightSuper', 'LeftAlt'],
      wand: 'Screen context for RightSuper',
    });
  });
});

describe('key capture on the settings page', () => {
  it('swaps a conflicting key, saves it and relabels the whole dashboard', async () => {
    const page = await openSettings();
    const successes = await watchClass(page, '[data-mode="dictation"]', 'capture-success');
    await page.click('[data-mode="dictation"]');
    assert.equal(await page.textContent('#current-hotkey'), 'Press a key...');
    assert.equal(await page.evaluate(() => document.querySelector('[data-mode="dictation"]').classList.contains('capturing')), true);
    await page.keyboard.press('AltRight');
    await page.waitForCall('update_hotkey_config');
    assert.deepEqual((await page.calls('update_hotkey_config'))[0].args,
      { dictationKey: 'AltRight', wandKey: 'ControlRight', agentKey: 'CapsLock' });
    await page.waitForFunction(() => localStorage.getItem('peld_dictation_key') === 'AltRight');
    assert.deepEqual(await keyCaps(page), ['RightAlt', 'RightCtrl', 'CapsLock']);
    assert.deepEqual(await cache(page), ['AltRight', 'ControlRight', 'CapsLock']);
    assert.equal(await page.textContent('#hotkey-display'), 'RightAlt');
    assert.equal(await page.textContent('#wand-screenshot-label'), 'Screen context for RightCtrl');
    assert.equal(await successes(), 1);
  });

  it('flashes rejected keys and keeps capturing; Escape is an ordinary key', async () => {
    const page = await openSettings();
    const rejections = await watchClass(page, '[data-mode="agent"]', 'capture-rejected');
    await page.click('[data-mode="agent"]');
    for (const [i, key] of ['KeyQ', 'Digit5', 'Enter', 'Comma'].entries()) {
      await page.keyboard.press(key);
      assert.equal(await rejections(), i + 1, key);
      assert.equal(await page.textContent('#agent-hotkey'), 'Press a key...', key);
    }
    await page.keyboard.press('Escape');
    await page.waitForCall('update_hotkey_config');
    assert.deepEqual((await page.calls('update_hotkey_config'))[0].args,
      { dictationKey: 'ControlRight', wandKey: 'AltRight', agentKey: 'Escape' });
    assert.equal(await page.textContent('#agent-hotkey'), 'Esc');
  });

  it('cancels on a click outside, a second click, or another key cap, without saving', async () => {
    const page = await openSettings();
    await page.click('[data-mode="wand"]');
    await page.click('.settings-header h1');
    assert.equal(await page.textContent('#wand-hotkey'), 'RightAlt');
    await page.click('[data-mode="wand"]');
    await page.click('[data-mode="wand"]');
    assert.equal(await page.textContent('#wand-hotkey'), 'RightAlt');
    await page.click('[data-mode="wand"]');
    await page.click('[data-mode="agent"]');
    assert.deepEqual(await keyCaps(page), ['RightCtrl', 'RightAlt', 'Press a key...']);
    await page.keyboard.press('ShiftLeft');
    await page.waitForCall('update_hotkey_config');
    assert.equal((await page.calls('update_hotkey_config')).length, 1);
    assert.deepEqual(await keyCaps(page), ['RightCtrl', 'RightAlt', 'LeftShift']);
  });

  it('pressing the role\'s own key still counts as a capture', async () => {
    const page = await openSettings();
    await page.click('[data-mode="wand"]');
    await page.keyboard.press('AltRight');
    await page.waitForCall('update_hotkey_config');
    assert.deepEqual((await page.calls('update_hotkey_config'))[0].args,
      { dictationKey: 'ControlRight', wandKey: 'AltRight', agentKey: 'CapsLock' });
  });

  it('keeps the old key and shows the reason when the native side refuses the choice', async () => {
    const refusal = "Unknown dictation key 'F8' (not supported on this platform)";
    const page = await openSettings({ replies: { update_hotkey_config: { error: refusal } } });
    await page.click('[data-mode="dictation"]');
    await page.keyboard.press('F8');
    await page.waitForSelector('#hotkey-error', { state: 'visible' });
    assert.equal(await page.textContent('#hotkey-error'), refusal);
    assert.deepEqual(await keyCaps(page), ['RightCtrl', 'RightAlt', 'CapsLock']);
    assert.deepEqual(await cache(page), ['ControlRight', 'AltRight', 'CapsLock']);
    assert.equal(await page.textContent('#hotkey-display'), 'RightCtrl');
    await page.waitForLog('Could not sync hotkey config: ' + refusal);
    // The next accepted choice starts from the keys in force and clears the message.
    await page.evaluate(() => window.__stub.setReply('update_hotkey_config', { value: null }));
    await page.click('[data-mode="wand"]');
    await page.keyboard.press('ShiftRight');
    await page.waitForFunction(() => localStorage.getItem('peld_wand_key') === 'ShiftRight');
    assert.deepEqual((await page.calls('update_hotkey_config'))[1].args,
      { dictationKey: 'ControlRight', wandKey: 'ShiftRight', agentKey: 'CapsLock' });
    assert.equal(await page.isVisible('#hotkey-error'), false);
  });

  it('a refused swap puts both roles back', async () => {
    const page = await openSettings({ replies: { update_hotkey_config: { error: 'Failed to write config: read-only' } } });
    await page.click('[data-mode="agent"]');
    await page.keyboard.press('ControlRight');
    await page.waitForSelector('#hotkey-error', { state: 'visible' });
    assert.deepEqual(await keyCaps(page), ['RightCtrl', 'RightAlt', 'CapsLock']);
    assert.deepEqual(await page.evaluate(() => _settingsHotkeyConfig), { dictation: 'ControlRight', wand: 'AltRight', agent: 'CapsLock' });
  });

  it('without a bridge the choice is only cached and shown', async () => {
    const page = await h.open('app.html#settings', { bridgeDelayMs: null });
    await page.waitForLog('Settings page ready');
    await page.click('[data-mode="dictation"]');
    await page.keyboard.press('ShiftLeft');
    assert.deepEqual(await keyCaps(page), ['LeftShift', 'RightAlt', 'CapsLock']);
    assert.deepEqual(await cache(page), ['ShiftLeft', 'AltRight', 'CapsLock']);
  });
});
