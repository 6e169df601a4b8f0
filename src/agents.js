// Agents page: the user's agents, which the gateway stores, schedules and runs. The list,
// the creation forms, the edit view, the detail view with its executions and the
// agent-creator chat are views of one section; every record is fetched from the gateway
// through the `agent_api_call` command, nothing is kept in local storage.
//
// Every text that comes from the gateway is put into the page as text; only the agents'
// Markdown answers become markup, and only after the sanitiser has cleaned them.

var _agentList = [];
var _agentConnectedServices = [];
var _agentDetailId = null;
var _agentEditing = null;
var _agentActiveTemplate = null;
var _agentForms = {};
var _agentToastTimer = null;

// Run polling of the detail view.
var _agentExecPollTimer = null;
var _agentExecPollGeneration = 0;
var _agentPolledExecId = null;
var _agentRunningSince = null;
var _agentElapsedTimer = null;

var AGENT_DISCOVERY_FIRST_MS = 2000;
var AGENT_DISCOVERY_RETRY_MS = 5000;
var AGENT_DISCOVERY_ATTEMPTS = 10;
var AGENT_STATUS_POLL_MS = 10000;
var AGENT_STATUS_POLL_TICKS = 60;

var AGENT_VIEWS = ['agents-list-view', 'agents-templates-view', 'agents-template-form-view', 'agents-custom-view',
  'agents-edit-view', 'agents-detail-view', 'agents-chat-view'];

var AGENT_TEMPLATES = [
  { id: 'exec-assistant', icon: '\u{1F4EC}', name: 'Inbox Triage', tools: ['email', 'outlook'], schedule: '0 8 * * 1-5',
    description: 'Auto-categorize and prioritize your inbox \u2014 route emails to the right people',
    instructions: 'Triage my inbox \u2014 categorize, prioritize, and surface what needs my attention.', routing: true },
  { id: 'daily-briefing', icon: '\u2600\uFE0F', name: 'Morning Briefing', tools: ['email', 'outlook', 'calendar', 'web_search'], schedule: '0 7 * * 1-5',
    description: "Daily overview \u2014 unread emails, today's meetings, pending follow-ups, and top news",
    instructions: "Give me my morning briefing \u2014 today's meetings, unread emails, and top industry news." },
  { id: 'email-responder', icon: '\u270D\uFE0F', name: 'Smart Reply Drafter', tools: ['email', 'outlook', 'web_search'], schedule: '0 9 * * 1-5',
    description: 'Draft replies to unread emails \u2014 review and send instead of writing from scratch',
    instructions: 'Draft replies for my unread emails that need a response.' },
  { id: 'follow-up-finder', icon: '\u{1F514}', name: 'Follow-up Reminder', tools: ['email', 'outlook'], schedule: '0 10 * * 1-5',
    description: 'Find emails you sent that got no reply and remind you to follow up',
    instructions: "Find emails I sent in the last 7 days that haven't received a reply." },
  { id: 'meeting-prep', icon: '\u{1F4CB}', name: 'Meeting Prep', tools: ['email', 'outlook', 'calendar', 'web_search'], schedule: 'manual',
    description: 'Research attendees, pull relevant emails, and prep you before meetings',
    instructions: 'Prepare me for my next meeting \u2014 research attendees, pull relevant emails, and create a briefing.' },
  { id: 'slack-digest', icon: '\u{1F4AC}', name: 'Slack Digest', tools: ['slack'], schedule: '0 8 * * 1-5',
    description: 'Summarize overnight Slack activity \u2014 highlights, decisions, and action items',
    instructions: 'Summarize overnight Slack activity \u2014 highlights, decisions, and action items.' },
  { id: 'github-digest', icon: '\u{1F419}', name: 'GitHub Digest', tools: ['github'], schedule: '0 9 * * 1-5',
    description: 'PR reviews, issues, and repo activity \u2014 stay on top of your codebase',
    instructions: 'Summarize GitHub activity \u2014 open PRs, issues, and recent commits.' },
  { id: 'competitor-watch', icon: '\u{1F50D}', name: 'Competitor Monitor', tools: ['web_search'], schedule: '0 8 * * 1-5',
    description: 'Track competitor news, product launches, and market moves',
    instructions: 'Search for the latest news about my competitors and summarize key developments.' },
  { id: 'email-research', icon: '\u{1F52C}', name: 'Email Lead Research', tools: ['email', 'outlook', 'web_search'], schedule: 'manual',
    description: 'Research companies and contacts from your inbox for sales intelligence',
    instructions: 'Research the companies and people who emailed me recently \u2014 find background info for sales prep.' },
  { id: 'linkedin-posts', icon: '\u{1F4BC}', name: 'LinkedIn Posts', tools: ['web_search', 'linkedin'], schedule: 'manual',
    description: 'Draft engaging LinkedIn posts based on your industry and recent work',
    instructions: 'Draft a LinkedIn post about a trending topic in my industry.' },
  { id: 'weekly-report', icon: '\u{1F4CA}', name: 'Weekly Report', tools: ['email', 'outlook', 'slack', 'github'], schedule: '0 17 * * 5',
    description: 'Compile a weekly summary from emails, Slack, and GitHub activity',
    instructions: 'Compile a weekly report from my email, Slack, and GitHub activity.' },
  { id: 'priority-alert', icon: '\u{1F6A8}', name: 'Priority Alert Monitor', tools: ['email', 'outlook'], schedule: '0 */2 * * *',
    description: 'Watch for urgent emails and alert you immediately via WhatsApp or push',
    instructions: 'Check for urgent or time-sensitive emails and alert me immediately.' }
];

var ROUTING_CATEGORIES = ['Urgent', 'Billing/Payment', 'Action Required', 'Meeting Request', 'Partnership', 'Support',
  'Newsletter', 'Social/Notification', 'Promotional', 'FYI'];

var ALL_TOOL_OPTIONS = [
  ['web_search', 'Web Search'], ['email', 'Gmail'], ['calendar', 'Calendar'], ['outlook', 'Outlook'], ['github', 'GitHub'],
  ['notion', 'Notion'], ['slack', 'Slack'], ['linkedin', 'LinkedIn'], ['whatsapp', 'WhatsApp'], ['imessage', 'iMessage']
];

var TOOL_TO_INTEGRATION = {
  email: 'gmail', calendar: 'gmail', outlook: 'outlook', slack: 'slack', github: 'github', notion: 'notion',
  linkedin: 'linkedin', whatsapp: 'whatsapp', imessage: 'imessage', web_search: 'tavily'
};

var DELIVERY_CHANNELS = [
  ['email', 'Email', 'you@example.com'], ['whatsapp', 'WhatsApp', '+1 415 555 0100'], ['slack', 'Slack', '#channel-name'],
  ['webhook', 'Webhook', 'https://hooks.example.com/agent'], ['dashboard', 'Dashboard', null]
];

var SCHEDULE_OPTIONS = [
  ['0 8 * * 1-5', 'Weekdays (Mon-Fri)'], ['0 8 * * *', 'Every day'], ['0 * * * *', 'Every hour'],
  ['0 */2 * * *', 'Every 2 hours'], ['0 8 * * 1', 'Weekly (Monday)'], ['event:new_email', 'When email arrives']
];
// The hourly options run at every hour, so the time field does not apply to them.
var HOURLY_SCHEDULES = ['0 * * * *', '0 */2 * * *'];

var SERVICE_LABELS = { gmail: 'Gmail', outlook: 'Outlook', slack: 'Slack', github: 'GitHub' };
var EVENT_LABELS = { new_email: 'new email arrives', new_message: 'new message', new_issue: 'new issue' };
var DAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
var DAY_SHORT = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

function _agEl(id) {
  return document.getElementById(id);
}

function _agMake(tag, className, text) {
  var el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}

function _agPath(base, id, rest) {
  return base + encodeURIComponent(String(id)) + (rest || '');
}

function _agentTimezone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch (e) {
    return 'UTC';
  }
}

// --- Gateway access -----------------------------------------------------------------------

function _agentAccess() {
  return Promise.all([
    sharedInvoke('get_prereq_status').then(function (s) { return (s && s.gateway_url) || null; }, function () { return null; }),
    sharedInvoke('auth_get_token').then(function (t) { return t || null; }, function () { return null; })
  ]).then(function (both) { return { url: both[0], token: both[1] }; });
}

function _agentAPI(method, path, body) {
  if (typeof sharedInvoke !== 'function') {
    return Promise.reject(new Error('The command interface of the window shell is not available'));
  }
  return _agentAccess().then(function (gw) {
    if (!gw.url || !gw.token) throw new Error('Not authenticated');
    return sharedInvoke('agent_api_call', {
      gatewayUrl: gw.url, token: gw.token, method: method, path: path,
      body: body === undefined || body === null ? null : JSON.stringify(body)
    }).then(function (reply) { return reply; }, function () {
      throw new Error('Could not reach gateway. Is it running?');
    });
  }).then(function (reply) {
    var status = reply && typeof reply.status === 'number' ? reply.status : 0;
    var text = reply && typeof reply.body === 'string' ? reply.body : '';
    var parsed;
    var isJson = true;
    try { parsed = JSON.parse(text); } catch (e) { isJson = false; }
    if (status >= 400) {
      var message = null;
      if (isJson && parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
        message = parsed.error || parsed.message || null;
        if (message !== null && typeof message !== 'string') message = JSON.stringify(message);
      }
      throw new Error(message || 'Request failed (HTTP ' + status + ')');
    }
    return isJson ? parsed : text;
  });
}

function _agentFetchConnectedServices() {
  return _agentAPI('GET', '/api/oauth/accounts').then(function (accounts) {
    var services = [];
    (Array.isArray(accounts) ? accounts : []).forEach(function (a) {
      if (!a || a.connected !== true || typeof a.service !== 'string') return;
      var name = a.service === 'google' ? 'gmail' : a.service;
      if (services.indexOf(name) === -1) services.push(name);
    });
    _agentConnectedServices = services;
  }, function () { /* keep what we had */ });
}

