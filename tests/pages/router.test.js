'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
before(async () => { h = await setup(); });
after(async () => { await h.teardown(); });

// Replaces the page hooks with recorders, then starts over at a route.
async function withHookRecorder(page) {
  await page.evaluate(() => {
    window.__hooks = [];
    for (const r of ['home', 'superpowers', 'agents', 'settings', 'history', 'dictionary', 'snippets']) {
      window['init_' + r] = () => window.__hooks.push('init_' + r);
      window['refresh_' + r] = () => window.__hooks.push('refresh_' + r);
      window['leave_' + r] = () => window.__hooks.push('leave_' + r);
    }
  });
}

async function shownSections(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.page-section'))
    .filter((s) => s.style.display !== 'none').map((s) => s.id));
}

async function activeEntries(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.nav-item.active'))
    .map((a) => a.getAttribute('data-route')));
}

async function pageViews(page) {
  return (await page.analytics()).filter((c) => c[0] === 'pageViewed').map((c) => c[1]);
}

const USER = { uid: 'u-1', email: 'ada@example.com', display_name: null, provider: 'password' };

describe('dashboard router', () => {
  it('routes by fragment: unknown and empty go home, dictionary and snippets also mark Your Peld, context hides all', async () => {
    const cases = [
      ['', 'page-home', ['home'], '#home'],
      ['#nowhere', 'page-home', ['home'], '#home'],
      ['#history', 'page-history', ['history'], '#history'],
      ['#dictionary', 'page-dictionary', ['settings', 'dictionary'], '#dictionary'],
      ['#snippets', 'page-snippets', ['settings', 'snippets'], '#snippets'],
      ['#context', null, [], '#context'],
    ];
    for (const [hash, section, active, finalHash] of cases) {
      const page = await h.open('app.html' + hash, { replies: { auth_get_user: { value: USER } } });
      await page.routed();
      assert.equal(await page.evaluate(() => location.hash), finalHash);
      assert.deepEqual(await shownSections(page), section ? [section] : [], hash);
      assert.deepEqual((await activeEntries(page)).sort(), active.sort(), hash);
      assert.equal(await page.evaluate(() => history.length - window.__stub.historyAtStart), 0,
        'the fragment is replaced, not pushed');
      assert.deepEqual(await pageViews(page), [finalHash.slice(1)]);
    }
  });

  it('runs init once, refresh on every visit and leave when moving away', async () => {
    const page = await h.open('app.html#home');
    await page.waitForFunction(() => location.hash === '#home' && window.sharedInvoke);
    await withHookRecorder(page);
    await page.click('.nav-item[data-route="agents"] .nav-label');
    await page.waitForFunction(() => window.__hooks.length >= 3);
    await page.click('.nav-item[data-route="agents"]'); // the route shown: nothing happens
    await page.click('.nav-item[data-route="history"]');
    await page.goBack();
    await page.waitForFunction(() => location.hash === '#agents' && window.__hooks.length >= 8);
    await page.evaluate(() => navigateTo('history'));
    assert.deepEqual(await page.evaluate(() => window.__hooks), [
      'leave_home', 'init_agents', 'refresh_agents',
      'leave_agents', 'init_history', 'refresh_history',
      'leave_history', 'refresh_agents',
      'leave_agents', 'refresh_history',
    ]);
  });

  it('reports each page view to analytics, but not a click on the route shown', async () => {
    const page = await h.open('app.html');
    await page.routed();
    await page.click('.nav-item[data-route="home"]');
    await page.click('.nav-item[data-route="settings"]');
    await page.waitForFunction(() => location.hash === '#settings');
    assert.deepEqual(await pageViews(page), ['home', 'settings']);
  });

  it('a hook that throws stops that navigation but is not called again', async () => {
    const page = await h.open('app.html#home');
    await page.routed();
    await page.evaluate(() => {
      window.__inits = 0;
      window.init_history = () => { window.__inits++; throw new Error('boom'); };
    });
    await page.click('.nav-item[data-route="history"]');
    await page.waitForFunction(() => window.__inits === 1);
    await page.click('.nav-item[data-route="home"]');
    await page.click('.nav-item[data-route="history"]');
    await page.waitForFunction(() => location.hash === '#history');
    assert.equal(await page.evaluate(() => window.__inits), 1);
  });

  it('without a bridge it still navigates, runs hooks with no shared functions and sends nothing', async () => {
    const page = await h.open('app.html#dictionary', { bridgeDelayMs: null });
    await page.waitForFunction(() => window._currentRoute, null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => window.sharedInvoke), null);
    assert.deepEqual(await shownSections(page), ['page-dictionary']);
    await page.click('#sign-out-btn');
    await page.click('.nav-item[data-route="home"]');
    await page.waitForFunction(() => location.hash === '#home');
    assert.equal(await page.textContent('#user-email'), '');
    assert.equal(await page.textContent('#hero-title'), 'Three Keys. Three Superpowers.');
    assert.match(page.url(), /app\.html#home$/);
  });

  it('shows the user e-mail as text and identifies by uid, else by e-mail', async () => {
    const cases = [
      [{ ...USER, email: '<b>x</b>@example.com' }, '<b>x</b>@example.com', 'u-1'],
      [{ ...USER, uid: '' }, 'ada@example.com', 'ada@example.com'],
      [null, '', null],
    ];
    for (const [user, line, identity] of cases) {
      const page = await h.open('app.html', { replies: { auth_get_user: { value: user } } });
      await page.routed();
      assert.equal(await page.textContent('#user-email'), line);
      assert.equal(await page.evaluate(() => document.querySelector('#user-email b')), null);
      const identified = (await page.analytics()).filter((c) => c[0] === 'identify').map((c) => c[1]);
      assert.deepEqual(identified, identity ? [identity] : []);
    }
  });

  it('the first page hook runs only after the user line was answered', async () => {
    const page = await h.open('app.html#history', { replies: { auth_get_user: { hold: true } } });
    await page.waitForFunction(() => window.__stub.heldCount('auth_get_user') === 1);
    assert.equal((await page.calls('history_get_entries')).length, 0);
    await page.evaluate(() => window.__stub.release('auth_get_user', { error: 'offline' }));
    await page.waitForCall('history_get_entries');
    await page.waitForLog('Could not fetch user info: offline');
  });

  it('signs out to the welcome page, or stays when sign-out fails', async () => {
    const page = await h.open('app.html', { replies: { auth_get_user: { value: USER }, auth_sign_out: { error: 'disk full' } } });
    await page.waitForFunction(() => location.hash === '#home' && document.getElementById('user-email').textContent);
    await page.click('#sign-out-btn');
    await page.waitForLog('Sign out failed: disk full');
    assert.match(page.url(), /app\.html#home$/);
    assert.equal(await page.textContent('#user-email'), USER.email);
    await page.evaluate(() => window.__stub.setReply('auth_sign_out', { value: null }));
    assert.deepEqual((await page.analytics()).filter((c) => c[0] === 'signedOut'), []);
    await Promise.all([page.waitForURL(/welcome\.html$/), page.click('#sign-out-btn')]);
  });

  it('sets the window title and asks for the mail link on Help & Support', async () => {
    const page = await h.open('app.html');
    await page.routed();
    assert.deepEqual(await page.evaluate(() => window.__stub.titles), ['Peld']);
    await page.click('#help-link');
    const [call] = await page.calls('open_url');
    assert.match(call.args.url, /^mailto:[^@]+@[^@]+$/);
    assert.match(page.url(), /#home$/);
  });
});

describe('background update check', () => {
  it('installs a found update, shows the widget once wired, and relaunches on Restart', async () => {
    const page = await h.open('app.html', { updater: { version: '1.11.0' } });
    await page.waitForSelector('#update-widget', { state: 'visible' });
    assert.equal(await page.textContent('#update-widget-label'), 'v1.11.0 ready');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.update-dot').length), 0);
    assert.deepEqual(await page.evaluate(() => [window._updateReady, window._availableUpdate]), ['1.11.0', null]);
    await page.evaluate(() => _showUpdateWidget('1.11.0'));
    await page.click('#update-widget-btn');
    await page.waitForFunction(() => window.__stub.relaunches === 1);
    await page.waitForLog('Update available: v1.11.0');
    assert.equal(await page.evaluate(() => window.__stub.relaunches), 1);
  });

  it('keeps one dot and the update record when the install fails', async () => {
    const page = await h.open('app.html', { updater: { version: '1.11.0', installError: 'bad signature' } });
    await page.waitForLog('Auto-install failed, user can install from Settings: bad signature');
    await page.evaluate(() => _silentUpdateCheck());
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'updater.check').length === 2);
    await page.waitForFunction(() => window.__stub.calls.filter((c) => c.name === 'updater.downloadAndInstall').length === 2);
    const dots = await page.evaluate(() => Array.from(document.querySelectorAll('.update-dot')).map((d) => [d.title, d.parentElement.dataset.route]));
    assert.deepEqual(dots, [['Update available', 'settings']]);
    assert.equal(await page.evaluate(() => window._availableUpdate && window._availableUpdate.version), '1.11.0');
    assert.equal(await page.isVisible('#update-widget'), false);
  });

  it('logs a failed check and shows nothing', async () => {
    const page = await h.open('app.html', { updater: { checkError: 'offline' } });
    await page.waitForLog('Silent update check failed: offline');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.update-dot').length), 0);
  });
});

