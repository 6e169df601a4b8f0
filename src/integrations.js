// Connections page: which outside services the assistant may use, and the flows that
// connect and disconnect them. Every connection is made by the gateway; the page starts it,
// opens the address the gateway answers in the system browser and polls until it reports
// the service connected. Nothing is kept between loads of the dashboard.
var integrations = {
  gmail: false, calendar: false, docs: false, drive: false, contacts: false, slack: false,
  github: false, telegram: false, youtube: false, sheets: false, notion: false, tavily: false,
  imessage: false, linkedin: false, outlook: false, whatsapp: false
};
var GOOGLE_SERVICES = ['gmail', 'calendar', 'docs', 'drive', 'contacts', 'youtube', 'sheets'];
var composioApps = {};
var whatsappQRPollInterval = null;
var _integrationsInvoke = null;

var CONNECT_POLL_MS = 5000;
var CONNECT_POLL_MAX = 60;
var WHATSAPP_POLL_MS = 2000;
var WHATSAPP_POLL_MAX = 90;

// The icons are drawn here (a coloured tile with a glyph) so the page needs nothing from
// outside to be laid out.
var INTEGRATION_CARDS = [
  { key: 'tavily', title: 'Web Search', kind: 'search', icon: ['#0ea5e9', '\u{1F50E}'],
    sentence: 'Search the web for real-time news, facts, and current events by voice.',
    examples: ['Search the web for latest AI news', "What's the current price of Bitcoin?", 'Who won the game last night?'] },
  { key: 'macos', title: 'macOS System', kind: 'builtin', icon: ['#334155', '\u{1F4BB}'],
    sentence: 'Control your Mac hands-free \u2014 apps, volume, timers, and more.',
    examples: ['Open Safari', 'Set the volume to 50', 'Set a timer for 5 minutes', "What's my battery level?", 'Read my clipboard'] },
  { key: 'gmail', title: 'Gmail', kind: 'service', icon: ['#ea4335', 'M'],
    sentence: 'Read, reply, and send emails by voice.',
    examples: ['Send an email to John about the meeting', 'Read my latest emails', "Reply to Sarah's email"] },
  { key: 'outlook', title: 'Outlook', kind: 'service', icon: ['#0a64ad', 'O'],
    sentence: 'Read, reply, and send Outlook emails by voice.',
    examples: ['Check my Outlook inbox', 'Send an email from Outlook to John', 'Reply to the latest Outlook email'] },
  { key: 'slack', title: 'Slack', kind: 'service', icon: ['#4a154b', '#'],
    sentence: 'Post messages, send DMs, and manage channels by voice.',
    examples: ['Post an update to #general', 'Send a DM to Sarah', 'Read messages in #team'] },
  { key: 'github', title: 'GitHub', kind: 'service', icon: ['#181717', '\u{1F419}'],
    sentence: 'Manage issues, PRs, and notifications by voice.',
    examples: ['Create an issue for the login bug', 'What PRs need my review?'] },
  { key: 'notion', title: 'Notion', kind: 'service', icon: ['#111111', 'N'],
    sentence: 'Search pages, read docs, and query databases by voice.',
    examples: ['Search Notion for meeting notes', 'Read my Notion page about the project', 'Create a Notion page called Ideas'] },
  { key: 'imessage', title: 'iMessage', kind: 'service', icon: ['#22c55e', '\u{1F4AC}'],
    sentence: 'Send and read iMessages hands-free, right from your Mac.',
    examples: ["Text Mom I'll be home by 7", 'Read my latest iMessages', "Send an iMessage to Sarah saying let's grab coffee"] },
  { key: 'telegram', title: 'Telegram', kind: 'service', icon: ['#229ed9', '\u27A4'],
    sentence: 'Send messages and manage chats by voice.',
    examples: ['Send a Telegram to the group', 'Read my unread Telegram messages'] },
  { key: 'linkedin', title: 'LinkedIn', kind: 'service', icon: ['#0a66c2', 'in'],
    sentence: 'Create posts, share articles, and access your profile by voice.',
    examples: ['Post on LinkedIn about our new product launch', 'Share this article on LinkedIn', "What's my LinkedIn profile info?"] },
  { key: 'calendar', title: 'Google Calendar', kind: 'service', icon: ['#1a73e8', '31'],
    sentence: 'Check your schedule and create events by voice.',
    examples: ["What's on my calendar today?", 'Create a meeting with Sarah on Friday at 2pm', 'Reschedule my 3pm to 4pm'] },
  { key: 'docs', title: 'Google Docs', kind: 'service', icon: ['#4285f4', '\u{1F4C4}'],
    sentence: 'Read and create documents by voice.',
    examples: ['Read my project proposal doc', 'Create a new document'] },
  { key: 'drive', title: 'Google Drive', kind: 'service', icon: ['#0f9d58', '\u25B2'],
    sentence: 'Search and find files by voice.',
    examples: ['Find the budget spreadsheet', 'Share the proposal with Sarah'] },
  { key: 'contacts', title: 'Google Contacts', kind: 'service', icon: ['#1a73e8', '\u{1F464}'],
    sentence: 'Look up emails and phone numbers by name.',
    examples: ["What's Sarah's email address?", "Find John's phone number"] },
  { key: 'youtube', title: 'YouTube', kind: 'service', icon: ['#ff0000', '\u25B6'],
    sentence: 'Search videos and browse playlists by voice.',
    examples: ['Search YouTube for Go tutorials', 'Show my YouTube playlists'] },
  { key: 'sheets', title: 'Google Sheets', kind: 'service', icon: ['#0f9d58', '\u{1F4CA}'],
    sentence: 'Read, create, and update spreadsheets by voice.',
    examples: ['Show my spreadsheets', 'Create a spreadsheet called Expenses', 'Read the budget spreadsheet'] },
  { key: 'reminders', title: 'Reminders', kind: 'builtin', icon: ['#f97316', '\u2611'],
    sentence: 'Create reminders and manage your to-do list by voice.',
    examples: ['Remind me to buy groceries at 6pm', 'Add pick up laundry to my tasks'] },
  { key: 'notes', title: 'Notes', kind: 'builtin', icon: ['#eab308', '\u{1F4DD}'],
    sentence: 'Quickly capture and search notes by voice.',
    examples: ['Save a note about the meeting recap', 'Search my notes for meeting recap'] },
  { key: 'location', title: 'Location', kind: 'location', icon: ['#6366f1', '\u{1F4CD}'],
    sentence: 'Share your location so Peld can give local weather, directions, and nearby results.',
    examples: [["What's the weather?", ' uses your location'], 'Find coffee shops near me'] },
  { key: 'maps', title: 'Maps', kind: 'builtin', icon: ['#10b981', '\u{1F5FA}'],
    sentence: 'Get directions and find places by voice.',
    examples: ['Navigate to the airport', 'Find the nearest coffee shop'] },
  { key: 'weather', title: 'Weather', kind: 'builtin', icon: ['#38bdf8', '\u26C5'],
    sentence: 'Check the forecast and weather conditions by voice.',
    examples: ["What's the weather in Delhi?", "How's the weather in San Francisco?"] },
  { key: 'whatsapp', title: 'WhatsApp', kind: 'whatsapp', icon: ['#25d366', '\u{1F4DE}'],
    sentence: 'Connect your WhatsApp by scanning a QR code.',
    examples: ["Send a WhatsApp to Mom saying I'll be late", 'Message John on WhatsApp'] },
  { key: 'composio-discord', title: 'Discord', kind: 'composio', app: 'DISCORD', icon: ['#5865f2', '\u{1F3AE}'],
    sentence: 'Send messages and manage channels by voice.',
    examples: ['Send a message in #general', 'Check my Discord notifications'] },
  { key: 'composio-linear', title: 'Linear', kind: 'composio', app: 'LINEAR', icon: ['#5e6ad2', '\u25E2'],
    sentence: 'Manage tasks and track projects by voice.',
    examples: ['Move PROJ-123 to done', 'Create a task for the API refactor'] },
  { key: 'composio-trello', title: 'Trello', kind: 'composio', app: 'TRELLO', icon: ['#0079bf', '\u25A4'],
    sentence: 'Manage boards, create cards, and track projects by voice.',
    examples: ['Create a card in my To Do list', 'Move the design task to Done'] }
];

