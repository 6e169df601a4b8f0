'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
let page;

// A stand-in for the Web Audio context that records the tone graphs the page builds, and
// its running state; `__audio.finish(n)` ends the first n oscillators started and not yet ended (all by default).
function fakeAudio() {
  const round = (v) => Math.round(v * 1e6) / 1e6;
  const nodes = [];
  const started = [];
  window.__audio = {
    contexts: 0,
    nodes,
    context: null,
    finish(count = started.length) {
      for (const o of started.splice(0, count)) if (o.onended) o.onended({});
    },
  };
  function param(node, name) {
    node[name] = [];
    return {
      set value(v) { node[name].push(['value', round(v)]); },
      setValueAtTime(v, t) { node[name].push(['set', round(v), round(t)]); },
      exponentialRampToValueAtTime(v, t) { node[name].push(['exp', round(v), round(t)]); },
      linearRampToValueAtTime(v, t) { node[name].push(['lin', round(v), round(t)]); },
    };
  }
  class FakeAudioContext {
    constructor() {
      window.__audio.contexts++;
      window.__audio.context = this;
      this.currentTime = 2;
      this.state = 'running';
      this.destination = { dest: true };
    }
    createGain() {
      const rec = { kind: 'gain', to: null };
      nodes.push(rec);
      return {
        rec,
        gain: param(rec, 'gain'),
        connect(target) { rec.to = target.dest ? 'out' : target.rec; },
      };
    }
    createOscillator() {
      const rec = { kind: 'osc', type: 'sine', to: null };
      nodes.push(rec);
      const osc = {
        rec,
        onended: null,
        set type(v) { rec.type = v; },
        get type() { return rec.type; },
        frequency: param(rec, 'frequency'),
        connect(target) { rec.to = target.dest ? 'out' : target.rec; },
        start(t) { rec.start = round(t); started.push(osc); },
        stop(t) { rec.stop = round(t); },
      };
      return osc;
    }
    resume() { this.state = 'running'; return Promise.resolve(); }
    suspend() { this.state = 'suspended'; return Promise.resolve(); }
  }
  window.AudioContext = FakeAudioContext;
}

before(async () => {
  h = await setup();
  page = await h.open('index.html', { bridgeDelayMs: null });
  await page.addInitScript(fakeAudio);
  await page.clock.install();
});
after(async () => { await h.teardown(); });

// Stops the page's clock a moment ahead of its current time (the clock keeps running while
// the request travels, so a moment that has passed meanwhile is tried again).
async function pauseClock() {
  for (;;) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 20);
      return;
    } catch (e) {
      if (!String(e.message).includes('to the past')) throw e;
    }
  }
}

// Opens the page, waits for its set-up and stops its clock, so that the page's timers run
// only when a test lets time pass.
async function bubble(config = {}) {
  await h.open('index.html', config);
  await page.waitForLog('Peld Desktop ready');
  await pauseClock();
  return page;
}

function look() {
  return page.evaluate(() => {
    const pill = document.getElementById('bubble');
    return {
      classes: Array.from(pill.classList).filter((c) => c !== 'bubble').sort().join(' '),
      status: document.getElementById('status-text').textContent,
      transcript: document.getElementById('transcript').textContent,
      spinner: !document.getElementById('processing-spinner').classList.contains('hidden'),
    };
  });
}

// The nodes made since the last call, each connection named by its target's kind and place.
const tones = () => page.evaluate(() => {
  const made = window.__audio.nodes.splice(0);
  return made.map((n) => ({ ...n, to: typeof n.to === 'string' || n.to === null ? n.to : n.to.kind + made.indexOf(n.to) }));
});
const resetAnalytics = () => page.evaluate(() => { window.__stub.analytics.length = 0; });

const START_TONE = [
  { kind: 'gain', to: 'out', gain: [['set', 0.15, 2], ['exp', 0.001, 2.16]] },
  { kind: 'osc', type: 'sine', to: 'gain0', frequency: [['set', 440, 2]], start: 2, stop: 2.08 },
  { kind: 'osc', type: 'sine', to: 'gain0', frequency: [['set', 587, 2.08]], start: 2.08, stop: 2.16 },
];
const STOP_TONE = [
  { kind: 'gain', to: 'out', gain: [['set', 0.15, 2], ['exp', 0.001, 2.15]] },
  { kind: 'osc', type: 'sine', to: 'gain0', frequency: [['set', 587, 2], ['exp', 330, 2.15]], start: 2, stop: 2.15 },
];

