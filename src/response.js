// Response popup page: shows a session's answer as plain text, with Copy, Inject and Close.
// Agent sessions wait here for their answer; the other kinds fetch the stored one once.
'use strict';

var MODES = {
  agent: { icon: '\uD83E\uDD16', title: 'Voice Agent' },
  command: { icon: '\u2728', title: 'Screen Wand' },
  dictation: { icon: '\uD83C\uDF99', title: 'Voice Typing' },
};

var bridge = null;
var text = '';
var mode = 'dictation';

function el(id) {
  return document.getElementById(id);
}

function invoke(name, args) {
  return bridge.core.invoke(name, args);
}

function readMode() {
  var value = null;
  try { value = new URLSearchParams(window.location.search).get('mode'); } catch (e) { value = null; }
  return value ? value : 'dictation';
}

function applyHeader(kind) {
  var known = kind === 'agent' || kind === 'command' ? kind : 'dictation';
  var icon = el('header-icon');
  icon.textContent = MODES[known].icon;
  icon.className = 'header-icon mode-' + known;
  el('response-title').textContent = MODES[known].title;
}

function showResultBlock() {
  el('processing-state').classList.add('hidden');
  el('result-state').classList.remove('hidden');
}

// Asks the window to fit the shown answer; the shell may refuse, and the popup then keeps
// the size it was created with.
function resizeToFit() {
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      try {
        var box = el('response-popup');
        var height = Math.min(700, Math.max(120, box.scrollHeight + 2));
        var win = bridge.window.getCurrentWindow();
        Promise.resolve(win.setSize(440, height)).catch(function (err) {
          console.error('resizeToFit failed:', err);
        });
      } catch (err) {
        console.error('resizeToFit failed:', err);
      }
    });
  });
}

function showResult(answer) {
  showResultBlock();
  el('response-text').textContent = answer;
  resizeToFit();
}

function disableButtons() {
  ['copy-btn', 'inject-btn'].forEach(function (id) {
    var button = el(id);
    button.disabled = true;
    button.style.opacity = '0.4';
  });
}

function asText(payload) {
  return payload === null || payload === undefined ? '' : String(payload);
}

function onAnswer(event) {
  if (text !== '') return;
  text = asText(event && event.payload);
  showResult(text);
}

function onAgentError(event) {
  var message = asText(event && event.payload);
  showResultBlock();
  var box = el('response-text');
  box.textContent = message !== '' ? message : 'No response received';
  box.style.color = '#9ca3af';
  disableButtons();
}

function copyText() {
  if (!text) return;
  var button = el('copy-btn');
  var value = text;
  Promise.resolve()
    .then(function () { return navigator.clipboard.writeText(value); })
    .then(function () {
      button.textContent = 'Copied!';
      button.classList.add('copied');
      setTimeout(function () {
        button.textContent = 'Copy';
        button.classList.remove('copied');
      }, 2000);
    })
    .catch(function (err) {
      console.error('Clipboard write failed:', err);
    });
}

function injectText() {
  if (!text) return;
  invoke('response_popup_inject', { text: text }).catch(function (err) {
    console.error('Inject failed:', err);
  });
}

async function closePopup() {
  try {
    await invoke('stop_speaking');
  } catch (err) {
    console.error('Stop speaking failed:', err);
  }
  try {
    await invoke('close_response_popup');
  } catch (err) {
    console.error('Close failed:', err);
  }
}

function onHeaderMouseDown(event) {
  if (event.button !== 0 || (event.buttons !== undefined && event.buttons !== 1)) return;
  if (event.target && event.target.closest && event.target.closest('#close-btn')) return;
  if (event.detail === 2) {
    invoke('plugin:window|internal_toggle_maximize').catch(function (err) {
      console.error('Toggle maximize failed:', err);
    });
    return;
  }
  try {
    Promise.resolve(bridge.window.getCurrentWindow().startDragging()).catch(function (err) {
      console.error('Window drag failed:', err);
    });
  } catch (err) {
    console.error('Window drag failed:', err);
  }
}

async function listenForAnswer() {
  var handlers = [
    ['final-text', onAnswer],
    ['agent-result', onAnswer],
    ['agent-error', onAgentError],
  ];
  for (var i = 0; i < handlers.length; i++) {
    try {
      await bridge.event.listen(handlers[i][0], handlers[i][1]);
    } catch (err) {
      console.error('Could not listen to ' + handlers[i][0] + ':', err);
    }
  }
}

function fetchAnswer() {
  showResultBlock();
  invoke('get_final_text').then(function (answer) {
    var value = asText(answer);
    if (value === '') {
      el('response-text').textContent = '(No response available)';
      disableButtons();
      return;
    }
    text = value;
    showResult(text);
  }, function (err) {
    console.error('Failed to get final text:', err);
    el('response-text').textContent = '(Error loading response)';
  });
}

function init() {
  var found = window.__PELD__;
  if (!found || !found.core || !found.event) {
    console.log('Page bridge (window.__PELD__) is not available; the response page stays inactive');
    return;
  }
  bridge = found;
  mode = readMode();
  applyHeader(mode);

  el('close-btn').addEventListener('click', closePopup);
  el('copy-btn').addEventListener('click', copyText);
  el('inject-btn').addEventListener('click', injectText);
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') closePopup();
  });
  document.querySelector('.response-header').addEventListener('mousedown', onHeaderMouseDown);

  if (mode === 'agent') {
    el('processing-state').classList.remove('hidden');
    el('result-state').classList.add('hidden');
    listenForAnswer();
  } else {
    fetchAnswer();
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', init);
} else {
  init();
}
