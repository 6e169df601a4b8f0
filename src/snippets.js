// Snippets page: trigger phrases and the text each one expands to in a dictation.
var _snippetEntries = [];
var _snippetEditingId = null;

function _snipEl(id) {
  return document.getElementById(id);
}

function _flashSnippetInvalid(input) {
  input.focus();
  input.classList.add('input-invalid');
  setTimeout(function () { input.classList.remove('input-invalid'); }, 1500);
}

function _openSnippetForm(entry) {
  var title = _snipEl('snippets-title-input');
  _snippetEditingId = entry ? entry.id : null;
  _snipEl('snippets-form-title').textContent = entry ? 'Edit snippet' : 'Add a new snippet';
  _snipEl('snippets-save-btn').textContent = entry ? 'Update' : 'Save';
  title.value = entry ? entry.title : '';
  _snipEl('snippets-content-input').value = entry ? entry.content : '';
  _snipEl('snippets-form').classList.remove('hidden');
  title.focus();
}

function _closeSnippetForm() {
  _snipEl('snippets-form').classList.add('hidden');
  _snippetEditingId = null;
  _snipEl('snippets-title-input').value = '';
  _snipEl('snippets-content-input').value = '';
}

// Rows are copies of one row made once; the list's one click handler finds a row's entry.
var _snippetRowEntries = new WeakMap();
var _snippetRowTemplate = null;

function _snippetRow(entry) {
  if (!_snippetRowTemplate) {
    var row = document.createElement('div');
    row.className = 'data-row';
    var main = document.createElement('div');
    main.className = 'data-row-main';
    var title = document.createElement('div');
    title.className = 'data-row-title';
    var content = document.createElement('div');
    content.className = 'data-row-sub';
    main.appendChild(title);
    main.appendChild(content);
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
    _snippetRowTemplate = row;
  }
  var copy = _snippetRowTemplate.cloneNode(true);
  copy.firstChild.firstChild.textContent = entry.title;
  copy.firstChild.lastChild.textContent = entry.content;
  _snippetRowEntries.set(copy, entry);
  return copy;
}

function _onSnippetListClick(e) {
  var button = e.target && typeof e.target.closest === 'function' ? e.target.closest('button') : null;
  var row = button ? button.closest('.data-row') : null;
  var entry = row ? _snippetRowEntries.get(row) : null;
  if (!entry) return;
  if (button.classList.contains('data-edit-btn')) _openSnippetForm(entry);
  else if (button.classList.contains('data-delete-btn')) _deleteSnippetEntry(entry.id);
}

function _renderSnippets() {
  var list = _snipEl('snippets-list');
  var count = _snipEl('snippets-count');
  var empty = _snipEl('snippets-empty');
  list.textContent = '';
  count.textContent = '';
  if (_snippetEntries.length === 0) {
    empty.classList.remove('hidden');
    return;
  }
  empty.classList.add('hidden');
  var n = _snippetEntries.length;
  var number = document.createElement('strong');
  number.textContent = String(n);
  count.appendChild(number);
  count.appendChild(document.createTextNode(' ' + (n === 1 ? 'snippet' : 'snippets')));

  var rows = document.createDocumentFragment();
  for (var i = 0; i < n; i++) rows.appendChild(_snippetRow(_snippetEntries[i]));
  list.appendChild(rows);
}

function _saveSnippetEntry() {
  var titleInput = _snipEl('snippets-title-input');
  var contentInput = _snipEl('snippets-content-input');
  var title = titleInput.value.trim();
  var content = contentInput.value.trim();
  if (!title) {
    _flashSnippetInvalid(titleInput);
    return Promise.resolve();
  }
  if (!content) {
    _flashSnippetInvalid(contentInput);
    return Promise.resolve();
  }
  if (!sharedInvoke) return Promise.resolve();
  var editingId = _snippetEditingId;
  var args = { title: title, content: content };
  if (editingId) args.id = editingId;
  return sharedInvoke('save_snippet_entry', args).then(function (saved) {
    if (editingId) {
      var at = _snippetEntries.findIndex(function (e) { return e.id === editingId; });
      if (at !== -1) _snippetEntries[at] = saved;
    } else {
      _snippetEntries.unshift(saved);
    }
    _closeSnippetForm();
    _renderSnippets();
  }).catch(function (err) {
    console.log('Could not save snippet:', err);
  });
}

function _deleteSnippetEntry(id) {
  if (!sharedInvoke) return Promise.resolve();
  return sharedInvoke('delete_snippet_entry', { id: id }).then(function () {
    _snippetEntries = _snippetEntries.filter(function (e) { return e.id !== id; });
    _renderSnippets();
  }).catch(function (err) {
    console.log('Could not delete snippet:', err);
  });
}

function init_snippets() {
  _snipEl('snippets-add-btn').addEventListener('click', function () { _openSnippetForm(null); });
  _snipEl('snippets-save-btn').addEventListener('click', function () { _saveSnippetEntry(); });
  _snipEl('snippets-cancel-btn').addEventListener('click', _closeSnippetForm);
  _snipEl('snippets-list').addEventListener('click', _onSnippetListClick);
  _snipEl('snippets-title-input').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      _snipEl('snippets-content-input').focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      _closeSnippetForm();
    }
  });
  _snipEl('snippets-content-input').addEventListener('keydown', function (e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      _closeSnippetForm();
    }
  });

  if (!sharedInvoke) return;
  sharedInvoke('load_snippets').then(function (entries) {
    _snippetEntries = Array.isArray(entries) ? entries : [];
    _renderSnippets();
  }).catch(function (err) {
    console.log('Could not load snippets:', err);
  });
}