function _intEl(id) {
  return document.getElementById(id);
}

function _quoted(text) {
  return '\u201C' + text + '\u201D';
}

function _buildIntegrationCard(card) {
  var el = document.createElement('div');
  el.className = 'integration-card';
  el.id = 'card-' + card.key;

  var head = document.createElement('div');
  head.className = 'integration-card-head';
  var icon = document.createElement('div');
  icon.className = 'integration-icon';
  icon.style.background = card.icon[0];
  icon.textContent = card.icon[1];
  icon.setAttribute('aria-hidden', 'true');
  var title = document.createElement('h3');
  title.className = 'integration-title';
  title.textContent = card.title;
  var badge = document.createElement('span');
  badge.className = 'integration-status';
  head.appendChild(icon);
  head.appendChild(title);
  head.appendChild(badge);
  el.appendChild(head);

  var sentence = document.createElement('p');
  sentence.className = 'integration-desc';
  sentence.textContent = card.sentence;
  el.appendChild(sentence);

  var examples = document.createElement('ul');
  examples.className = 'integration-examples';
  card.examples.forEach(function (example) {
    var li = document.createElement('li');
    li.textContent = Array.isArray(example) ? _quoted(example[0]) + example[1] : _quoted(example);
    examples.appendChild(li);
  });
  el.appendChild(examples);

  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'integration-btn';
  // A long text (a failed connect's error) is cut to the card's width: hovering shows it whole.
  btn.addEventListener('mouseenter', function () {
    if (btn.scrollWidth > btn.clientWidth) btn.title = btn.textContent;
    else btn.removeAttribute('title');
  });
  el.appendChild(btn);

  if (card.kind === 'builtin') {
    badge.classList.add('built-in');
    badge.textContent = 'Built-in';
    btn.classList.add('built-in-btn');
    btn.textContent = 'Always Active';
    btn.disabled = true;
    return el;
  }
  badge.id = 'status-' + card.key;
  btn.id = 'btn-' + card.key;
  if (card.kind === 'search') {
    badge.textContent = 'Not Connected';
    btn.textContent = 'Always Active';
    btn.disabled = true;
  } else if (card.kind === 'location') {
    badge.textContent = 'Not Enabled';
    btn.textContent = 'Enable';
    btn.addEventListener('click', function () { toggleLocation(); });
  } else {
    badge.textContent = 'Not Connected';
    btn.textContent = 'Connect';
    btn.addEventListener('click', function () {
      if (card.kind === 'whatsapp') toggleWhatsApp();
      else if (card.kind === 'composio') toggleComposio(card.app);
      else toggleIntegration(card.key);
    });
  }
  return el;
}

