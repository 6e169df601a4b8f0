// Session bubble: follows the session events of the native side, shows the state in the
// pill, plays the start and stop tones and reports session milestones to analytics.
'use strict';

var bridge = null;
var currentState = 'idle';
var sessionMode = 'dictation'; // dictation | wand | agent
var dictationKeyName = '';
// Set once a gateway error has reported the session ended, so that its closing "idle"
// does not report it a second time.
var endReported = false;
// The friendly text of the current session's last error. Errors mostly come while the
// bubble is hidden for processing (a gateway knows that it heard nothing only after the
// stop); the native side shows the bubble again when the session ends on one, and its
// closing "idle" then keeps the error in view until the usual check 3 s on.
var sessionError = null;
// Until when (Date.now()) the error shown at a session's end stays, whatever check comes.
var keepErrorUntil = 0;

var audioCtx = null;
try {
  var AudioContextClass = window.AudioContext || window.webkitAudioContext;
  if (AudioContextClass) audioCtx = new AudioContextClass();
} catch (e) {
  console.error('Audio context unavailable:', e);
}
// A running context holds an output stream of the sound server and keeps the engine's audio
// thread rendering silence; it runs only while a tone plays and is suspended otherwise.
var tonesPlaying = 0;
suspendAudio();

var STATUS_BY_MODE = {
  listening: { wand: 'Wand', agent: 'Agent', dictation: 'Listening' },
  processing: { wand: 'Transforming', agent: 'Running', dictation: 'Processing' },
};

function el(id) {
  return document.getElementById(id);
}

function analytics() {
  return typeof window.Analytics !== 'undefined' && window.Analytics ? window.Analytics : null;
}

function setStatus(text) {
  el('status-text').textContent = text;
}

function setTranscript(text) {
  el('transcript').textContent = text;
}

// Turns an error text from the native side into a short message for the user.
function friendlyError(raw) {
  if (raw === undefined || raw === null || String(raw) === '') return 'Something went wrong.';
  var text = String(raw);
  var lower = text.toLowerCase();
  if (lower.indexOf('connection refused') !== -1 || lower.indexOf('failed to connect') !== -1) {
    return 'Cannot reach Peld servers. Check your internet connection.';
  }
  if (lower.indexOf('timed out') !== -1 || lower.indexOf('timeout') !== -1) {
    return 'Request timed out. Please try again.';
  }
  if (lower.indexOf('unauthorized') !== -1 || lower.indexOf('token') !== -1) {
    return 'Session expired. Please sign in again.';
  }
  if (lower.indexOf('microphone') !== -1 || lower.indexOf('audio') !== -1 || lower.indexOf('no input device') !== -1) {
    return 'Microphone access needed.';
  }
  return text.length > 100 ? text.slice(0, 100) + '...' : text;
}

function soundsEnabled() {
  var value = null;
  try { value = localStorage.getItem('peld_sounds'); } catch (e) { /* storage unavailable: play */ }
  return value !== 'false';
}

function settle(promise) {
  if (promise && typeof promise.catch === 'function') promise.catch(function () {});
}

function suspendAudio() {
  if (!audioCtx || tonesPlaying > 0 || typeof audioCtx.suspend !== 'function') return;
  try { settle(audioCtx.suspend()); } catch (e) { /* stays as it is */ }
}

function audioReady() {
  if (!audioCtx) return false;
  // Scheduled at the context's time, a tone plays as soon as the context runs again.
  if (audioCtx.state !== 'running' && typeof audioCtx.resume === 'function') {
    try { settle(audioCtx.resume()); } catch (e) { /* play anyway */ }
  }
  return true;
}

// The context is suspended again once the last playing tone has ended and the sound device
// has played what was already handed to it (the context's reported output latency).
function whileTonePlays(lastNode) {
  tonesPlaying++;
  lastNode.onended = function () {
    var latency = (Number(audioCtx.baseLatency) || 0) + (Number(audioCtx.outputLatency) || 0);
    setTimeout(function () {
      tonesPlaying--;
      suspendAudio();
    }, Math.ceil(latency * 1000));
  };
}

