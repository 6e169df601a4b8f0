// "Your Peld" settings page: mode, languages, dictation style, keys, preferences and updates.
// Every change is stored at once and pushed to the native side; there is no save button.
var _settingsPermInterval = null;
var _settingsHotkeyConfig = null;
var _settingsCapture = null;

var UPDATE_READY_TEXT = 'Update ready \u2014 restart to apply';

function _settingsStored(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}

function _settingsStore(key, value) {
  try { localStorage.setItem(key, value); } catch (e) { /* ignored */ }
}

function _settingsEl(id) {
  return document.getElementById(id);
}

function _settingsAnalytics() {
  return typeof Analytics !== 'undefined' && Analytics ? Analytics : null;
}

function _setActive(el, on) {
  if (el) el.classList.toggle('active', !!on);
}

function _isActive(id) {
  var el = _settingsEl(id);
  return !!(el && el.classList.contains('active'));
}

function _switchOn(id) {
  var el = _settingsEl(id);
  return el ? !!el.checked : true;
}

function _saveSettings() {
  var input = _settingsEl('input-language');
  var output = _settingsEl('output-language');
  var values = {
    mode: _isActive('mode-typing') ? 'typing' : 'translation',
    inputLang: (input && input.value) || 'en-US',
    outputLang: (output && output.value) || 'en-GB',
    sounds: _switchOn('sound-effects'),
    startOnLogin: _switchOn('start-on-login'),
    wandScreenshot: _switchOn('wand-screenshot'),
    dictationMode: _isActive('dictation-email') ? 'EMAIL' : (_isActive('dictation-chat') ? 'CHAT' : 'NOTES')
  };

  _settingsStore('peld_mode', values.mode);
  _settingsStore('peld_input_lang', values.inputLang);
  _settingsStore('peld_output_lang', values.outputLang);
  _settingsStore('peld_dictation_mode', values.dictationMode);
  _settingsStore('peld_sounds', String(values.sounds));
  _settingsStore('peld_start_on_login', String(values.startOnLogin));
  _settingsStore('peld_wand_screenshot', String(values.wandScreenshot));

  if (sharedInvoke) {
    sharedInvoke('update_language_settings', {
      mode: values.mode,
      inputLang: values.inputLang,
      outputLang: values.outputLang,
      dictationMode: values.dictationMode
    }).catch(function (err) { console.log('Could not sync language settings:', err); });
    sharedInvoke('set_sounds_enabled', { enabled: values.sounds })
      .catch(function (err) { console.log('Could not sync sound settings:', err); });
    sharedInvoke('set_autostart_enabled', { enabled: values.startOnLogin })
      .catch(function (err) { console.log('Could not sync autostart settings:', err); });
    sharedInvoke('set_wand_screenshot_enabled', { enabled: values.wandScreenshot })
      .catch(function (err) { console.log('Could not sync wand screenshot settings:', err); });
  }

  console.log('Settings saved:', values);
}

function _applyMode(mode) {
  var typing = mode === 'typing';
  _setActive(_settingsEl('mode-typing'), typing);
  _setActive(_settingsEl('mode-translation'), !typing);
  var row = _settingsEl('translate-to-row');
  if (row) row.style.display = typing ? 'none' : 'flex';
  var hint = _settingsEl('mode-hint');
  if (hint) {
    var strong = document.createElement('strong');
    strong.textContent = typing ? 'Typing Mode:' : 'Translation Mode:';
    hint.textContent = '';
    hint.appendChild(strong);
    hint.appendChild(document.createTextNode(typing
      ? ' Speak in your language, output in the same language.'
      : ' Speak in one language, output in another.'));
  }
  _saveSettings();
}

function _applyDictationMode(value) {
  _setActive(_settingsEl('dictation-email'), value === 'EMAIL');
  _setActive(_settingsEl('dictation-chat'), value === 'CHAT');
  _setActive(_settingsEl('dictation-notes'), value !== 'EMAIL' && value !== 'CHAT');
  _saveSettings();
}

function _initModeToggle(storedMode) {
  ['mode-typing', 'mode-translation'].forEach(function (id) {
    var btn = _settingsEl(id);
    if (!btn) return;
    btn.addEventListener('click', function () {
      var target = id === 'mode-typing' ? 'typing' : 'translation';
      var from = _settingsStored('peld_mode') || 'typing';
      var analytics = _settingsAnalytics();
      if (from !== target && analytics) analytics.modeSwitched(from, target);
      _applyMode(target);
    });
  });
  _applyMode(storedMode);
}

function _initDictationMode(storedStyle) {
  [['dictation-email', 'EMAIL'], ['dictation-notes', 'NOTES'], ['dictation-chat', 'CHAT']].forEach(function (pair) {
    var btn = _settingsEl(pair[0]);
    if (!btn) return;
    btn.addEventListener('click', function () {
      var analytics = _settingsAnalytics();
      if (analytics) analytics.dictationModeChanged(pair[1]);
      _applyDictationMode(pair[1]);
    });
  });
  _applyDictationMode(storedStyle);
}