describe('bubble set-up', () => {
  it('registers the key events first, then the session events, and names the dictation key', async () => {
    for (const [storage, name] of [[{}, 'RightCtrl'], [{ peld_dictation_key: 'AltLeft' }, 'LeftAlt'], [{ peld_dictation_key: 'F8' }, 'F8']]) {
      await bubble({ storage });
      await page.waitForLog(`Peld Desktop ready - hold ${name} for push-to-talk, or use tray icon to toggle`);
      assert.ok(page.logs.indexOf('Peld Desktop initializing...') < page.logs.findIndex((l) => l.startsWith('Peld Desktop ready')));
    }
    const events = (await page.calls('event.listen')).map((c) => c.args.event);
    assert.deepEqual(events, ['hotkey-pressed', 'hotkey-released', 'wand-hotkey-pressed', 'wand-hotkey-released',
      'agent-hotkey-pressed', 'agent-hotkey-released', 'state-changed', 'final-text', 'gateway-event', 'hotkey-mode',
      'gateway-error', 'injection-error', 'injection-success', 'mic-permission-needed']);
    assert.deepEqual(await look(), { classes: '', status: 'Ready', transcript: '', spinner: false });
    assert.equal(await page.evaluate(() => document.title), 'Peld');
    assert.equal(await page.evaluate(() => window.__audio.contexts), 1);
  });

  it('without a bridge stays as loaded and listens to nothing, even when the bridge turns up later', async () => {
    await h.open('index.html', { bridgeDelayMs: 'manual' });
    await page.waitForLog('Page bridge (window.__PELD__) is not available');
    await page.evaluate(() => window.__stub.installBridge());
    await page.clock.runFor(1000);
    assert.deepEqual(await page.calls(), []);
    assert.deepEqual(await look(), { classes: '', status: 'Ready', transcript: '', spinner: false });
    assert.equal(page.logs.some((l) => l.includes('Peld Desktop initializing')), false);
  });
});

describe('bubble states', () => {
  it('shows each state with the texts of the session kind, and plays the tones on listening and processing', async () => {
    await bubble();
    const kinds = [['hotkey-pressed', 'Listening', 'Processing'], ['wand-hotkey-pressed', 'Wand', 'Transforming'],
      ['agent-hotkey-pressed', 'Agent', 'Running']];
    for (const [press, listening, processing] of kinds) {
      await page.fire('final-text', 'earlier words');
      await page.fire(press, null);
      assert.equal((await look()).transcript, '', `${press} empties the transcript`);
      const expected = [
        ['connecting', { classes: '', status: 'Connecting...', spinner: false }, []],
        ['capturing', { classes: '', status: 'Capturing selection...', spinner: false }, []],
        ['listening', { classes: 'listening', status: listening, spinner: false }, START_TONE],
        ['processing', { classes: 'processing', status: processing, spinner: true }, STOP_TONE],
        ['injecting', { classes: '', status: 'Done', spinner: false }, []],
        ['ready', { classes: '', status: 'Ready', spinner: false }, []],
      ];
      await tones();
      for (const [state, want, tone] of expected) {
        await page.fire('final-text', 'kept <b>text</b>');
        await page.fire('state-changed', state);
        assert.deepEqual(await look(), { ...want, transcript: 'kept <b>text</b>' }, `${press} then ${state}`);
        assert.deepEqual(await tones(), tone, `tone of ${press} then ${state}`);
      }
      await page.fire('state-changed', 'idle');
      assert.deepEqual(await look(), { classes: 'hidden', status: 'Ready', transcript: '', spinner: false });
    }
  });

  it('an unknown state shows the pill without a state class and keeps both texts', async () => {
    await bubble();
    await page.fire('hotkey-pressed', null);
    await page.fire('state-changed', 'listening');
    await page.fire('state-changed', 'processing');
    await page.fire('final-text', 'hello');
    await page.fire('state-changed', 'sleeping');
    assert.deepEqual(await look(), { classes: '', status: 'Processing', transcript: 'hello', spinner: false });
  });

  it('idle forgets the session kind', async () => {
    await bubble();
    await page.fire('agent-hotkey-pressed', null);
    await page.fire('state-changed', 'idle');
    await page.fire('state-changed', 'listening');
    assert.equal((await look()).status, 'Listening');
    // A later key press picks its own kind whatever came before.
    await page.fire('agent-hotkey-pressed', null);
    await page.fire('wand-hotkey-pressed', null);
    await page.fire('state-changed', 'processing');
    assert.equal((await look()).status, 'Transforming');
  });

  it('LLMPROCESSING alone turns the status line to Processing', async () => {
    await bubble();
    await page.fire('wand-hotkey-pressed', null);
    await page.fire('state-changed', 'processing');
    for (const value of ['LLMCOMPLETE', 'SESSIONSTARTED', 'llmprocessing', null]) {
      await page.fire('gateway-event', value);
      assert.equal((await look()).status, 'Transforming', String(value));
    }
    await page.fire('gateway-event', 'LLMPROCESSING');
    assert.deepEqual(await look(), { classes: 'processing', status: 'Processing', transcript: '', spinner: true });
  });

  it('final-text replaces whatever the transcript showed, as plain text', async () => {
    await bubble();
    await page.fire('gateway-error', 'AuthFailed: bad password');
    await page.fire('final-text', '<img src=x onerror="window.__hit=1">two  words');
    const t = await look();
    assert.equal(t.transcript, '<img src=x onerror="window.__hit=1">two  words');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#transcript *').length), 0);
  });
});