describe('accessibility banner', () => {
  it('stays hidden on this platform and follows the accessibility events', async () => {
    const page = await h.open('app.html', { replies: { is_hotkey_active: { value: false }, recheck_prereq_status: { value: { platform: 'linux' } } } });
    await page.waitForCall('recheck_prereq_status');
    await page.waitForFunction(() => window.__stub.listening('accessibility-ok') === 1);
    assert.equal(await page.isVisible('#accessibility-banner'), false);
    await page.fire('accessibility-missing', null);
    assert.equal(await page.textContent('#accessibility-banner-title'), 'Accessibility permission needed');
    assert.equal(await page.textContent('#accessibility-banner-desc'), 'Peld needs Accessibility access for global hotkeys. Please grant it in System Settings.');
    await page.click('#accessibility-banner-close');
    assert.equal(await page.isVisible('#accessibility-banner'), false);
    await page.fire('accessibility-stale', null);
    assert.equal(await page.textContent('#accessibility-banner-title'), 'Hotkeys not working');
    assert.equal(await page.textContent('#accessibility-banner-desc'), 'Remove Peld from Accessibility (\u2212 button), then re-add it (+ button).');
    await page.evaluate(() => window.__stub.setReply('open_accessibility_settings', { error: 'Not supported on this platform' }));
    await page.click('#accessibility-banner-btn');
    await page.waitForLog('Could not open accessibility settings: Not supported on this platform');
    await page.fire('accessibility-ok', null);
    assert.equal(await page.isVisible('#accessibility-banner'), false);
  });

  it('shows the stale or missing form from the prerequisite status', async () => {
    for (const [acc, title] of [[true, 'Hotkeys not working'], [false, 'Accessibility permission needed']]) {
      const page = await h.open('app.html', { replies: { is_hotkey_active: { value: false }, recheck_prereq_status: { value: { macos_accessibility: acc } } } });
      await page.waitForSelector('#accessibility-banner', { state: 'visible' });
      assert.equal(await page.textContent('#accessibility-banner-title'), title);
    }
  });
});