// Rising two-note tone: 440 Hz then 587 Hz, 80 ms each, under one fading gain stage.
function playStartSound() {
  if (!soundsEnabled() || !audioReady()) return;
  try {
    var t = audioCtx.currentTime;
    var gain = audioCtx.createGain();
    gain.gain.setValueAtTime(0.15, t);
    gain.gain.exponentialRampToValueAtTime(0.001, t + 0.16);
    gain.connect(audioCtx.destination);

    var low = audioCtx.createOscillator();
    low.type = 'sine';
    low.frequency.setValueAtTime(440, t);
    low.connect(gain);
    low.start(t);
    low.stop(t + 0.08);

    var high = audioCtx.createOscillator();
    high.type = 'sine';
    high.frequency.setValueAtTime(587, t + 0.08);
    high.connect(gain);
    high.start(t + 0.08);
    high.stop(t + 0.16);
    whileTonePlays(high);
  } catch (e) {
    console.error('Start tone failed:', e);
    suspendAudio();
  }
}

// Falling tone: 587 Hz gliding to 330 Hz over 150 ms.
function playStopSound() {
  if (!soundsEnabled() || !audioReady()) return;
  try {
    var t = audioCtx.currentTime;
    var gain = audioCtx.createGain();
    gain.gain.setValueAtTime(0.15, t);
    gain.gain.exponentialRampToValueAtTime(0.001, t + 0.15);
    gain.connect(audioCtx.destination);

    var osc = audioCtx.createOscillator();
    osc.type = 'sine';
    osc.frequency.setValueAtTime(587, t);
    osc.frequency.exponentialRampToValueAtTime(330, t + 0.15);
    osc.connect(gain);
    osc.start(t);
    osc.stop(t + 0.15);
    whileTonePlays(osc);
  } catch (e) {
    console.error('Stop tone failed:', e);
    suspendAudio();
  }
}

// ---- the listening motion ----------------------------------------------------------------
// While listening, the waveform's bars and the pulse ring follow their eased cycles (bars:
// 1.2 s ease-in-out from 4 px to 18 px high and back, opacity 0.5 to 1, each 0.12 s after the
// one before; ring: every 2 s eased out from 0.8 to 1.6 times its size, opacity 0.8 to 0).
// One timer moves them all ten times a second, on layers of their own: a style-sheet
// animation would keep the engine drawing every frame of the display while the key is held.
var MOTION_STEP_MS = 100;
var motionTimer = null;
var motionStart = 0;

// The CSS timing function cubic-bezier(x1, y1, x2, y2), solved for x by bisection.
function cubicBezier(x1, y1, x2, y2) {
  function at(t, a, b) { return ((1 + 3 * a - 3 * b) * t + (3 * b - 6 * a)) * t * t + 3 * a * t; }
  return function (x) {
    var lo = 0;
    var hi = 1;
    for (var i = 0; i < 24; i++) {
      var mid = (lo + hi) / 2;
      if (at(mid, x1, x2) < x) lo = mid; else hi = mid;
    }
    return at((lo + hi) / 2, y1, y2);
  };
}
var easeInOut = cubicBezier(0.42, 0, 0.58, 1);
var easeOut = cubicBezier(0, 0, 0.58, 1);

// The look `seconds` into listening: per bar its rise from rest (0) to full height (1), and
// the ring's growth (0 to 1).
function listeningLook(seconds) {
  var rises = [];
  for (var i = 0; i < 5; i++) {
    var t = seconds - 0.12 * i;
    var phase = t < 0 ? 0 : (t % 1.2) / 1.2;
    rises.push(phase < 0.5 ? easeInOut(phase * 2) : 1 - easeInOut(phase * 2 - 1));
  }
  return { bars: rises, ring: easeOut((seconds % 2) / 2) };
}

function moveListening() {
  var look = listeningLook((performance.now() - motionStart) / 1000);
  var bars = document.querySelectorAll('.waveform-bar');
  for (var i = 0; i < bars.length && i < look.bars.length; i++) {
    bars[i].style.transform = 'scaleY(' + ((4 + 14 * look.bars[i]) / 18).toFixed(4) + ')';
    bars[i].style.opacity = (0.5 + 0.5 * look.bars[i]).toFixed(3);
  }
  var ring = el('pulse-ring');
  ring.style.transform = 'scale(' + (0.8 + 0.8 * look.ring).toFixed(4) + ')';
  ring.style.opacity = (0.8 * (1 - look.ring)).toFixed(3);
}

