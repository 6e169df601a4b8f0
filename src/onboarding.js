// First-run wizard: accessibility permission (macOS only), the three keys, a first dictation.
(function () {
  'use strict';

  var invoke = null;
  var listen = null;
  var permPollInterval = null;
  var hotkeyConfig = initialConfig();
  var capture = null;
  var gotText = false;
  var wasProcessing = false;
  var finishing = false;

  function $(id) {
    return document.getElementById(id);
  }

  function analytics() {
    return typeof Analytics !== 'undefined' && Analytics ? Analytics : null;
  }

  function initialConfig() {
    var cached = HotkeyUtils.getCachedConfig();
    return { dictation: cached.dictation_key, wand: cached.wand_key, agent: cached.agent_key };
  }

  function label(code) {
    return HotkeyUtils.getKeyDisplayName(code);
  }

  function setText(id, text) {
    var el = $(id);
    if (el) el.textContent = text;
  }

  function updateKeyDisplays() {
    setText('dictation-key-display', label(hotkeyConfig.dictation));
    setText('wand-key-display', label(hotkeyConfig.wand));
    setText('agent-key-display', label(hotkeyConfig.agent));
    setText('try-hotkey', label(hotkeyConfig.dictation));
    setText('hotkey-name', label(hotkeyConfig.dictation));
    setText('wand-key-name', label(hotkeyConfig.wand));
    setText('agent-key-name', label(hotkeyConfig.agent));
  }

  function showHotkeyError(text) {
    var line = $('hotkey-error');
    if (!line) return;
    line.textContent = text || '';
    line.style.display = text ? '' : 'none';
  }

  function sameKeys(a, b) {
    return a.dictation === b.dictation && a.wand === b.wand && a.agent === b.agent;
  }

  // Saves the keys; a refusal puts the previous keys back on screen with the reason.
  // Resolves true when the keys now shown are the ones in force.
  function saveKeys() {
    var chosen = { dictation: hotkeyConfig.dictation, wand: hotkeyConfig.wand, agent: hotkeyConfig.agent };
    return HotkeyUtils.saveConfig(invoke, hotkeyConfig).then(function (refusal) {
      if (!refusal) {
        showHotkeyError('');
        return true;
      }
      updateKeyDisplays();
      showHotkeyError(refusal);
      // Nothing was put back: the keys shown are already the previous ones.
      return sameKeys(chosen, hotkeyConfig);
    });
  }

  function setStatus(text) {
    var status = $('try-status');
    var el = status ? status.querySelector('.try-status-text') : null;
    if (el) el.textContent = text;
  }

  function goToStep2() {
    var a = analytics();
    if (a) a.onboardingStepViewed('hotkeys');
    $('dot-1').classList.remove('active');
    $('dot-1').classList.add('done');
    $('line-1').classList.add('done');
    $('dot-2').classList.add('active');
    $('step-1').classList.remove('active');
    $('step-2').classList.add('active');
  }

  function goToStep3() {
    var a = analytics();
    if (a) a.onboardingStepViewed('try_dictation');
    $('dot-2').classList.remove('active');
    $('dot-2').classList.add('done');
    $('line-2').classList.add('done');
    $('dot-3').classList.add('active');
    $('step-2').classList.remove('active');
    $('step-3').classList.add('active');
    updateKeyDisplays();
    setupStep3();
  }

  function showText(text) {
    gotText = true;
    var input = $('try-input');
    if (input) input.value = text;
    showSuccess();
  }

  function tryFetchFinalText() {
    if (gotText) return Promise.resolve();
    return invoke('get_final_text').then(function (text) {
      if (typeof text === 'string' && text !== '' && !gotText) showText(text);
    }, function (err) {
      console.log('get_final_text fallback failed:', err);
    });
  }

  function onStateChanged(event) {
    var state = event ? event.payload : null;
    var input = $('try-input');
    var status = $('try-status');
    if (input) input.classList.remove('listening');
    if (status) status.classList.remove('listening');
    if (state === 'listening') {
      if (input) input.classList.add('listening');
      if (status) status.classList.add('listening');
      setStatus('Listening...');
    } else if (state === 'processing') {
      wasProcessing = true;
      setStatus('Processing...');
    } else if (state === 'injecting') {
      setStatus('Done!');
      if (wasProcessing) tryFetchFinalText();
    } else {
      setStatus('Ready');
      if (wasProcessing && !gotText) tryFetchFinalText();
      wasProcessing = false;
    }
  }

  function onFinalText(event) {
    var text = event ? event.payload : null;
    if (typeof text === 'string' && text !== '' && !gotText) showText(text);
  }

  function onGatewayError() {
    setStatus('Error \u2014 try again');
    var status = $('try-status');
    if (status) status.classList.remove('listening');
    wasProcessing = false;
  }

  function setupStep3() {
    gotText = false;
    wasProcessing = false;
    Promise.resolve()
      .then(function () { return listen('state-changed', onStateChanged); })
      .then(function () { return listen('final-text', onFinalText); })
      .then(function () { return listen('gateway-error', onGatewayError); })
      .catch(function (err) { console.log('Could not listen for session events:', err); });
  }

  function showSuccess() {
    $('success-panel').classList.remove('hidden');
    $('dot-3').classList.remove('active');
    $('dot-3').classList.add('done');
    setTimeout(finishOnboarding, 2000);
  }

  function finishOnboarding() {
    if (finishing) return;
    finishing = true;
    var a = analytics();
    if (a) a.onboardingCompleted();
    // The keys are cached once the native side has answered, so wait for it before leaving.
    saveKeys().then(function () {
      try { localStorage.setItem('peld_onboarding_complete', 'true'); } catch (e) { /* ignored */ }
      window.location.href = 'app.html#home';
    });
  }

  function startPermPolling() {
    if (permPollInterval) return;
    permPollInterval = setInterval(function () {
      if (!invoke) return;
      invoke('recheck_prereq_status').then(function (status) {
        if (!status || status.macos_accessibility !== true || !permPollInterval) return;
        clearInterval(permPollInterval);
        permPollInterval = null;
        var a = analytics();
        if (a) a.permissionGranted('accessibility');
        var line = $('perm-status');
        line.classList.add('granted');
        line.textContent = '';
        var tick = document.createElement('span');
        tick.className = 'tick';
        tick.textContent = '\u2713';
        line.appendChild(tick);
        line.appendChild(document.createTextNode('Permission granted!'));
        setTimeout(goToStep2, 1000);
      }, function (err) {
        console.log('Prereq recheck failed:', err);
      });
    }, 2000);
  }

  function waitForBridge() {
    return new Promise(function (resolve) {
      var tries = 0;
      (function check() {
        var bridge = window.__PELD__;
        if (bridge && bridge.core && typeof bridge.core.invoke === 'function') {
          resolve(bridge);
          return;
        }
        if (++tries >= 20) {
          resolve(null);
          return;
        }
        setTimeout(check, 100);
      })();
    });
  }

  async function initOnboarding() {
    var a = analytics();
    if (a) a.onboardingStarted();

    var bridge = await waitForBridge();
    if (!bridge) {
      console.error('Page bridge (window.__PELD__) is not available; onboarding cannot continue');
      return;
    }
    invoke = function (name, args) { return bridge.core.invoke(name, args); };
    listen = function (name, handler) { return bridge.event.listen(name, handler); };

    var cfg = await HotkeyUtils.fetchHotkeyConfig(invoke);
    hotkeyConfig.dictation = cfg.dictation_key;
    hotkeyConfig.wand = cfg.wand_key;
    hotkeyConfig.agent = cfg.agent_key;
    updateKeyDisplays();

    $('skip-btn').addEventListener('click', function (e) {
      e.preventDefault();
      finishOnboarding();
    });
    var continueBtn = $('hotkey-continue-btn');
    continueBtn.addEventListener('click', function () {
      continueBtn.disabled = true;
      saveKeys().then(function (inForce) {
        continueBtn.disabled = false;
        if (inForce) goToStep3();
        else if (capture) capture.refresh();
      });
    });

    capture = HotkeyUtils.setupCapture(hotkeyConfig, {
      onUpdate: function () {
        showHotkeyError('');
        setText('try-hotkey', label(hotkeyConfig.dictation));
        setText('hotkey-name', label(hotkeyConfig.dictation));
        setText('wand-key-name', label(hotkeyConfig.wand));
        setText('agent-key-name', label(hotkeyConfig.agent));
      }
    });

    if (!HotkeyUtils.isMac) {
      goToStep2();
      return;
    }

    try {
      var status = await invoke('recheck_prereq_status');
      if (status && status.macos_accessibility === true) {
        goToStep2();
        return;
      }
    } catch (err) {
      console.log('Could not check prereq status:', err);
    }

    if (a) a.onboardingStepViewed('permissions');
    $('open-settings-btn').addEventListener('click', function () {
      invoke('open_accessibility_settings').catch(function (err) {
        console.log('Could not open settings:', err);
      });
    });
    startPermPolling();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', initOnboarding);
  else initOnboarding();
})();