// --- Phrases ------------------------------------------------------------------------------

function _agentZoneName(tz) {
  if (!tz) return '';
  try {
    var parts = new Intl.DateTimeFormat('en-US', { timeZone: tz, timeZoneName: 'short' }).formatToParts(new Date());
    for (var i = 0; i < parts.length; i++) if (parts[i].type === 'timeZoneName') return parts[i].value;
  } catch (e) { /* unknown zone */ }
  return '';
}

function _agentFormatTime(hour, minute, zone) {
  var h = parseInt(hour, 10);
  if (isNaN(h)) h = 0;
  var m = parseInt(minute, 10);
  if (isNaN(m)) m = 0;
  var text = (h % 12 === 0 ? 12 : h % 12) + ':' + (m < 10 ? '0' : '') + m + ' ' + (h >= 12 ? 'PM' : 'AM');
  return zone ? text + ' ' + zone : text;
}

function _agentDaySuffix(day) {
  var n = parseInt(day, 10);
  if (n === 1 || n === 21 || n === 31) return 'st';
  if (n === 2 || n === 22) return 'nd';
  if (n === 3 || n === 23) return 'rd';
  return 'th';
}

function _agentExpandDays(field) {
  var days = [];
  field.split(',').forEach(function (item) {
    var range = /^(\d+)-(\d+)$/.exec(item);
    if (!range) { days.push(item); return; }
    for (var d = parseInt(range[1], 10); d <= parseInt(range[2], 10); d++) days.push(String(d));
  });
  return days;
}

function _agentSameDays(days, wanted) {
  var got = days.slice().sort();
  return got.length === wanted.length && got.every(function (d, i) { return d === wanted[i]; });
}

function _agentCronToHuman(expr, tz) {
  var fields = String(expr).trim().split(/\s+/);
  if (fields.length !== 5) return expr;
  var minute = fields[0], hour = fields[1], dom = fields[2], month = fields[3], dow = fields[4];
  var zone = _agentZoneName(tz);
  var time = function () { return _agentFormatTime(hour, minute, zone); };

  if (hour === '*' && dom === '*' && month === '*') {
    if (minute === '0') return 'Every hour';
    return 'Every hour at :' + (minute.length === 1 ? '0' + minute : minute);
  }
  if (hour.indexOf('*/') === 0 && dom === '*' && month === '*') {
    var step = hour.slice(2);
    return step === '1' ? 'Every hour' : 'Every ' + step + ' hours';
  }
  if (hour !== '*' && minute !== '*') {
    if (dom !== '*' && month === '*' && dow === '*') return dom + _agentDaySuffix(dom) + ' of month at ' + time();
    if (dom === '*' && month === '*' && dow === '*') return 'Daily at ' + time();
    if (dom === '*' && month === '*') {
      var days = _agentExpandDays(dow);
      if (_agentSameDays(days, ['1', '2', '3', '4', '5'])) return 'Weekdays at ' + time();
      if (_agentSameDays(days, ['0', '6'])) return 'Weekends at ' + time();
      if (days.length === 1) return (DAY_NAMES[days[0]] && /^\d$/.test(days[0]) ? DAY_NAMES[days[0]] : days[0]) + ' at ' + time();
      return days.map(function (d) { return /^\d$/.test(d) && DAY_SHORT[d] ? DAY_SHORT[d] : d; }).join(', ') + ' at ' + time();
    }
  }
  return expr;
}

function _agentServiceLabel(service) {
  return Object.prototype.hasOwnProperty.call(SERVICE_LABELS, service) ? SERVICE_LABELS[service] : String(service);
}

function _agentEventLabel(type) {
  return Object.prototype.hasOwnProperty.call(EVENT_LABELS, type) ? EVENT_LABELS[type] : String(type);
}

function _agentFormatTrigger(agent) {
  var type = agent.trigger_type || 'manual';
  if (type === 'cron' && agent.cron_expression) return _agentCronToHuman(agent.cron_expression, agent.timezone);
  if (type === 'webhook') return 'Webhook';
  if (type === 'event' && agent.event_trigger) {
    var ev = agent.event_trigger;
    var text = 'When ' + _agentServiceLabel(ev.service) + ' ' + _agentEventLabel(ev.event_type);
    return ev.filter ? text + ' (' + ev.filter + ')' : text;
  }
  return 'Manual';
}

function _agentRelativeTime(date, now) {
  if (!date) return '';
  var then = new Date(date).getTime();
  if (isNaN(then)) return '';
  var secs = Math.floor(((now === undefined ? Date.now() : now) - then) / 1000);
  if (secs < 10) return 'just now';
  if (secs < 60) return secs + 's ago';
  if (secs < 3600) return Math.floor(secs / 60) + 'm ago';
  if (secs < 86400) return Math.floor(secs / 3600) + 'h ago';
  if (secs < 604800) return Math.floor(secs / 86400) + 'd ago';
  return new Date(then).toLocaleDateString();
}

// --- Markdown -----------------------------------------------------------------------------

var AGENT_SAFE_LINK = /^(https?:|mailto:)/i;

