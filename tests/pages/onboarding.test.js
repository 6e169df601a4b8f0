'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
before(async () => { h = await setup(); });
after(async () => { await h.teardown(); });

const NATIVE = { dictation_key: 'ControlRight', wand_key: 'AltRight', agent_key: 'CapsLock' };

async function activePanel(page) {
  return page.evaluate(() => ['step-1', 'step-2', 'step-3'].filter((id) => document.getElementById(id).classList.contains('active')));
}

async function stepTwo(config = {}) {
  const page = await h.open('onboarding.html', { ...config, replies: { get_hotkey_config: { value: NATIVE }, ...(config.replies || {}) } });
  await page.waitForFunction(() => document.getElementById('step-2').classList.contains('active'));
  return page;
}

async function stepThree(config = {}) {
  const page = await stepTwo(config);
  await page.click('#hotkey-continue-btn');
  await page.waitForFunction(() => document.getElementById('step-3').classList.contains('active'));
  await page.waitForFunction(() => window.__stub.listening('gateway-error') === 1);
  return page;
}

describe('onboarding', () => {
  it('opens on step 1 with its placeholder keys, then goes to step 2 once the keys are read', async () => {
    const page = await h.open('onboarding.html', { bridgeDelayMs: 'manual', replies: { get_hotkey_config: { value: { ...NATIVE, wand_key: 'ShiftLeft' } } } });
    assert.deepEqual(await activePanel(page), ['step-1']);
    assert.deepEqual(await page.evaluate(() => ['hotkey-name', 'wand-key-name', 'agent-key-name'].map((id) => document.getElementById(id).textContent)),
      ['\uD83C\uDF10 (Fn)', 'Control', 'Option']);
    await page.evaluate(() => window.__stub.installBridge());
    await page.waitForFunction(() => document.getElementById('step-2').classList.contains('active'));
    assert.deepEqual(await page.evaluate(() => ['dictation-key-display', 'wand-key-display', 'agent-key-display', 'try-hotkey'].map((id) => document.getElementById(id).textContent)),
      ['RightCtrl', 'LeftShift', 'CapsLock', 'RightCtrl']);
    assert.deepEqual(await page.evaluate(() => ['dot-1', 'line-1', 'dot-2'].map((id) => document.getElementById(id).className)),
      ['step-dot done', 'step-line done', 'step-dot active']);
    assert.equal((await page.calls('recheck_prereq_status')).length, 0);
    assert.deepEqual((await page.analytics()).map((c) => c.slice(0, 2)), [['onboardingStarted'], ['onboardingStepViewed', 'hotkeys']]);
  });

  it('stays inert on step 1 without a bridge', async () => {
    const page = await h.open('onboarding.html', { bridgeDelayMs: null });
    await page.waitForLog('Page bridge (window.__PELD__) is not available');
    assert.deepEqual(await activePanel(page), ['step-1']);
  });

  it('saves the captured keys, swapped, on Continue', async () => {
    const page = await stepTwo();
    await page.click('#capture-dictation');
    await page.keyboard.press('CapsLock');
    assert.deepEqual(await page.evaluate(() => ['dictation-key-display', 'agent-key-display', 'try-hotkey'].map((id) => document.getElementById(id).textContent)),
      ['CapsLock', 'RightCtrl', 'CapsLock']);
    assert.equal((await page.calls('update_hotkey_config')).length, 0, 'nothing is saved before Continue');
    await page.click('#hotkey-continue-btn');
    await page.waitForFunction(() => document.getElementById('step-3').classList.contains('active'));
    assert.deepEqual((await page.calls('update_hotkey_config'))[0].args, { dictationKey: 'CapsLock', wandKey: 'AltRight', agentKey: 'ControlRight' });
    assert.equal(await page.storage('peld_dictation_key'), 'CapsLock');
    assert.equal(await page.textContent('#try-hotkey'), 'CapsLock');
  });

  it('keeps the old keys on step 2 with the reason when the native side refuses them', async () => {
    const refusal = "Unknown wand key 'F8' (not supported on this platform)";
    const page = await stepTwo({ replies: { update_hotkey_config: { error: refusal } } });
    await page.click('#capture-wand');
    await page.keyboard.press('F8');
    await page.click('#hotkey-continue-btn');
    await page.waitForSelector('#hotkey-error', { state: 'visible' });
    assert.equal(await page.textContent('#hotkey-error'), refusal);
    assert.deepEqual(await activePanel(page), ['step-2']);
    assert.equal(await page.textContent('#wand-key-display'), 'RightAlt');
    assert.equal(await page.storage('peld_wand_key'), 'AltRight');
    // The keys in force need no change: a second Continue goes on even if saving fails.
    await page.click('#hotkey-continue-btn');
    await page.waitForFunction(() => document.getElementById('step-3').classList.contains('active'));
  });

  it('shows the dictation from the final-text event, then finishes to the dashboard', async () => {
    const page = await stepThree();
    const states = [['listening', 'Listening...', true], ['processing', 'Processing...', false], ['idle', 'Ready', false]];
    await page.fire('final-text', '');
    for (const [state, text, listening] of states.slice(0, 2)) {
      await page.fire('state-changed', state);
      assert.deepEqual(await page.evaluate(() => [document.querySelector('.try-status-text').textContent,
        document.getElementById('try-input').classList.contains('listening')]), [text, listening]);
    }
    await page.fire('final-text', 'hello <b>world</b>');
    await page.fire('final-text', 'second one');
    assert.equal(await page.inputValue('#try-input'), 'hello <b>world</b>');
    assert.equal(await page.isVisible('#success-panel'), true);
    await page.fire('state-changed', 'idle');
    assert.equal((await page.calls('get_final_text')).length, 0, 'the text was already there');
    await page.waitForURL(/app\.html#home$/, { timeout: 5000 });
    assert.equal(await page.storage('peld_onboarding_complete'), 'true');
  });

  it('asks for the final text once per qualifying state change when the event was missed', async () => {
    const cases = [
      // states, get_final_text replies, expected calls, success shown
      [['processing', 'idle'], [{ value: 'from fallback' }], 1, true],
      [['processing', 'injecting', 'idle'], [{ value: null }, { value: null }], 2, false],
      [['processing', 'idle'], [{ value: '' }], 1, false],
      [['processing', 'idle'], [{ error: 'boom' }], 1, false],
      [['idle'], [], 0, false],
    ];
    for (const [states, replies, count, success] of cases) {
      const page = await stepThree();
      for (const [i, state] of states.entries()) {
        if (replies.length) await page.evaluate((r) => window.__stub.setReply('get_final_text', r), replies[Math.min(i, replies.length - 1)]);
        await page.fire('state-changed', state);
      }
      await page.waitForFunction((n) => window.__stub.calls.filter((c) => c.name === 'get_final_text').length === n, count);
      if (success) await page.waitForSelector('#success-panel', { state: 'visible' });
      else assert.equal(await page.isVisible('#success-panel'), false, states.join(','));
      if (success) assert.equal(await page.inputValue('#try-input'), 'from fallback');
    }
  });

  it('a gateway error shows its status and cancels the fallback', async () => {
    const page = await stepThree();
    await page.fire('state-changed', 'listening');
    await page.fire('state-changed', 'processing');
    await page.fire('gateway-error', 'RateLimited: slow down');
    assert.equal(await page.textContent('.try-status-text'), 'Error \u2014 try again');
    assert.equal(await page.evaluate(() => document.getElementById('try-status').classList.contains('listening')), false);
    await page.fire('state-changed', 'idle');
    assert.equal(await page.textContent('.try-status-text'), 'Ready');
    assert.equal((await page.calls('get_final_text')).length, 0);
  });

  it('Skip for now saves the keys, marks onboarding complete and opens the dashboard', async () => {
    const page = await stepThree();
    await Promise.all([page.waitForURL(/app\.html#home$/), page.click('#skip-btn')]);
    assert.equal(await page.storage('peld_onboarding_complete'), 'true');
  });

  it('reports the steps of a complete run in order', async () => {
    const page = await stepThree();
    // Holding the final save keeps the page here long enough to read it.
    await page.evaluate(() => window.__stub.setReply('update_hotkey_config', { hold: true }));
    await page.fire('final-text', 'done');
    await page.waitForCall('update_hotkey_config', 2);
    const events = (await page.analytics()).map((c) => c.slice(0, 2));
    assert.deepEqual(events, [['onboardingStarted'], ['onboardingStepViewed', 'hotkeys'], ['onboardingStepViewed', 'try_dictation'], ['onboardingCompleted']]);
    assert.equal(await page.storage('peld_onboarding_complete'), null, 'marked complete only after the keys are saved');
    await Promise.all([page.waitForURL(/app\.html#home$/), page.evaluate(() => window.__stub.release('update_hotkey_config', { value: null }))]);
  });

  it('on macOS waits on step 1 for the accessibility permission', async () => {
    const page = await h.open('onboarding.html', { platform: 'MacIntel', replies: { get_hotkey_config: { value: NATIVE }, recheck_prereq_status: { value: { macos_accessibility: false } } } });
    await page.waitForCall('recheck_prereq_status');
    await page.waitForFunction(() => window.__stub.analytics.some((c) => c[1] === 'permissions'));
    assert.deepEqual(await activePanel(page), ['step-1']);
    await page.click('#open-settings-btn');
    await page.waitForCall('open_accessibility_settings');
    await page.evaluate(() => window.__stub.setReply('recheck_prereq_status', { value: { macos_accessibility: true } }));
    await page.waitForFunction(() => document.getElementById('perm-status').classList.contains('granted'), null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => document.getElementById('perm-status').textContent), '\u2713Permission granted!');
    await page.waitForFunction(() => document.getElementById('step-2').classList.contains('active'), null, { timeout: 5000 });
    assert.deepEqual((await page.analytics()).filter((c) => c[0] === 'permissionGranted'), [['permissionGranted', 'accessibility']]);
  });
});
