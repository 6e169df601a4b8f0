'use strict';
const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, SRC } = require('./harness');

let h;
before(async () => { h = await setup(); });
after(async () => { await h.teardown(); });
afterEach(() => h.overrides.clear());

const WRAPPER = fs.readFileSync(path.join(SRC, 'analytics.js'), 'utf8');
const KEY = 'phc_' + 'a1'.repeat(21) + 'b';

// The wrapper as the build packs it, with its two settings filled in.
function configured(key, host) {
  return WRAPPER.replace('@PELD_ANALYTICS_KEY@', key).replace('@PELD_ANALYTICS_HOST@', host);
}

// Stands in for the client library: takes over the stub the way the real one does and
// records what it is asked to do.
const FAKE_LIBRARY = `
(function () {
  var stub = window.posthog;
  var seen = [];
  var lib = { __loaded: true, seen: seen };
  ['capture', 'register', 'identify', 'reset'].forEach(function (m) {
    lib[m] = function () { seen.push([m].concat(Array.prototype.slice.call(arguments))); };
  });
  lib.init = function (key, options) {
    seen.push(['init', key, Object.keys(options).sort()]);
    lib.options = options;
    if (options.loaded) options.loaded(lib);
    return lib;
  };
  window.posthog = lib;
  stub._i.forEach(function (args) { lib.init(args[0], args[1]); });
  stub.forEach(function (call) { lib[call[0]].apply(lib, call.slice(1)); });
})();`;

async function sent(page) {
  return page.evaluate(() => JSON.parse(JSON.stringify(window.posthog.seen.filter((c) => c[0] === 'capture').map((c) => c.slice(1)))));
}

