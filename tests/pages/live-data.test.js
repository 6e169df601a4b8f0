'use strict';
// The dashboard's History and Home pages follow the sessions that end while it is open:
// each "result-text" shows the new entry and the new figures without loading the page
// again, and History's relative times move on while it is shown.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
before(async () => { h = await setup(); });
after(async () => { await h.teardown(); });

const MINUTE = 60000;

function historyCards(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#history-list .history-card')).map((c) =>
    [c.querySelector('.history-text').textContent, c.querySelector('.history-time').textContent]));
}

describe('a session that ends while the dashboard is open', () => {
  it('shows up in History at once, or when History is shown next, and the times stay current', async () => {
    const page = await h.open('app.html', { bridgeDelayMs: null });
    await page.clock.install();
    const now = await page.evaluate(() => Date.now());
    const older = { id: '1', text: 'An older session.', mode: 'dictation', timestamp_ms: now - 5 * MINUTE };
    await h.open('app.html#history', { replies: { history_get_entries: { value: [older] } } });
    await page.waitForSelector('.history-card');
    assert.deepEqual(await historyCards(page), [['An older session.', '5m ago']]);

    const fresh = { id: '2', text: 'Fresh words.', mode: 'dictation', timestamp_ms: now };
    await page.evaluate((v) => window.__stub.setReply('history_get_entries', { value: v }), [fresh, older]);
    await page.fire('result-text', 'Fresh words.');
    await page.waitForFunction(() => document.querySelectorAll('.history-card').length === 2);
    assert.deepEqual(await historyCards(page), [['Fresh words.', 'Just now'], ['An older session.', '5m ago']]);
    assert.deepEqual((await page.calls('history_get_entries'))[1].args, { mode: null, limit: 50, offset: 0 });

    // The times move on by themselves while the page is shown.
    await page.clock.runFor(MINUTE);
    assert.deepEqual(await historyCards(page), [['Fresh words.', '1m ago'], ['An older session.', '6m ago']]);
    await page.clock.runFor(54 * MINUTE);
    assert.deepEqual(await historyCards(page), [['Fresh words.', '55m ago'], ['An older session.', '1h ago']]);

    // On another page nothing is fetched; History catches up when it is shown again.
    await page.evaluate(() => navigateTo('dictionary'));
    const latest = { id: '3', text: 'While away.', mode: 'command', input: 'do it', timestamp_ms: now + 55 * MINUTE };
    await page.evaluate((v) => window.__stub.setReply('history_get_entries', { value: v }), [latest, fresh, older]);
    await page.fire('result-text', 'While away.');
    await page.clock.runFor(2 * MINUTE);
    assert.equal((await page.calls('history_get_entries')).length, 2);
    await page.evaluate(() => navigateTo('history'));
    await page.waitForFunction(() => document.querySelectorAll('.history-card').length === 3);
    assert.deepEqual(await historyCards(page),
      [['While away.', '2m ago'], ['Fresh words.', '57m ago'], ['An older session.', '1h ago']]);
  });

  it('keeps the filter and every page of History that was shown', async () => {
    const entries = (n, mode) => Array.from({ length: n }, (_, i) => ({ id: String(i), text: `entry ${i}`, mode, timestamp_ms: Date.now() }));
    const page = await h.open('app.html#history', { replies: { history_get_entries: { value: entries(50, 'dictation') } } });
    await page.waitForSelector('#history-load-more', { state: 'visible' });
    await page.click('.history-filter-btn[data-filter="command"]');
    await page.waitForCall('history_get_entries', 2);
    await page.click('#history-load-more');
    await page.waitForCall('history_get_entries', 3);
    await page.evaluate((v) => window.__stub.setReply('history_get_entries', { value: v }), entries(100, 'command'));
    await page.fire('result-text', 'A wand answer.');
    await page.waitForCall('history_get_entries', 4);
    assert.deepEqual((await page.calls('history_get_entries'))[3].args, { mode: 'command', limit: 100, offset: 0 });
    await page.waitForFunction(() => document.querySelectorAll('.history-card.history-mode-command').length === 100);
    assert.equal(await page.isVisible('#history-load-more'), true);
  });

  it('brings Home its new figures, at once or when Home is shown next', async () => {
    const stats = (streak, savedMs, words) => ({ value: { streak, total_time_saved_ms: savedMs, total_words: words } });
    const tiles = (page) => page.evaluate(() => ['stat-streak', 'stat-saved', 'stat-words'].map((id) => document.getElementById(id).textContent));
    const page = await h.open('app.html#home', { replies: { fetch_user_stats: stats(1, 0, 12) }, storage: { peld_first_dictation_done: 'true' } });
    await page.waitForLog('Home page ready');
    assert.deepEqual(await tiles(page), ['1', '0', '12']);

    await page.evaluate((r) => window.__stub.setReply('fetch_user_stats', r), stats(2, 60000, 1500));
    await page.fire('result-text', 'Fresh words.');
    await page.waitForFunction(() => document.getElementById('stat-words').textContent === '1.5k');
    assert.deepEqual(await tiles(page), ['2', '1', '1.5k']);

    await page.evaluate(() => navigateTo('history'));
    await page.evaluate((r) => window.__stub.setReply('fetch_user_stats', r), stats(2, 120000, 1600));
    await page.fire('result-text', 'More words.');
    assert.equal((await page.calls('fetch_user_stats')).length, 2);
    await page.evaluate(() => navigateTo('home'));
    await page.waitForFunction(() => document.getElementById('stat-words').textContent === '1.6k');
    assert.deepEqual(await tiles(page), ['2', '2', '1.6k']);
    assert.equal(await page.evaluate(() => document.body.classList.contains('first-time-user')), false);
  });
});
