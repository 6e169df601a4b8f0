'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
before(async () => { h = await setup(); });
after(async () => { await h.teardown(); });

const USER = { uid: 'u1', email: 'ada@example.com', display_name: null, provider: 'password' };

async function shownView(page) {
  return page.evaluate(() => ['landing-view', 'email-view', 'loading-state', 'mic-permission', 'unremembered-view']
    .filter((id) => document.getElementById(id).style.display !== 'none'));
}

async function landing(config = {}) {
  const page = await h.open('welcome.html', config);
  await page.waitForCall('auth_check_saved');
  await page.waitForFunction(() => document.getElementById('landing-view').style.display !== 'none');
  return page;
}

describe('welcome page start-up', () => {
  it('restores a saved sign-in and goes to onboarding or the dashboard', async () => {
    for (const [storage, target] of [[{}, /onboarding\.html$/], [{ peld_onboarding_complete: '' }, /onboarding\.html$/], [{ peld_onboarding_complete: 'true' }, /app\.html#home$/]]) {
      const page = await h.open('welcome.html', { storage, replies: { auth_check_saved: { value: USER } } });
      await page.waitForURL(target);
    }
  });

  it('checks the microphone first and skips the request when access is there', async () => {
    const page = await landing({ replies: { check_mic_access: { value: true } } });
    const names = (await page.calls()).map((c) => c.name);
    assert.deepEqual(names, ['check_mic_access', 'auth_check_saved']);
    assert.deepEqual((await page.analytics()).map((c) => c.slice(0, 2)), [['appOpened'], ['permissionGranted', 'microphone']]);
  });

  it('asks for the microphone, shows the microphone view when refused, and checks again', async () => {
    const page = await h.open('welcome.html', { replies: { check_mic_access: { value: false }, request_mic_access: { error: 'denied' } } });
    await page.waitForFunction(() => document.getElementById('mic-permission').style.display !== 'none');
    assert.deepEqual(await shownView(page), ['mic-permission']);
    assert.deepEqual((await page.analytics()).pop(), ['permissionDenied', 'microphone']);
    await page.click('#mic-open-settings-btn');
    await page.waitForCall('open_mic_settings');
    await page.click('#mic-check-again-btn');
    await page.waitForFunction(() => document.getElementById('mic-check-again-btn').textContent === 'Try Again');
    assert.equal(await page.isEnabled('#mic-check-again-btn'), true);
    await page.evaluate(() => window.__stub.setReply('check_mic_access', { error: 'broken' }));
    await page.click('#mic-check-again-btn');
    await page.waitForFunction(() => document.getElementById('landing-view').style.display !== 'none');
    assert.equal((await page.calls('request_mic_access')).length, 1);
    assert.equal((await page.calls('auth_check_saved')).length, 1);
  });

  it('without a bridge shows the inert landing view', async () => {
    const page = await h.open('welcome.html', { bridgeDelayMs: null });
    await page.waitForLog('Page bridge (window.__PELD__) is not available');
    assert.deepEqual(await shownView(page), ['landing-view']);
    await page.click('#email-btn');
    assert.deepEqual(await shownView(page), ['landing-view']);
  });

  it('shows the key badges for the platform', async () => {
    for (const [platform, badges] of [['Linux x86_64', ['RightCtrl', 'RightAlt', 'CapsLock']], ['MacIntel', ['\uD83C\uDF10 (Fn)', 'Control', 'Option']]]) {
      const page = await h.open('welcome.html', { platform, bridgeDelayMs: null });
      assert.deepEqual(await page.evaluate(() => ['badge-dictation', 'badge-wand', 'badge-agent'].map((id) => document.getElementById(id).textContent)), badges);
    }
  });
});

describe('welcome page sign-in', () => {
  it('signs in with e-mail: trimmed address, password as typed', async () => {
    const page = await landing({ replies: { auth_sign_in_email: { hold: true } }, storage: { peld_onboarding_complete: 'true' } });
    await page.click('#email-btn');
    await page.fill('#email-input', '  ada@example.com ');
    await page.fill('#password-input', ' secret ');
    await page.press('#password-input', 'Enter');
    await page.waitForCall('auth_sign_in_email');
    assert.deepEqual((await page.calls('auth_sign_in_email'))[0].args, { email: 'ada@example.com', password: ' secret ' });
    assert.deepEqual(await page.evaluate(() => ['signin-btn', 'signup-btn', 'email-input', 'back-btn'].map((id) => document.getElementById(id).disabled)),
      [true, true, true, false]);
    await Promise.all([page.waitForURL(/app\.html#home$/), page.evaluate((u) => window.__stub.release('auth_sign_in_email', { value: u }), USER)]);
  });

  it('shows friendly texts for failures and leaves the form usable', async () => {
    const long = 'x'.repeat(150);
    const cases = [
      ['Incorrect password', 'Incorrect password'],
      ['INVALID_LOGIN_CREDENTIALS', 'Incorrect password.'],
      ['EMAIL_NOT_FOUND', 'No account found with this email.'],
      ['Failed to fetch', 'Network error. Check your internet connection.'],
      ['', 'Something went wrong. Please try again.'],
      ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
      [long, 'x'.repeat(100) + '...'],
    ];
    const page = await landing();
    await page.click('#email-btn');
    await page.fill('#email-input', 'ada@example.com');
    await page.fill('#password-input', 'pw');
    for (const [error, shown] of cases) {
      await page.evaluate((e) => window.__stub.setReply('auth_sign_in_email', { error: e }), error);
      await page.click('#signin-btn');
      await page.waitForFunction((t) => document.getElementById('error-message').textContent === t &&
        !document.getElementById('signin-btn').disabled, shown);
    }
    assert.equal(await page.evaluate(() => document.querySelectorAll('#error-message img').length), 0);
    const failures = (await page.analytics()).filter((c) => c[0] === 'signinFailed');
    assert.deepEqual(failures[0], ['signinFailed', 'email', 'Incorrect password']);
  });

  it('form validation stops an empty sign-in; Create Account says what is missing', async () => {
    const page = await landing();
    await page.click('#email-btn');
    await page.click('#signin-btn');
    await page.click('#signup-btn');
    assert.equal(await page.textContent('#error-message'), 'Enter email and password to create account');
    await page.fill('#email-input', 'new@example.com');
    await page.fill('#password-input', 'longenough');
    await page.evaluate(() => window.__stub.setReply('auth_sign_up_email', { error: 'WEAK_PASSWORD' }));
    await page.click('#signup-btn');
    await page.waitForFunction(() => document.getElementById('error-message').textContent === 'Password must be at least 6 characters.');
    assert.equal((await page.calls('auth_sign_in_email')).length, 0);
    assert.deepEqual((await page.analytics()).pop(), ['signupFailed', 'email', 'WEAK_PASSWORD']);
    await page.evaluate((u) => window.__stub.setReply('auth_sign_up_email', { value: u }), USER);
    await Promise.all([page.waitForURL(/onboarding\.html$/), page.click('#signup-btn')]);
  });

  it('signs in with Google, showing a failure on the landing view', async () => {
    const page = await landing({ replies: { auth_sign_in_google: { error: 'Google sign-in was denied: access_denied' } } });
    await page.click('#google-btn');
    await page.waitForSelector('#landing-message', { state: 'visible' });
    assert.equal(await page.textContent('#landing-message'), 'Google sign-in was denied: access_denied');
    assert.deepEqual((await page.analytics()).pop(), ['signinFailed', 'google', 'Google sign-in was denied: access_denied']);
    await page.evaluate((u) => window.__stub.setReply('auth_sign_in_google', { value: u }), { ...USER, provider: 'google.com' });
    await Promise.all([page.waitForURL(/onboarding\.html$/), page.click('#google-btn')]);
  });

  it('says so when a sign-in could not be stored, and goes on when the user has read it', async () => {
    const SENTENCE = 'You are signed in, but Peld could not store the sign-in in the system keyring, so you will have to sign in ' +
      'again after Peld restarts.';
    const signIns = [
      ['e-mail sign-in', 'auth_sign_in_email', async (page) => { await page.fill('#password-input', 'pw'); await page.click('#signin-btn'); }],
      ['account creation', 'auth_sign_up_email', async (page) => { await page.fill('#password-input', 'pw'); await page.click('#signup-btn'); }],
      ['Google sign-in', 'auth_sign_in_google', async (page) => { await page.click('#back-btn'); await page.click('#google-btn'); }],
    ];
    for (const [what, command, signIn] of signIns) {
      const page = await landing({ replies: { [command]: { value: { ...USER, remembered: false } } } });
      await page.click('#email-btn');
      await page.fill('#email-input', 'ada@example.com');
      await signIn(page);
      await page.waitForSelector('#unremembered-view', { state: 'visible' });
      assert.deepEqual(await shownView(page), ['unremembered-view'], what);
      assert.equal(await page.textContent('#unremembered-message'), SENTENCE);
      assert.match(page.url(), /welcome\.html/);
      await Promise.all([page.waitForURL(/onboarding\.html$/), page.click('#unremembered-continue-btn')]);
    }
  });

  it('resets a password and returns to the sign-in form', async () => {
    const page = await landing({ replies: { auth_send_password_reset: { error: 'EMAIL_NOT_FOUND' } } });
    await page.click('#email-btn');
    await page.fill('#email-input', 'ada@example.com');
    await page.click('#forgot-link');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('email-title').textContent,
      document.getElementById('back-btn').style.display, document.getElementById('reset-email-input').value]), ['Reset Password', 'none', '']);
    await page.click('#reset-send-btn');
    assert.equal(await page.textContent('#reset-message'), 'Please enter your email address.');
    await page.fill('#reset-email-input', ' ada@example.com ');
    await page.click('#reset-send-btn');
    await page.waitForFunction(() => document.getElementById('reset-message').textContent === 'No account found with this email.');
    await page.evaluate(() => window.__stub.setReply('auth_send_password_reset', { value: null }));
    await page.click('#reset-send-btn');
    await page.waitForFunction(() => document.getElementById('reset-message').textContent === 'Reset email sent! Check your inbox.');
    assert.deepEqual((await page.calls('auth_send_password_reset')).map((c) => c.args), [{ email: 'ada@example.com' }, { email: 'ada@example.com' }]);
    await page.waitForSelector('#auth-form', { state: 'visible', timeout: 4000 });
    assert.deepEqual(await page.evaluate(() => [document.getElementById('email-title').textContent,
      document.getElementById('back-btn').style.display, document.getElementById('reset-form').style.display]), ['Sign in with Email', '', 'none']);
    await page.click('#back-btn');
    assert.deepEqual(await shownView(page), ['landing-view']);
  });
});