describe('analytics wrapper', () => {
  it('with no key loads no library and sends nothing', async () => {
    const requests = [];
    const page = await h.open('welcome.html', { bridgeDelayMs: null });
    page.on('request', (r) => requests.push(r.url()));
    await page.evaluate(() => { Analytics.appOpened(); Analytics.pageViewed('home'); });
    assert.equal(await page.evaluate(() => document.querySelectorAll('script[src="posthog.js"]').length), 0);
    assert.equal(await page.evaluate(() => typeof window.posthog.capture), 'undefined');
    assert.deepEqual(requests, []);
  });

  it('hands calls made before the library loaded to it in order, after registering the super properties', async () => {
    h.override('analytics.js', configured(KEY, 'https://ingest.invalid'));
    h.override('posthog.js', FAKE_LIBRARY);
    const page = await h.open('welcome.html', { bridgeDelayMs: null });
    await page.waitForFunction(() => window.posthog && window.posthog.__loaded);
    const seen = await page.evaluate(() => window.posthog.seen);
    assert.deepEqual(seen[0], ['init', KEY, ['api_host', 'autocapture', 'capture_pageleave', 'capture_pageview', 'disable_external_dependency_loading', 'loaded', 'persistence']]);
    assert.deepEqual(seen[1], ['register', { platform: 'desktop', os: 'linux' }]);
    assert.deepEqual(seen[2], ['capture', 'app_opened']);
    const options = await page.evaluate(() => {
      const o = window.posthog.options;
      return [o.api_host, o.autocapture, o.capture_pageview, o.capture_pageleave, o.persistence];
    });
    assert.deepEqual(options, ['https://ingest.invalid', false, false, false, 'localStorage']);
  });

  it('sends each event with its properties', async () => {
    h.override('analytics.js', configured(KEY, 'https://ingest.invalid'));
    h.override('posthog.js', FAKE_LIBRARY);
    const page = await h.open('welcome.html', { bridgeDelayMs: null });
    await page.waitForFunction(() => window.posthog && window.posthog.__loaded);
    await page.evaluate(() => {
      window.posthog.seen.length = 0;
      const long = 'e'.repeat(250);
      Analytics.identify('');
      Analytics.identify(null);
      Analytics.identify();
      Analytics.identify('u-9');
      Analytics.signinFailed('email', long);
      Analytics.signupFailed('email', new Error('boom'));
      Analytics.voiceSessionError({ toString: () => 'odd' });
      Analytics.textInjectionFailed('Internal error');
      Analytics.settingsChanged('sound_effects', false);
      Analytics.languageSelected('hi-IN');
      Analytics.modeSwitched('typing', 'translation');
      Analytics.dictationModeChanged('EMAIL');
      Analytics.integrationConnected('gmail');
      Analytics.permissionDenied('microphone');
      Analytics.signedOut();
      Analytics.reset();
    });
    const seen = await page.evaluate(() => window.posthog.seen);
    assert.deepEqual(seen, [
      ['identify', 'u-9'],
      ['capture', 'signin_failed', { method: 'email', error: 'e'.repeat(200) }],
      ['capture', 'signup_failed', { method: 'email', error: 'Error: boom' }],
      ['capture', 'voice_session_error', { error_type: 'odd' }],
      ['capture', 'text_injection_failed', { error: 'Internal error' }],
      ['capture', 'settings_changed', { setting: 'sound_effects', value: false }],
      ['capture', 'language_selected', { language_code: 'hi-IN' }],
      ['capture', 'mode_switched', { from_mode: 'typing', to_mode: 'translation' }],
      ['capture', 'dictation_mode_changed', { mode: 'EMAIL' }],
      ['capture', 'integration_connected', { service: 'gmail' }],
      ['capture', 'permission_denied', { permission: 'microphone' }],
      ['capture', 'signed_out'],
      ['reset'],
    ]);
  });

  it('keeps voice-session bookkeeping per page', async () => {
    h.override('analytics.js', configured(KEY, 'https://ingest.invalid'));
    h.override('posthog.js', FAKE_LIBRARY);
    const page = await h.open('welcome.html', { bridgeDelayMs: null });
    await page.waitForFunction(() => window.posthog && window.posthog.__loaded);
    await page.evaluate(async () => {
      window.posthog.seen.length = 0;
      Analytics.voiceSessionEnded();
      Analytics.voiceSessionStarted('wand');
      Analytics.textInjected('wand', 7);
      await new Promise((r) => setTimeout(r, 30));
      Analytics.voiceSessionEnded(0);
      Analytics.voiceSessionEnded('yes');
      Analytics.voiceSessionStarted('agent', 'button');
      Analytics.textInjected('agent');
    });
    const events = await sent(page);
    assert.deepEqual(events[0], ['voice_session_ended', { mode: 'dictation', word_count: 0, duration_ms: 0, had_error: false }]);
    assert.deepEqual(events[1], ['voice_session_started', { mode: 'wand', source: 'hotkey' }]);
    assert.deepEqual(events[2], ['text_injected', { mode: 'wand', word_count: 7 }]);
    const ended = events[3][1];
    assert.deepEqual([ended.mode, ended.word_count, ended.had_error], ['wand', 7, false]);
    assert.ok(ended.duration_ms >= 30 && ended.duration_ms < 5000, String(ended.duration_ms));
    assert.deepEqual(events[4], ['voice_session_ended', { mode: 'dictation', word_count: 0, duration_ms: 0, had_error: true }]);
    assert.deepEqual(events[5], ['voice_session_started', { mode: 'agent', source: 'button' }]);
    assert.deepEqual(events[6], ['text_injected', { mode: 'agent', word_count: 0 }]);
  });

  it('works with the real client library from the embedded files', async () => {
    const library = fs.readFileSync(path.join(SRC, '../node_modules/posthog-js/dist/array.no-external.js'), 'utf8');
    h.override('analytics.js', configured(KEY, 'https://ingest.invalid'));
    h.override('posthog.js', library);
    const page = await h.open('welcome.html', { bridgeDelayMs: null });
    const outside = [];
    page.on('request', (r) => { if (!r.url().startsWith(h.base)) outside.push(r.url()); });
    await page.waitForFunction(() => window.posthog && window.posthog.__loaded, null, { timeout: 10000 });
    await page.evaluate(() => Analytics.pageViewed('home'));
    const props = await page.evaluate(() => [window.posthog.get_property('platform'), window.posthog.get_property('os')]);
    assert.deepEqual(props, ['desktop', 'linux']);
    // Whatever the library sends goes to the configured endpoint (refused here) and
    // never fetches code: no script element points anywhere but the embedded library.
    const scripts = await page.evaluate(() => Array.from(document.scripts).map((s) => s.getAttribute('src')).filter(Boolean));
    assert.deepEqual(scripts.sort(), ['analytics.js', 'posthog.js', 'welcome.js']);
    assert.ok(outside.every((u) => u.startsWith('https://ingest.invalid/')), outside.join('\n'));
  });
});
