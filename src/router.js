// Dashboard shell: shows one page section at a time by the address fragment, runs the page
// hooks, and owns what the pages share (the bridge functions, the user line, sign-out, the
// background update check and its widget, the accessibility banner).
var ROUTES = ['home', 'superpowers', 'agents', 'context', 'settings', 'history', 'dictionary', 'snippets'];

var sharedInvoke = null;
var sharedListen = null;
var _availableUpdate = null;
var _updateReady = null;

var _initializedPages = new Set();
var _currentRoute = null;

// A build setting; the packed copy of this file carries it.
var SUPPORT_EMAIL = (function (value) {
  return /^@[A-Z_]+@$/.test(value) ? 'support@peld.invalid' : value;
})('@PELD_SUPPORT_EMAIL@');

var UPDATE_CHECK_INTERVAL_MS = 4 * 60 * 60 * 1000;

function _bridge() {
  return window.__PELD__ || null;
}

function _callHook(name) {
  var hook = window[name];
  if (typeof hook === 'function') hook();
}

function navigateTo(route) {
  if (ROUTES.indexOf(route) === -1) route = 'home';

  if (_currentRoute && _currentRoute !== route) _callHook('leave_' + _currentRoute);

  ROUTES.forEach(function (r) {
    var section = document.getElementById('page-' + r);
    if (section) section.style.display = 'none';
  });
  var shown = document.getElementById('page-' + route);
  if (shown) shown.style.display = 'block';
  _currentRoute = route;

  var items = document.querySelectorAll('.sidebar-nav .nav-item');
  for (var i = 0; i < items.length; i++) {
    var itemRoute = items[i].getAttribute('data-route');
    var active = itemRoute === route ||
      (itemRoute === 'settings' && (route === 'dictionary' || route === 'snippets'));
    items[i].classList.toggle('active', active);
  }

  if (location.hash !== '#' + route) {
    history.replaceState(null, '', '#' + route);
  }

  if (typeof Analytics !== 'undefined' && Analytics) Analytics.pageViewed(route);

  if (!_initializedPages.has(route)) {
    _initializedPages.add(route);
    _callHook('init_' + route);
  }
  _callHook('refresh_' + route);
}

function sharedFetchUserInfo() {
  if (!sharedInvoke) return Promise.resolve();
  return sharedInvoke('auth_get_user').then(function (user) {
    if (!user) return;
    var line = document.getElementById('user-email');
    if (line) line.textContent = user.email || '';
    if (typeof Analytics !== 'undefined' && Analytics) Analytics.identify(user.uid || user.email);
  }).catch(function (err) {
    console.log('Could not fetch user info:', err);
  });
}

function sharedSignOut() {
  if (!sharedInvoke) return Promise.resolve();
  return sharedInvoke('auth_sign_out').then(function () {
    if (typeof Analytics !== 'undefined' && Analytics) {
      Analytics.signedOut();
      Analytics.reset();
    }
    window.location.href = 'welcome.html';
  }).catch(function (err) {
    console.error('Sign out failed:', err);
  });
}

function _silentUpdateCheck() {
  var bridge = _bridge();
  if (!bridge || !bridge.updater || typeof bridge.updater.check !== 'function') return Promise.resolve();
  return Promise.resolve().then(function () { return bridge.updater.check(); }).then(function (update) {
    if (!update) return;
    console.log('Update available: v' + update.version);
    _availableUpdate = update;
    var entry = document.querySelector('.sidebar-nav .nav-item[data-route="settings"]');
    if (entry && !entry.querySelector('.update-dot')) {
      var dot = document.createElement('span');
      dot.className = 'update-dot';
      dot.title = 'Update available';
      entry.appendChild(dot);
    }
    return Promise.resolve().then(function () { return update.downloadAndInstall(); }).then(function () {
      _availableUpdate = null;
      _updateReady = update.version;
      _showUpdateWidget(update.version);
    }, function (err) {
      console.log('Auto-install failed, user can install from Settings:', err);
    });
  }).catch(function (err) {
    console.log('Silent update check failed:', err);
  });
}

function _showUpdateWidget(version) {
  var widget = document.getElementById('update-widget');
  if (!widget) return;
  var label = document.getElementById('update-widget-label');
  if (label) label.textContent = 'v' + version + ' ready';
  widget.style.display = 'flex';
  var dot = document.querySelector('.update-dot');
  if (dot) dot.remove();
  var btn = document.getElementById('update-widget-btn');
  if (btn && !btn._relaunchWired) {
    btn._relaunchWired = true;
    btn.addEventListener('click', function () {
      var bridge = _bridge();
      if (bridge && bridge.process && typeof bridge.process.relaunch === 'function') {
        Promise.resolve(bridge.process.relaunch()).catch(function (err) {
          console.error('Relaunch failed:', err);
        });
      }
    });
  }
}