function _renderIntegrationsPage() {
  var section = _intEl('page-superpowers');
  if (!section || section.querySelector('.integrations-grid')) return;
  var header = document.createElement('header');
  header.className = 'integrations-header';
  var h1 = document.createElement('h1');
  h1.textContent = 'Connections';
  var sub = document.createElement('p');
  sub.className = 'integrations-subtitle';
  sub.textContent = 'Connect your apps so Peld can work with them.';
  var hold = document.createElement('p');
  hold.className = 'integrations-hold';
  var key = document.createElement('kbd');
  key.className = 'key-cap hotkey-agent';
  key.textContent = 'Option';
  hold.appendChild(document.createTextNode('Hold '));
  hold.appendChild(key);
  hold.appendChild(document.createTextNode(' and speak.'));
  header.appendChild(h1);
  header.appendChild(sub);
  header.appendChild(hold);
  section.appendChild(header);

  var grid = document.createElement('div');
  grid.className = 'integrations-grid';
  INTEGRATION_CARDS.forEach(function (card) { grid.appendChild(_buildIntegrationCard(card)); });
  section.appendChild(grid);
  _refreshHotkeyLabels();
}

function _refreshHotkeyLabels() {
  if (typeof HotkeyUtils !== 'undefined' && HotkeyUtils && typeof HotkeyUtils.refreshAllDisplays === 'function') {
    HotkeyUtils.refreshAllDisplays();
  }
}