function _initLanguageSettings() {
  [['input-language', 'peld_input_lang'], ['output-language', 'peld_output_lang']].forEach(function (pair) {
    var list = _settingsEl(pair[0]);
    if (!list) return;
    var stored = _settingsStored(pair[1]);
    if (stored) list.value = stored;
    list.addEventListener('change', function () {
      var analytics = _settingsAnalytics();
      if (analytics) analytics.languageSelected(list.value);
      _saveSettings();
    });
  });
}

function _initToggleSwitches() {
  [['sound-effects', 'peld_sounds', 'sound_effects'],
    ['start-on-login', 'peld_start_on_login', 'start_on_login'],
    ['wand-screenshot', 'peld_wand_screenshot', 'wand_screenshot']].forEach(function (row) {
    var box = _settingsEl(row[0]);
    if (!box) return;
    box.checked = _settingsStored(row[1]) !== 'false';
    box.addEventListener('change', function () {
      var analytics = _settingsAnalytics();
      if (analytics) analytics.settingsChanged(row[2], box.checked);
      _saveSettings();
    });
  });
}

function _showHotkeyError(text) {
  var line = _settingsEl('hotkey-error');
  if (!line) return;
  line.textContent = text || '';
  line.style.display = text ? 'block' : 'none';
}

function _markCaptureRejected() {
  var buttons = document.querySelectorAll('#page-settings .hotkey-capture-btn');
  for (var i = 0; i < buttons.length; i++) {
    var btn = buttons[i];
    btn.classList.add('capture-rejected');
    setTimeout(btn.classList.remove.bind(btn.classList, 'capture-rejected'), 400);
  }
}

function _onHotkeysCaptured(config) {
  _showHotkeyError('');
  HotkeyUtils.saveConfig(sharedInvoke, config).then(function (refusal) {
    if (!refusal) return;
    // The native side keeps its keys: show them again, with its reason.
    if (_settingsCapture) _settingsCapture.refresh();
    _markCaptureRejected();
    _showHotkeyError(refusal);
  });
}

function _refreshPermissionStatuses() {
  if (!sharedInvoke) return Promise.resolve();
  return sharedInvoke('recheck_prereq_status').then(function (status) {
    if (!status) return;
    var accBadge = _settingsEl('perm-accessibility-badge');
    var accBtn = _settingsEl('perm-accessibility-btn');
    if (status.macos_accessibility === true || status.macos_accessibility === false) {
      var granted = status.macos_accessibility === true;
      if (accBadge) {
        accBadge.textContent = granted ? 'Granted' : 'Not Granted';
        accBadge.className = granted ? 'perm-badge perm-granted' : 'perm-badge perm-missing';
      }
      if (accBtn) accBtn.style.display = granted ? 'none' : '';
    }
    var micBadge = _settingsEl('perm-microphone-badge');
    var micBtn = _settingsEl('perm-microphone-btn');
    var mic = status.macos_microphone;
    if (micBadge) {
      if (mic === true) { micBadge.textContent = 'Granted'; micBadge.className = 'perm-badge perm-granted'; }
      else if (mic === false) { micBadge.textContent = 'Not Granted'; micBadge.className = 'perm-badge perm-missing'; }
      else { micBadge.textContent = 'Granted on first use'; micBadge.className = 'perm-badge perm-unknown'; }
    }
    if (micBtn) micBtn.style.display = mic === false ? '' : 'none';
  }).catch(function (err) {
    console.log('Could not refresh permission statuses:', err);
  });
}

async function _initPermissionsSection() {
  var platform = String((navigator && navigator.platform) || '').toUpperCase();
  if (platform.indexOf('MAC') === -1) return;
  var section = _settingsEl('permissions-section');
  if (section) section.style.display = '';
  for (var i = 0; i < 30 && !sharedInvoke; i++) {
    await new Promise(function (resolve) { setTimeout(resolve, 100); });
  }
  if (!sharedInvoke) return;
  await _refreshPermissionStatuses();
  [['perm-accessibility-btn', 'open_accessibility_settings'],
    ['perm-microphone-btn', 'open_microphone_settings'],
    ['perm-screen-btn', 'open_screen_recording_settings']].forEach(function (pair) {
    var btn = _settingsEl(pair[0]);
    if (!btn) return;
    btn.addEventListener('click', function () {
      sharedInvoke(pair[1]).catch(function (err) { console.error('Could not open settings:', err); });
    });
  });
  _settingsPermInterval = setInterval(_refreshPermissionStatuses, 5000);
}

function _setUpdateStatus(text, extraClass) {
  var status = _settingsEl('update-status');
  if (!status) return;
  status.textContent = text;
  status.className = extraClass ? 'update-status ' + extraClass : 'update-status';
}

