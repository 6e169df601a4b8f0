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

function _historyTextPart(text) {
  var body = _el('div', 'history-text clamped', text);
  body.addEventListener('click', function () { body.classList.toggle('clamped'); });
  return body;
}

function _historyCard(entry) {
  var mode = entry.mode;
  var card = _el('div', 'history-card history-mode-' + (HISTORY_BADGES[mode] ? mode : 'command'));
  card.setAttribute('data-id', entry.id);

  var header = _el('div', 'history-card-header');
  header.appendChild(_el('span', 'history-badge', HISTORY_BADGES[mode] || 'Screen Awareness'));
  header.appendChild(_el('span', 'history-time', _formatHistoryTime(entry.timestamp_ms)));
  card.appendChild(header);

  var parts = HISTORY_PARTS[mode];
  var body = _el('div', 'history-body');
  if (parts && typeof entry.input === 'string' && entry.input !== '') {
    body.appendChild(_el('div', 'history-part-label', parts.input));
    body.appendChild(_el('div', 'history-input', entry.input));
    body.appendChild(_el('div', 'history-part-label', parts.output));
  }
  body.appendChild(_historyTextPart(entry.text));
  card.appendChild(body);

  var actions = _el('div', 'history-actions');
  var copy = _el('button', 'history-copy-btn', 'Copy');
  copy.type = 'button';
  copy.addEventListener('click', function () {
    Promise.resolve().then(function () {
      return navigator.clipboard.writeText(entry.text);
    }).then(function () {
      copy.textContent = 'Copied!';
      setTimeout(function () { copy.textContent = 'Copy'; }, 1500);
    }).catch(function (err) {
      console.log('Could not copy history entry:', err);
    });
  });
  var del = _el('button', 'history-delete-btn', 'Delete');
  del.type = 'button';
  del.addEventListener('click', function () {
    if (!sharedInvoke) return;
    sharedInvoke('history_delete_entry', { id: entry.id }).then(function () {
      card.remove();
      var list = _historyList();
      if (list && !list.querySelector('.history-card')) _showHistoryEmpty(true);
    }).catch(function (err) {
      console.log('Could not delete history entry:', err);
    });
  });
  actions.appendChild(copy);
  actions.appendChild(del);
  card.appendChild(actions);
  return card;
}

function _loadHistory(append) {
  if (!sharedInvoke) return Promise.resolve();
  var offset = append ? _historyOffset : 0;
  return sharedInvoke('history_get_entries', {
    mode: _historyFilter === 'all' ? null : _historyFilter,
    limit: HISTORY_PAGE_SIZE,
    offset: offset
  }).then(function (entries) {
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
    entries.forEach(function (entry) { list.appendChild(_historyCard(entry)); });
    _showLoadMore(entries.length === HISTORY_PAGE_SIZE);
  }).catch(function (err) {
    console.log('Could not load history:', err);
  });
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

  _loadHistory(false);
}