function gatewayServiceName(key) {
  return GOOGLE_SERVICES.indexOf(key) !== -1 ? 'gmail' : key;
}

function getGatewayURL() {
  if (!_integrationsInvoke) return Promise.resolve(null);
  return _integrationsInvoke('get_prereq_status').then(function (status) {
    return (status && status.gateway_url) || null;
  }, function () { return null; });
}

function getAuthToken() {
  if (!_integrationsInvoke) return Promise.resolve(null);
  return _integrationsInvoke('auth_get_token').then(function (token) {
    return token || null;
  }, function () { return null; });
}

// The base URL, then the token; null when either is missing.
function _gatewayAccess() {
  return getGatewayURL().then(function (url) {
    return getAuthToken().then(function (token) {
      return url && token ? { url: url, token: token } : null;
    });
  });
}

function _analytics(name, key) {
  if (typeof Analytics !== 'undefined' && Analytics && typeof Analytics[name] === 'function') Analytics[name](key);
}

function _cardKeysOf(key) {
  return GOOGLE_SERVICES.indexOf(key) !== -1 ? GOOGLE_SERVICES.slice() : [key];
}

function _setFlag(key, value) {
  _cardKeysOf(key).forEach(function (k) { integrations[k] = value; });
}

function _drawCards(key) {
  _cardKeysOf(key).forEach(updateUI);
}

function _setButton(key, text, disabled) {
  var btn = _intEl('btn-' + key);
  if (!btn) return;
  btn.textContent = text;
  btn.disabled = disabled;
}

function updateUI(key) {
  var btn = _intEl('btn-' + key);
  var badge = _intEl('status-' + key);
  if (!btn || !badge) return;
  var on = integrations[key] === true;
  btn.disabled = false;
  btn.textContent = on ? 'Disconnect' : 'Connect';
  btn.classList.toggle('connected', on);
  btn.classList.remove('built-in-btn');
  badge.textContent = on ? 'Connected' : 'Not Connected';
  badge.classList.toggle('connected', on);
}

function checkGatewayServiceStatus(key) {
  return _gatewayAccess().then(function (gw) {
    if (!gw) return false;
    return _integrationsInvoke('integration_check_status', {
      service: gatewayServiceName(key), gatewayUrl: gw.url, token: gw.token
    }).then(function (reply) {
      return !!reply && reply.connected === true;
    }, function (err) {
      console.log('Failed to check ' + key + ' status:', err);
      return false;
    });
  }).then(function (connected) {
    _setFlag(key, connected);
    _drawCards(key);
  });
}

function checkWebSearchStatus() {
  return _gatewayAccess().then(function (gw) {
    if (!gw) return;
    return _integrationsInvoke('integration_check_status', {
      service: 'tavily', gatewayUrl: gw.url, token: gw.token
    }).then(function (reply) {
      var on = !!reply && reply.connected === true;
      integrations.tavily = on;
      var btn = _intEl('btn-tavily');
      var badge = _intEl('status-tavily');
      if (!btn || !badge) return;
      badge.textContent = on ? 'Connected' : 'Not Configured';
      badge.classList.toggle('connected', on);
      btn.textContent = on ? 'Connected' : 'Not Configured';
      btn.classList.toggle('connected', on);
      btn.classList.toggle('built-in-btn', on);
      btn.disabled = true;
    }, function () { /* the card keeps what it shows */ });
  });
}