function _settingsBridge() {
  return window.__PELD__ || null;
}

function _updateErrorText(err) {
  if (err && typeof err.message === 'string' && err.message) return err.message;
  if (err !== undefined && err !== null && String(err)) return String(err);
  return 'Unknown error';
}

async function _checkForUpdate() {
  var bridge = _settingsBridge();
  var checkBtn = _settingsEl('check-update-btn');
  var restartBtn = _settingsEl('restart-btn');
  if (!bridge || !bridge.updater || typeof bridge.updater.check !== 'function') {
    _setUpdateStatus('Updater not available');
    return;
  }
  if (checkBtn) {
    if (checkBtn.classList.contains('check-update-btn-disabled')) return;
    checkBtn.classList.add('check-update-btn-disabled');
    checkBtn.textContent = 'Checking...';
  }
  _setUpdateStatus('');
  try {
    var update = _availableUpdate ? _availableUpdate : await bridge.updater.check();
    if (update) {
      _availableUpdate = null;
      var downloading = 'Downloading v' + update.version + '...';
      _setUpdateStatus(downloading, 'update-available');
      if (checkBtn) checkBtn.textContent = 'Installing...';
      await update.downloadAndInstall(function (progress) {
        var name = progress && progress.event;
        if (name === 'Started') _setUpdateStatus(downloading, 'update-available');
        else if (name === 'Finished') _setUpdateStatus(UPDATE_READY_TEXT, 'update-available');
      });
      if (checkBtn) checkBtn.style.display = 'none';
      if (restartBtn) restartBtn.style.display = '';
      _setUpdateStatus(UPDATE_READY_TEXT, 'update-available');
      var dot = document.querySelector('.update-dot');
      if (dot) dot.remove();
    } else {
      _setUpdateStatus("You're up to date");
      if (checkBtn) {
        checkBtn.classList.remove('check-update-btn-disabled');
        checkBtn.textContent = 'Check for Updates';
      }
    }
  } catch (err) {
    console.error('Update failed:', err);
    _setUpdateStatus('Update failed: ' + _updateErrorText(err), 'update-error');
    if (checkBtn) {
      checkBtn.classList.remove('check-update-btn-disabled');
      checkBtn.textContent = 'Check for Updates';
    }
  }
}

function _initUpdateSection() {
  var checkBtn = _settingsEl('check-update-btn');
  if (!checkBtn) return;
  var restartBtn = _settingsEl('restart-btn');
  var bridge = _settingsBridge();

  var versionEl = _settingsEl('app-version');
  if (bridge && bridge.app && typeof bridge.app.getVersion === 'function') {
    Promise.resolve().then(function () { return bridge.app.getVersion(); }).then(function (version) {
      if (versionEl) versionEl.textContent = version == null ? '' : String(version);
    }).catch(function (err) {
      console.log('Could not read the app version:', err);
    });
  }

  if (_updateReady) {
    _setUpdateStatus(UPDATE_READY_TEXT, 'update-available');
    checkBtn.style.display = 'none';
    if (restartBtn) restartBtn.style.display = '';
  } else if (_availableUpdate) {
    _setUpdateStatus('v' + _availableUpdate.version + ' available', 'update-available');
    checkBtn.textContent = 'Download & Install';
  }

  if (restartBtn) {
    restartBtn.addEventListener('click', function () {
      var b = _settingsBridge();
      if (b && b.process && typeof b.process.relaunch === 'function') {
        Promise.resolve(b.process.relaunch()).catch(function (err) { console.error('Relaunch failed:', err); });
      }
    });
  }
  checkBtn.addEventListener('click', function () { _checkForUpdate(); });
}

async function init_settings() {
  console.log('Settings page: initializing...');

  var cfg = await HotkeyUtils.fetchHotkeyConfig(sharedInvoke);
  _settingsHotkeyConfig = { dictation: cfg.dictation_key, wand: cfg.wand_key, agent: cfg.agent_key };
  _settingsCapture = HotkeyUtils.setupCapture(_settingsHotkeyConfig, { onUpdate: _onHotkeysCaptured });

  _initLanguageSettings();
  _initToggleSwitches();

  // Both are read before the first save writes anything back.
  var storedMode = _settingsStored('peld_mode') || 'typing';
  var storedStyle = _settingsStored('peld_dictation_mode') || 'CHAT';
  _setActive(_settingsEl('dictation-email'), storedStyle === 'EMAIL');
  _setActive(_settingsEl('dictation-chat'), storedStyle === 'CHAT');
  _setActive(_settingsEl('dictation-notes'), storedStyle !== 'EMAIL' && storedStyle !== 'CHAT');
  _initModeToggle(storedMode);
  _initDictationMode(storedStyle);

  _initPermissionsSection();
  _initUpdateSection();

  console.log('Settings page ready');
}