describe('bubble listening motion', () => {
  // What the script set on the bars and the ring (scale, opacity; null: nothing set), and how
  // many style-sheet animations run in the status indicator.
  const motion = () => page.evaluate(() => {
    const set = (e) => {
      const scale = /scaleY?\(([\d.]+)\)/.exec(e.style.transform);
      return [scale ? Number(scale[1]) : null, e.style.opacity === '' ? null : Number(e.style.opacity)];
    };
    return {
      bars: Array.from(document.querySelectorAll('.waveform-bar')).map(set),
      ring: set(document.getElementById('pulse-ring')),
      sheetAnimations: document.getAnimations()
        .filter((a) => a instanceof CSSAnimation && a.effect.target.closest('#status-indicator')).length,
    };
  });
  const still = { bars: Array(5).fill([null, null]), ring: [null, null], sheetAnimations: 0 };

  it('moves the bars and the ring along their eased cycles ten times a second, by script alone', async () => {
    await bubble();
    await page.fire('state-changed', 'listening');
    assert.deepEqual(await motion(), { bars: Array(5).fill([0.2222, 0.5]), ring: [0.8, 0.8], sheetAnimations: 0 });
    await page.clock.runFor(599);
    assert.deepEqual((await motion()).bars[0], [0.9563, 0.972], 'still the step of 0.5 s');
    await page.clock.runFor(1);
    // 0.6 s in: the first bar at its peak, each later bar 0.12 s behind; the ring eased out.
    assert.deepEqual(await motion(), {
      bars: [[1, 1], [0.9365, 0.959], [0.7419, 0.834], [0.4804, 0.666], [0.2857, 0.541]],
      ring: [1.1561, 0.444],
      sheetAnimations: 0,
    });
    await page.clock.runFor(1400);
    assert.deepEqual((await motion()).ring, [0.8, 0.8], 'the ring starts again every 2 s');
  });

  it('stops when listening ends, by a new state or by an error', async () => {
    for (const end of [['state-changed', 'processing'], ['state-changed', 'idle'], ['gateway-error', 'UNAVAILABLE: down']]) {
      await bubble();
      await page.fire('state-changed', 'listening');
      await page.clock.runFor(300);
      await page.fire(...end);
      assert.deepEqual(await motion(), still, end.join(' '));
      await page.clock.runFor(1000);
      assert.deepEqual(await motion(), still, `${end.join(' ')}, a second later`);
    }
  });
});

