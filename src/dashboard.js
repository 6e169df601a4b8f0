// Home page of the dashboard: the three keys, usage figures, the "Try It Now" box, the
// first-dictation welcome, and pushing the stored language settings to the native side.
var HOME_TITLE = 'Three Keys. Three Superpowers.';
var HOME_FIRST_TIME_TITLE = 'Welcome to Peld';

function _homeStored(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}

function _homeStoredOr(key, fallback) {
  var value = _homeStored(key);
  return value ? value : fallback;
}

function _firstDictationDone() {
  return !!_homeStored('peld_first_dictation_done');
}

function _setHeroTitle(text) {
  var title = document.getElementById('hero-title');
  if (title) title.textContent = text;
}

function _setStatusPill(text, listening) {
  var pill = document.getElementById('input-status');
  var label = document.getElementById('status-text');
  if (label) label.textContent = text;
  if (pill) {
    pill.classList.remove('listening', 'error', 'success');
    if (listening) pill.classList.add('listening');
  }
}

var _HOME_STATE_TEXT = {
  connecting: 'Connecting...',
  listening: 'Listening...',
  processing: 'Processing...',
  injecting: 'Done!'
};

// While listening the test box's orange glow pulses every 1.5 s (its ring grows to 6 px as it
// fades) and the pill's dot every 1 s (to 1.4 times its size at 0.6 opacity). One timer moves
// both ten times a second: a style-sheet animation would have the engine draw the whole
// window at the display's rate for as long as the key is held.
var HOME_PULSE_STEP_MS = 100;
var _homePulseTimer = null;
var _homePulseStart = 0;

// 0 at the start and end of a cycle of `seconds`, 1 at its middle, eased in and out.
function _homePulse(elapsed, seconds) {
  return (1 - Math.cos(2 * Math.PI * (elapsed % seconds) / seconds)) / 2;
}

function _moveHomePulse() {
  var elapsed = (performance.now() - _homePulseStart) / 1000;
  var input = document.getElementById('test-input');
  var dot = document.querySelector('#input-status .status-dot');
  var glow = _homePulse(elapsed, 1.5);
  if (input) input.style.boxShadow = '0 0 0 ' + (6 * glow).toFixed(2) + 'px rgba(249, 115, 22, ' + (0.35 - 0.23 * glow).toFixed(3) + ')';
  var beat = _homePulse(elapsed, 1);
  if (dot) {
    dot.style.transform = 'scale(' + (1 + 0.4 * beat).toFixed(3) + ')';
    dot.style.opacity = (1 - 0.4 * beat).toFixed(3);
  }
}

function _stopHomePulse() {
  if (_homePulseTimer !== null) clearInterval(_homePulseTimer);
  _homePulseTimer = null;
  var input = document.getElementById('test-input');
  var dot = document.querySelector('#input-status .status-dot');
  if (input) input.style.boxShadow = '';
  if (dot) {
    dot.style.transform = '';
    dot.style.opacity = '';
  }
}

function _startHomePulse() {
  _stopHomePulse();
  _homePulseStart = performance.now();
  _moveHomePulse();
  _homePulseTimer = setInterval(_moveHomePulse, HOME_PULSE_STEP_MS);
}

function _onHomeStateChanged(event) {
  var state = event ? event.payload : null;
  var input = document.getElementById('test-input');
  var pill = document.getElementById('input-status');
  if (input) input.classList.remove('listening');
  if (pill) pill.classList.remove('listening');
  var listening = state === 'listening';
  if (listening && input) input.classList.add('listening');
  _setStatusPill(_HOME_STATE_TEXT[state] || 'Ready', listening);
  if (listening) _startHomePulse(); else _stopHomePulse();
}

function _onHomeGatewayError(event) {
  console.error('Gateway error:', event ? event.payload : event);
  _setStatusPill('Error', false);
}

function _onHomeFinalText(event) {
  var text = event ? event.payload : null;
  if (typeof text !== 'string' || text === '' || _firstDictationDone()) return;
  try { localStorage.setItem('peld_first_dictation_done', 'true'); } catch (e) { /* ignored */ }
  document.body.classList.remove('first-time-user');
  _setHeroTitle(HOME_TITLE);
  var badge = document.getElementById('test-badge');
  if (badge) {
    badge.textContent = 'Working!';
    badge.classList.add('success');
  }
  var panel = document.getElementById('test-success');
  if (panel) panel.classList.remove('hidden');
  if (typeof HotkeyUtils !== 'undefined') HotkeyUtils.refreshAllDisplays();
}