function checkIMessageStatus() {
  return _integrationsInvoke('check_imessage_local').then(function (v) {
    return v === true;
  }, function () { return false; }).then(function (on) {
    integrations.imessage = on;
    updateUI('imessage');
    return on;
  });
}

function _toggleIMessage() {
  _setButton('imessage', 'Checking...', true);
  return checkIMessageStatus().then(function (on) {
    if (on) return;
    _setButton('imessage', 'Open Messages app and sign in first', false);
    setTimeout(function () { updateUI('imessage'); }, 4000);
  });
}

// Asks `tick` every intervalMs, at most `times` times; a tick is started whether or not the
// previous one has answered. `tick` gets the poll, whose stop() ends it; `onEnd` runs after
// the last tick was started when nothing stopped the poll before.
function _pollConnection(times, intervalMs, tick, onEnd) {
  var poll = { count: 0, stopped: false, timer: null };
  poll.stop = function () { poll.stopped = true; clearInterval(poll.timer); };
  poll.timer = setInterval(function () {
    poll.count++;
    var last = poll.count >= times;
    if (last) clearInterval(poll.timer);
    tick(poll);
    if (last && !poll.stopped) onEnd();
  }, intervalMs);
  return poll;
}

function toggleIntegration(key) {
  if (!_integrationsInvoke) return Promise.resolve();
  if (key === 'imessage') return _toggleIMessage();
  return _gatewayAccess().then(function (gw) {
    if (!gw) {
      console.log('Gateway URL or auth token not available');
      return;
    }
    var service = gatewayServiceName(key);
    if (integrations[key]) {
      _setButton(key, 'Disconnecting...', true);
      return _integrationsInvoke('integration_disconnect', { service: service, gatewayUrl: gw.url, token: gw.token })
        .then(function () {
          _analytics('integrationDisconnected', key);
        }, function (err) {
          console.log('Disconnect error:', err);
        }).then(function () {
          _setFlag(key, false);
          _drawCards(key);
        });
    }

    _setButton(key, 'Waiting for authorization...', true);
    _setButton(key, 'Calling gateway...', true);
    return _integrationsInvoke('integration_start_auth', { service: service, gatewayUrl: gw.url, token: gw.token })
      .then(function (reply) {
        _setButton(key, 'Got response, opening...', true);
        var url = reply && reply.url;
        if (!url) return;
        return _integrationsInvoke('open_url', { url: url }).then(function () {
          _setButton(key, 'Waiting for authorization...', true);
          _pollConnection(CONNECT_POLL_MAX, CONNECT_POLL_MS, function (poll) {
            _integrationsInvoke('integration_check_status', { service: service, gatewayUrl: gw.url, token: gw.token })
              .then(function (status) {
                if (poll.stopped || !status || status.connected !== true) return;
                poll.stop();
                _analytics('integrationConnected', key);
                _setFlag(key, true);
                _drawCards(key);
              }, function () { /* the next tick asks again */ });
          }, function () { _drawCards(key); });
        });
      })
      .catch(function (err) {
        _setButton(key, 'Error: ' + err, false);
        setTimeout(function () { _drawCards(key); }, 5000);
      });
  });
}

// --- WhatsApp -----------------------------------------------------------------------------

function _show(id, visible, display) {
  var el = _intEl(id);
  if (el) el.style.display = visible ? (display || 'block') : 'none';
}

function _setWhatsAppText(text) {
  var desc = _intEl('whatsapp-qr-desc');
  if (desc) desc.textContent = text;
}