// The agents' answers come from outside (an agent may have read an attacker's mail), so
// what they may hold is a list of its own rather than the sanitiser's wide defaults: the
// elements Markdown makes, without classes, ids or names (those would dress an answer in
// the page's own styles or shadow the elements the page's code looks up), without data
// attributes (the router acts on them), and without anything that loads a resource or
// draws outside the answer's box.
var AGENT_ANSWER_TAGS = ['a', 'b', 'blockquote', 'br', 'caption', 'code', 'del', 'details', 'em', 'h1', 'h2', 'h3',
  'h4', 'h5', 'h6', 'hr', 'i', 'kbd', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'summary', 'sup', 'table',
  'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'ul'];
var AGENT_ANSWER_ATTRS = ['href', 'title', 'align', 'start', 'colspan', 'rowspan'];

// An image becomes a link to it: showing it would have the engine fetch it unasked, which
// tells its host that the answer was read and can carry what the agent saw in its address.
// Runs on a parsed document that has no window, so nothing in it loads.
function _agentImagesToLinks(doc) {
  Array.prototype.forEach.call(doc.querySelectorAll('img'), function (img) {
    var src = img.getAttribute('src') || '';
    var label = img.getAttribute('alt') || src;
    var replacement;
    if (src) {
      replacement = doc.createElement('a');
      replacement.setAttribute('href', src);
      replacement.setAttribute('title', src);
      replacement.textContent = label;
    } else {
      replacement = doc.createTextNode(label);
    }
    img.parentNode.replaceChild(replacement, img);
  });
}

// The agents' answers come from outside: the renderer's HTML goes through the sanitiser,
// and links open in the system browser instead of navigating the dashboard.
function _agentRenderMarkdown(text, target) {
  text = String(text === undefined || text === null ? '' : text);
  target.textContent = '';
  if (typeof marked !== 'undefined' && marked && typeof DOMPurify !== 'undefined' && DOMPurify &&
      typeof DOMPurify.sanitize === 'function') {
    var html = marked.parse(text, { breaks: true, gfm: true, async: false });
    var doc = new DOMParser().parseFromString(html, 'text/html');
    _agentImagesToLinks(doc);
    target.appendChild(DOMPurify.sanitize(doc.body, {
      RETURN_DOM_FRAGMENT: true,
      ALLOWED_TAGS: AGENT_ANSWER_TAGS,
      ALLOWED_ATTR: AGENT_ANSWER_ATTRS,
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false
    }));
  } else {
    var p = document.createElement('p');
    text.split('\n').forEach(function (line, i) {
      if (i > 0) p.appendChild(document.createElement('br'));
      p.appendChild(document.createTextNode(line));
    });
    target.appendChild(p);
  }
  target.classList.add('agent-markdown');
  return target;
}

// Every link-like element of an answer, not only `a`: an image map's areas navigate too.
function _agentLinkClick(e) {
  var link = e.target && e.target.closest ? e.target.closest('.agent-markdown a, .agent-markdown area') : null;
  if (!link) return;
  e.preventDefault();
  var href = link.getAttribute('href') || '';
  if (e.type === 'click' && AGENT_SAFE_LINK.test(href) && typeof sharedInvoke === 'function') {
    sharedInvoke('open_url', { url: link.href }).catch(function (err) { console.log('Could not open link:', err); });
  }
}

// --- Notices and confirmation -------------------------------------------------------------

function _agentToast(message, kind) {
  var old = document.querySelector('.agent-toast');
  if (old) old.remove();
  if (_agentToastTimer) clearTimeout(_agentToastTimer);
  var toast = _agMake('div', 'agent-toast ' + (kind === 'error' ? 'agent-toast-error' : 'agent-toast-success'), message);
  document.body.appendChild(toast);
  _agentToastTimer = setTimeout(function () { toast.remove(); _agentToastTimer = null; }, 4000);
}

function _agentConfirmDelete(agent) {
  var old = document.querySelector('.agent-confirm-overlay');
  if (old) old.remove();
  var overlay = _agMake('div', 'agent-confirm-overlay');
  var box = _agMake('div', 'agent-confirm-box');
  box.appendChild(_agMake('h3', 'agent-confirm-title',
    'Delete ' + (agent.name ? '\u201C' + agent.name + '\u201D' : 'this agent') + '?'));
  box.appendChild(_agMake('p', 'agent-confirm-text', 'This will permanently remove the agent and all its execution history.'));
  var actions = _agMake('div', 'agent-confirm-actions');
  var cancel = _agMake('button', 'agent-secondary-btn agent-confirm-cancel', 'Cancel');
  var del = _agMake('button', 'agent-danger-btn agent-confirm-delete', 'Delete');
  cancel.type = del.type = 'button';
  actions.appendChild(cancel);
  actions.appendChild(del);
  box.appendChild(actions);
  overlay.appendChild(box);
  document.body.appendChild(overlay);
  cancel.addEventListener('click', function () { overlay.remove(); });
  overlay.addEventListener('click', function (e) { if (e.target === overlay) overlay.remove(); });
  del.addEventListener('click', function () {
    overlay.remove();
    _agentDelete(agent.id);
  });
}

// --- Views --------------------------------------------------------------------------------

function _agentShowView(id) {
  AGENT_VIEWS.forEach(function (v) {
    var el = _agEl(v);
    if (el) el.style.display = v === id ? 'block' : 'none';
  });
  var header = _agEl('agents-header');
  if (header) header.style.display = id === 'agents-list-view' ? '' : 'none';
  var section = _agEl('page-agents');
  if (section && section.parentElement) section.parentElement.scrollTop = 0;
}

function _agentBackToList() {
  _agentDetailId = null;
  _agentStopExecPoll();
  _agentShowView('agents-list-view');
  return _agentLoadList();
}

// --- List ---------------------------------------------------------------------------------

function _agentLoadList() {
  return _agentAPI('GET', '/api/agents').then(function (reply) {
    return Array.isArray(reply) ? reply : [];
  }, function () { return []; }).then(function (agents) {
    _agentList = agents;
    _agentRenderList();
  });
}

function _agentStatusOf(agent) {
  return agent.status || 'active';
}

function _agentCssToken(value) {
  return String(value).replace(/[^a-z0-9_-]/gi, '');
}

function _agentRenderList() {
  var list = _agEl('agents-list');
  var count = _agEl('agents-count');
  var empty = _agEl('agents-empty');
  if (!list) return;
  list.textContent = '';
  count.textContent = '';
  if (_agentList.length === 0) {
    empty.classList.remove('hidden');
    return;
  }
  empty.classList.add('hidden');
  count.textContent = _agentList.length + ' ' + (_agentList.length === 1 ? 'agent' : 'agents');
  var drafts = _agentList.filter(function (a) { return a && a.status === 'draft'; });
  var others = _agentList.filter(function (a) { return a && a.status !== 'draft'; });
  drafts.concat(others).forEach(function (agent) { list.appendChild(_agentCard(agent)); });
}

function _agentButton(label, className, onClick) {
  var btn = _agMake('button', 'agent-card-btn ' + (className || ''), label);
  btn.type = 'button';
  btn.addEventListener('click', function (e) {
    e.stopPropagation();
    onClick();
  });
  return btn;
}

function _agentCard(agent) {
  var draft = agent.status === 'draft';
  var status = _agentStatusOf(agent);
  var card = _agMake('div', 'agent-card' + (draft ? ' agent-card-draft' : ''));

  var top = _agMake('div', 'agent-card-top');
  top.appendChild(_agMake('span', 'agent-status-dot status-' + _agentCssToken(status)));
  top.appendChild(_agMake('span', 'agent-card-name', agent.name || 'Untitled Agent'));
  top.appendChild(_agMake('span', 'agent-card-trigger', draft ? 'Draft' : _agentFormatTrigger(agent)));
  card.appendChild(top);

  var desc = agent.description || (draft ? 'Agent creation in progress. Tap to continue.' : '');
  card.appendChild(_agMake('p', 'agent-card-desc', desc));

  var meta = _agMake('div', 'agent-card-meta');
  (Array.isArray(agent.tool_categories) ? agent.tool_categories : []).forEach(function (tool) {
    meta.appendChild(_agMake('span', 'agent-tag', tool));
  });
  if (!draft && agent.last_execution_at) {
    meta.appendChild(_agMake('span', 'agent-last-run', 'Last run ' + _agentRelativeTime(agent.last_execution_at)));
  }
  card.appendChild(meta);

  var actions = _agMake('div', 'agent-card-actions');
  if (draft) {
    actions.appendChild(_agentButton('Continue', 'agent-card-primary', function () { _creatorEditAgent(agent); }));
  } else {
    actions.appendChild(_agentButton('Run', 'agent-card-primary', function () { _agentRunManual(agent.id); }));
    actions.appendChild(_agentButton('Edit', '', function () { _agentShowEditView(agent); }));
    if (status === 'paused') actions.appendChild(_agentButton('Resume', '', function () { _agentSetPaused(agent.id, false); }));
    else actions.appendChild(_agentButton('Pause', '', function () { _agentSetPaused(agent.id, true); }));
  }
  actions.appendChild(_agentButton('Delete', 'agent-card-danger', function () { _agentConfirmDelete(agent); }));
  card.appendChild(actions);

  card.addEventListener('click', function () {
    if (draft) _creatorEditAgent(agent);
    else _agentShowDetail(agent.id);
  });
  return card;
}

function _agentSetPaused(id, pause) {
  var action = pause ? 'pause' : 'resume';
  return _agentAPI('POST', _agPath('/api/agents/', id, '/' + action)).then(function () {
    _agentToast(pause ? 'Agent paused' : 'Agent resumed', 'success');
    if (_agentDetailId === id) return _agentShowDetail(id);
    return _agentLoadList();
  }, function (err) {
    _agentToast((pause ? 'Pause failed: ' : 'Resume failed: ') + err.message, 'error');
  });
}

function _agentDelete(id) {
  return _agentAPI('DELETE', _agPath('/api/agents/', id)).then(function () {
    _agentToast('Agent deleted', 'success');
    if (_agentDetailId === id) return _agentBackToList();
    return _agentLoadList();
  }, function (err) {
    _agentToast('Delete failed: ' + err.message, 'error');
  });
}

// --- Form pieces shared by the creation forms and the edit view ---------------------------

function _agentShake(input) {
  input.classList.add('agent-invalid');
  setTimeout(function () { input.classList.remove('agent-invalid'); }, 600);
}

function _agentTwoDigits(n) {
  return (n < 10 ? '0' : '') + n;
}

// The time field's value for an expression: its hour and minute, an hour that is not a
// number reading as 8 and a minute that is not a number as 0.
function _agentTimeOf(expr) {
  var fields = String(expr).trim().split(/\s+/);
  var minute = parseInt(fields[0], 10);
  var hour = parseInt(fields[1], 10);
  if (isNaN(minute) || !/^\d+$/.test(fields[0])) minute = 0;
  if (isNaN(hour) || !/^\d+$/.test(fields[1] || '')) hour = 8;
  return _agentTwoDigits(hour) + ':' + _agentTwoDigits(minute);
}

// The expression with its minute and hour fields set from a time field's value.
function _agentCronAt(expr, timeValue) {
  var parts = (timeValue || '08:00').split(':');
  var hour = parseInt(parts[0], 10);
  var minute = parseInt(parts[1], 10);
  if (isNaN(hour)) hour = 8;
  if (isNaN(minute)) minute = 0;
  var fields = String(expr).trim().split(/\s+/);
  fields[0] = String(minute);
  fields[1] = String(hour);
  return fields.join(' ');
}

function _agentBuildSchedule(container, prefix, manualFirst) {
  var wrap = _agMake('div', 'agent-schedule');
  var label = _agMake('label', 'agent-label', 'SCHEDULE');
  label.htmlFor = prefix + '-schedule-select';
  var row = _agMake('div', 'agent-schedule-row');
  var select = _agMake('select', 'agent-input agent-select');
  select.id = prefix + '-schedule-select';
  var at = _agMake('span', 'agent-schedule-at', 'at');
  var time = _agMake('input', 'agent-input agent-time');
  time.type = 'time';
  time.id = prefix + '-schedule-time';
  row.appendChild(select);
  row.appendChild(at);
  row.appendChild(time);
  var filterRow = _agMake('div', 'agent-filter-row');
  var filterLabel = _agMake('label', 'agent-label', 'FILTER ');
  filterLabel.appendChild(_agMake('span', 'agent-label-hint', '\u2014 optional, only trigger on matching emails'));
  var filter = _agMake('input', 'agent-input');
  filter.type = 'text';
  filter.id = prefix + '-schedule-filter';
  filter.placeholder = 'from:boss@example.com';
  filterLabel.htmlFor = filter.id;
  filterRow.appendChild(filterLabel);
  filterRow.appendChild(filter);
  wrap.appendChild(label);
  wrap.appendChild(row);
  wrap.appendChild(filterRow);
  container.appendChild(wrap);

  var schedule = { select: select, time: time, at: at, filterRow: filterRow, filter: filter };

  schedule.reset = function () {
    select.textContent = '';
    var options = manualFirst ? [['manual', 'Manual only']].concat(SCHEDULE_OPTIONS) : SCHEDULE_OPTIONS.concat([['manual', 'Manual only']]);
    options.forEach(function (o) {
      var opt = _agMake('option', '', o[1]);
      opt.value = o[0];
      select.appendChild(opt);
    });
    filter.value = '';
  };

  // An option of the record's own: a schedule, event or trigger that none of the standard
  // options stands for, offered so that saving keeps it.
  schedule.addOwn = function (value, text, data) {
    var opt = _agMake('option', '', text);
    opt.value = value;
    Object.keys(data || {}).forEach(function (k) { opt.dataset[k] = data[k]; });
    select.appendChild(opt);
    return opt;
  };

  schedule.update = function () {
    var opt = select.options[select.selectedIndex];
    var v = select.value;
    var noTime = v === 'manual' || v === 'webhook' || v.indexOf('event:') === 0 || (opt && opt.dataset.fixed === '1');
    time.style.display = noTime ? 'none' : '';
    at.style.display = noTime ? 'none' : '';
    filterRow.style.display = v.indexOf('event:') === 0 ? '' : 'none';
  };

  // Selects the option for a cron expression: the matching standard option, else one of the
  // expression's own; the time field takes the expression's hour and minute.
  schedule.selectCron = function (expr) {
    var fields = String(expr).trim().split(/\s+/);
    var timed = fields.length === 5 && /^\d+$/.test(fields[0]) && /^\d+$/.test(fields[1]);
    time.value = _agentTimeOf(expr);
    var match = Array.prototype.filter.call(select.options, function (o) {
      if (o.value === expr) return true;
      if (!timed || o.value === 'manual' || o.value.indexOf('event:') === 0 || HOURLY_SCHEDULES.indexOf(o.value) !== -1) return false;
      return _agentCronAt(o.value, time.value) === fields.join(' ');
    })[0];
    if (!match) match = schedule.addOwn(expr, _agentCronToHuman(expr), { fixed: timed ? '0' : '1' });
    select.value = match.value;
  };

  schedule.trigger = function () {
    var v = select.value;
    var opt = select.options[select.selectedIndex];
    if (v === 'manual') return { trigger_type: 'manual' };
    if (v === 'webhook') return { trigger_type: 'webhook' };
    if (v.indexOf('event:') === 0) {
      var ev = { service: (opt && opt.dataset.service) || 'gmail', event_type: v.slice(6) || 'new_email' };
      var f = filter.value.trim();
      if (f) ev.filter = f;
      return { trigger_type: 'event', event_trigger: ev };
    }
    if (HOURLY_SCHEDULES.indexOf(v) !== -1 || (opt && opt.dataset.fixed === '1')) {
      return { trigger_type: 'cron', cron_expression: v };
    }
    return { trigger_type: 'cron', cron_expression: _agentCronAt(v, time.value) };
  };

  select.addEventListener('change', schedule.update);
  schedule.reset();
  return schedule;
}

function _agentToolAvailable(tool) {
  if (!Object.prototype.hasOwnProperty.call(TOOL_TO_INTEGRATION, tool)) return true;
  return _agentConnectedServices.indexOf(TOOL_TO_INTEGRATION[tool]) !== -1;
}

function _agentBuildTools(container) {
  var wrap = _agMake('div', 'agent-tools');
  wrap.appendChild(_agMake('label', 'agent-label', 'TOOLS'));
  var warning = _agMake('div', 'agent-tools-warning');
  warning.appendChild(document.createTextNode('Some selected tools are not connected. '));
  var link = _agMake('a', 'agent-tools-connect', 'Connect them');
  link.href = '#superpowers';
  link.addEventListener('click', function (e) {
    e.preventDefault();
    if (typeof navigateTo === 'function') navigateTo('superpowers');
  });
  warning.appendChild(link);
  warning.appendChild(document.createTextNode(' to ensure your agent works.'));
  warning.style.display = 'none';
  var grid = _agMake('div', 'agent-tool-grid');
  wrap.appendChild(warning);
  wrap.appendChild(grid);
  container.appendChild(wrap);

  var tools = { grid: grid, warning: warning };
  tools.refreshWarning = function () {
    var missing = Array.prototype.some.call(grid.children, function (t) {
      return t.classList.contains('on') && t.dataset.available !== '1';
    });
    warning.style.display = missing ? '' : 'none';
  };
  tools.set = function (ids) {
    grid.textContent = '';
    ALL_TOOL_OPTIONS.forEach(function (o) {
      var toggle = _agMake('button', 'agent-tool-toggle');
      toggle.type = 'button';
      toggle.dataset.tool = o[0];
      var available = _agentToolAvailable(o[0]);
      toggle.dataset.available = available ? '1' : '0';
      toggle.appendChild(_agMake('span', 'agent-tool-label', o[1]));
      if (!available) {
        var dot = _agMake('span', 'agent-tool-dot');
        dot.title = 'Not connected';
        toggle.appendChild(dot);
      }
      if (ids.indexOf(o[0]) !== -1) toggle.classList.add('on');
      toggle.addEventListener('click', function () {
        toggle.classList.toggle('on');
        tools.refreshWarning();
      });
      grid.appendChild(toggle);
    });
    tools.refreshWarning();
  };
  tools.get = function () {
    return Array.prototype.filter.call(grid.children, function (t) { return t.classList.contains('on'); })
      .map(function (t) { return t.dataset.tool; });
  };
  tools.set([]);
  return tools;
}

function _agentBuildDelivery(container, prefix) {
  var wrap = _agMake('div', 'agent-delivery');
  wrap.appendChild(_agMake('label', 'agent-label', 'DELIVER OUTPUT TO'));
  var rows = {};
  DELIVERY_CHANNELS.forEach(function (c) {
    var row = _agMake('div', 'agent-delivery-row');
    var box = _agMake('input', 'agent-delivery-check');
    box.type = 'checkbox';
    box.id = prefix + '-delivery-' + c[0];
    box.dataset.channel = c[0];
    var label = _agMake('label', 'agent-delivery-label', c[1]);
    label.htmlFor = box.id;
    row.appendChild(box);
    row.appendChild(label);
    var field = null;
    if (c[2] !== null) {
      field = _agMake('input', 'agent-input agent-delivery-target');
      field.type = 'text';
      field.placeholder = c[2];
      field.disabled = true;
      row.appendChild(field);
      box.addEventListener('change', function () {
        field.disabled = !box.checked;
        if (box.checked) field.focus();
      });
    }
    rows[c[0]] = { box: box, field: field };
    wrap.appendChild(row);
  });
  container.appendChild(wrap);

  var delivery = { rows: rows, extra: [] };
  // Targets that the picker has no row for (another channel, a second target of one
  // channel) are kept as they are and sent back with the collected ones.
  delivery.set = function (targets) {
    delivery.extra = [];
    DELIVERY_CHANNELS.forEach(function (c) {
      var r = rows[c[0]];
      r.box.checked = false;
      if (r.field) { r.field.value = ''; r.field.disabled = true; }
    });
    (Array.isArray(targets) ? targets : []).forEach(function (t) {
      if (!t || typeof t !== 'object') return;
      var r = Object.prototype.hasOwnProperty.call(rows, t.channel) ? rows[t.channel] : null;
      if (!r || r.box.checked) { delivery.extra.push({ channel: t.channel, to: t.to }); return; }
      r.box.checked = true;
      if (r.field) { r.field.disabled = false; r.field.value = t.to || ''; }
    });
  };
  delivery.collect = function () {
    var out = [];
    DELIVERY_CHANNELS.forEach(function (c) {
      var r = rows[c[0]];
      if (!r.box.checked) return;
      var target = r.field ? r.field.value.trim() : '';
      if (c[0] !== 'dashboard' && !target) return;
      out.push({ channel: c[0], to: target || 'dashboard' });
    });
    return out.concat(delivery.extra);
  };
  delivery.set([]);
  return delivery;
}

function _agentBuildForm(prefix, manualFirst) {
  return {
    name: _agEl('agent-' + prefix + '-name'),
    instructions: _agEl('agent-' + prefix + '-instructions'),
    schedule: _agentBuildSchedule(_agEl('agent-' + prefix + '-schedule'), 'agent-' + prefix, manualFirst),
    tools: _agentBuildTools(_agEl('agent-' + prefix + '-tools')),
    delivery: _agentBuildDelivery(_agEl('agent-' + prefix + '-delivery'), 'agent-' + prefix)
  };
}

function _agentTriggerFields(def, trigger) {
  def.trigger_type = trigger.trigger_type;
  if (trigger.cron_expression) def.cron_expression = trigger.cron_expression;
  if (trigger.event_trigger) def.event_trigger = trigger.event_trigger;
  return def;
}

function _agentBusy(btn, text) {
  btn.disabled = true;
  btn.dataset.label = btn.dataset.label || btn.textContent;
  btn.textContent = '';
  btn.appendChild(_agMake('span', 'agent-spinner'));
  btn.appendChild(document.createTextNode(' ' + text));
}

function _agentIdle(btn) {
  btn.disabled = false;
  btn.textContent = btn.dataset.label || btn.textContent;
}

// --- Templates and creation forms ---------------------------------------------------------

function _agentShowTemplates() {
  _agentActiveTemplate = null;
  var grid = _agEl('agents-template-grid');
  grid.textContent = '';
  AGENT_TEMPLATES.forEach(function (t) {
    var card = _agMake('button', 'agent-template-card');
    card.type = 'button';
    card.appendChild(_agMake('div', 'agent-template-icon', t.icon));
    card.appendChild(_agMake('div', 'agent-template-name', t.name));
    card.appendChild(_agMake('div', 'agent-template-desc', t.description));
    card.appendChild(_agMake('div', 'agent-template-badge',
      '\u{1F552} ' + (t.schedule === 'manual' ? 'Manual' : _agentCronToHuman(t.schedule))));
    card.addEventListener('click', function () { _agentShowTemplateForm(t); });
    grid.appendChild(card);
  });
  var custom = _agMake('button', 'agent-template-card agent-template-custom');
  custom.type = 'button';
  custom.appendChild(_agMake('div', 'agent-template-icon', '\u2728'));
  custom.appendChild(_agMake('div', 'agent-template-name', 'Custom Agent'));
  custom.appendChild(_agMake('div', 'agent-template-desc', 'Build from scratch \u2014 describe what it should do in plain English'));
  custom.addEventListener('click', _agentShowCustomForm);
  grid.appendChild(custom);
  _agentShowView('agents-templates-view');
}

function _agentAddRoutingRule() {
  var rules = _agEl('agent-template-routing-rules');
  var rule = _agMake('div', 'agent-routing-rule');
  var category = _agMake('select', 'agent-input agent-select agent-routing-category');
  var first = _agMake('option', '', 'Select category...');
  first.value = '';
  category.appendChild(first);
  ROUTING_CATEGORIES.forEach(function (c) {
    var opt = _agMake('option', '', c);
    opt.value = c;
    category.appendChild(opt);
  });
  var address = _agMake('input', 'agent-input agent-routing-address');
  address.type = 'text';
  address.placeholder = 'billing@example.com';
  var remove = _agMake('button', 'agent-routing-remove', '\u00D7');
  remove.type = 'button';
  remove.setAttribute('aria-label', 'Remove rule');
  remove.addEventListener('click', function () { rule.remove(); });
  rule.appendChild(category);
  rule.appendChild(_agMake('span', 'agent-routing-arrow', '\u2192'));
  rule.appendChild(address);
  rule.appendChild(remove);
  rules.appendChild(rule);
}

function _agentShowTemplateForm(t) {
  _agentActiveTemplate = t;
  var form = _agentForms.template;
  _agEl('agent-template-title').textContent = t.icon + ' ' + t.name;
  _agEl('agent-template-subtitle').textContent = t.description;
  form.name.value = t.name;
  form.instructions.value = t.instructions;
  var routing = _agEl('agent-template-routing');
  _agEl('agent-template-routing-rules').textContent = '';
  routing.style.display = t.routing ? '' : 'none';
  if (t.routing) _agentAddRoutingRule();

  form.schedule.reset();
  if (t.schedule === 'manual') form.schedule.select.value = 'manual';
  else form.schedule.selectCron(t.schedule);
  form.schedule.update();
  form.tools.set(t.tools);
  form.delivery.set([]);
  _agentShowView('agents-template-form-view');
}

function _agentShowCustomForm() {
  var form = _agentForms.custom;
  form.name.value = '';
  form.instructions.value = '';
  form.schedule.reset();
  form.schedule.select.value = 'manual';
  form.schedule.update();
  form.tools.set([]);
  form.delivery.set([]);
  _agentShowView('agents-custom-view');
  form.name.focus();
}

function _agentRequired(inputs) {
  var ok = true;
  inputs.forEach(function (input) {
    if (!input.value.trim()) {
      _agentShake(input);
      ok = false;
    }
  });
  return ok;
}

function _templateBuildDef() {
  var form = _agentForms.template;
  var t = _agentActiveTemplate;
  if (!t || !_agentRequired([form.name])) return null;
  var description = form.instructions.value.trim();
  var lines = [];
  document.querySelectorAll('#agent-template-routing-rules .agent-routing-rule').forEach(function (rule) {
    var category = rule.querySelector('.agent-routing-category').value;
    var address = rule.querySelector('.agent-routing-address').value.trim();
    if (category && address) lines.push('- ' + category + ' \u2192 forward to ' + address + '\n');
  });
  if (t.routing && lines.length) description += '\n\nEMAIL ROUTING RULES:\n' + lines.join('');
  var def = { name: form.name.value.trim(), description: description };
  _agentTriggerFields(def, form.schedule.trigger());
  def.timezone = _agentTimezone();
  def.tool_categories = form.tools.get();
  var delivery = form.delivery.collect();
  if (delivery.length) def.output_delivery = delivery;
  def.template_id = t.id;
  return def;
}

function _directBuildAgentDef() {
  var form = _agentForms.custom;
  if (!_agentRequired([form.name, form.instructions])) return null;
  var def = { name: form.name.value.trim(), description: form.instructions.value.trim() };
  _agentTriggerFields(def, form.schedule.trigger());
  def.timezone = _agentTimezone();
  var tools = form.tools.get();
  if (tools.length) def.tool_categories = tools;
  var delivery = form.delivery.collect();
  if (delivery.length) def.output_delivery = delivery;
  return def;
}

function _agentCreate(def, btn, busyText, runNow) {
  if (!def) return Promise.resolve();
  _agentBusy(btn, busyText);
  return _agentAPI('POST', '/api/agents/generate', def).then(function (created) {
    _agentIdle(btn);
    _agentActiveTemplate = null;
    _agentShowView('agents-list-view');
    _agentLoadList();
    _agentToast(runNow ? 'Agent created! Running now...' : 'Agent created successfully!', 'success');
    if (runNow && created && created.id) return _agentRunManual(created.id);
  }, function (err) {
    _agentIdle(btn);
    _agentToast('Creation failed: ' + err.message, 'error');
  });
}

// --- Edit view ----------------------------------------------------------------------------

function _agentShowEditView(agent) {
  _agentEditing = { id: agent.id, record: agent };
  _agentShowView('agents-edit-view');
  var form = _agentForms.edit;
  form.name.value = agent.name || '';
  form.instructions.value = agent.description || '';

  var schedule = form.schedule;
  schedule.reset();
  var type = agent.trigger_type || 'manual';
  if (type === 'event') {
    var ev = agent.event_trigger || {};
    var service = ev.service || 'gmail';
    var eventType = ev.event_type || 'new_email';
    if (service === 'gmail' && eventType === 'new_email') {
      schedule.select.value = 'event:new_email';
    } else {
      schedule.addOwn('event:' + eventType, 'When ' + _agentServiceLabel(service) + ' ' + _agentEventLabel(eventType),
        { service: service });
      schedule.select.value = 'event:' + eventType;
    }
    schedule.filter.value = ev.filter || '';
  } else if (type === 'cron' && agent.cron_expression) {
    schedule.selectCron(agent.cron_expression);
  } else if (type === 'webhook') {
    schedule.addOwn('webhook', 'Webhook');
    schedule.select.value = 'webhook';
  } else {
    schedule.select.value = 'manual';
  }
  schedule.update();
  form.tools.set(Array.isArray(agent.tool_categories) ? agent.tool_categories : []);
  form.delivery.set(agent.output_delivery);
  form.name.focus();
}

function _agentDeliveryKeys(targets) {
  return (Array.isArray(targets) ? targets : []).map(function (t) {
    return (t && t.channel) + ':' + (t && t.to);
  }).sort();
}

function _agentSaveEdit() {
  if (!_agentEditing) return Promise.resolve();
  var form = _agentForms.edit;
  var btn = _agEl('agent-edit-save');
  if (!_agentRequired([form.name, form.instructions])) return Promise.resolve();
  _agentBusy(btn, 'Saving...');
  var editing = _agentEditing;
  var record = editing.record;
  var name = form.name.value.trim();
  var description = form.instructions.value.trim();
  var trigger = form.schedule.trigger();
  var tools = form.tools.get();
  var delivery = form.delivery.collect();
  var regenerate = description !== (record.description || '') ||
    JSON.stringify(_agentDeliveryKeys(delivery)) !== JSON.stringify(_agentDeliveryKeys(record.output_delivery));

  var path = _agPath('/api/agents/', editing.id);
  var update = { name: name, description: description };
  var saving;
  if (regenerate) {
    _agentBusy(btn, 'Regenerating instructions...');
    var gen = _agentTriggerFields({ name: name, description: description }, trigger);
    gen.timezone = _agentTimezone();
    gen.generate_only = true;
    if (tools.length) gen.tool_categories = tools;
    if (delivery.length) gen.output_delivery = delivery;
    saving = _agentAPI('POST', '/api/agents/generate', gen).then(function (reply) {
      reply = reply && typeof reply === 'object' ? reply : {};
      update.system_prompt = reply.system_prompt;
      update.user_prompt_template = reply.user_prompt_template;
      update.tool_categories = tools.length ? tools : reply.tool_categories;
      update.output_delivery = delivery;
      _agentTriggerFields(update, trigger);
      return _agentAPI('PUT', path, update);
    });
  } else {
    update.tool_categories = tools;
    update.output_delivery = delivery;
    _agentTriggerFields(update, trigger);
    saving = _agentAPI('PUT', path, update);
  }
  return saving.then(function () {
    _agentIdle(btn);
    _agentToast('Agent updated successfully!', 'success');
    return _agentLeaveEdit();
  }, function (err) {
    _agentIdle(btn);
    _agentToast('Update failed: ' + err.message, 'error');
  });
}

function _agentLeaveEdit() {
  _agentEditing = null;
  if (_agentDetailId !== null) return _agentShowDetail(_agentDetailId);
  _agentShowView('agents-list-view');
  return _agentLoadList();
}

// --- Detail view --------------------------------------------------------------------------

function _agentShowDetail(id) {
  _agentDetailId = id;
  _agentShowView('agents-detail-view');
  return _agentAPI('GET', _agPath('/api/agents/', id)).then(function (agent) {
    if (_agentDetailId !== id) return;
    _agentRenderDetail(agent && typeof agent === 'object' ? agent : {});
    return _agentLoadExecutions(id);
  }, function (err) {
    _agentToast('Failed to load agent: ' + err.message, 'error');
  });
}

function _agentRenderDetail(agent) {
  var status = _agentStatusOf(agent);
  _agEl('agent-detail-name').textContent = agent.name || 'Untitled';
  var badge = _agEl('agent-detail-status');
  badge.textContent = status;
  badge.className = 'agent-status-badge status-' + _agentCssToken(status);
  _agEl('agent-detail-desc').textContent = agent.description || '-';
  _agEl('agent-detail-trigger').textContent = _agentFormatTrigger(agent);

  var eventRow = _agEl('agent-detail-event-row');
  if (agent.trigger_type === 'event' && agent.event_trigger) {
    var ev = agent.event_trigger;
    var parts = [];
    if (ev.service) parts.push('Service: ' + _agentServiceLabel(ev.service));
    if (ev.event_type) parts.push('Event: ' + ev.event_type);
    if (ev.filter) parts.push('Filter: ' + ev.filter);
    _agEl('agent-detail-event').textContent = parts.join(' \u00B7 ');
    eventRow.style.display = '';
  } else {
    eventRow.style.display = 'none';
  }

  var tools = _agEl('agent-detail-tools');
  tools.textContent = '';
  (Array.isArray(agent.tool_categories) ? agent.tool_categories : []).forEach(function (t) {
    tools.appendChild(_agMake('span', 'agent-tag', t));
  });

  var limits = agent.limits || {};
  var limitParts = [];
  if (limits.max_tool_calls) limitParts.push('Max ' + limits.max_tool_calls + ' tool calls');
  if (limits.timeout_seconds) limitParts.push(limits.timeout_seconds + 's timeout');
  _agEl('agent-detail-limits').textContent = limitParts.join(' \u00B7 ');
  _agEl('agent-detail-limits-row').style.display = limitParts.length ? '' : 'none';

  var delivery = _agEl('agent-detail-delivery');
  delivery.textContent = '';
  var targets = Array.isArray(agent.output_delivery) ? agent.output_delivery : [];
  targets.forEach(function (t) {
    if (!t) return;
    var shown = t.to && t.to !== 'dashboard' ? t.channel + ': ' + t.to : String(t.channel);
    delivery.appendChild(_agMake('span', 'agent-tag agent-delivery-badge', shown));
  });
  _agEl('agent-detail-delivery-row').style.display = targets.length ? '' : 'none';

  _agEl('agent-detail-pause').textContent = status === 'paused' ? 'Resume' : 'Pause';

  var statsBox = _agEl('agent-detail-stats');
  if (agent.stats && typeof agent.stats === 'object') {
    var stats = agent.stats;
    var failures = Number(stats.consecutive_failures) || 0;
    _agEl('agent-stat-runs').textContent = String(Number(stats.run_count) || 0);
    _agEl('agent-stat-tools').textContent = String(Number(stats.total_tool_calls) || 0);
    var ms = Number(stats.last_run_duration_ms) || 0;
    _agEl('agent-stat-duration').textContent = ms ? (ms / 1000).toFixed(1) + 's' : '--';
    _agEl('agent-stat-failures').textContent = String(failures);
    _agEl('agent-stat-failures-box').classList.toggle('warning', failures > 0);
    var warn = _agEl('agent-detail-fail-warning');
    warn.textContent = failures > 0 ? 'This agent has failed ' + failures + ' time(s) consecutively. It will pause after 5.' : '';
    warn.style.display = failures > 0 ? '' : 'none';
    statsBox.style.display = '';
  } else {
    statsBox.style.display = 'none';
  }
}

function _agentExecEmpty(text) {
  var empty = _agEl('agent-exec-empty');
  empty.textContent = '';
  if (text === null) {
    empty.appendChild(document.createTextNode('No executions yet. Click \u201CRun Now\u201D to test your agent.'));
  } else {
    empty.textContent = text;
  }
  empty.style.display = '';
}

function _agentLoadExecutions(id) {
  return _agentAPI('GET', _agPath('/api/agents/', id, '/executions')).then(function (execs) {
    if (_agentDetailId !== id) return;
    var list = _agEl('agent-exec-list');
    var indicator = _agEl('agent-exec-running');
    var empty = _agEl('agent-exec-empty');
    list.textContent = '';
    if (indicator) list.appendChild(indicator);
    if (!Array.isArray(execs) || execs.length === 0) {
      if (indicator) empty.style.display = 'none';
      else _agentExecEmpty(null);
      return;
    }
    empty.style.display = 'none';
    execs.forEach(function (ex) { if (ex && typeof ex === 'object') list.appendChild(_agentExecEntry(ex)); });
    _agentShadowRunEntry();
  }, function () {
    if (_agentDetailId !== id) return;
    var list = _agEl('agent-exec-list');
    var shown = Array.prototype.filter.call(list.children, function (c) { return c.id !== 'agent-exec-running'; });
    if (shown.length === 0) _agentExecEmpty('Failed to load execution history');
  });
}

var EXEC_STATUS = {
  completed: ['\u2713', 'Completed'],
  failed: ['\u2717', 'Failed'],
  timeout: ['\u23F1', 'Timed out']
};

function _agentStripMarkdown(text) {
  return String(text)
    .replace(/^#{1,4}\s*/gm, '')
    .replace(/\*\*(.+?)\*\*/g, '$1')
    .replace(/\*(.+?)\*/g, '$1')
    .replace(/_(.+?)_/g, '$1')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/^>\s?/gm, '')
    .replace(/^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/gm, '')
    .replace(/\|/g, ' \u00B7 ')
    .replace(/\s+/g, ' ')
    .trim();
}

function _agentExecEntry(ex) {
  var entry = _agMake('div', 'agent-exec-entry');
  entry.dataset.execId = ex.id === undefined || ex.id === null ? '' : String(ex.id);
  entry.dataset.running = ex.status === 'running' ? 'true' : 'false';
  var head = _agMake('div', 'agent-exec-head');
  var statusEl = _agMake('span', 'agent-exec-status status-' + _agentCssToken(ex.status || ''));
  if (ex.status === 'running') {
    statusEl.appendChild(_agMake('span', 'agent-spinner agent-spinner-small'));
    statusEl.appendChild(document.createTextNode(' Running...'));
  } else if (Object.prototype.hasOwnProperty.call(EXEC_STATUS, ex.status)) {
    statusEl.textContent = EXEC_STATUS[ex.status][0] + ' ' + EXEC_STATUS[ex.status][1];
  } else {
    statusEl.textContent = '? ' + (ex.status === undefined || ex.status === null ? '' : ex.status);
  }
  head.appendChild(statusEl);
  var time = _agMake('span', 'agent-exec-time', _agentRelativeTime(ex.started_at));
  if (ex.started_at && !isNaN(new Date(ex.started_at).getTime())) time.title = new Date(ex.started_at).toLocaleString();
  head.appendChild(time);
  var arrow = _agMake('span', 'agent-exec-arrow', '\u25BC');
  head.appendChild(arrow);
  entry.appendChild(head);

  var source = ex.final_text || ex.error || (ex.status === 'running' ? 'Processing...' : '');
  entry.appendChild(_agMake('div', 'agent-exec-preview', _agentStripMarkdown(String(source).slice(0, 300))));

  var detail = null;
  entry.addEventListener('click', function (e) {
    if (detail && detail.contains(e.target)) return;
    if (!detail) {
      detail = _agMake('div', 'agent-exec-detail');
      var full = ex.final_text || ex.error || 'No output';
      if (ex.status === 'failed') {
        detail.appendChild(_agMake('div', 'agent-exec-detail-label', 'Error'));
        detail.appendChild(_agMake('pre', 'agent-exec-error', full));
      } else {
        detail.appendChild(_agMake('div', 'agent-exec-detail-label', 'Result'));
        detail.appendChild(_agentRenderMarkdown(full, _agMake('div', 'agent-exec-result')));
      }
      entry.appendChild(detail);
      entry.classList.add('open');
    } else {
      entry.classList.toggle('open');
    }
    var open = entry.classList.contains('open');
    detail.style.display = open ? '' : 'none';
    arrow.textContent = open ? '\u25B2' : '\u25BC';
  });
  return entry;
}

// --- Runs ---------------------------------------------------------------------------------

function _agentElapsedText(ms) {
  var s = Math.floor(ms / 1000);
  return s < 60 ? s + 's' : Math.floor(s / 60) + 'm ' + (s % 60) + 's';
}

function _agentShowRunningIndicator() {
  _agentRemoveRunningIndicator();
  var list = _agEl('agent-exec-list');
  var el = _agMake('div', 'agent-exec-running');
  el.id = 'agent-exec-running';
  el.appendChild(_agMake('span', 'agent-spinner agent-spinner-small'));
  el.appendChild(_agMake('span', 'agent-exec-running-label', 'Running...'));
  var elapsed = _agMake('span', 'agent-exec-elapsed', '0s');
  el.appendChild(elapsed);
  list.insertBefore(el, list.firstChild);
  _agEl('agent-exec-empty').style.display = 'none';
  _agentRunningSince = Date.now();
  _agentElapsedTimer = setInterval(function () {
    elapsed.textContent = _agentElapsedText(Date.now() - _agentRunningSince);
  }, 1000);
  _agentShadowRunEntry();
}

// While the running indicator stands for a run, that run's own entry would say
// "Running..." a second time: it stays out of sight until the indicator goes. The run is
// the one being polled, or before it is found, the one its discovery will take.
function _agentShadowRunEntry() {
  var list = _agEl('agent-exec-list');
  if (!list) return;
  var entries = Array.prototype.slice.call(list.querySelectorAll('.agent-exec-entry'));
  var shadowed = null;
  if (_agEl('agent-exec-running')) {
    shadowed = entries.filter(function (e) {
      return _agentPolledExecId !== null ? e.dataset.execId === String(_agentPolledExecId) : e.dataset.running === 'true';
    })[0] || null;
  }
  entries.forEach(function (e) { e.style.display = e === shadowed ? 'none' : ''; });
}

function _agentRemoveRunningIndicator() {
  var el = _agEl('agent-exec-running');
  if (el) el.remove();
  if (_agentElapsedTimer) clearInterval(_agentElapsedTimer);
  _agentElapsedTimer = null;
  _agentRunningSince = null;
  _agentPolledExecId = null;
  _agentShadowRunEntry();
}

// Also ends the discovery attempts still pending: each belongs to one poll.
function _agentStopExecPoll() {
  _agentExecPollGeneration++;
  if (_agentExecPollTimer) clearInterval(_agentExecPollTimer);
  _agentExecPollTimer = null;
  _agentRemoveRunningIndicator();
}

function _agentRunManual(id) {
  _agentToast('Starting execution...', 'success');
  var failed = false;
  _agentAPI('POST', _agPath('/api/agents/', id, '/execute')).catch(function (err) {
    failed = true;
    _agentToast('Execution failed: ' + err.message, 'error');
    _agentStopExecPoll();
  });
  var shown = _agentDetailId === id && _agEl('agents-detail-view').style.display !== 'none'
    ? Promise.resolve() : _agentShowDetail(id);
  return shown.then(function () {
    if (failed || _agentDetailId !== id) return;
    _agentShowRunningIndicator();
    _agentStartExecPoll(id);
  });
}

function _agentStartExecPoll(id) {
  if (_agentExecPollTimer) clearInterval(_agentExecPollTimer);
  _agentExecPollTimer = null;
  var generation = ++_agentExecPollGeneration;
  var attempts = 0;

  function attempt() {
    if (generation !== _agentExecPollGeneration) return;
    if (_agentDetailId !== id) { _agentStopExecPoll(); return; }
    attempts++;
    _agentAPI('GET', _agPath('/api/agents/', id, '/executions')).then(function (execs) {
      if (generation !== _agentExecPollGeneration) return;
      if (!Array.isArray(execs)) {
        // Nothing to search in: the run is not followed any further.
        _agentStopExecPoll();
        return;
      }
      var running = execs.filter(function (e) { return e && e.status === 'running'; })[0];
      if (running) { statusPoll(running.id); return; }
      retry();
    }, function () {
      if (generation === _agentExecPollGeneration) retry();
    });
  }

  function retry() {
    if (attempts < AGENT_DISCOVERY_ATTEMPTS) {
      setTimeout(attempt, AGENT_DISCOVERY_RETRY_MS);
      return;
    }
    _agentRemoveRunningIndicator();
    if (_agentDetailId === id) _agentLoadExecutions(id);
  }

  function statusPoll(execId) {
    _agentPolledExecId = execId;
    _agentShadowRunEntry();
    var ticks = 0;
    _agentExecPollTimer = setInterval(function () {
      ticks++;
      if (ticks > AGENT_STATUS_POLL_TICKS || _agentDetailId !== id) { _agentStopExecPoll(); return; }
      _agentAPI('GET', _agPath('/api/agents/', id, '/executions/' + encodeURIComponent(String(execId)))).then(function (ex) {
        if (generation !== _agentExecPollGeneration || !_agentExecPollTimer) return;
        if (ex && ex.status === 'running') return;
        _agentStopExecPoll();
        if (_agentDetailId === id) _agentLoadExecutions(id);
      }, function () {
        if (generation !== _agentExecPollGeneration || !_agentExecPollTimer) return;
        _agentStopExecPoll();
        if (_agentDetailId === id) _agentLoadExecutions(id);
      });
    }, AGENT_STATUS_POLL_MS);
  }

  setTimeout(attempt, AGENT_DISCOVERY_FIRST_MS);
}

function _agentDetailEdit() {
  var id = _agentDetailId;
  if (id === null) return Promise.resolve();
  return _agentAPI('GET', _agPath('/api/agents/', id)).then(function (agent) {
    if (agent && typeof agent === 'object') _agentShowEditView(agent);
  }, function (err) {
    console.log('Could not load the agent to edit:', err.message);
  });
}

// --- Agent-creator chat -------------------------------------------------------------------

var _creator = {
  sessionId: null, resuming: false, skip: 0, done: false, thinking: null,
  unlisten: [], startAgentId: null, generation: 0
};

var CREATOR_WELCOME_OPTIONS = [
  'Morning email summary with priority categorization',
  'Auto-draft replies for meeting requests',
  'Inbox triage \u2014 categorize and flag urgent emails',
  'Weekly email digest sent to Slack or WhatsApp'
];

function _creatorRemoveSubs() {
  var subs = _creator.unlisten;
  _creator.unlisten = [];
  subs.forEach(function (off) {
    try { if (typeof off === 'function') off(); } catch (e) { /* already gone */ }
  });
}

function _creatorReset() {
  _creatorRemoveSubs();
  _creator.generation++;
  _creator.sessionId = null;
  _creator.resuming = false;
  _creator.skip = 0;
  _creator.done = false;
  _creator.thinking = null;
  _creator.startAgentId = null;
  _agEl('creator-messages').textContent = '';
}

function _creatorScroll() {
  var list = _agEl('creator-messages');
  list.scrollTop = list.scrollHeight;
}

function _creatorAvatar() {
  var img = _agMake('img', 'creator-avatar');
  img.src = 'peld-avatar.png';
  img.alt = '';
  return img;
}

function _creatorBubble(kind) {
  var row = _agMake('div', 'creator-row creator-row-' + kind);
  if (kind !== 'user') row.appendChild(_creatorAvatar());
  var bubble = _agMake('div', 'creator-bubble creator-bubble-' + kind);
  row.appendChild(bubble);
  var list = _agEl('creator-messages');
  if (_creator.thinking && _creator.thinking.parentNode === list) list.insertBefore(row, _creator.thinking);
  else list.appendChild(row);
  _creatorScroll();
  return bubble;
}

function _creatorUserBubble(text) {
  _creatorBubble('user').textContent = text;
}

function _creatorErrorBubble(text) {
  _creatorBubble('error').textContent = text;
}

function _creatorMarkdownBubble(text) {
  _agentRenderMarkdown(text, _creatorBubble('creator'));
}

function _creatorQuestion(text, options) {
  var bubble = _creatorBubble('creator');
  _agentRenderMarkdown(text, bubble);
  var list = Array.isArray(options) ? options : [];
  if (!list.length) return;
  var box = _agMake('div', 'creator-options');
  list.forEach(function (option) {
    var label = typeof option === 'string' ? option : JSON.stringify(option);
    var btn = _agMake('button', 'creator-option', label);
    btn.type = 'button';
    btn.addEventListener('click', function () {
      if (btn.disabled) return;
      Array.prototype.forEach.call(box.children, function (b) { b.disabled = true; b.classList.add('used'); });
      _creatorSendMessage(label);
    });
    box.appendChild(btn);
  });
  bubble.parentNode.appendChild(box);
  _creatorScroll();
}

function _creatorShowThinking() {
  if (_creator.thinking) return;
  var row = _agMake('div', 'creator-row creator-row-creator creator-thinking');
  row.appendChild(_creatorAvatar());
  var bubble = _agMake('div', 'creator-bubble creator-bubble-creator');
  var dots = _agMake('span', 'creator-dots');
  for (var i = 0; i < 3; i++) dots.appendChild(_agMake('span', 'creator-dot'));
  bubble.appendChild(dots);
  row.appendChild(bubble);
  _agEl('creator-messages').appendChild(row);
  _creator.thinking = row;
  _creatorScroll();
}

function _creatorHideThinking() {
  if (_creator.thinking) _creator.thinking.remove();
  _creator.thinking = null;
}

function _creatorSetInput(enabled) {
  var input = _agEl('creator-input');
  input.disabled = !enabled;
  _agEl('creator-send').disabled = !enabled || !input.value.trim();
}

function _creatorSetupInput() {
  var input = _agEl('creator-input');
  input.value = '';
  input.style.height = '';
  _creatorSetInput(true);
  input.focus();
}

function _creatorShowChat() {
  _creatorReset();
  _agentShowView('agents-chat-view');
  _creatorSetupInput();
  _creatorQuestion('What kind of agent would you like to create? Pick a template or describe your own:', CREATOR_WELCOME_OPTIONS);
}

function _creatorLeave() {
  _creatorReset();
  _agentShowView('agents-list-view');
  return _agentLoadList();
}

function _creatorPreview(args) {
  args = args && typeof args === 'object' ? args : {};
  var bubble = _creatorBubble('creator');
  bubble.classList.add('creator-preview');
  bubble.appendChild(_agMake('div', 'creator-preview-name', args.name || 'Untitled Agent'));
  if (args.description) bubble.appendChild(_agMake('div', 'creator-preview-desc', args.description));
  var fields = [
    ['Trigger', _agentFormatTrigger(args)],
    ['Max Turns', args.max_turns === undefined || args.max_turns === null ? 7 : args.max_turns],
    ['Model', args.model_provider || 'gemini'],
    ['Instructions', args.instruction_mode || 'full']
  ];
  var grid = _agMake('div', 'creator-preview-fields');
  fields.forEach(function (f) {
    var field = _agMake('div', 'creator-preview-field');
    field.appendChild(_agMake('div', 'creator-preview-label', f[0]));
    field.appendChild(_agMake('div', 'creator-preview-value', typeof f[1] === 'object' ? JSON.stringify(f[1]) : f[1]));
    grid.appendChild(field);
  });
  bubble.appendChild(grid);
  var tools = Array.isArray(args.tool_categories) ? args.tool_categories : [];
  if (tools.length) {
    var row = _agMake('div', 'creator-preview-tools');
    row.appendChild(_agMake('div', 'creator-preview-label', 'TOOLS'));
    tools.forEach(function (t) { row.appendChild(_agMake('span', 'agent-tag', t)); });
    bubble.appendChild(row);
  }
}

function _creatorSuccess(args) {
  args = args && typeof args === 'object' ? args : {};
  var bubble = _creatorBubble('creator');
  bubble.classList.add('creator-success');
  bubble.appendChild(_agMake('div', 'creator-success-icon', '\u2705'));
  bubble.appendChild(_agMake('div', 'creator-success-title', 'Agent Created!'));
  bubble.appendChild(_agMake('div', 'creator-success-text', (args.agent_name || 'Your agent') + ' is now ready.'));
  var actions = _agMake('div', 'creator-success-actions');
  var view = _agMake('button', 'agent-primary-btn creator-view-agent', 'View Agent');
  var another = _agMake('button', 'agent-secondary-btn creator-create-another', 'Create Another');
  view.type = another.type = 'button';
  view.addEventListener('click', function () {
    _creatorLeave();
    if (args.agent_id) _agentShowDetail(args.agent_id);
  });
  another.addEventListener('click', _creatorShowChat);
  actions.appendChild(view);
  actions.appendChild(another);
  bubble.appendChild(actions);
}

function _creatorProcessEvent(ev) {
  var args = ev.tool_args && typeof ev.tool_args === 'object' ? ev.tool_args : {};
  switch (ev.action) {
    case 'thinking':
    case 'tool_call':
      _creatorShowThinking();
      break;
    case 'ask_user':
      _creatorHideThinking();
      _creatorQuestion(typeof ev.text === 'string' ? ev.text : '', args.options);
      _creatorSetInput(true);
      break;
    case 'preview':
      _creatorHideThinking();
      _creatorPreview(args);
      break;
    case 'agent_created':
      _creatorHideThinking();
      _creatorSuccess(args);
      break;
    case 'complete':
      _creatorHideThinking();
      if (ev.text) _creatorMarkdownBubble(ev.text);
      _creator.done = true;
      _creatorSetInput(false);
      break;
    case 'error':
      _creatorHideThinking();
      _creatorErrorBubble(ev.text || 'An error occurred');
      _creatorSetInput(true);
      break;
    default:
      break;
  }
}

function _creatorOnEvent(payload) {
  var ev;
  try {
    ev = typeof payload === 'string' ? JSON.parse(payload) : payload;
  } catch (e) {
    return;
  }
  if (!ev || typeof ev !== 'object') return;
  if (_creator.skip > 0) {
    _creator.skip--;
    return;
  }
  _creatorProcessEvent(ev);
  _creatorScroll();
}

function _creatorStartStream() {
  _creatorRemoveSubs();
  if (typeof sharedListen !== 'function') {
    _creatorErrorBubble('The event interface of the window shell is not available');
    return Promise.resolve();
  }
  var generation = _creator.generation;
  var sessionId = _creator.sessionId;
  var current = function () { return generation === _creator.generation; };
  var handlers = {
    'creator-event': function (e) { if (current()) _creatorOnEvent(e.payload); },
    'creator-done': function () {
      if (!current() || _creator.done) return;
      _creatorHideThinking();
      _creator.done = true;
    },
    'creator-error': function (e) {
      if (!current()) return;
      _creatorHideThinking();
      if (_creator.done) return;
      _creatorErrorBubble(e.payload ? String(e.payload) : 'Stream connection lost');
      _creatorSetInput(true);
    }
  };
  return _agentAccess().then(function (gw) {
    return Promise.all(Object.keys(handlers).map(function (name) { return sharedListen(name, handlers[name]); }))
      .then(function (offs) {
        if (!current()) {
          offs.forEach(function (off) { if (typeof off === 'function') off(); });
          return;
        }
        _creator.unlisten = offs;
        return sharedInvoke('creator_stream', { gatewayUrl: gw.url, token: gw.token, sessionId: sessionId });
      });
  }).catch(function (err) {
    if (!current()) return;
    _creatorHideThinking();
    _creatorErrorBubble('Stream failed: ' + (err && err.message ? err.message : err));
    _creatorSetInput(true);
  });
}

function _creatorSendMessage(text) {
  var generation = _creator.generation;
  var current = function () { return generation === _creator.generation; };
  _creatorUserBubble(text);
  _creatorSetInput(false);
  _creatorShowThinking();
  var fail = function (prefix) {
    return function (err) {
      if (!current()) return;
      _creatorHideThinking();
      _creatorErrorBubble(prefix + err.message);
      _creatorSetInput(true);
    };
  };

  if (_creator.sessionId === null) {
    var body = { initial_message: text, connected_services: _agentConnectedServices.slice() };
    if (_creator.startAgentId !== null) {
      body.agent_id = _creator.startAgentId;
      _creator.startAgentId = null;
    }
    return _agentAPI('POST', '/api/creator/start', body).then(function (reply) {
      if (!current()) return;
      _creator.sessionId = reply && reply.session_id ? reply.session_id : null;
      if (_creator.sessionId === null) throw new Error('No session was started');
      return _creatorStartStream();
    }).catch(fail('Failed to start creator: '));
  }
  if (_creator.resuming) {
    _creator.resuming = false;
    return _creatorStartStream().then(function () {
      return _agentAPI('POST', '/api/creator/resume', { session_id: _creator.sessionId, message: text });
    }).catch(fail('Failed to resume: '));
  }
  return _agentAPI('POST', '/api/creator/message', { session_id: _creator.sessionId, message: text })
    .catch(fail('Failed to send message: '));
}

function _creatorSendFromInput() {
  var input = _agEl('creator-input');
  var text = input.value.trim();
  if (!text || input.disabled) return;
  input.value = '';
  input.style.height = '';
  _agEl('creator-send').disabled = true;
  _creatorSendMessage(text);
}

function _creatorEditAgent(agent) {
  var opened = agent.creator_session_id
    ? _agentAPI('GET', _agPath('/api/creator/sessions/', agent.creator_session_id)).then(function (session) {
      if (session && typeof session === 'object' && session.id) return _creatorResumeChat(session).then(function () { return true; });
      return false;
    }, function () { return false; })
    : Promise.resolve(false);
  return opened.then(function (done) {
    if (done) return;
    _creatorShowChat();
    _creator.startAgentId = agent.id;
    var input = _agEl('creator-input');
    input.value = agent.description || 'Continue creating this agent';
    _creatorSetInput(true);
  });
}

function _creatorToolArgs(args) {
  if (typeof args === 'string') {
    try { return JSON.parse(args); } catch (e) { return {}; }
  }
  return args && typeof args === 'object' ? args : {};
}

function _creatorResumeChat(session) {
  _creatorReset();
  _agentShowView('agents-chat-view');
  _creator.resuming = true;
  _creator.sessionId = session.id;
  var events = Array.isArray(session.events) ? session.events : [];
  _creator.skip = events.length;
  var generation = _creator.generation;
  return _agentAPI('GET', _agPath('/api/creator/sessions/', session.id, '/messages')).then(function (messages) {
    return Array.isArray(messages) ? messages : [];
  }, function () { return []; }).then(function (messages) {
    if (generation !== _creator.generation) return;
    if (messages.length) {
      messages.forEach(function (m) {
        if (!m || typeof m !== 'object') return;
        if (m.role === 'user') {
          if (m.content) _creatorUserBubble(String(m.content));
        } else if (m.role === 'assistant') {
          var ask = (Array.isArray(m.tool_calls) ? m.tool_calls : []).filter(function (c) {
            return c && c.name === 'ask_user' && _creatorToolArgs(c.args).question;
          })[0];
          if (ask) {
            var a = _creatorToolArgs(ask.args);
            _creatorQuestion(String(a.question), a.options);
          } else if (m.content) {
            _creatorMarkdownBubble(String(m.content));
          }
        }
      });
    } else {
      var pending = events.filter(function (e) { return e && e.action === 'ask_user' && e.text; }).pop();
      if (pending) {
        _creatorQuestion(String(pending.text), pending.tool_args && pending.tool_args.options);
      } else {
        _creatorMarkdownBubble('Welcome back! You can continue describing your agent or answer the pending question.');
      }
    }
    _creatorSetupInput();
    _creatorScroll();
  });
}

// --- Router hooks -------------------------------------------------------------------------

function _agentWire() {
  _agentForms.template = _agentBuildForm('template', false);
  _agentForms.custom = _agentBuildForm('custom', true);
  _agentForms.edit = _agentBuildForm('edit', true);

  var on = function (id, handler) {
    var el = _agEl(id);
    if (el) el.addEventListener('click', handler);
  };
  on('agents-create-btn', _agentShowTemplates);
  on('agents-templates-back', function () { _agentBackToList(); });
  on('agents-template-form-back', _agentShowTemplates);
  on('agents-custom-back', _agentShowTemplates);
  on('agent-template-add-rule', _agentAddRoutingRule);
  on('agent-template-create', function () {
    _agentCreate(_templateBuildDef(), _agEl('agent-template-create'), 'Creating agent...', false);
  });
  on('agent-template-create-run', function () {
    _agentCreate(_templateBuildDef(), _agEl('agent-template-create-run'), 'Creating agent...', true);
  });
  on('agent-custom-create', function () {
    _agentCreate(_directBuildAgentDef(), _agEl('agent-custom-create'), 'Generating & creating...', false);
  });
  on('agent-custom-create-run', function () {
    _agentCreate(_directBuildAgentDef(), _agEl('agent-custom-create-run'), 'Generating & creating...', true);
  });
  on('agent-edit-save', function () { _agentSaveEdit(); });
  on('agents-edit-back', function () { _agentLeaveEdit(); });
  on('agents-detail-back', function () { _agentBackToList(); });
  on('agent-detail-run', function () { if (_agentDetailId !== null) _agentRunManual(_agentDetailId); });
  on('agent-detail-edit', function () { _agentDetailEdit(); });
  on('agent-detail-pause', function () {
    if (_agentDetailId === null) return;
    _agentSetPaused(_agentDetailId, _agEl('agent-detail-pause').textContent !== 'Resume');
  });
  on('agent-detail-delete', function () {
    if (_agentDetailId === null) return;
    _agentConfirmDelete({ id: _agentDetailId, name: _agEl('agent-detail-name').textContent });
  });
  on('agents-chat-back', function () { _creatorLeave(); });
  on('creator-send', _creatorSendFromInput);

  var input = _agEl('creator-input');
  input.addEventListener('input', function () {
    input.style.height = 'auto';
    input.style.height = Math.min(input.scrollHeight, 120) + 'px';
    _agEl('creator-send').disabled = input.disabled || !input.value.trim();
  });
  input.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') {
      e.preventDefault();
      _creatorLeave();
    } else if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      _creatorSendFromInput();
    }
  });

  var section = _agEl('page-agents');
  section.addEventListener('click', _agentLinkClick);
  section.addEventListener('auxclick', _agentLinkClick);
}

function init_agents() {
  _agentWire();
  if (typeof sharedInvoke !== 'function') return;
  _agentLoadList();
  _agentFetchConnectedServices();
}

function refresh_agents() {
  if (_agentDetailId !== null) return;
  if (typeof sharedInvoke !== 'function') return;
  _agentLoadList();
}
