'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
before(async () => { h = await setup(); });
after(async () => { await h.teardown(); });

const STATS = (streak, saved, words) => ({ value: { streak, total_time_saved_ms: saved, total_words: words } });

async function openHome(config = {}) {
  const page = await h.open('app.html#home', config);
  await page.waitForLog('Home page ready');
  return page;
}

async function tiles(page) {
  return page.evaluate(() => ['stat-streak', 'stat-saved', 'stat-words'].map((id) => document.getElementById(id).textContent));
}

async function firstTime(page) {
  return page.evaluate(() => [document.body.classList.contains('first-time-user'), document.getElementById('hero-title').textContent]);
}

describe('home page', () => {
  it('formats the usage figures', async () => {
    const page = await h.open('app.html', { bridgeDelayMs: null });
    const words = await page.evaluate(() => [0, 999, 1000, 1250, 1500, 5000, 999999, 1000000, 2500000].map(_formatWordCount));
    assert.deepEqual(words, ['0', '999', '1.0k', '1.3k', '1.5k', '5.0k', '1000.0k', '1.0M', '2.5M']);
    const cases = [
      [STATS(5, 120000, 5000), ['5', '2', '5.0k']],
      [STATS(0, 30000, 0), ['0', '1', '0']],
      [STATS(1, 89999, 12), ['1', '1', '12']],
      [STATS(1, 90000, 12), ['1', '2', '12']],
    ];
    for (const [reply, expected] of cases) {
      const p = await openHome({ replies: { fetch_user_stats: reply } });
      assert.deepEqual(await tiles(p), expected);
    }
  });

  it('decides first-time mode from the words and the first-dictation entry', async () => {
    const cases = [
      [STATS(0, 0, 0), {}, [true, 'Welcome to Peld']],
      [STATS(0, 0, 0), { peld_first_dictation_done: 'true' }, [false, 'Three Keys. Three Superpowers.']],
      [STATS(3, 0, 40), {}, [false, 'Three Keys. Three Superpowers.']],
      [{ error: 'Not signed in' }, {}, [true, 'Welcome to Peld']],
      [{ error: 'Not signed in' }, { peld_first_dictation_done: 'true' }, [false, 'Three Keys. Three Superpowers.']],
    ];
    for (const [reply, storage, expected] of cases) {
      const page = await openHome({ replies: { fetch_user_stats: reply }, storage });
      assert.deepEqual(await firstTime(page), expected, JSON.stringify([reply, storage]));
      assert.equal(await page.isVisible('.stats-bar'), !expected[0]);
      assert.equal(await page.isVisible('.test-card'), true);
    }
    const failed = await openHome({ replies: { fetch_user_stats: { error: 'Not signed in' } } });
    await failed.waitForLog('Could not fetch user stats: Not signed in');
    assert.deepEqual(await tiles(failed), ['1', '0', '0']);
  });

  it('welcomes the first dictation once and brings the hidden sections back', async () => {
    const page = await openHome({ replies: { fetch_user_stats: STATS(0, 0, 0) } });
    await page.fire('final-text', '');
    assert.deepEqual(await firstTime(page), [true, 'Welcome to Peld']);
    await page.fire('final-text', 'hello there');
    assert.deepEqual(await firstTime(page), [false, 'Three Keys. Three Superpowers.']);
    assert.equal(await page.textContent('#test-badge'), 'Working!');
    assert.equal(await page.evaluate(() => document.getElementById('test-badge').classList.contains('success')), true);
    assert.equal(await page.isVisible('#test-success'), true);
    assert.equal(await page.storage('peld_first_dictation_done'), 'true');
    assert.equal(await page.textContent('#next-step-hotkey'), 'RightCtrl');

    const later = await openHome({ replies: { fetch_user_stats: STATS(0, 0, 0) }, storage: { peld_first_dictation_done: 'true' } });
    await later.fire('final-text', 'again');
    assert.equal(await later.textContent('#test-badge'), 'Not tested yet');
    assert.equal(await later.isVisible('#test-success'), false);
  });

  it('shows each session state in the status pill', async () => {
    const page = await openHome();
    const cases = [
      ['connecting', 'Connecting...', false],
      ['listening', 'Listening...', true],
      ['processing', 'Processing...', false],
      ['injecting', 'Done!', false],
      ['capturing', 'Ready', false],
      ['idle', 'Ready', false],
      ['ready', 'Ready', false],
    ];
    for (const [state, text, listening] of cases) {
      await page.fire('state-changed', state);
      const got = await page.evaluate(() => [document.getElementById('status-text').textContent,
        document.getElementById('input-status').classList.contains('listening'),
        document.getElementById('test-input').classList.contains('listening')]);
      assert.deepEqual(got, [text, listening, listening], state);
    }
    await page.fire('state-changed', 'listening');
    await page.fire('gateway-error', 'AuthFailed: bad token');
    assert.equal(await page.textContent('#status-text'), 'Error');
    await page.waitForLog('Gateway error: AuthFailed: bad token');
    await page.fire('state-changed', 'idle');
    assert.equal(await page.textContent('#status-text'), 'Ready');
  });

  it('adds each result to the test box only while the dashboard has the focus', async () => {
    const page = await openHome({ focused: true });
    await page.evaluate(() => navigateTo('history'));
    await page.fire('result-text', 'first part');
    await page.fire('result-text', '');
    await page.fire('result-text', '<b>second</b>');
    await page.evaluate(() => { window.__stub.focused = false; });
    await page.fire('result-text', 'not mine');
    assert.equal(await page.inputValue('#test-input'), 'first part <b>second</b>');
  });

  it('pushes the stored language and screen-context settings at each start', async () => {
    const cases = [
      [{}, { mode: 'typing', inputLang: 'en-US', outputLang: 'en-US', dictationMode: 'CHAT' }, true],
      [{ peld_mode: 'translation', peld_input_lang: 'hi-IN', peld_output_lang: 'fr', peld_dictation_mode: 'EMAIL', peld_wand_screenshot: 'false' },
        { mode: 'translation', inputLang: 'hi-IN', outputLang: 'fr', dictationMode: 'EMAIL' }, false],
      [{ peld_mode: '', peld_wand_screenshot: 'no' }, { mode: 'typing', inputLang: 'en-US', outputLang: 'en-US', dictationMode: 'CHAT' }, true],
    ];
    for (const [storage, language, enabled] of cases) {
      const page = await openHome({ storage, replies: { update_language_settings: { error: 'x' } } });
      assert.deepEqual((await page.calls('update_language_settings')).map((c) => c.args), [language]);
      assert.deepEqual((await page.calls('set_wand_screenshot_enabled')).map((c) => c.args), [{ enabled }]);
      await page.waitForLog('Could not send language settings: x');
    }
  });

  it('listens before it sends anything, and only once per load', async () => {
    const page = await openHome();
    const calls = await page.calls();
    const homeListens = calls.map((c, i) => [c, i])
      .filter(([c]) => c.name === 'event.listen' && !c.args.event.startsWith('accessibility-'));
    assert.deepEqual(homeListens.map(([c]) => c.args.event), ['state-changed', 'gateway-error', 'final-text', 'result-text']);
    const firstSend = calls.findIndex((c) => c.name === 'get_hotkey_config');
    assert.ok(homeListens[3][1] < firstSend, 'the listeners come before the first command');
    await page.evaluate(() => { navigateTo('settings'); navigateTo('home'); });
    assert.equal((await page.calls('fetch_user_stats')).length, 1);
  });

  it('without a bridge keeps its static content', async () => {
    const page = await h.open('app.html#home', { bridgeDelayMs: null });
    await page.waitForLog('Home page: initializing...');
    assert.deepEqual(await tiles(page), ['1', '0', '0']);
    assert.equal(await page.textContent('#status-text'), 'Ready');
    assert.equal(await page.textContent('#hotkey-display'), 'RightCtrl');
  });

  it('pulses the test box glow and the pill dot by script ten times a second while listening', async () => {
    const page = await openHome();
    await page.clock.install();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
    // The glow's ring (px) and opacity, the dot's scale and opacity (null: nothing set), and
    // the style-sheet animations running on either.
    const pulse = () => page.evaluate(() => {
      const input = document.getElementById('test-input');
      const dot = document.querySelector('#input-status .status-dot');
      const glow = /rgba\(249, 115, 22, ([\d.]+)\) 0px 0px 0px ([\d.]+)px/.exec(input.style.boxShadow);
      const scale = /scale\(([\d.]+)\)/.exec(dot.style.transform);
      const round = (v) => Math.round(Number(v) * 100) / 100;
      return {
        glow: glow ? [round(glow[2]), round(glow[1])] : null,
        dot: scale ? [round(scale[1]), round(dot.style.opacity)] : null,
        sheetAnimations: document.getAnimations().filter((a) => a instanceof CSSAnimation &&
          (a.effect.target === input || a.effect.target === dot)).length,
      };
    });
    await page.fire('state-changed', 'listening');
    assert.deepEqual(await pulse(), { glow: [0, 0.35], dot: [1, 1], sheetAnimations: 0 });
    await page.clock.runFor(500);
    // A third of the 1.5 s glow (three quarters of its way out), half of the 1 s beat (its peak).
    assert.deepEqual(await pulse(), { glow: [4.5, 0.18], dot: [1.4, 0.6], sheetAnimations: 0 });
    await page.clock.runFor(500);
    assert.deepEqual(await pulse(), { glow: [4.5, 0.18], dot: [1, 1], sheetAnimations: 0 }, 'at 1 s');
    await page.clock.runFor(500);
    assert.deepEqual(await pulse(), { glow: [0, 0.35], dot: [1.4, 0.6], sheetAnimations: 0 }, 'at 1.5 s');
    await page.fire('state-changed', 'processing');
    assert.deepEqual(await pulse(), { glow: null, dot: null, sheetAnimations: 0 });
    await page.clock.runFor(1000);
    assert.deepEqual(await pulse(), { glow: null, dot: null, sheetAnimations: 0 }, 'no step after listening');
    await page.clock.resume();
  });
});