describe('bubble tones', () => {
  it('are silenced only by peld_sounds exactly "false"', async () => {
    for (const [value, silent] of [['false', true], ['False', false], ['0', false], [null, false], ['true', false]]) {
      await bubble({ storage: value === null ? {} : { peld_sounds: value } });
      await tones();
      await page.fire('state-changed', 'listening');
      assert.deepEqual(await tones(), silent ? [] : START_TONE, `start tone, peld_sounds ${value}`);
      await page.fire('state-changed', 'processing');
      assert.deepEqual(await tones(), silent ? [] : STOP_TONE, `stop tone, peld_sounds ${value}`);
    }
  });

  it('run the audio context only while a tone plays', async () => {
    await bubble();
    const audio = () => page.evaluate(() => window.__audio.context.state);
    assert.equal(await audio(), 'suspended', 'after set-up');
    await page.fire('state-changed', 'listening');
    assert.equal(await audio(), 'running', 'during the start tone');
    await page.evaluate(() => window.__audio.finish());
    await page.clock.runFor(1);
    assert.equal(await audio(), 'suspended', 'after the start tone');
    // Two tones at once: the context runs until the later one has ended.
    await page.fire('state-changed', 'listening');
    await page.fire('state-changed', 'processing');
    await page.evaluate(() => window.__audio.finish(2));
    await page.clock.runFor(1);
    assert.equal(await audio(), 'running', 'the stop tone still playing');
    await page.evaluate(() => window.__audio.finish());
    await page.clock.runFor(1);
    assert.equal(await audio(), 'suspended', 'after both tones');
    await tones();
    await page.evaluate(() => localStorage.setItem('peld_sounds', 'false'));
    await page.fire('state-changed', 'listening');
    assert.equal(await audio(), 'suspended', 'with the sounds off');
  });

  it('read the switch at each tone, so a change in another window counts at once', async () => {
    await bubble();
    await tones();
    await page.evaluate(() => localStorage.setItem('peld_sounds', 'false'));
    await page.fire('state-changed', 'listening');
    assert.deepEqual(await tones(), []);
    await page.evaluate(() => localStorage.removeItem('peld_sounds'));
    await page.fire('state-changed', 'processing');
    assert.deepEqual(await tones(), STOP_TONE);
  });
});

