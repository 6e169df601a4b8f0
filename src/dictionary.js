// Dictionary page: custom words sent to the speech gateway so it spells them right.
var _dictionaryEntries = [];
var _dictionaryEditingId = null;

function _dictEl(id) {
  return document.getElementById(id);
}

function _flashInvalid(input) {
  input.focus();
  input.classList.add('input-invalid');
  setTimeout(function () { input.classList.remove('input-invalid'); }, 1500);
}

function _openDictionaryForm(entry) {
  var form = _dictEl('dictionary-form');
  var input = _dictEl('dictionary-word-input');
  _dictionaryEditingId = entry ? entry.id : null;
  _dictEl('dictionary-form-title').textContent = entry ? 'Edit word' : 'Add a new word';
  _dictEl('dictionary-save-btn').textContent = entry ? 'Update' : 'Save';
  input.value = entry ? entry.word : '';
  form.classList.remove('hidden');
  input.focus();
}

function _closeDictionaryForm() {
  _dictEl('dictionary-form').classList.add('hidden');
  _dictionaryEditingId = null;
  _dictEl('dictionary-word-input').value = '';
}

// Rows are copies of one row made once; the list's one click handler finds a row's entry.
var _dictionaryRowEntries = new WeakMap();
var _dictionaryRowTemplate = null;

function _dictionaryRow(entry) {
  if (!_dictionaryRowTemplate) {
    var row = document.createElement('div');
    row.className = 'data-row';
    var main = document.createElement('div');
    main.className = 'data-row-main';
    var word = document.createElement('div');
    word.className = 'data-row-title';
    main.appendChild(word);
    row.appendChild(main);
    var actions = document.createElement('div');
    actions.className = 'data-row-actions';
    var edit = document.createElement('button');
    edit.type = 'button';
    edit.className = 'data-edit-btn';
    edit.textContent = 'Edit';
    var del = document.createElement('button');
    del.type = 'button';
    del.className = 'data-delete-btn';
    del.textContent = 'Delete';
    actions.appendChild(edit);
    actions.appendChild(del);
    row.appendChild(actions);
    _dictionaryRowTemplate = row;
  }
  var copy = _dictionaryRowTemplate.cloneNode(true);
  copy.firstChild.firstChild.textContent = entry.word;
  _dictionaryRowEntries.set(copy, entry);
  return copy;
}

function _onDictionaryListClick(e) {
  var button = e.target && typeof e.target.closest === 'function' ? e.target.closest('button') : null;
  var row = button ? button.closest('.data-row') : null;
  var entry = row ? _dictionaryRowEntries.get(row) : null;
  if (!entry) return;
  if (button.classList.contains('data-edit-btn')) _openDictionaryForm(entry);
  else if (button.classList.contains('data-delete-btn')) _deleteDictionaryEntry(entry.id);
}

function _renderDictionary() {
  var list = _dictEl('dictionary-list');
  var count = _dictEl('dictionary-count');
  var empty = _dictEl('dictionary-empty');
  list.textContent = '';
  count.textContent = '';
  if (_dictionaryEntries.length === 0) {
    empty.classList.remove('hidden');
    return;
  }
  empty.classList.add('hidden');
  var n = _dictionaryEntries.length;
  var number = document.createElement('strong');
  number.textContent = String(n);
  count.appendChild(number);
  count.appendChild(document.createTextNode(' ' + (n === 1 ? 'word' : 'words') + ' in your dictionary'));

  var rows = document.createDocumentFragment();
  for (var i = 0; i < n; i++) rows.appendChild(_dictionaryRow(_dictionaryEntries[i]));
  list.appendChild(rows);
}

function _saveDictionaryEntry() {
  var input = _dictEl('dictionary-word-input');
  var word = input.value.trim();
  if (!word) {
    _flashInvalid(input);
    return Promise.resolve();
  }
  if (!sharedInvoke) return Promise.resolve();
  var editingId = _dictionaryEditingId;
  var args = { word: word };
  if (editingId) args.id = editingId;
  return sharedInvoke('save_dictionary_entry', args).then(function (saved) {
    if (editingId) {
      var at = _dictionaryEntries.findIndex(function (e) { return e.id === editingId; });
      if (at !== -1) _dictionaryEntries[at] = saved;
    } else {
      _dictionaryEntries.unshift(saved);
    }
    _closeDictionaryForm();
    _renderDictionary();
  }).catch(function (err) {
    console.log('Could not save dictionary word:', err);
  });
}

function _deleteDictionaryEntry(id) {
  if (!sharedInvoke) return Promise.resolve();
  return sharedInvoke('delete_dictionary_entry', { id: id }).then(function () {
    _dictionaryEntries = _dictionaryEntries.filter(function (e) { return e.id !== id; });
    _renderDictionary();
  }).catch(function (err) {
    console.log('Could not delete dictionary word:', err);
  });
}

function init_dictionary() {
  _dictEl('dictionary-add-btn').addEventListener('click', function () { _openDictionaryForm(null); });
  _dictEl('dictionary-save-btn').addEventListener('click', function () { _saveDictionaryEntry(); });
  _dictEl('dictionary-cancel-btn').addEventListener('click', _closeDictionaryForm);
  _dictEl('dictionary-list').addEventListener('click', _onDictionaryListClick);
  _dictEl('dictionary-word-input').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      _saveDictionaryEntry();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      _closeDictionaryForm();
    }
  });

  if (!sharedInvoke) return;
  sharedInvoke('load_dictionary').then(function (entries) {
    _dictionaryEntries = Array.isArray(entries) ? entries : [];
    _renderDictionary();
  }).catch(function (err) {
    console.log('Could not load dictionary:', err);
  });
}