function startListeningMotion() {
  stopListeningMotion();
  motionStart = performance.now();
  moveListening();
  motionTimer = setInterval(moveListening, MOTION_STEP_MS);
}

function stopListeningMotion() {
  if (motionTimer !== null) clearInterval(motionTimer);
  motionTimer = null;
  var moved = document.querySelectorAll('.waveform-bar, #pulse-ring');
  for (var i = 0; i < moved.length; i++) {
    moved[i].style.transform = '';
    moved[i].style.opacity = '';
  }
}

function updateState(value) {
  var previous = currentState;
  currentState = value;
  console.log('State changed: ' + previous + ' -> ' + value);

  var bubble = el('bubble');
  bubble.classList.remove('listening', 'processing', 'hidden');
  stopListeningMotion();
  el('processing-spinner').classList.add('hidden');

  switch (value) {
    case 'idle':
      if (!endReported && (previous === 'processing' || previous === 'injecting' || previous === 'listening')) {
        var a = analytics();
        if (a) a.voiceSessionEnded(false);
      }
      endReported = false;
      sessionMode = 'dictation';
      if (sessionError !== null) {
        setStatus('Error');
        setTranscript(sessionError);
        sessionError = null;
        keepErrorUntil = Date.now() + 3000;
        setTimeout(hideUnlessActive, 3000);
        break;
      }
      bubble.classList.add('hidden');
      setStatus('Ready');
      setTranscript('');
      break;
    case 'ready':
      setStatus('Ready');
      break;
    case 'capturing':
      endReported = false;
      sessionError = null;
      setStatus('Capturing selection...');
      break;
    case 'connecting':
      endReported = false;
      sessionError = null;
      setStatus('Connecting...');
      break;
    case 'listening':
      bubble.classList.add('listening');
      startListeningMotion();
      playStartSound();
      setStatus(STATUS_BY_MODE.listening[sessionMode]);
      break;
    case 'processing':
      bubble.classList.add('processing');
      playStopSound();
      setStatus(STATUS_BY_MODE.processing[sessionMode]);
      el('processing-spinner').classList.remove('hidden');
      break;
    case 'injecting':
      setStatus('Done');
      break;
    default:
      break;
  }
}

function countWords(text) {
  var runs = String(text || '').match(/\S+/g);
  return runs ? runs.length : 0;
}

function onKeyPressed(mode) {
  return function (event) {
    console.log('Key pressed (' + mode + '):', event && event.payload);
    sessionMode = mode;
    endReported = false;
    sessionError = null;
    setTranscript('');
    var a = analytics();
    if (a) a.voiceSessionStarted(mode, 'hotkey');
  };
}

function onKeyReleased(mode) {
  return function (event) {
    console.log('Key released (' + mode + '):', event && event.payload);
  };
}

function onGatewayError(event) {
  var payload = event ? event.payload : null;
  console.error('Gateway error:', payload);
  var a = analytics();
  if (a) {
    a.voiceSessionError(payload);
    a.voiceSessionEnded(true);
  }
  endReported = true;
  sessionError = friendlyError(payload);
  setStatus('Error');
  setTranscript(sessionError);
  el('bubble').classList.remove('listening', 'processing');
  stopListeningMotion();
  setTimeout(hideUnlessActive, 3000);
}

function hideUnlessActive() {
  if (currentState === 'listening' || currentState === 'processing' || Date.now() < keepErrorUntil) return;
  el('bubble').classList.add('hidden');
}

function onInjectionError(event) {
  var payload = event ? event.payload : null;
  console.error('Injection error:', payload);
  var a = analytics();
  if (a) a.textInjectionFailed(payload);
  var status = el('status-text');
  status.textContent = 'Injection failed: ' + friendlyError(payload);
  status.style.color = '#ef4444';
  setTimeout(function () {
    status.style.color = '';
  }, 3000);
}

