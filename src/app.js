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

var audioCtx = null;
try {
  var AudioContextClass = window.AudioContext || window.webkitAudioContext;
  if (AudioContextClass) audioCtx = new AudioContextClass();
} catch (e) {
  console.error('Audio context unavailable:', e);
}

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

function audioReady() {
  if (!audioCtx) return false;
  // A context made without a user gesture may start suspended; tones need it running.
  if (audioCtx.state === 'suspended' && typeof audioCtx.resume === 'function') {
    try {
      var resumed = audioCtx.resume();
      if (resumed && typeof resumed.catch === 'function') resumed.catch(function () {});
    } catch (e) { /* play anyway */ }
  }
  return true;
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
  } catch (e) {
    console.error('Start tone failed:', e);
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
  } catch (e) {
    console.error('Stop tone failed:', e);
  }
}

function updateState(value) {
  var previous = currentState;
  currentState = value;
  console.log('State changed: ' + previous + ' -> ' + value);

  var bubble = el('bubble');
  bubble.classList.remove('listening', 'processing', 'hidden');
  el('processing-spinner').classList.add('hidden');

  switch (value) {
    case 'idle':
      if (!endReported && (previous === 'processing' || previous === 'injecting' || previous === 'listening')) {
        var a = analytics();
        if (a) a.voiceSessionEnded(false);
      }
      endReported = false;
      bubble.classList.add('hidden');
      setStatus('Ready');
      setTranscript('');
      sessionMode = 'dictation';
      break;
    case 'ready':
      setStatus('Ready');
      break;
    case 'capturing':
      endReported = false;
      setStatus('Capturing selection...');
      break;
    case 'connecting':
      endReported = false;
      setStatus('Connecting...');
      break;
    case 'listening':
      bubble.classList.add('listening');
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
  setStatus('Error');
  setTranscript(friendlyError(payload));
  el('bubble').classList.remove('listening', 'processing');
  setTimeout(function () {
    if (currentState !== 'listening' && currentState !== 'processing') {
      el('bubble').classList.add('hidden');
    }
  }, 3000);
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
// window takes the pill's shape, whenever the pill's size changes.
function followPillShape() {
  var win = bridge.window && bridge.window.getCurrentWindow ? bridge.window.getCurrentWindow() : null;
  var pill = el('bubble');
  if (!win || typeof win.setShape !== 'function' || !pill || typeof ResizeObserver === 'undefined') return;
  new ResizeObserver(function () {
    win.setShape({ x: pill.offsetLeft, y: pill.offsetTop, width: pill.offsetWidth, height: pill.offsetHeight,
      radius: pill.offsetHeight / 2 }).catch(function () {});
  }).observe(pill);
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