function updateWhatsAppUI() {
  var btn = _intEl('btn-whatsapp');
  var badge = _intEl('status-whatsapp');
  if (!btn || !badge) return;
  var on = integrations.whatsapp === true;
  btn.disabled = false;
  btn.textContent = on ? 'Disconnect' : 'Connect';
  btn.classList.toggle('connected', on);
  badge.textContent = on ? 'Connected' : 'Not Connected';
  badge.classList.toggle('connected', on);
}

function checkWhatsAppStatus() {
  return _gatewayAccess().then(function (gw) {
    if (!gw) return;
    return _integrationsInvoke('integration_check_status', { service: 'whatsapp', gatewayUrl: gw.url, token: gw.token })
      .then(function (reply) {
        integrations.whatsapp = !!reply && reply.connected === true;
      }, function (err) {
        console.log('WhatsApp status check failed:', err);
        integrations.whatsapp = false;
      }).then(updateWhatsAppUI);
  });
}

function toggleWhatsApp() {
  if (integrations.whatsapp) return disconnectWhatsApp();
  connectWhatsApp();
  return Promise.resolve();
}

function disconnectWhatsApp() {
  return _gatewayAccess().then(function (gw) {
    if (!gw) return;
    _setButton('whatsapp', 'Disconnecting...', true);
    return _integrationsInvoke('integration_disconnect', { service: 'whatsapp', gatewayUrl: gw.url, token: gw.token })
      .catch(function (err) { console.log('WhatsApp disconnect error:', err); })
      .then(function () {
        integrations.whatsapp = false;
        updateWhatsAppUI();
      });
  });
}

function connectWhatsApp() {
  _setWhatsAppText('Enter your phone number to link your WhatsApp account.');
  _show('whatsapp-phone-input', true);
  _show('whatsapp-pair-code', false);
  _show('whatsapp-qr-loading', false);
  _show('whatsapp-qr-phone', false);
  _show('whatsapp-qr-modal', true, 'flex');
  var input = _intEl('whatsapp-pair-number');
  if (input) input.focus();
}

function _stopWhatsAppPoll() {
  if (whatsappQRPollInterval) whatsappQRPollInterval.stop();
  whatsappQRPollInterval = null;
}

function startWhatsAppPoll(gw) {
  _stopWhatsAppPoll();
  whatsappQRPollInterval = _pollConnection(WHATSAPP_POLL_MAX, WHATSAPP_POLL_MS, function (poll) {
    _integrationsInvoke('integration_check_status', { service: 'whatsapp', gatewayUrl: gw.url, token: gw.token })
      .then(function (reply) {
        if (poll.stopped || !reply || reply.connected !== true) return;
        poll.stop();
        integrations.whatsapp = true;
        updateWhatsAppUI();
        _setWhatsAppText('Connected successfully!');
        setTimeout(closeWhatsAppModal, 2000);
      }, function () { /* the next tick asks again */ });
  }, function () {
    _setWhatsAppText('QR code expired. Please close and try again.');
  });
}

function startPhonePairing() {
  return _gatewayAccess().then(function (gw) {
    if (!gw) return;
    var input = _intEl('whatsapp-pair-number');
    var phone = input ? input.value.trim() : '';
    if (!phone) {
      alert('Please enter your WhatsApp phone number with country code');
      return;
    }
    _show('whatsapp-qr-loading', true);
    _show('whatsapp-phone-input', false);
    _setWhatsAppText('Generating pairing code...');
    return _integrationsInvoke('whatsapp_pair_phone', { phone: phone, gatewayUrl: gw.url, token: gw.token })
      .then(function (reply) {
        _show('whatsapp-qr-loading', false);
        reply = reply || {};
        if (reply.event === 'already_connected') {
          _setWhatsAppText('Already connected!');
          integrations.whatsapp = true;
          checkWhatsAppStatus();
          setTimeout(closeWhatsAppModal, 1500);
        } else if (reply.event === 'code' && reply.code) {
          var value = _intEl('whatsapp-pair-code-value');
          if (value) value.textContent = reply.code;
          _show('whatsapp-pair-code', true);
          _setWhatsAppText('Open WhatsApp > Settings > Linked Devices > Link a Device > Link with phone number');
          startWhatsAppPoll(gw);
        } else if (reply.error) {
          _setWhatsAppText('Error: ' + reply.error);
          _show('whatsapp-phone-input', true);
        }
      }, function (err) {
        console.log('Phone pairing error:', err);
        _show('whatsapp-qr-loading', false);
        _setWhatsAppText('Failed: ' + err);
        _show('whatsapp-phone-input', true);
      });
  });
}

