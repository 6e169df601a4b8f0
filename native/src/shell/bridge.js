// The page bridge, injected into every page before the page's own scripts run.
// window.__PELD__ offers: core.invoke, event.listen, window.getCurrentWindow, app.getVersion,
// updater.check, process.relaunch, store (refused to pages). Calls made before the channel to
// the native side is up are queued, so pages never see a half-made bridge.
(function () {
  'use strict';
  if (window.__PELD__) return;
  var pending = new Map();
  var listeners = new Map();
  var waiters = [];
  var host = null;
  var nextId = 1;
  var nextListener = 1;

  function ready() {
    return host ? Promise.resolve(host) : new Promise(function (resolve) { waiters.push(resolve); });
  }

  function invoke(name, args) {
    return ready().then(function (h) {
      return new Promise(function (resolve, reject) {
        var id = String(nextId++);
        pending.set(id, { resolve: resolve, reject: reject });
        h.invoke(id, String(name), JSON.stringify(args === undefined || args === null ? {} : args));
      });
    });
  }

  function listen(event, handler) {
    return invoke('plugin:event|listen', { event: String(event) }).then(function () {
      var set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      var entry = { handler: handler, id: nextListener++ };
      set.add(entry);
      return function unlisten() {
        set.delete(entry);
        invoke('plugin:event|unlisten', { event: String(event), eventId: entry.id }).catch(function () {});
      };
    });
  }

  var currentWindow = {
    label: null,
    startDragging: function () { return invoke('plugin:window|start_dragging', {}); },
    setSize: function (width, height) {
      if (width && typeof width === 'object') { height = width.height; width = width.width; }
      return invoke('plugin:window|set_size', { width: width, height: height });
    },
    setTitle: function (title) { return invoke('plugin:window|set_title', { title: String(title) }); },
    title: function () { return invoke('plugin:window|title', {}); },
    isVisible: function () { return invoke('plugin:window|is_visible', {}); },
    isFocused: function () { return invoke('plugin:window|is_focused', {}); },
    outerPosition: function () { return invoke('plugin:window|outer_position', {}); },
    innerSize: function () { return invoke('plugin:window|inner_size', {}); },
    // The rounded rectangle a transparent window's page draws on, in CSS pixels; the window
    // is cut to it where the desktop cannot show transparency.
    setShape: function (shape) {
      return ready().then(function (h) {
        h.setShape(Math.round(shape.x), Math.round(shape.y), Math.round(shape.width), Math.round(shape.height),
          Math.round(shape.radius || 0));
      });
    },
  };

  function makeUpdate(info) {
    if (!info) return null;
    return {
      version: info.version,
      date: info.date,
      body: info.body,
      currentVersion: info.currentVersion,
      downloadAndInstall: function (onEvent) {
        var channel = 'updater-progress-' + info.rid;
        return listen(channel, function (e) {
          if (typeof onEvent === 'function') { try { onEvent(e.payload); } catch (err) { console.error(err); } }
        }).then(function (unlisten) {
          return invoke('plugin:updater|download_and_install', { rid: info.rid, channel: channel }).then(
            function (v) { unlisten(); return v; },
            function (err) { unlisten(); throw err; });
        });
      },
    };
  }

  function storeCall(cmd) {
    return function (args) { return invoke('plugin:store|' + cmd, args || {}); };
  }

  window.__PELD__ = {
    core: { invoke: invoke },
    event: { listen: listen },
    window: { getCurrentWindow: function () { return currentWindow; } },
    app: {
      getVersion: function () { return invoke('plugin:app|version', {}); },
      getName: function () { return invoke('plugin:app|name', {}); },
    },
    updater: {
      check: function () { return invoke('plugin:updater|check', {}).then(makeUpdate); },
    },
    process: {
      relaunch: function () { return invoke('plugin:process|restart', {}); },
      exit: function (code) { return invoke('plugin:process|exit', { code: code || 0 }); },
    },
    store: { get: storeCall('get'), set: storeCall('set'), save: storeCall('save') },
  };

  // fetch() cannot load the embedded scheme in this engine: serve peld: URLs through XHR.
  var nativeFetch = window.fetch;
  window.fetch = function (input, init) {
    var url = new URL(typeof input === 'string' ? input : input.url, location.href);
    if (url.protocol !== 'peld:') return nativeFetch.apply(this, arguments);
    init = init || {};
    return new Promise(function (resolve, reject) {
      var x = new XMLHttpRequest();
      x.open(init.method || 'GET', url.href);
      x.responseType = 'arraybuffer';
      x.onload = function () {
        var headers = new Headers();
        x.getAllResponseHeaders().trim().split(/\r?\n/).forEach(function (l) {
          var i = l.indexOf(':');
          if (i > 0) headers.append(l.slice(0, i).trim(), l.slice(i + 1).trim());
        });
        resolve(new Response(x.response, { status: x.status || 200, statusText: x.statusText, headers: headers }));
      };
      x.onerror = function () { reject(new TypeError('Failed to fetch ' + url.href)); };
      x.send(init.body === undefined ? null : init.body);
    });
  };

  function start() {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var h = channel.objects.peldBridge;
      h.reply.connect(function (id, ok, payload) {
        var p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        var value;
        try { value = JSON.parse(payload); } catch (e) { value = payload; }
        if (ok) p.resolve(value); else p.reject(value);
      });
      h.event.connect(function (name, payload) {
        var set = listeners.get(name);
        if (!set) return;
        var value;
        try { value = JSON.parse(payload); } catch (e) { value = payload; }
        Array.from(set).forEach(function (entry) {
          try { entry.handler({ event: name, id: entry.id, payload: value }); } catch (err) { console.error(err); }
        });
      });
      currentWindow.label = h.label;
      host = h;
      waiters.splice(0).forEach(function (resolve) { resolve(h); });
    });
  }

  (function wait(n) {
    if (typeof qt !== 'undefined' && qt.webChannelTransport) start();
    else if (n < 400) setTimeout(function () { wait(n + 1); }, 5);
  })(0);
})();