function _showAccessibilityBanner(form) {
  var banner = document.getElementById('accessibility-banner');
  if (!banner) return;
  var title = document.getElementById('accessibility-banner-title');
  var desc = document.getElementById('accessibility-banner-desc');
  var btn = document.getElementById('accessibility-banner-btn');
  if (form === 'stale') {
    if (title) title.textContent = 'Hotkeys not working';
    // Fixed text of the page itself, not outside data.
    if (desc) desc.innerHTML = '<strong>Remove</strong> Peld from Accessibility (\u2212 button), then <strong>re-add</strong> it (+ button).';
  } else {
    if (title) title.textContent = 'Accessibility permission needed';
    if (desc) desc.textContent = 'Peld needs Accessibility access for global hotkeys. Please grant it in System Settings.';
  }
  if (btn) btn.textContent = 'Open Settings';
  banner.style.display = 'flex';
}

function _initAccessibilityBanner() {
  var banner = document.getElementById('accessibility-banner');
  if (!sharedInvoke || !sharedListen || !banner) return Promise.resolve();

  var openBtn = document.getElementById('accessibility-banner-btn');
  if (openBtn) {
    openBtn.addEventListener('click', function () {
      sharedInvoke('open_accessibility_settings').catch(function (err) {
        console.error('Could not open accessibility settings:', err);
      });
    });
  }
  var closeBtn = document.getElementById('accessibility-banner-close');
  if (closeBtn) {
    closeBtn.addEventListener('click', function () { banner.style.display = 'none'; });
  }

  var checks = sharedInvoke('is_hotkey_active').then(function (active) {
    if (active !== false) return;
    return sharedInvoke('recheck_prereq_status').then(function (status) {
      if (!status) return;
      if (status.macos_accessibility === true) _showAccessibilityBanner('stale');
      else if (status.macos_accessibility === false) _showAccessibilityBanner('missing');
    });
  }).catch(function (err) {
    console.log('Could not check hotkey status:', err);
  });

  var listening = Promise.all([
    sharedListen('accessibility-stale', function () { _showAccessibilityBanner('stale'); }),
    sharedListen('accessibility-missing', function () { _showAccessibilityBanner('missing'); }),
    sharedListen('accessibility-ok', function () { banner.style.display = 'none'; })
  ]).catch(function (err) {
    console.log('Could not listen for accessibility events:', err);
  });

  return Promise.all([checks, listening]);
}

function _routeFromHash() {
  var route = (location.hash || '').replace(/^#/, '');
  return route || 'home';
}

function _waitForBridge() {
  return new Promise(function (resolve) {
    var tries = 0;
    (function check() {
      var bridge = _bridge();
      if (bridge && bridge.core && typeof bridge.core.invoke === 'function') {
        resolve(bridge);
        return;
      }
      tries++;
      if (tries >= 20) {
        resolve(null);
        return;
      }
      setTimeout(check, 100);
    })();
  });
}

function _startDashboard() {
  return _waitForBridge().then(function (bridge) {
    if (!bridge) return;
    sharedInvoke = function (name, args) { return bridge.core.invoke(name, args); };
    sharedListen = function (name, handler) { return bridge.event.listen(name, handler); };
    return sharedFetchUserInfo().then(function () {
      _initAccessibilityBanner();
      _silentUpdateCheck();
      setInterval(_silentUpdateCheck, UPDATE_CHECK_INTERVAL_MS);
      try {
        return Promise.resolve(bridge.window.getCurrentWindow().setTitle('Peld')).catch(function () {});
      } catch (e) {
        return undefined;
      }
    });
  }).then(function () {
    var signOut = document.getElementById('sign-out-btn');
    if (signOut) signOut.addEventListener('click', function () { sharedSignOut(); });

    var help = document.getElementById('help-link');
    if (help) {
      help.addEventListener('click', function (e) {
        e.preventDefault();
        if (sharedInvoke) {
          sharedInvoke('open_url', { url: 'mailto:' + SUPPORT_EMAIL }).catch(function () {});
        }
      });
    }

    var nav = document.querySelector('.sidebar-nav');
    if (nav) {
      nav.addEventListener('click', function (e) {
        var item = e.target.closest('.nav-item');
        if (!item || !nav.contains(item)) return;
        e.preventDefault();
        location.hash = '#' + item.getAttribute('data-route');
      });
    }
    window.addEventListener('hashchange', function () { navigateTo(_routeFromHash()); });

    navigateTo(_routeFromHash());
  });
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', _startDashboard);
} else {
  _startDashboard();
}