function closeWhatsAppModal() {
  _show('whatsapp-qr-modal', false);
  _stopWhatsAppPoll();
  _show('whatsapp-phone-input', true);
  _show('whatsapp-pair-code', false);
  _show('whatsapp-qr-loading', false);
  updateWhatsAppUI();
}

// --- Composio -----------------------------------------------------------------------------

function updateComposioUI(app) {
  var key = 'composio-' + String(app).toLowerCase();
  var btn = _intEl('btn-' + key);
  var badge = _intEl('status-' + key);
  if (!btn || !badge) return;
  var on = composioApps[app] === true;
  btn.disabled = false;
  btn.textContent = on ? 'Disconnect' : 'Connect';
  btn.classList.toggle('connected', on);
  badge.textContent = on ? 'Connected' : 'Not Connected';
  badge.classList.toggle('connected', on);
}

function checkComposioApps() {
  return _gatewayAccess().then(function (gw) {
    if (!gw) return;
    return _integrationsInvoke('composio_list_apps', { gatewayUrl: gw.url, token: gw.token }).then(function (reply) {
      var apps = reply && Array.isArray(reply.apps) ? reply.apps : [];
      apps.forEach(function (a) {
        if (!a || typeof a.name !== 'string') return;
        composioApps[a.name] = a.connected === true;
        updateComposioUI(a.name);
      });
    }, function (err) {
      console.log('Failed to check Composio apps:', err);
    });
  });
}

function toggleComposio(app) {
  if (!_integrationsInvoke) return Promise.resolve();
  var key = 'composio-' + app.toLowerCase();
  return _gatewayAccess().then(function (gw) {
    if (!gw) {
      console.log('Gateway URL or auth token not available');
      return;
    }
    var args = { app: app, gatewayUrl: gw.url, token: gw.token };
    if (composioApps[app] === true) {
      _setButton(key, 'Disconnecting...', true);
      return _integrationsInvoke('composio_disconnect', args)
        .catch(function (err) { console.log('Composio disconnect error:', err); })
        .then(function () {
          composioApps[app] = false;
          updateComposioUI(app);
        });
    }
    _setButton(key, 'Connecting...', true);
    return _integrationsInvoke('composio_connect', args).then(function (reply) {
      var url = reply && reply.url;
      if (!url) return;
      return _integrationsInvoke('open_url', { url: url }).then(function () {
        _setButton(key, 'Waiting for authorization...', true);
        _pollConnection(CONNECT_POLL_MAX, CONNECT_POLL_MS, function (poll) {
          _integrationsInvoke('composio_list_apps', { gatewayUrl: gw.url, token: gw.token }).then(function (list) {
            var apps = list && Array.isArray(list.apps) ? list.apps : [];
            var found = apps.some(function (a) { return a && a.name === app && a.connected === true; });
            if (poll.stopped || !found) return;
            poll.stop();
            composioApps[app] = true;
            updateComposioUI(app);
          }, function () { /* the next tick asks again */ });
        }, function () { updateComposioUI(app); });
      });
    }).catch(function (err) {
      _setButton(key, 'Error: ' + err, false);
      setTimeout(function () { updateComposioUI(app); }, 5000);
    });
  });
}

