// History page: finished sessions with a mode filter, paging, copy, delete and clear.
var HISTORY_PAGE_SIZE = 50;
var _historyFilter = 'all';
var _historyOffset = 0;

var HISTORY_BADGES = {
  dictation: 'Voice Typing',
  command: 'Screen Awareness',
  agent: 'Automation'
};

var HISTORY_PARTS = {
  command: { input: 'You said', output: 'Output' },
  agent: { input: 'You asked', output: 'Result' }
};

function _formatHistoryTime(timestampMs, nowMs) {
  var now = nowMs === undefined ? Date.now() : nowMs;
  var diff = now - Number(timestampMs);
  var minutes = Math.floor(diff / 60000);
  var hours = Math.floor(diff / 3600000);
  var days = Math.floor(diff / 86400000);
  if (minutes < 1) return 'Just now';
  if (minutes < 60) return minutes + 'm ago';
  if (hours < 24) return hours + 'h ago';
  if (days < 7) return days + 'd ago';
  return new Date(Number(timestampMs)).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

function _historyEl(id) {
  return document.getElementById(id);
}

function _historyList() {
  return _historyEl('history-list');
}

function _showHistoryEmpty(show) {
  var empty = _historyEl('history-empty');
  if (empty) empty.style.display = show ? '' : 'none';
}

function _showLoadMore(show) {
  var btn = _historyEl('history-load-more');
  if (btn) btn.style.display = show ? '' : 'none';
}

function _el(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// Per card: its entry, for the list's one click handler.
var _historyCardEntries = new WeakMap();

function _historyCard(entry) {
  var mode = entry.mode;
  var card = _el('div', 'history-card history-mode-' + (HISTORY_BADGES[mode] ? mode : 'command'));
  card.setAttribute('data-id', entry.id);
  _historyCardEntries.set(card, entry);

  var header = _el('div', 'history-card-header');
  header.appendChild(_el('span', 'history-badge', HISTORY_BADGES[mode] || 'Screen Awareness'));
  var time = _el('span', 'history-time', _formatHistoryTime(entry.timestamp_ms));
  time.setAttribute('data-ts', String(entry.timestamp_ms));
  header.appendChild(time);
  card.appendChild(header);

  var parts = HISTORY_PARTS[mode];
  var body = _el('div', 'history-body');
  if (parts && typeof entry.input === 'string' && entry.input !== '') {
    body.appendChild(_el('div', 'history-part-label', parts.input));
    body.appendChild(_el('div', 'history-input', entry.input));
    body.appendChild(_el('div', 'history-part-label', parts.output));
  }
  body.appendChild(_el('div', 'history-text clamped', entry.text));
  card.appendChild(body);

  var actions = _el('div', 'history-actions');
  var copy = _el('button', 'history-copy-btn', 'Copy');
  copy.type = 'button';
  var del = _el('button', 'history-delete-btn', 'Delete');
  del.type = 'button';
  actions.appendChild(copy);
  actions.appendChild(del);
  card.appendChild(actions);
  return card;
}

function _copyHistoryEntry(entry, copy) {
  Promise.resolve().then(function () {
    return navigator.clipboard.writeText(entry.text);
  }).then(function () {
    copy.textContent = 'Copied!';
    setTimeout(function () { copy.textContent = 'Copy'; }, 1500);
  }).catch(function (err) {
    console.log('Could not copy history entry:', err);
  });
}

function _deleteHistoryEntry(entry, card) {
  if (!sharedInvoke) return;
  sharedInvoke('history_delete_entry', { id: entry.id }).then(function () {
    card.remove();
    var list = _historyList();
    if (list && !list.querySelector('.history-card')) _showHistoryEmpty(true);
  }).catch(function (err) {
    console.log('Could not delete history entry:', err);
  });
}

// One handler for every card: a click on the text shows it whole or cuts it again, the
// buttons copy or delete their card's entry.
function _onHistoryListClick(e) {
  var target = e.target;
  if (!target || typeof target.closest !== 'function') return;
  var card = target.closest('.history-card');
  var entry = card && _historyCardEntries.get(card);
  if (!entry) return;
  var text = target.closest('.history-text');
  if (text) {
    text.classList.toggle('clamped');
    return;
  }
  var button = target.closest('button');
  if (!button) return;
  if (button.classList.contains('history-copy-btn')) _copyHistoryEntry(entry, button);
  else if (button.classList.contains('history-delete-btn')) _deleteHistoryEntry(entry, card);
}

// ---- relative times kept current while the page is shown -------------------------------

var _historyTimesTimer = null;

// The moment the label of an entry of that age changes next (none once it shows a date).
function _nextHistoryTimeChange(timestampMs, nowMs) {
  var ts = Number(timestampMs);
  var diff = nowMs - ts;
  if (diff < 0) return ts + 60000;
  var units = [60000, 3600000, 86400000];
  var limits = [60, 24, 7];
  for (var i = 0; i < units.length; i++) {
    var n = Math.floor(diff / units[i]);
    if (n < limits[i]) return ts + (n + 1) * units[i];
  }
  return null;
}

function _updateHistoryTimes() {
  var now = Date.now();
  var next = null;
  var times = document.querySelectorAll('#history-list .history-time');
  for (var i = 0; i < times.length; i++) {
    var ts = times[i].getAttribute('data-ts');
    var label = _formatHistoryTime(ts, now);
    if (times[i].textContent !== label) times[i].textContent = label;
    var change = _nextHistoryTimeChange(ts, now);
    if (change !== null && (next === null || change < next)) next = change;
  }
  return next;
}

function _stopHistoryTimes() {
  if (_historyTimesTimer !== null) clearTimeout(_historyTimesTimer);
  _historyTimesTimer = null;
}

// Brings every shown time up to date and wakes again when the next one changes, as long
// as the page is shown.
function _keepHistoryTimes() {
  _stopHistoryTimes();
  if (_currentRoute !== 'history') return;
  var next = _updateHistoryTimes();
  if (next === null) return;
  _historyTimesTimer = setTimeout(_keepHistoryTimes, Math.max(0, next - Date.now()));
}

// Bumped by every fresh load: an answer to an older load no longer belongs on the page.
var _historyGeneration = 0;
// Set when a session ended while the page was not shown: it loads afresh when shown.
var _historyStale = false;

// A fresh load replaces the list by the first entries (`limit` of them, one page unless
// given); an appending load adds the page at the paging offset.
function _loadHistory(append, limit) {
  if (!sharedInvoke) return Promise.resolve();
  var offset = append ? _historyOffset : 0;
  var size = limit || HISTORY_PAGE_SIZE;
  if (!append) _historyGeneration++;
  var generation = _historyGeneration;
  return sharedInvoke('history_get_entries', {
    mode: _historyFilter === 'all' ? null : _historyFilter,
    limit: size,
    offset: offset
  }).then(function (entries) {
    if (generation !== _historyGeneration) return;
    entries = Array.isArray(entries) ? entries : [];
    var list = _historyList();
    if (!list) return;
    if (!append) list.textContent = '';
    if (entries.length === 0 && !list.querySelector('.history-card')) {
      _showHistoryEmpty(true);
      _showLoadMore(false);
      return;
    }
    _showHistoryEmpty(false);
    var cards = document.createDocumentFragment();
    entries.forEach(function (entry) { cards.appendChild(_historyCard(entry)); });
    list.appendChild(cards);
    _showLoadMore(entries.length === size);
    _keepHistoryTimes();
  }).catch(function (err) {
    console.log('Could not load history:', err);
  });
}

// A session ended with a text (its entry is stored by then): show it, keeping as many
// pages as were shown.
function _reloadHistory() {
  _historyStale = false;
  return _loadHistory(false, _historyOffset + HISTORY_PAGE_SIZE);
}

function _onHistoryResultText() {
  if (_currentRoute === 'history') _reloadHistory();
  else _historyStale = true;
}

function refresh_history() {
  if (_historyStale) _reloadHistory();
  else _keepHistoryTimes();
}

function leave_history() {
  _stopHistoryTimes();
}

function init_history() {
  if (typeof HotkeyUtils !== 'undefined') HotkeyUtils.refreshAllDisplays();

  var buttons = document.querySelectorAll('.history-filter-btn');
  Array.prototype.forEach.call(buttons, function (btn) {
    btn.addEventListener('click', function () {
      Array.prototype.forEach.call(buttons, function (b) { b.classList.toggle('active', b === btn); });
      _historyFilter = btn.getAttribute('data-filter') || 'all';
      _historyOffset = 0;
      _loadHistory(false);
    });
  });

  var clear = _historyEl('history-clear-all');
  if (clear) {
    clear.addEventListener('click', function () {
      if (!window.confirm('Clear all history?')) return;
      if (!sharedInvoke) return;
      sharedInvoke('history_clear_all').then(function () {
        _historyOffset = 0;
        return _loadHistory(false);
      }).catch(function (err) {
        console.log('Could not clear history:', err);
      });
    });
  }

  var more = _historyEl('history-load-more');
  if (more) {
    more.addEventListener('click', function () {
      _historyOffset += HISTORY_PAGE_SIZE;
      _loadHistory(true);
    });
  }

  var list = _historyList();
  if (list) list.addEventListener('click', _onHistoryListClick);

  _loadHistory(false);
  if (sharedListen) {
    sharedListen('result-text', _onHistoryResultText).catch(function (err) {
      console.log('Could not listen to session results:', err);
    });
  }
}
