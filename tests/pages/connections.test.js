'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
let page;

before(async () => {
  h = await setup();
  page = await h.open('app.html', { bridgeDelayMs: null });
  await page.clock.install();
});
after(async () => { await h.teardown(); });

const GOOGLE = ['gmail', 'calendar', 'docs', 'drive', 'contacts', 'youtube', 'sheets'];
const SIGNED_IN = {
  get_prereq_status: { value: { gateway_url: 'http://127.0.0.1:9' } },
  auth_get_token: { value: 'id-token' },
  get_location_status: { value: 'unavailable' },
};
const GW = { gatewayUrl: 'http://127.0.0.1:9', token: 'id-token' };

async function pauseClock() {
  for (;;) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 20);
      return;
    } catch (e) {
      if (!String(e.message).includes('to the past')) throw e;
    }
  }
}

// Opens the connections page and waits for its start-up checks (the connected-accounts
// check is the last one started), then stops the clock so polls run only when a test lets
// time pass.
async function connections(config = {}) {
  await h.open('app.html#superpowers', { ...config, replies: { ...SIGNED_IN, ...(config.replies || {}) } });
  await page.waitForSelector('#card-composio-trello');
  await pauseClock();
  return page;
}

// Lets the page's pending command answers and the work they start run through.
async function settle() {
  for (let i = 0; i < 5; i++) await page.evaluate(() => Promise.resolve());
}

function card(key) {
  return page.evaluate((k) => {
    const btn = document.getElementById('btn-' + k);
    const badge = document.getElementById('status-' + k);
    return {
      button: btn.textContent, disabled: btn.disabled, badge: badge.textContent,
      connected: btn.classList.contains('connected') && badge.classList.contains('connected'),
    };
  }, key);
}

