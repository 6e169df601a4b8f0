// Welcome and sign-in page: checks the microphone, restores a saved sign-in, or lets the
// user sign in (Google or e-mail), create an account or ask for a password reset; then
// moves on to onboarding or the dashboard.
(function () {
  'use strict';

  var VIEWS = ['landing-view', 'email-view', 'loading-state', 'mic-permission', 'unremembered-view'];
  var invoke = null;
  var signInWired = false;

  function $(id) {
    return document.getElementById(id);
  }

  function analytics() {
    return typeof Analytics !== 'undefined' && Analytics ? Analytics : null;
  }

  function showView(id) {
    VIEWS.forEach(function (v) {
      var el = $(v);
      if (el) el.style.display = 'none';
    });
    var shown = $(id);
    if (shown) shown.style.display = '';
  }

  function showLine(el, text) {
    if (!el) return;
    el.textContent = text;
    el.style.display = '';
  }

  function hideLine(el) {
    if (el) el.style.display = 'none';
  }

  function errorText(err) {
    if (err === undefined || err === null) return '';
    if (typeof err === 'string') return err;
    if (typeof err.message === 'string') return err.message;
    return String(err);
  }

  function friendlyAuthError(err) {
    var text = errorText(err);
    if (!text) return 'Something went wrong. Please try again.';
    var upper = text.toUpperCase();
    if (upper.indexOf('EMAIL_NOT_FOUND') !== -1) return 'No account found with this email.';
    if (upper.indexOf('INVALID_PASSWORD') !== -1 || upper.indexOf('INVALID_LOGIN_CREDENTIALS') !== -1) return 'Incorrect password.';
    if (upper.indexOf('EMAIL_EXISTS') !== -1) return 'Account already exists. Try signing in.';
    if (upper.indexOf('WEAK_PASSWORD') !== -1) return 'Password must be at least 6 characters.';
    if (upper.indexOf('TOO_MANY_ATTEMPTS') !== -1) return 'Too many attempts. Please wait and try again.';
    if (upper.indexOf('NETWORK') !== -1 || upper.indexOf('FETCH') !== -1) return 'Network error. Check your internet connection.';
    return text.length > 100 ? text.slice(0, 100) + '...' : text;
  }

  function leave() {
    var done = null;
    try { done = localStorage.getItem('peld_onboarding_complete'); } catch (e) { /* ignored */ }
    window.location.href = done ? 'app.html#home' : 'onboarding.html';
  }

  // After a sign-in: on to the next page, unless the sign-in could not be stored (no
  // unlocked keyring), which the user learns before going on.
  function signedIn(user) {
    if (!user || user.remembered !== false) {
      leave();
      return;
    }
    setBusy(false);
    showView('unremembered-view');
    $('unremembered-continue-btn').addEventListener('click', leave);
  }

  function setBusy(busy) {
    var nodes = document.querySelectorAll('.btn, input');
    for (var i = 0; i < nodes.length; i++) nodes[i].disabled = busy;
  }

  function setBadges() {
    var mac = String(navigator.platform || '').toUpperCase().indexOf('MAC') !== -1;
    var labels = mac ? ['\uD83C\uDF10 (Fn)', 'Control', 'Option'] : ['RightCtrl', 'RightAlt', 'CapsLock'];
    ['badge-dictation', 'badge-wand', 'badge-agent'].forEach(function (id, i) {
      var el = $(id);
      if (el) el.textContent = labels[i];
    });
  }

  function showSignInForm() {
    $('reset-form').style.display = 'none';
    hideLine($('reset-message'));
    $('auth-form').style.display = '';
    $('email-title').textContent = 'Sign in with Email';
    $('back-btn').style.display = '';
  }

  function emailAuth(command, method, completed, failed, fields) {
    setBusy(true);
    var line = $('error-message');
    hideLine(line);
    return invoke(command, { email: fields.email, password: fields.password }).then(function (user) {
      var a = analytics();
      if (a) a[completed](method);
      signedIn(user);
    }, function (err) {
      var a = analytics();
      if (a) a[failed](method, err);
      showLine(line, friendlyAuthError(err));
      setBusy(false);
    });
  }

  function readFields() {
    return { email: $('email-input').value.trim(), password: $('password-input').value };
  }

  function wireSignIn() {
    if (signInWired) return;
    signInWired = true;

    $('email-btn').addEventListener('click', function () {
      hideLine($('landing-message'));
      showView('email-view');
    });
    $('back-btn').addEventListener('click', function () {
      hideLine($('error-message'));
      showView('landing-view');
    });

    $('google-btn').addEventListener('click', function () {
      var line = $('landing-message');
      hideLine(line);
      invoke('auth_sign_in_google').then(function (user) {
        var a = analytics();
        if (a) a.signinCompleted('google');
        signedIn(user);
      }, function (err) {
        var a = analytics();
        if (a) a.signinFailed('google', err);
        showLine(line, friendlyAuthError(err));
      });
    });

    $('auth-form').addEventListener('submit', function (e) {
      e.preventDefault();
      var fields = readFields();
      if (!fields.email || !fields.password) return;
      emailAuth('auth_sign_in_email', 'email', 'signinCompleted', 'signinFailed', fields);
    });

    $('signup-btn').addEventListener('click', function () {
      var fields = readFields();
      if (!fields.email || !fields.password) {
        showLine($('error-message'), 'Enter email and password to create account');
        return;
      }
      emailAuth('auth_sign_up_email', 'email', 'signupCompleted', 'signupFailed', fields);
    });

    $('forgot-link').addEventListener('click', function (e) {
      e.preventDefault();
      $('auth-form').style.display = 'none';
      $('reset-form').style.display = '';
      $('email-title').textContent = 'Reset Password';
      $('back-btn').style.display = 'none';
    });

    $('reset-cancel-btn').addEventListener('click', showSignInForm);

    $('reset-send-btn').addEventListener('click', function () {
      var line = $('reset-message');
      var email = $('reset-email-input').value.trim();
      line.classList.remove('success');
      if (!email) {
        showLine(line, 'Please enter your email address.');
        return;
      }
      invoke('auth_send_password_reset', { email: email }).then(function () {
        line.classList.add('success');
        showLine(line, 'Reset email sent! Check your inbox.');
        setTimeout(showSignInForm, 2000);
      }, function (err) {
        showLine(line, friendlyAuthError(err));
      });
    });
  }

  function showLanding() {
    showView('landing-view');
    wireSignIn();
  }

  function checkSaved() {
    return invoke('auth_check_saved').then(function (user) {
      if (user) {
        console.log('Restored saved sign-in for', user.email);
        leave();
        return;
      }
      showLanding();
    }, function (err) {
      console.log('Saved sign-in check failed:', err);
      showLanding();
    });
  }

  function wireMicView() {
    $('mic-open-settings-btn').addEventListener('click', function () {
      invoke('open_mic_settings').catch(function (err) {
        console.log('Could not open microphone settings:', err);
      });
    });
    var again = $('mic-check-again-btn');
    again.addEventListener('click', function () {
      again.textContent = 'Checking...';
      again.disabled = true;
      invoke('check_mic_access').catch(function () { return true; }).then(function (ok) {
        if (ok === true) {
          checkSaved();
          return;
        }
        again.textContent = 'Try Again';
        again.disabled = false;
      });
    });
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

  function start() {
    setBadges();
    var a = analytics();
    if (a) a.appOpened();
    waitForBridge().then(function (bridge) {
      if (!bridge) {
        console.error('Page bridge (window.__PELD__) is not available; sign-in is disabled');
        showView('landing-view');
        return;
      }
      invoke = function (name, args) { return bridge.core.invoke(name, args); };
      showView('loading-state');
      invoke('check_mic_access').catch(function () { return true; }).then(function (granted) {
        if (granted === false) {
          return invoke('request_mic_access').catch(function () { return false; });
        }
        return true;
      }).then(function (access) {
        var an = analytics();
        if (access !== true) {
          if (an) an.permissionDenied('microphone');
          showView('mic-permission');
          wireMicView();
          return;
        }
        if (an) an.permissionGranted('microphone');
        checkSaved();
      });
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