describe('bubble errors', () => {
  const LONG = 'x'.repeat(150);
  const HUNDRED = 'y'.repeat(100);
  const FRIENDLY = [
    [null, 'Something went wrong.'],
    ['', 'Something went wrong.'],
    ['Failed to connect: timed out', 'Cannot reach Peld servers. Check your internet connection.'],
    ['tcp connect error: Connection refused (os error 111)', 'Cannot reach Peld servers. Check your internet connection.'],
    ['SessionTimeout: no audio for 30 s', 'Request timed out. Please try again.'],
    ['Deadline exceeded: request Timed Out', 'Request timed out. Please try again.'],
    ['AuthFailed: invalid token', 'Session expired. Please sign in again.'],
    ['AuthFailed: Unauthorized caller', 'Session expired. Please sign in again.'],
    ['AuthFailed: account disabled', 'AuthFailed: account disabled'],
    ['BadAudioFormat: expected 16 kHz', 'Microphone access needed.'],
    ['No input device available.', 'Microphone access needed.'],
    ['Microphone busy', 'Microphone access needed.'],
    ['RateLimited: <slow down> & wait', 'RateLimited: <slow down> & wait'],
    [LONG, 'x'.repeat(100) + '...'],
    [HUNDRED, HUNDRED],
  ];

  it('gateway-error shows Error over a short message, drops the active look and reports the failed session', async () => {
    await bubble();
    for (const [raw, text] of FRIENDLY) {
      await page.fire('hotkey-pressed', null);
      await page.fire('state-changed', 'listening');
      await page.fire('state-changed', 'processing');
      await resetAnalytics();
      await page.fire('gateway-error', raw);
      assert.deepEqual(await look(), { classes: '', status: 'Error', transcript: text, spinner: true }, String(raw));
      const calls = await page.analytics();
      assert.deepEqual(calls, [['voiceSessionError', raw], ['voiceSessionEnded', true]], String(raw));
      await page.fire('state-changed', 'idle');
    }
  });

  it('hides the pill 3 s after an error unless the session is listening or processing by then', async () => {
    await bubble();
    const cases = [
      // [state at the error, state 3 s later, hidden then]
      ['listening', 'listening', false],
      ['listening', 'processing', false],
      ['processing', 'injecting', true],
      ['connecting', 'connecting', true],
    ];
    for (const [at, later, hidden] of cases) {
      await page.fire('state-changed', at);
      await page.fire('gateway-error', 'Failed to connect');
      assert.equal((await look()).classes, '', `${at}: the error leaves the pill visible`);
      await page.fire('state-changed', later);
      await page.clock.runFor(2900);
      assert.equal((await look()).classes.includes('hidden'), false, `${at} -> ${later} before 3 s`);
      await page.clock.runFor(200);
      assert.equal((await look()).classes.includes('hidden'), hidden, `${at} -> ${later} after 3 s`);
    }
  });

  it('runs one check per error, each 3 s after its own error', async () => {
    await bubble();
    await page.fire('state-changed', 'listening');
    await page.fire('gateway-error', 'first');
    await page.clock.runFor(1000);
    await page.fire('gateway-error', 'second');
    await page.clock.runFor(2100);
    // The first check found the session still listening.
    assert.equal((await look()).classes, '');
    await page.fire('state-changed', 'injecting');
    await page.clock.runFor(1000);
    assert.equal((await look()).classes, 'hidden');
  });

  it('a session that ends on an error keeps it in view for 3 s after its end', async () => {
    await bubble();
    const cases = [
      // [what the session went through, then the error, the look after its end]
      [['hotkey-pressed', 'connecting', 'listening', 'processing'], 'Unspecified: No speech recognised',
        { classes: '', status: 'Error', transcript: 'Unspecified: No speech recognised', spinner: false }],
      [['wand-hotkey-pressed', 'capturing', 'listening'], 'UpstreamUnavailable: no language model', null],
      [['agent-hotkey-pressed', 'connecting', 'listening'], 'UpstreamUnavailable: no language model', 'held'],
      [['agent-hotkey-pressed', 'connecting', 'listening', 'processing'], 'SessionTimeout: nothing received',
        { classes: '', status: 'Error', transcript: 'Request timed out. Please try again.', spinner: false }],
    ];
    for (const [steps, error, want] of cases) {
      for (const step of steps) {
        if (step.endsWith('pressed')) await page.fire(step, null);
        else await page.fire('state-changed', step);
      }
      await page.fire('gateway-error', error);
      if (!want || want === 'held') {
        // The error came while listening: the key is held a while longer (longer than the
        // error's own 3 s check, for the agent), then the session processes and ends.
        if (want === 'held') await page.clock.runFor(2500);
        await page.fire('state-changed', 'processing');
      }
      await page.fire('state-changed', 'idle');
      const shown = typeof want === 'object' && want ? want : { classes: '', status: 'Error', transcript: error, spinner: false };
      assert.deepEqual(await look(), shown, `${error}: at the end`);
      await page.clock.runFor(2900);
      assert.deepEqual(await look(), shown, `${error}: 2.9 s on`);
      await page.clock.runFor(200);
      assert.equal((await look()).classes, 'hidden', `${error}: 3 s on`);
    }
    // A session with an answer after all, and the next session, end as usual.
    for (const after of [['final-text', 'Hello.'], ['injection-success', null], ['hotkey-pressed', null], ['state-changed', 'connecting']]) {
      await page.fire('state-changed', 'listening');
      await page.fire('gateway-error', 'InternalError: boom');
      await page.fire(...after);
      await page.fire('state-changed', 'idle');
      assert.deepEqual(await look(), { classes: 'hidden', status: 'Ready', transcript: '', spinner: false }, after[0]);
    }
  });

  it('an error while hidden only changes the texts', async () => {
    await bubble();
    await page.fire('state-changed', 'idle');
    await page.fire('gateway-error', 'InternalError: boom');
    assert.deepEqual(await look(), { classes: 'hidden', status: 'Error', transcript: 'InternalError: boom', spinner: false });
  });

  it('injection-error shows the short message in red for 3 s, then keeps it in the normal colour', async () => {
    await bubble();
    for (const [raw, text] of [['Failed to paste: clipboard locked', 'Failed to paste: clipboard locked'], ['', 'Something went wrong.'],
      ['Internal error', 'Internal error']]) {
      await page.fire('state-changed', 'injecting');
      await resetAnalytics();
      await page.fire('injection-error', raw);
      const colour = () => page.evaluate(() => getComputedStyle(document.getElementById('status-text')).color);
      assert.equal((await look()).status, 'Injection failed: ' + text);
      assert.equal(await colour(), 'rgb(239, 68, 68)');
      assert.deepEqual(await page.analytics(), [['textInjectionFailed', raw]]);
      await page.clock.runFor(2900);
      assert.equal(await colour(), 'rgb(239, 68, 68)');
      await page.clock.runFor(200);
      assert.equal(await colour(), 'rgba(255, 255, 255, 0.5)');
      assert.equal((await look()).status, 'Injection failed: ' + text);
    }
  });

  it('mic-permission-needed offers a settings link, which the following gateway-error replaces', async () => {
    await bubble({ replies: { open_microphone_settings: { error: 'Not supported on this platform' } } });
    await page.fire('state-changed', 'listening');
    const message = 'No input device available. Open the sound settings.';
    for (let round = 0; round < 2; round++) await page.fire('mic-permission-needed', message);
    assert.equal((await look()).status, 'Microphone access needed');
    assert.equal((await look()).transcript, 'Mic permission denied. Open Settings');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#open-mic-settings').length), 1);
    const linkColour = await page.evaluate(() => getComputedStyle(document.getElementById('open-mic-settings')).color);
    assert.equal(linkColour, 'rgb(255, 107, 53)');
    await page.evaluate(() => document.getElementById('open-mic-settings').click());
    await page.waitForCall('open_microphone_settings');
    await page.waitForLog('Not supported on this platform');
    assert.deepEqual((await page.calls('open_microphone_settings'))[0].args, null);
    await page.fire('gateway-error', message);
    assert.deepEqual(await look(), { classes: '', status: 'Error', transcript: 'Microphone access needed.', spinner: false });
  });
});