async function until(fn) {
  const deadline = Date.now() + 5000;
  while (!fn()) {
    if (Date.now() > deadline) throw new Error('timed out: ' + fn);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const waitButton = (key, text) => page.waitForFunction(([k, t]) => document.getElementById('btn-' + k).textContent === t, [key, text]);
const calls = async (name) => (await page.calls(name)).map((c) => c.args);
const press = (key) => page.evaluate((k) => document.getElementById('btn-' + k).click(), key);

describe('connections page', () => {
  it('shows the cards in order with their load texts when nobody is signed in', async () => {
    await connections({ replies: { auth_get_token: { value: null } } });
    await page.waitForFunction(() => document.getElementById('btn-gmail').textContent === 'Connect');
    const order = await page.evaluate(() => Array.from(document.querySelectorAll('.integration-card')).map((c) => c.id.replace('card-', '')));
    assert.deepEqual(order, ['tavily', 'macos', 'gmail', 'outlook', 'slack', 'github', 'notion', 'imessage', 'telegram',
      'linkedin', 'calendar', 'docs', 'drive', 'contacts', 'youtube', 'sheets', 'reminders', 'notes', 'location', 'maps',
      'weather', 'whatsapp', 'composio-discord', 'composio-linear', 'composio-trello']);
    assert.deepEqual(await card('tavily'), { button: 'Always Active', disabled: true, badge: 'Not Connected', connected: false });
    assert.deepEqual(await card('gmail'), { button: 'Connect', disabled: false, badge: 'Not Connected', connected: false });
    assert.deepEqual(await card('location'), { button: 'Enable', disabled: false, badge: 'Not Enabled', connected: false });
    assert.equal(await page.textContent('#card-macos .integration-status'), 'Built-in');
    assert.equal(await page.textContent('#card-location .integration-examples li'), '\u201CWhat\'s the weather?\u201D uses your location');
    // no gateway command goes out without a token; the buttons only log
    for (const name of ['integration_check_status', 'composio_list_apps', 'agent_api_call']) assert.deepEqual(await calls(name), []);
    await press('slack');
    await press('composio-discord');
    await until(() => page.logs.filter((l) => l === 'Gateway URL or auth token not available').length === 2);
    assert.deepEqual(await calls('integration_start_auth'), []);
    // nor does the pairing dialog
    await press('whatsapp');
    await page.fill('#whatsapp-pair-number', '+1 555');
    await page.click('.whatsapp-pair-btn');
    await settle();
    assert.deepEqual(await calls('whatsapp_pair_phone'), []);
    // the page needs nothing from outside to be laid out
    assert.equal(await page.evaluate(() => document.querySelectorAll('#page-superpowers img').length), 0);
  });

  it('checks every card at first visit: one Google check for seven cards, failures count as not connected', async () => {
    await connections({
      replies: {
        integration_check_status: { value: { connected: false } },
        composio_list_apps: { value: { apps: [{ name: 'DISCORD', connected: true }, { name: 'ZOOM', connected: true }, { name: 'LINEAR', connected: false }] } },
        agent_api_call: { value: { status: 200, body: JSON.stringify([{ service: 'telegram', connected: true }, { service: 'imessage', connected: 1 }, { service: 'dropbox', connected: true }, { service: 'slack', connected: false }]) } },
        check_imessage_local: { value: false },
      },
      rules: {
        integration_check_status: [
          { match: { service: 'tavily' }, reply: { value: { connected: true } } },
          { match: { service: 'github' }, reply: { value: { connected: 'true' } } },
          { match: { service: 'notion' }, reply: { error: 'HTTP request failed: refused' } },
          { match: { service: 'outlook' }, reply: { value: { connected: true } } },
        ],
      },
    });
    await page.waitForFunction(() => document.getElementById('btn-outlook').textContent === 'Disconnect');
    await page.waitForFunction(() => document.getElementById('btn-composio-discord').textContent === 'Disconnect');
    await page.waitForFunction(() => document.getElementById('btn-telegram').textContent === 'Disconnect');
    const services = (await calls('integration_check_status')).map((a) => a.service).sort();
    assert.deepEqual(services, ['github', 'gmail', 'linkedin', 'notion', 'outlook', 'slack', 'tavily', 'whatsapp']);
    for (const a of await calls('integration_check_status')) assert.deepEqual({ gatewayUrl: a.gatewayUrl, token: a.token }, GW);
    assert.deepEqual(await card('tavily'), { button: 'Connected', disabled: true, badge: 'Connected', connected: true });
    assert.equal(await page.evaluate(() => document.getElementById('btn-tavily').classList.contains('built-in-btn')), true);
    for (const key of GOOGLE) assert.equal((await card(key)).button, 'Connect', key);
    // the accounts list marks cards for any truthy "connected"; the status check only for true
    await waitButton('imessage', 'Disconnect');
    assert.deepEqual(await card('github'), { button: 'Connect', disabled: false, badge: 'Not Connected', connected: false });
    assert.deepEqual(await card('notion'), { button: 'Connect', disabled: false, badge: 'Not Connected', connected: false });
    await page.waitForLog('Failed to check notion status: HTTP request failed: refused');
    assert.deepEqual(await card('telegram'), { button: 'Disconnect', disabled: false, badge: 'Connected', connected: true });
    assert.equal((await card('slack')).button, 'Connect');
    assert.equal((await card('composio-linear')).button, 'Connect');
    assert.deepEqual(await calls('agent_api_call'), [{ ...GW, method: 'GET', path: '/api/oauth/accounts', body: null }]);
    assert.deepEqual(await calls('check_imessage_local'), [null]);
  });

  it('leaves the cards alone when the accounts list is an error or no JSON', async () => {
    await connections({ replies: {
      integration_check_status: { value: { connected: false } },
      agent_api_call: { value: { status: 404, body: JSON.stringify({ error: 'no such route' }) } },
    } });
    await page.waitForFunction(() => document.getElementById('btn-gmail').textContent === 'Connect');
    await settle();
    assert.equal(page.logs.some((l) => l.includes('Connected accounts API not available')), false);
    await connections({ replies: { agent_api_call: { value: { status: 502, body: '<html>bad gateway</html>' } } } });
    await page.waitForLog('Connected accounts API not available:');
  });

  it('connects a Google service: one authorization for all seven cards, polled every 5 s until connected', async () => {
    await connections({ replies: { integration_check_status: { value: { connected: false } }, integration_start_auth: { value: { url: 'https://auth.example/start' } } } });
    await waitButton('calendar', 'Connect');
    await press('calendar');
    await waitButton('calendar', 'Waiting for authorization...');
    assert.deepEqual(await calls('integration_start_auth'), [{ service: 'gmail', ...GW }]);
    assert.deepEqual(await calls('open_url'), [{ url: 'https://auth.example/start' }]);
    assert.equal((await card('calendar')).disabled, true);
    const before = (await calls('integration_check_status')).length;
    await page.clock.runFor(5000);
    await page.waitForFunction((n) => window.__stub.calls.filter((c) => c.name === 'integration_check_status').length === n + 1, before);
    assert.equal((await card('calendar')).button, 'Waiting for authorization...');
    await page.evaluate(() => window.__stub.setReply('integration_check_status', { value: { connected: true } }));
    await page.clock.runFor(5000);
    await waitButton('sheets', 'Disconnect');
    for (const key of GOOGLE) assert.deepEqual(await card(key), { button: 'Disconnect', disabled: false, badge: 'Connected', connected: true });
    assert.deepEqual((await page.analytics()).filter((a) => a[0].startsWith('integration')), [['integrationConnected', 'calendar']]);
    const polls = (await calls('integration_check_status')).length;
    await page.clock.runFor(20000);
    assert.equal((await calls('integration_check_status')).length, polls, 'the poll stops once connected');

    // disconnecting one Google card disconnects and redraws all seven
    await press('docs');
    await waitButton('gmail', 'Connect');
    assert.deepEqual(await calls('integration_disconnect'), [{ service: 'gmail', ...GW }]);
    for (const key of GOOGLE) assert.equal((await card(key)).badge, 'Not Connected');
    assert.deepEqual((await page.analytics()).filter((a) => a[0].startsWith('integration')),
      [['integrationConnected', 'calendar'], ['integrationDisconnected', 'docs']]);
  });

  it('gives up after 60 polls and shows Connect again', async () => {
    await connections({ replies: { integration_check_status: { value: { connected: false } }, integration_start_auth: { value: { url: 'https://auth.example/s' } } } });
    await waitButton('slack', 'Connect');
    await press('slack');
    await waitButton('slack', 'Waiting for authorization...');
    const before = (await calls('integration_check_status')).length;
    await page.evaluate(() => window.__stub.setReply('integration_check_status', { error: 'HTTP request failed: timeout' }));
    await page.clock.runFor(59 * 5000);
    await settle();
    assert.equal((await card('slack')).button, 'Waiting for authorization...');
    await page.clock.runFor(5000);
    await waitButton('slack', 'Connect');
    await page.clock.runFor(60000);
    assert.equal((await calls('integration_check_status')).length - before, 60);
  });

  it('shows a rejected connect on the button for 5 s; a reply without an address leaves the button waiting', async () => {
    await connections({ replies: { integration_check_status: { value: { connected: false } }, integration_start_auth: { error: 'Auth failed (401 Unauthorized): {"error":"<b>expired</b>"}' } } });
    await waitButton('notion', 'Connect');
    await press('notion');
    await waitButton('notion', 'Error: Auth failed (401 Unauthorized): {"error":"<b>expired</b>"}');
    assert.equal((await card('notion')).disabled, false);
    // cut to the card's width, the whole text is the button's tooltip
    await page.hover('#btn-notion');
    assert.deepEqual(await page.$eval('#btn-notion', (b) => [b.scrollWidth > b.clientWidth, b.title]),
      [true, 'Error: Auth failed (401 Unauthorized): {"error":"<b>expired</b>"}']);
    await page.clock.runFor(4900);
    assert.match((await card('notion')).button, /^Error: /);
    await page.clock.runFor(200);
    await waitButton('notion', 'Connect');
    await page.hover('#btn-slack');
    await page.hover('#btn-notion');
    assert.equal(await page.$eval('#btn-notion', (b) => b.hasAttribute('title')), false);

    await page.evaluate(() => window.__stub.setReply('integration_start_auth', { value: { url: null } }));
    await press('telegram');
    await waitButton('telegram', 'Got response, opening...');
    await page.clock.runFor(10000);
    assert.deepEqual(await card('telegram'), { button: 'Got response, opening...', disabled: true, badge: 'Not Connected', connected: false });
    assert.deepEqual(await calls('open_url'), []);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#page-superpowers b').length), 0);
  });

  it('checks iMessage locally when its button is pressed', async () => {
    await connections({ replies: { check_imessage_local: { value: false } } });
    await waitButton('imessage', 'Connect');
    await press('imessage');
    await waitButton('imessage', 'Open Messages app and sign in first');
    assert.equal((await card('imessage')).disabled, false);
    await page.clock.runFor(4000);
    await waitButton('imessage', 'Connect');
    assert.deepEqual(await calls('integration_start_auth'), []);
    assert.equal((await calls('check_imessage_local')).length, 2);
  });

  it('pairs WhatsApp with a code and polls every 2 s until connected', async () => {
    await connections({ replies: {
      integration_check_status: { value: { connected: false } },
      whatsapp_pair_phone: { value: { event: 'code', code: '<i>ABCD</i>-1234', error: null } },
    } });
    await waitButton('whatsapp', 'Connect');
    await press('whatsapp');
    assert.equal(await page.isVisible('#whatsapp-qr-modal'), true);
    assert.equal(await page.textContent('#whatsapp-qr-desc'), 'Enter your phone number to link your WhatsApp account.');

    await page.fill('#whatsapp-pair-number', '   ');
    await page.click('.whatsapp-pair-btn');
    await until(() => page.dialogs.length === 1);
    assert.deepEqual(page.dialogs, ['Please enter your WhatsApp phone number with country code']);

    await page.fill('#whatsapp-pair-number', '  +91 98765 43210 ');
    await page.press('#whatsapp-pair-number', 'Enter');
    await page.waitForSelector('#whatsapp-pair-code', { state: 'visible' });
    assert.deepEqual(await calls('whatsapp_pair_phone'), [{ phone: '+91 98765 43210', ...GW }]);
    assert.equal(await page.textContent('#whatsapp-pair-code-value'), '<i>ABCD</i>-1234');
    assert.equal(await page.textContent('#whatsapp-qr-desc'), 'Open WhatsApp > Settings > Linked Devices > Link a Device > Link with phone number');
    assert.equal(await page.isVisible('#whatsapp-phone-input'), false);

    const before = (await calls('integration_check_status')).length;
    await page.clock.runFor(2000);
    await page.waitForFunction((n) => window.__stub.calls.filter((c) => c.name === 'integration_check_status').length === n + 1, before);
    await page.evaluate(() => window.__stub.setRule('integration_check_status', { service: 'whatsapp' }, { value: { connected: true } }));
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.getElementById('whatsapp-qr-desc').textContent === 'Connected successfully!');
    assert.deepEqual(await card('whatsapp'), { button: 'Disconnect', disabled: false, badge: 'Connected', connected: true });
    await page.clock.runFor(1900);
    assert.equal(await page.isVisible('#whatsapp-qr-modal'), true);
    await page.clock.runFor(200);
    await page.waitForSelector('#whatsapp-qr-modal', { state: 'hidden' });
    const polls = (await calls('integration_check_status')).length;
    await page.clock.runFor(10000);
    assert.equal((await calls('integration_check_status')).length, polls);

    // connected, the button disconnects without the dialog
    await press('whatsapp');
    await waitButton('whatsapp', 'Connect');
    assert.deepEqual(await calls('integration_disconnect'), [{ service: 'whatsapp', ...GW }]);
    assert.equal(await page.isVisible('#whatsapp-qr-modal'), false);
  });

  it('tells when the pairing code expired, and the answers other than a code', async () => {
    await connections({ replies: {
      integration_check_status: { value: { connected: false } },
      whatsapp_pair_phone: { value: { event: 'code', code: 'WXYZ-0000', error: null } },
    } });
    await waitButton('whatsapp', 'Connect');
    await press('whatsapp');
    await page.fill('#whatsapp-pair-number', '+15550100');
    await page.click('.whatsapp-pair-btn');
    await page.waitForSelector('#whatsapp-pair-code', { state: 'visible' });
    const before = (await calls('integration_check_status')).length;
    await page.clock.runFor(89 * 2000);
    await settle();
    assert.notEqual(await page.textContent('#whatsapp-qr-desc'), 'QR code expired. Please close and try again.');
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.getElementById('whatsapp-qr-desc').textContent === 'QR code expired. Please close and try again.');
    await page.clock.runFor(20000);
    assert.equal((await calls('integration_check_status')).length - before, 90);

    // closing resets the dialog and draws the card from its flag
    await page.click('.whatsapp-close-btn');
    assert.equal(await page.isVisible('#whatsapp-qr-modal'), false);
    await press('whatsapp');
    assert.equal(await page.isVisible('#whatsapp-phone-input'), true);
    assert.equal(await page.isVisible('#whatsapp-pair-code'), false);

    const answers = [
      [{ value: { event: 'unknown', code: null, error: '<b>number not on WhatsApp</b>' } }, 'Error: <b>number not on WhatsApp</b>', true],
      [{ error: 'Pair phone failed (502 Bad Gateway): down' }, 'Failed: Pair phone failed (502 Bad Gateway): down', true],
      [{ value: { event: 'code', code: '', error: null } }, 'Generating pairing code...', false],
    ];
    for (const [reply, text, fieldShown] of answers) {
      await page.evaluate((r) => window.__stub.setReply('whatsapp_pair_phone', r), reply);
      await page.click('.whatsapp-close-btn');
      await press('whatsapp');
      await page.fill('#whatsapp-pair-number', '+15550100');
      const n = (await calls('whatsapp_pair_phone')).length;
      await page.click('.whatsapp-pair-btn');
      await page.waitForFunction((c) => window.__stub.calls.filter((x) => x.name === 'whatsapp_pair_phone').length === c + 1, n);
      await settle();
      assert.equal(await page.textContent('#whatsapp-qr-desc'), text);
      assert.equal(await page.isVisible('#whatsapp-phone-input'), fieldShown);
      assert.equal(await page.isVisible('#whatsapp-qr-loading'), false);
    }

    // already connected: the dialog closes after 1.5 s
    await page.evaluate(() => window.__stub.setReply('whatsapp_pair_phone', { value: { event: 'already_connected', code: null, error: null } }));
    await page.evaluate(() => window.__stub.setRule('integration_check_status', { service: 'whatsapp' }, { value: { connected: true } }));
    await page.click('.whatsapp-close-btn');
    await press('whatsapp');
    await page.fill('#whatsapp-pair-number', '+15550100');
    await page.click('.whatsapp-pair-btn');
    await page.waitForFunction(() => document.getElementById('whatsapp-qr-desc').textContent === 'Already connected!');
    await page.clock.runFor(1500);
    await page.waitForSelector('#whatsapp-qr-modal', { state: 'hidden' });
    await waitButton('whatsapp', 'Disconnect');
  });

  it('shows the location permission and asks for it', async () => {
    const cases = [
      ['authorized', 'Enabled', 'Enabled', true, []],
      ['authorized_when_in_use', 'Enabled', 'Enabled', true, []],
      ['denied', 'Denied', 'Open Settings', false, ['open_location_settings']],
      ['restricted', 'Denied', 'Open Settings', false, ['open_location_settings']],
      ['unavailable', 'Not Enabled', 'Enable', false, ['request_location_permission']],
    ];
    for (const [status, badge, button, disabled, pressed] of cases) {
      await connections({ replies: {
        get_location_status: { value: status },
        get_location: { error: 'Location services not available on this platform' },
        request_location_permission: { error: 'Location services not available on this platform' },
      } });
      await waitButton('location', button);
      assert.deepEqual(await card('location'), { button, disabled, badge, connected: status.startsWith('authorized') }, status);
      assert.equal((await calls('get_location')).length, status.startsWith('authorized') ? 1 : 0);
      if (disabled) continue;
      await press('location');
      await page.waitForCall(pressed[0]);
      await settle();
      assert.equal((await card('location')).button, button);
    }
    await page.waitForLog('Location toggle error: Location services not available on this platform');

    // a permission prompt is followed by checks 3 s and 6 s later
    await connections({ replies: { request_location_permission: { value: 'prompted' } } });
    await waitButton('location', 'Enable');
    await press('location');
    await page.waitForCall('get_location_status', 3);
    await page.clock.runFor(3000);
    await page.waitForCall('get_location_status', 4);
    await page.clock.runFor(3000);
    await page.waitForCall('get_location_status', 5);
  });

  it('connects and disconnects a Composio app', async () => {
    await connections({ replies: {
      composio_list_apps: { value: { apps: [{ name: 'LINEAR', connected: false }] } },
      composio_connect: { value: { url: 'https://composio.example/linear', connection_id: 'c1' } },
    } });
    await waitButton('composio-linear', 'Connect');
    await press('composio-linear');
    await waitButton('composio-linear', 'Waiting for authorization...');
    assert.deepEqual(await calls('composio_connect'), [{ app: 'LINEAR', ...GW }]);
    assert.deepEqual(await calls('open_url'), [{ url: 'https://composio.example/linear' }]);
    await page.evaluate(() => window.__stub.setReply('composio_list_apps', { value: { apps: [{ name: 'linear', connected: true }, { name: 'TRELLO', connected: true }] } }));
    await page.clock.runFor(5000);
    await settle();
    assert.equal((await card('composio-linear')).button, 'Waiting for authorization...', 'the name must match exactly');
    await page.evaluate(() => window.__stub.setReply('composio_list_apps', { value: { apps: [{ name: 'LINEAR', connected: true }] } }));
    await page.clock.runFor(5000);
    await waitButton('composio-linear', 'Disconnect');
    await press('composio-linear');
    await waitButton('composio-linear', 'Connect');
    assert.deepEqual(await calls('composio_disconnect'), [{ app: 'LINEAR', ...GW }]);

    await page.evaluate(() => window.__stub.setReply('composio_connect', { error: 'Connect failed (401 Unauthorized): no' }));
    await press('composio-discord');
    await waitButton('composio-discord', 'Error: Connect failed (401 Unauthorized): no');
    await page.clock.runFor(5000);
    await waitButton('composio-discord', 'Connect');
  });
});