function onInjectionSuccess(event) {
  console.log('Injection success:', event && event.payload);
  sessionError = null;
  var a = analytics();
  if (a) a.textInjected(sessionMode, countWords(el('transcript').textContent));
}

function onMicPermissionNeeded(event) {
  var payload = event ? event.payload : null;
  console.error('Microphone permission needed:', payload);
  setStatus('Microphone access needed');
  var transcript = el('transcript');
  transcript.textContent = 'Mic permission denied. ';
  var link = document.createElement('a');
  link.id = 'open-mic-settings';
  link.textContent = 'Open Settings';
  link.style.color = '#ff6b35';
  link.style.textDecoration = 'underline';
  link.style.cursor = 'pointer';
  link.addEventListener('click', function (e) {
    e.preventDefault();
    bridge.core.invoke('open_microphone_settings').catch(function (err) {
      console.error('Could not open microphone settings:', err);
    });
  });
  transcript.appendChild(link);
}

// Where the desktop cannot show the window's transparent corners they would be black: the
// window takes the pill's shape whenever the pill changes size, and whenever the view does
// (the pill is centred, so it moves; a page laid out before its window was shown at its
// final size has it somewhere else).
function followPillShape() {
  var win = bridge.window && bridge.window.getCurrentWindow ? bridge.window.getCurrentWindow() : null;
  var pill = el('bubble');
  if (!win || typeof win.setShape !== 'function' || !pill || typeof ResizeObserver === 'undefined') return;
  function report() {
    win.setShape({ x: pill.offsetLeft, y: pill.offsetTop, width: pill.offsetWidth, height: pill.offsetHeight,
      radius: pill.offsetHeight / 2 }).catch(function () {});
  }
  // The border box: the cut is the pill's outer edge, which a change of border or padding
  // moves without changing the content box (the default box observed).
  new ResizeObserver(report).observe(pill, { box: 'border-box' });
  window.addEventListener('resize', report);
}

async function init() {
  var found = window.__PELD__;
  if (!found || !found.event || !found.core) {
    console.log('Page bridge (window.__PELD__) is not available; the bubble stays idle');
    return;
  }
  bridge = found;
  console.log('Peld Desktop initializing...');

  if (typeof window.HotkeyUtils !== 'undefined' && window.HotkeyUtils) {
    var config = window.HotkeyUtils.getCachedConfig();
    dictationKeyName = window.HotkeyUtils.getKeyDisplayName(config.dictation_key);
  }

  var handlers = [
    ['hotkey-pressed', onKeyPressed('dictation')],
    ['hotkey-released', onKeyReleased('dictation')],
    ['wand-hotkey-pressed', onKeyPressed('wand')],
    ['wand-hotkey-released', onKeyReleased('wand')],
    ['agent-hotkey-pressed', onKeyPressed('agent')],
    ['agent-hotkey-released', onKeyReleased('agent')],
    ['state-changed', function (event) { updateState(event.payload); }],
    ['final-text', function (event) {
      console.log('Final text:', event.payload);
      sessionError = null;  // the session has its answer after all
      setTranscript(event.payload === null || event.payload === undefined ? '' : String(event.payload));
    }],
    ['gateway-event', function (event) {
      console.log('Gateway event:', event.payload);
      if (event.payload === 'LLMPROCESSING') setStatus('Processing');
    }],
    ['hotkey-mode', function (event) { console.log('Hotkey mode:', event.payload); }],
    ['gateway-error', onGatewayError],
    ['injection-error', onInjectionError],
    ['injection-success', onInjectionSuccess],
    ['mic-permission-needed', onMicPermissionNeeded],
  ];
  for (var i = 0; i < handlers.length; i++) {
    try {
      await bridge.event.listen(handlers[i][0], handlers[i][1]);
    } catch (err) {
      console.error('Could not listen to ' + handlers[i][0] + ':', err);
    }
  }

  followPillShape();
  console.log('Peld Desktop ready - hold ' + dictationKeyName + ' for push-to-talk, or use tray icon to toggle');
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', init);
} else {
  init();
}