describe('bubble analytics', () => {
  it('reports starts by key, ends on idle after an active state, and injections with the word count', async () => {
    await bubble();
    await page.fire('agent-hotkey-pressed', null);
    await page.fire('hotkey-released', null);
    for (const quiet of ['connecting', 'capturing', 'ready']) {
      await page.fire('state-changed', quiet);
      await page.fire('state-changed', 'idle');
    }
    assert.deepEqual(await page.analytics(), [['voiceSessionStarted', 'agent', 'hotkey']]);
    for (const active of ['listening', 'processing', 'injecting']) {
      await resetAnalytics();
      await page.fire('state-changed', active);
      await page.fire('state-changed', 'idle');
      assert.deepEqual(await page.analytics(), [['voiceSessionEnded', false]], active);
    }

    const words = [['two  words ', 2], ['', 0], ['   ', 0], ['one', 1], ['a\nb\tc', 3]];
    for (const [press, mode] of [['hotkey-pressed', 'dictation'], ['wand-hotkey-pressed', 'wand'], ['agent-hotkey-pressed', 'agent']]) {
      for (const [text, count] of words) {
        await page.fire(press, null);
        await page.fire('final-text', text);
        await resetAnalytics();
        await page.fire('injection-success', null);
        assert.deepEqual(await page.analytics(), [['textInjected', mode, count]], `${mode} ${JSON.stringify(text)}`);
      }
    }
    // After a short agent press, a dictation press reports its own kind.
    await resetAnalytics();
    await page.fire('agent-hotkey-pressed', null);
    await page.fire('hotkey-pressed', null);
    await page.fire('final-text', 'hello there');
    await page.fire('injection-success', null);
    assert.deepEqual(await page.analytics(), [['voiceSessionStarted', 'agent', 'hotkey'],
      ['voiceSessionStarted', 'dictation', 'hotkey'], ['textInjected', 'dictation', 2]]);
  });

  it('a session ended by a gateway error is reported ended once', async () => {
    await bubble();
    await page.fire('hotkey-pressed', null);
    await page.fire('state-changed', 'connecting');
    await page.fire('state-changed', 'listening');
    await page.fire('gateway-error', 'Failed to connect');
    await page.fire('state-changed', 'idle');
    // The next session, started by command (no key press), is reported as usual.
    await page.fire('state-changed', 'connecting');
    await page.fire('state-changed', 'listening');
    await page.fire('state-changed', 'processing');
    await page.fire('state-changed', 'idle');
    assert.deepEqual(await page.analytics(), [['voiceSessionStarted', 'dictation', 'hotkey'],
      ['voiceSessionError', 'Failed to connect'], ['voiceSessionEnded', true], ['voiceSessionEnded', false]]);
  });

  it('works the same without the analytics wrapper', async () => {
    h.override('analytics.js', '/* not loaded */');
    try {
      await bubble();
      await page.fire('hotkey-pressed', null);
      await page.fire('state-changed', 'listening');
      await page.fire('gateway-error', 'boom');
      await page.fire('injection-error', 'bad');
      await page.fire('injection-success', null);
      await page.fire('state-changed', 'idle');
      assert.deepEqual(await look(), { classes: 'hidden', status: 'Ready', transcript: '', spinner: false });
      assert.equal(page.logs.some((l) => l.startsWith('pageerror')), false, page.logs.join('\n'));
    } finally {
      h.overrides.clear();
    }
  });
});