function _onHomeResultText(event) {
  var text = event ? event.payload : null;
  // Every session that produced text changes the usage figures.
  if (_currentRoute === 'home') _refreshUserStats();
  else _homeStatsStale = true;
  var input = document.getElementById('test-input');
  if (typeof text !== 'string' || text === '' || !input || !document.hasFocus()) return;
  input.value = input.value ? input.value + ' ' + text : text;
}

function _sendLanguageSettings() {
  return sharedInvoke('update_language_settings', {
    mode: _homeStoredOr('peld_mode', 'typing'),
    inputLang: _homeStoredOr('peld_input_lang', 'en-US'),
    outputLang: _homeStoredOr('peld_output_lang', 'en-US'),
    dictationMode: _homeStoredOr('peld_dictation_mode', 'CHAT')
  }).catch(function (err) {
    console.log('Could not send language settings:', err);
  });
}

function _syncWandScreenshotSetting() {
  return sharedInvoke('set_wand_screenshot_enabled', {
    enabled: _homeStored('peld_wand_screenshot') !== 'false'
  }).catch(function (err) {
    console.log('Could not sync wand screenshot setting:', err);
  });
}

// Rounds to one decimal, an exact half going up (1250 -> "1.3").
function _oneDecimal(value) {
  return (Math.round(value * 10) / 10).toFixed(1);
}

function _formatWordCount(count) {
  if (count >= 1000000) return _oneDecimal(count / 1000000) + 'M';
  if (count >= 1000) return _oneDecimal(count / 1000) + 'k';
  return String(count);
}

function _enterFirstTimeMode() {
  document.body.classList.add('first-time-user');
  _setHeroTitle(HOME_FIRST_TIME_TITLE);
}

function _showUserStats(stats) {
  stats = stats || {};
  var streak = Number(stats.streak) || 0;
  var savedMs = Number(stats.total_time_saved_ms) || 0;
  var words = Number(stats.total_words) || 0;
  var streakEl = document.getElementById('stat-streak');
  var savedEl = document.getElementById('stat-saved');
  var wordsEl = document.getElementById('stat-words');
  if (streakEl) streakEl.textContent = String(Math.trunc(streak));
  if (savedEl) savedEl.textContent = String(Math.floor(savedMs / 60000 + 0.5));
  if (wordsEl) wordsEl.textContent = _formatWordCount(words);
}

// Bumped by every request for the figures: only the latest answer is shown.
var _homeStatsRequest = 0;
// Set when a session ended while the page was not shown: the figures load when it is.
var _homeStatsStale = false;

function _fetchUserStats() {
  var request = ++_homeStatsRequest;
  return sharedInvoke('fetch_user_stats').then(function (stats) {
    var words = Number((stats || {}).total_words) || 0;
    if (request === _homeStatsRequest) _showUserStats(stats);
    if (!(words > 0) && !_firstDictationDone()) _enterFirstTimeMode();
  }, function (err) {
    console.log('Could not fetch user stats:', err);
    if (!_firstDictationDone()) _enterFirstTimeMode();
  });
}

// The figures again after a session; first-time mode is left as it is.
function _refreshUserStats() {
  _homeStatsStale = false;
  if (!sharedInvoke) return Promise.resolve();
  var request = ++_homeStatsRequest;
  return sharedInvoke('fetch_user_stats').then(function (stats) {
    if (request === _homeStatsRequest) _showUserStats(stats);
  }, function (err) {
    console.log('Could not fetch user stats:', err);
  });
}

function refresh_home() {
  if (_homeStatsStale) _refreshUserStats();
}

function init_home() {
  console.log('Home page: initializing...');
  (async function () {
    if (!sharedInvoke || !sharedListen) return;
    await sharedListen('state-changed', _onHomeStateChanged);
    await sharedListen('gateway-error', _onHomeGatewayError);
    await sharedListen('final-text', _onHomeFinalText);
    await sharedListen('result-text', _onHomeResultText);
    if (typeof HotkeyUtils !== 'undefined') {
      await HotkeyUtils.fetchHotkeyConfig(sharedInvoke);
      HotkeyUtils.refreshAllDisplays();
    }
    _sendLanguageSettings();
    _syncWandScreenshotSetting();
    await _fetchUserStats();
    console.log('Home page ready');
  })().catch(function (err) {
    console.log('Home page initialization failed:', err);
  });
}
