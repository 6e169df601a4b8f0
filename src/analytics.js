// Product-usage events of the pages. Defines the global `Analytics`, one method per event,
// on top of the analytics client library that is embedded with the pages ("posthog.js").
// The project key and the ingestion endpoint are build settings, written into the
// packed copy of this file; with no key, the library is never loaded and nothing is sent.
(function () {
  'use strict';

  var PROJECT_KEY = setting('@PELD_ANALYTICS_KEY@');
  var API_HOST = setting('@PELD_ANALYTICS_HOST@');
  var LIBRARY_PATH = 'posthog.js';
  var MAX_TEXT = 200;

  // A placeholder the build did not fill reads as no setting.
  function setting(value) {
    return /^@[A-Z_]+@$/.test(value) ? '' : value;
  }

  // The client's loader stub: records calls until the library takes over the global.
  function installStub(doc, posthog) {
    if (posthog.__SV) return posthog;
    window.posthog = posthog;
    posthog._i = [];
    posthog.init = function (key, options, name) {
      function stubMethod(target, method) {
        var parts = method.split('.');
        if (parts.length === 2) {
          target = target[parts[0]];
          method = parts[1];
        }
        target[method] = function () {
          target.push([method].concat(Array.prototype.slice.call(arguments, 0)));
        };
      }
      var script = doc.createElement('script');
      script.type = 'text/javascript';
      script.async = true;
      script.src = LIBRARY_PATH;
      var first = doc.getElementsByTagName('script')[0];
      if (first && first.parentNode) first.parentNode.insertBefore(script, first);
      else (doc.head || doc.documentElement).appendChild(script);

      var instance = posthog;
      if (name !== undefined) instance = posthog[name] = [];
      else name = 'posthog';
      instance.people = instance.people || [];
      instance.toString = function (quiet) {
        var label = 'posthog';
        if (name !== 'posthog') label += '.' + name;
        if (!quiet) label += ' (stub)';
        return label;
      };
      instance.people.toString = function () { return instance.toString(1) + '.people (stub)'; };
      var methods = ('capture identify alias people.set people.set_once set_config register ' +
        'register_once unregister opt_out_capturing has_opted_out_capturing opt_in_capturing ' +
        'reset isFeatureEnabled onFeatureFlags getFeatureFlag getFeatureFlagPayload ' +
        'reloadFeatureFlags group resetGroups setPersonProperties get_distinct_id').split(' ');
      for (var i = 0; i < methods.length; i++) stubMethod(instance, methods[i]);
      posthog._i.push([key, options, name]);
    };
    posthog.__SV = 1;
    return posthog;
  }

  function detectOS() {
    var platform = String((navigator && navigator.platform) || '').toUpperCase();
    if (platform.indexOf('MAC') !== -1) return 'macos';
    if (platform.indexOf('WIN') !== -1) return 'windows';
    return 'linux';
  }

  var client = installStub(document, window.posthog || []);

  if (PROJECT_KEY && API_HOST) {
    client.init(PROJECT_KEY, {
      api_host: API_HOST,
      autocapture: false,
      capture_pageview: false,
      capture_pageleave: false,
      persistence: 'localStorage',
      // The pages run no code from the network: the library stays as embedded.
      disable_external_dependency_loading: true,
      loaded: function (ph) {
        ph.register({ platform: 'desktop', os: detectOS() });
      }
    });
  }

  function ph() {
    // The library replaces the global stub when it loads.
    return window.posthog || client;
  }

  function capture(event, properties) {
    try {
      if (properties === undefined) ph().capture(event);
      else ph().capture(event, properties);
    } catch (e) {
      // Analytics never disturbs the page.
    }
  }

  function cut(value) {
    return String(value).slice(0, MAX_TEXT);
  }

  var _sessionMode = null;
  var _sessionStartTime = null;
  var _sessionWordCount = 0;

  window.Analytics = {
    identify: function (uid) {
      if (!uid) return;
      try { ph().identify(uid); } catch (e) { /* ignored */ }
    },
    reset: function () {
      try { ph().reset(); } catch (e) { /* ignored */ }
    },
    appOpened: function () { capture('app_opened'); },
    signinCompleted: function (method) { capture('signin_completed', { method: method }); },
    signinFailed: function (method, error) { capture('signin_failed', { method: method, error: cut(error) }); },
    signupCompleted: function (method) { capture('signup_completed', { method: method }); },
    signupFailed: function (method, error) { capture('signup_failed', { method: method, error: cut(error) }); },
    signedOut: function () { capture('signed_out'); },
    onboardingStarted: function () { capture('onboarding_started'); },
    onboardingStepViewed: function (step) { capture('onboarding_step_viewed', { step: step }); },
    permissionGranted: function (permission) { capture('permission_granted', { permission: permission }); },
    permissionDenied: function (permission) { capture('permission_denied', { permission: permission }); },
    onboardingCompleted: function () { capture('onboarding_completed'); },
    voiceSessionStarted: function (mode, source) {
      _sessionMode = mode;
      _sessionStartTime = Date.now();
      _sessionWordCount = 0;
      capture('voice_session_started', { mode: mode, source: source || 'hotkey' });
    },
    voiceSessionEnded: function (hadError) {
      var duration = _sessionStartTime !== null ? Date.now() - _sessionStartTime : 0;
      capture('voice_session_ended', {
        mode: _sessionMode || 'dictation',
        word_count: _sessionWordCount,
        duration_ms: duration,
        had_error: !!hadError
      });
      _sessionMode = null;
      _sessionStartTime = null;
      _sessionWordCount = 0;
    },
    voiceSessionError: function (errorType) { capture('voice_session_error', { error_type: cut(errorType) }); },
    textInjected: function (mode, wordCount) {
      _sessionWordCount = wordCount || 0;
      capture('text_injected', { mode: mode, word_count: wordCount || 0 });
    },
    textInjectionFailed: function (error) { capture('text_injection_failed', { error: cut(error) }); },
    settingsChanged: function (setting, value) { capture('settings_changed', { setting: setting, value: value }); },
    languageSelected: function (languageCode) { capture('language_selected', { language_code: languageCode }); },
    modeSwitched: function (fromMode, toMode) { capture('mode_switched', { from_mode: fromMode, to_mode: toMode }); },
    dictationModeChanged: function (mode) { capture('dictation_mode_changed', { mode: mode }); },
    integrationConnected: function (service) { capture('integration_connected', { service: service }); },
    integrationDisconnected: function (service) { capture('integration_disconnected', { service: service }); },
    pageViewed: function (page) { capture('page_viewed', { page: page }); }
  };
})();
