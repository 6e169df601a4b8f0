// Shared helpers for the three push-to-talk keys: labels, the local cache of the
// configuration, saving it to the native side, and picking a key by pressing it.
(function () {
  'use strict';

  var isMac = String((navigator && navigator.platform) || '').toUpperCase().indexOf('MAC') !== -1;

  var DEFAULTS = isMac
    ? { dictation_key: 'fn', wand_key: 'ControlLeft', agent_key: 'AltLeft' }
    : { dictation_key: 'ControlRight', wand_key: 'AltRight', agent_key: 'CapsLock' };

  var KEY_DISPLAY_NAMES = {
    ControlRight: 'RightCtrl',
    ControlLeft: 'LeftCtrl',
    AltRight: 'RightAlt',
    AltLeft: 'LeftAlt',
    ShiftRight: 'RightShift',
    ShiftLeft: 'LeftShift',
    MetaLeft: 'LeftSuper',
    MetaRight: 'RightSuper',
    Escape: 'Esc',
    PrintScreen: 'PrtSc',
    ContextMenu: 'Menu',
    Backquote: '\u0060',
    Backslash: '\u005C',
    IntlBackslash: '\u005C',
    fn: '\uD83C\uDF10 (Fn)',
    CapsLock: 'CapsLock',
    Tab: 'Tab',
    Space: 'Space',
    F1: 'F1', F2: 'F2', F3: 'F3', F4: 'F4', F5: 'F5', F6: 'F6',
    F7: 'F7', F8: 'F8', F9: 'F9', F10: 'F10', F11: 'F11', F12: 'F12',
    Insert: 'Insert',
    Delete: 'Delete',
    Home: 'Home',
    End: 'End',
    PageUp: 'PageUp',
    PageDown: 'PageDown',
    ScrollLock: 'ScrollLock',
    Pause: 'Pause',
    NumLock: 'NumLock'
  };

  var MAC_KEY_DISPLAY_NAMES = {
    ControlRight: 'RightControl',
    ControlLeft: 'Control',
    AltRight: 'RightOption',
    AltLeft: 'Option',
    MetaLeft: 'Command',
    MetaRight: 'RightCommand',
    fn: '\uD83C\uDF10 (Fn)'
  };

  var SHORT_DISPLAY_NAMES = {
    fn: '\uD83C\uDF10 (Fn)',
    ControlLeft: 'Ctrl',
    ControlRight: 'RCtrl',
    AltLeft: '\u2325',
    AltRight: 'RAlt',
    ShiftLeft: '\u21E7',
    ShiftRight: 'RShift',
    CapsLock: 'Caps',
    MetaLeft: '\u2318',
    MetaRight: 'R\u2318'
  };

  var MAC_SHORT_DISPLAY_NAMES = {
    fn: '\uD83C\uDF10 (Fn)',
    ControlLeft: 'Ctrl',
    ControlRight: 'RCtrl',
    AltLeft: '\u2325',
    AltRight: 'R\u2325',
    CapsLock: 'Caps',
    MetaLeft: '\u2318',
    MetaRight: 'R\u2318'
  };

  var REJECTED_KEYS = (function () {
    var keys = [];
    for (var c = 65; c <= 90; c++) keys.push('Key' + String.fromCharCode(c));
    for (var d = 0; d <= 9; d++) keys.push('Digit' + d);
    return keys.concat(['Enter', 'Backspace', 'Period', 'Comma', 'Slash', 'Semicolon', 'Quote',
      'BracketLeft', 'BracketRight', 'Minus', 'Equal']);
  })();

  var CACHE_KEYS = { dictation_key: 'peld_dictation_key', wand_key: 'peld_wand_key', agent_key: 'peld_agent_key' };

  function has(table, code) {
    return Object.prototype.hasOwnProperty.call(table, code);
  }

  function getKeyDisplayName(code) {
    if (isMac && has(MAC_KEY_DISPLAY_NAMES, code)) return MAC_KEY_DISPLAY_NAMES[code];
    if (has(KEY_DISPLAY_NAMES, code)) return KEY_DISPLAY_NAMES[code];
    return code;
  }

  function getShortKeyDisplayName(code) {
    if (isMac && has(MAC_SHORT_DISPLAY_NAMES, code)) return MAC_SHORT_DISPLAY_NAMES[code];
    if (has(SHORT_DISPLAY_NAMES, code)) return SHORT_DISPLAY_NAMES[code];
    return getKeyDisplayName(code);
  }

  function readStorage(key) {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  }

  function writeStorage(key, value) {
    if (typeof value !== 'string') return;
    try { localStorage.setItem(key, value); } catch (e) { /* storage unavailable: labels still update */ }
  }

  function getCachedConfig() {
    var cfg = {};
    Object.keys(CACHE_KEYS).forEach(function (field) {
      var stored = readStorage(CACHE_KEYS[field]);
      cfg[field] = stored ? stored : DEFAULTS[field];
    });
    return cfg;
  }

  function fetchHotkeyConfig(invoke) {
    if (typeof invoke !== 'function') return Promise.resolve(getCachedConfig());
    return Promise.resolve()
      .then(function () { return invoke('get_hotkey_config'); })
      .then(function (cfg) {
        // A reply without a key name for a role keeps the cached or default key for it.
        var fallback = getCachedConfig();
        var result = {};
        Object.keys(CACHE_KEYS).forEach(function (field) {
          var name = cfg && typeof cfg[field] === 'string' && cfg[field] ? cfg[field] : null;
          if (name) writeStorage(CACHE_KEYS[field], name);
          result[field] = name || fallback[field];
        });
        return result;
      }, function (err) {
        console.log('Could not fetch hotkey config from backend:', err);
        return getCachedConfig();
      });
  }

  function writeCache(config) {
    writeStorage(CACHE_KEYS.dictation_key, config.dictation);
    writeStorage(CACHE_KEYS.wand_key, config.wand);
    writeStorage(CACHE_KEYS.agent_key, config.agent);
  }

  // Saves a capture-form configuration. Without an invoke function the choice is only
  // cached. With one, the keys are cached and shown only once the native side has taken
  // them: a refused choice puts the previous keys back into `config` (in place) and the
  // promise resolves with the refusal text so the page can show it; null means accepted.
  function saveConfig(invoke, config) {
    if (typeof invoke !== 'function') {
      writeCache(config);
      refreshAllDisplays();
      return Promise.resolve(null);
    }
    var previous = getCachedConfig();
    var sent = { dictation: config.dictation, wand: config.wand, agent: config.agent };
    return Promise.resolve()
      .then(function () {
        return invoke('update_hotkey_config', {
          dictationKey: sent.dictation,
          wandKey: sent.wand,
          agentKey: sent.agent
        });
      })
      .then(function () {
        writeCache(sent);
        refreshAllDisplays();
        return null;
      }, function (err) {
        console.log('Could not sync hotkey config:', err);
        // Only undo what this save changed: a later save may already have moved on.
        if (config.dictation === sent.dictation && config.wand === sent.wand && config.agent === sent.agent) {
          config.dictation = previous.dictation_key;
          config.wand = previous.wand_key;
          config.agent = previous.agent_key;
        }
        refreshAllDisplays();
        return errorText(err);
      });
  }

  function errorText(err) {
    if (err === undefined || err === null || err === '') return 'Could not save the hotkeys';
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string' && err.message) return err.message;
    return String(err);
  }

  function setTextAll(selector, text) {
    var nodes = document.querySelectorAll(selector);
    for (var i = 0; i < nodes.length; i++) nodes[i].textContent = text;
  }

  function setTextId(id, text) {
    var el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  function refreshAllDisplays(cfg) {
    if (!cfg) cfg = getCachedConfig();
    var dictation = getKeyDisplayName(cfg.dictation_key);
    var wand = getKeyDisplayName(cfg.wand_key);
    var agent = getKeyDisplayName(cfg.agent_key);

    setTextAll('.hotkey-fn', dictation);
    setTextAll('.hotkey-ctrl', wand);
    setTextAll('.hotkey-agent', agent);
    setTextAll('.toggle-key-fn', getShortKeyDisplayName(cfg.dictation_key));
    setTextAll('.toggle-key-ctrl', getShortKeyDisplayName(cfg.wand_key));
    setTextAll('.toggle-key-agent', getShortKeyDisplayName(cfg.agent_key));

    ['hotkey-display', 'hotkey-test', 'next-step-hotkey', 'summary-dictation-key', 'current-hotkey']
      .forEach(function (id) { setTextId(id, dictation); });
    ['summary-wand-key', 'wand-hotkey-display', 'wand-hotkey']
      .forEach(function (id) { setTextId(id, wand); });
    ['summary-agent-key', 'agent-hotkey-display', 'agent-hotkey']
      .forEach(function (id) { setTextId(id, agent); });
    setTextId('wand-screenshot-label', 'Screen context for ' + wand);
  }

  function setupCapture(config, opts) {
    opts = opts || {};
    var capturing = null;     // role being captured
    var captureBtn = null;

    function buttons() {
      return Array.prototype.slice.call(document.querySelectorAll('.hotkey-capture-btn'));
    }

    function kbdOf(btn) {
      return btn.querySelector('kbd');
    }

    function updateDisplays() {
      buttons().forEach(function (btn) {
        var role = btn.getAttribute('data-mode');
        if (!role || !has(config, role)) return;
        var kbd = kbdOf(btn);
        if (kbd) kbd.textContent = getKeyDisplayName(config[role]);
      });
    }

    function unmark(btn) {
      btn.classList.remove('capturing');
      var kbd = kbdOf(btn);
      if (kbd) kbd.classList.remove('capturing');
    }

    // Shows a mark for a while; a second flash before the first ends starts it over.
    function flash(btn, cls, ms) {
      var timers = btn._captureFlashTimers || (btn._captureFlashTimers = {});
      clearTimeout(timers[cls]);
      btn.classList.remove(cls);
      void btn.offsetWidth;
      btn.classList.add(cls);
      timers[cls] = setTimeout(function () { btn.classList.remove(cls); }, ms);
    }

    function stopListening() {
      document.removeEventListener('keydown', handleCaptureKey, true);
      document.removeEventListener('click', handleClickAway, true);
    }

    function cancelCapture() {
      if (!capturing) return;
      stopListening();
      if (captureBtn) unmark(captureBtn);
      capturing = null;
      captureBtn = null;
      updateDisplays();
    }

    function startCapture(btn, role) {
      cancelCapture();
      capturing = role;
      captureBtn = btn;
      btn.classList.add('capturing');
      var kbd = kbdOf(btn);
      if (kbd) {
        kbd.classList.add('capturing');
        kbd.textContent = 'Press a key...';
      }
      document.addEventListener('keydown', handleCaptureKey, true);
      var startedRole = role;
      setTimeout(function () {
        if (capturing === startedRole && captureBtn === btn) {
          document.addEventListener('click', handleClickAway, true);
        }
      }, 0);
    }

    function finishCapture() {
      var btn = captureBtn;
      stopListening();
      if (btn) {
        unmark(btn);
        flash(btn, 'capture-success', 600);
      }
      capturing = null;
      captureBtn = null;
      updateDisplays();
      if (typeof opts.onUpdate === 'function') opts.onUpdate(config);
    }

    function handleCaptureKey(e) {
      if (!capturing) return;
      e.preventDefault();
      e.stopPropagation();
      var code = e.code;
      if (REJECTED_KEYS.indexOf(code) !== -1) {
        if (captureBtn) flash(captureBtn, 'capture-rejected', 400);
        return;
      }
      var previous = config[capturing];
      ['dictation', 'wand', 'agent'].forEach(function (role) {
        if (role !== capturing && config[role] === code) config[role] = previous;
      });
      config[capturing] = code;
      finishCapture();
    }

    function handleClickAway(e) {
      var target = e.target;
      var inside = buttons().some(function (btn) { return btn.contains(target); });
      if (!inside) cancelCapture();
    }

    updateDisplays();

    buttons().forEach(function (btn) {
      btn.addEventListener('click', function (e) {
        e.preventDefault();
        var role = btn.getAttribute('data-mode');
        if (capturing && captureBtn === btn) {
          cancelCapture();
          return;
        }
        startCapture(btn, role);
      });
    });

    return {
      cancel: cancelCapture,
      // Relabels the capture buttons from the record (after a refused save restored it).
      refresh: function () { if (!capturing) updateDisplays(); }
    };
  }

  window.HotkeyUtils = {
    isMac: isMac,
    DEFAULTS: DEFAULTS,
    getKeyDisplayName: getKeyDisplayName,
    getShortKeyDisplayName: getShortKeyDisplayName,
    fetchHotkeyConfig: fetchHotkeyConfig,
    getCachedConfig: getCachedConfig,
    saveConfig: saveConfig,
    setupCapture: setupCapture,
    refreshAllDisplays: refreshAllDisplays
  };
})();