// --- Connected accounts -------------------------------------------------------------------

var CONNECTED_ACCOUNT_CARDS = {
  gmail: GOOGLE_SERVICES, slack: ['slack'], github: ['github'], notion: ['notion'],
  linkedin: ['linkedin'], outlook: ['outlook'], whatsapp: ['whatsapp'], telegram: ['telegram'],
  tavily: ['tavily'], imessage: ['imessage']
};

function _checkConnectedAccountsAPI() {
  return _gatewayAccess().then(function (gw) {
    if (!gw) return;
    return _integrationsInvoke('agent_api_call', {
      gatewayUrl: gw.url, token: gw.token, method: 'GET', path: '/api/oauth/accounts', body: null
    }).then(function (reply) {
      var accounts = JSON.parse(reply && typeof reply.body === 'string' ? reply.body : '');
      if (!Array.isArray(accounts)) return;
      accounts.forEach(function (account) {
        if (!account || !account.connected) return;
        var keys = Object.prototype.hasOwnProperty.call(CONNECTED_ACCOUNT_CARDS, account.service)
          ? CONNECTED_ACCOUNT_CARDS[account.service] : [];
        keys.forEach(function (k) {
          if (integrations[k]) return;
          integrations[k] = true;
          updateUI(k);
        });
      });
    }).catch(function (err) {
      console.log('Connected accounts API not available:', err);
    });
  });
}

// --- Location -----------------------------------------------------------------------------

function checkLocationStatus() {
  return _integrationsInvoke('get_location_status').then(function (status) {
    var btn = _intEl('btn-location');
    var badge = _intEl('status-location');
    if (!btn || !badge) return;
    btn.classList.remove('connected', 'built-in-btn');
    badge.classList.remove('connected');
    if (status === 'authorized' || status === 'authorized_when_in_use') {
      badge.textContent = 'Enabled';
      badge.classList.add('connected');
      btn.textContent = 'Enabled';
      btn.classList.add('connected', 'built-in-btn');
      btn.disabled = true;
      return _integrationsInvoke('get_location').catch(function () {});
    }
    btn.disabled = false;
    if (status === 'denied' || status === 'restricted') {
      badge.textContent = 'Denied';
      btn.textContent = 'Open Settings';
    } else {
      badge.textContent = 'Not Enabled';
      btn.textContent = 'Enable';
    }
  }, function (err) {
    console.log('Location status check failed:', err);
  });
}

function toggleLocation() {
  if (!_integrationsInvoke) return Promise.resolve();
  return _integrationsInvoke('get_location_status').then(function (status) {
    if (status === 'denied' || status === 'restricted') return _integrationsInvoke('open_location_settings');
    return _integrationsInvoke('request_location_permission').then(function (answer) {
      if (answer === 'prompted') {
        setTimeout(checkLocationStatus, 3000);
        setTimeout(checkLocationStatus, 6000);
      }
    });
  }).then(function () {
    return checkLocationStatus();
  }, function (err) {
    console.log('Location toggle error:', err);
  });
}

// --- Router hook --------------------------------------------------------------------------

function init_superpowers() {
  _renderIntegrationsPage();
  if (typeof sharedInvoke !== 'function') return;
  _integrationsInvoke = sharedInvoke;
  _refreshHotkeyLabels();
  checkWebSearchStatus();
  checkGatewayServiceStatus('gmail');
  checkGatewayServiceStatus('slack');
  checkGatewayServiceStatus('github');
  checkGatewayServiceStatus('notion');
  checkIMessageStatus();
  checkGatewayServiceStatus('linkedin');
  checkGatewayServiceStatus('outlook');
  checkLocationStatus();
  checkWhatsAppStatus();
  checkComposioApps();
  _checkConnectedAccountsAPI();
}

_renderIntegrationsPage();
