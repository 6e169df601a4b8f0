'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
before(async () => { h = await setup(); });
after(async () => { await h.teardown(); });

const NOW = Date.now();
function entry(i, extra = {}) {
  return { id: String(1000 + i), text: `entry ${i}`, mode: 'dictation', timestamp_ms: NOW - 5 * 60000, ...extra };
}
function entries(n, from = 0) {
  return Array.from({ length: n }, (_, i) => entry(from + i));
}

async function cards(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#history-list .history-card')).map((c) => ({
    badge: c.querySelector('.history-badge').textContent,
    labels: Array.from(c.querySelectorAll('.history-part-label')).map((l) => l.textContent),
    input: c.querySelector('.history-input') ? c.querySelector('.history-input').textContent : null,
    text: c.querySelector('.history-text').textContent,
  })));
}

describe('history page', () => {
  it('draws each kind of entry, with markup shown as text', async () => {
    const list = [
      entry(1, { mode: 'dictation', input: 'ignored input' }),
      entry(2, { mode: 'command', input: 'make it <b>bold</b> & short', text: '<script>x()</script>' }),
      entry(3, { mode: 'agent', input: 'book a table' }),
      entry(4, { mode: 'command', input: '' }),
      entry(5, { mode: 'other' }),
    ];
    const page = await h.open('app.html#history', { replies: { history_get_entries: { value: list } } });
    await page.waitForSelector('.history-card');
    assert.deepEqual(await cards(page), [
      { badge: 'Voice Typing', labels: [], input: null, text: 'entry 1' },
      { badge: 'Screen Awareness', labels: ['You said', 'Output'], input: 'make it <b>bold</b> & short', text: '<script>x()</script>' },
      { badge: 'Automation', labels: ['You asked', 'Result'], input: 'book a table', text: 'entry 3' },
      { badge: 'Screen Awareness', labels: [], input: null, text: 'entry 4' },
      { badge: 'Screen Awareness', labels: [], input: null, text: 'entry 5' },
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#history-list b, #history-list script').length), 0);
    assert.deepEqual((await page.calls('history_get_entries'))[0].args, { mode: null, limit: 50, offset: 0 });
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('.filter-key')).map((k) => k.textContent)), ['RCtrl', 'RAlt', 'Caps']);
    // a click shows the whole text, a second click cuts it again
    await page.click('.history-card >> nth=0 >> .history-text');
    assert.equal(await page.evaluate(() => document.querySelector('.history-text').classList.contains('clamped')), false);
    await page.click('.history-card >> nth=0 >> .history-text');
    assert.equal(await page.evaluate(() => document.querySelector('.history-text').classList.contains('clamped')), true);
  });

  it('tells the time of an entry', async () => {
    const page = await h.open('app.html', { bridgeDelayMs: null });
    const M = 60000, H = 60 * M, D = 24 * H;
    const got = await page.evaluate(([m, hr, d]) => {
      const now = Date.UTC(2024, 5, 15, 12, 0, 0);
      return [-5 * m, 59000, m, 59 * m, 23 * hr + 59 * m, 24 * hr, 6 * d + 23 * hr, 7 * d]
        .map((age) => _formatHistoryTime(now - age, now));
    }, [M, H, D]);
    const date = await page.evaluate(() => new Date(Date.UTC(2024, 5, 8, 12)).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' }));
    assert.deepEqual(got, ['Just now', 'Just now', '1m ago', '59m ago', '23h ago', '1d ago', '6d ago', date]);
    assert.match(date, /2024/);
  });

  it('pages by 50, resets paging on a filter change and hides Load More at the end', async () => {
    const page = await h.open('app.html#history', { replies: { history_get_entries: { value: entries(50) } } });
    await page.waitForSelector('#history-load-more', { state: 'visible' });
    await page.evaluate(() => window.__stub.setReply('history_get_entries', { value: [] }));
    await page.click('#history-load-more');
    await page.waitForCall('history_get_entries', 2);
    await page.waitForSelector('#history-load-more', { state: 'hidden' });
    assert.equal((await cards(page)).length, 50);
    assert.equal(await page.isVisible('#history-empty'), false);

    await page.evaluate(() => window.__stub.setReply('history_get_entries', { value: [
      { id: 'a', text: 'wand', mode: 'command', timestamp_ms: Date.now() }] }));
    await page.click('.history-filter-btn[data-filter="command"]');
    await page.waitForCall('history_get_entries', 3);
    await page.waitForFunction(() => document.querySelectorAll('.history-card').length === 1);
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('.history-filter-btn.active')).map((b) => b.dataset.filter)), ['command']);
    assert.equal(await page.isVisible('#history-load-more'), false);
    const args = (await page.calls('history_get_entries')).map((c) => c.args);
    assert.deepEqual(args, [
      { mode: null, limit: 50, offset: 0 },
      { mode: null, limit: 50, offset: 50 },
      { mode: 'command', limit: 50, offset: 0 },
    ]);
  });

  it('appends the next page below the first', async () => {
    const page = await h.open('app.html#history', { replies: { history_get_entries: { value: entries(50) } } });
    await page.waitForSelector('#history-load-more', { state: 'visible' });
    await page.evaluate((more) => window.__stub.setReply('history_get_entries', { value: more }), entries(3, 50));
    await page.click('#history-load-more');
    await page.waitForFunction(() => document.querySelectorAll('.history-card').length === 53);
    const texts = (await cards(page)).map((c) => c.text);
    assert.deepEqual([texts[0], texts[49], texts[50], texts[52]], ['entry 0', 'entry 49', 'entry 50', 'entry 52']);
    assert.equal(await page.isVisible('#history-load-more'), false);
  });

  it('copies the text, deletes a card and shows the empty state after the last one', async () => {
    const list = [entry(1, { mode: 'agent', input: 'the question', text: 'the answer' }), entry(2)];
    const page = await h.open('app.html#history', { replies: { history_get_entries: { value: list } } });
    await page.waitForSelector('.history-card');
    await page.hover('.history-card >> nth=0');
    await page.click('.history-card >> nth=0 >> .history-copy-btn');
    await page.waitForFunction(() => document.querySelector('.history-copy-btn').textContent === 'Copied!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'the answer');
    await page.waitForFunction(() => document.querySelector('.history-copy-btn').textContent === 'Copy', null, { timeout: 4000 });

    await page.evaluate(() => window.__stub.setReply('history_delete_entry', { error: 'Write: denied' }));
    await page.hover('.history-card >> nth=1');
    await page.click('.history-card >> nth=1 >> .history-delete-btn');
    await page.waitForLog('Write: denied');
    assert.equal((await cards(page)).length, 2);
    await page.evaluate(() => window.__stub.setReply('history_delete_entry', { value: null }));
    for (const _ of list) {
      await page.hover('.history-card >> nth=0');
      await page.click('.history-card >> nth=0 >> .history-delete-btn');
    }
    await page.waitForSelector('#history-empty', { state: 'visible' });
    assert.deepEqual((await page.calls('history_delete_entry')).map((c) => c.args.id), ['1002', '1001', '1002']);
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#history-empty .empty-key')).map((k) => k.textContent)),
      ['RightCtrl', 'RightAlt', 'CapsLock']);
  });

  it('clears everything only after confirmation', async () => {
    const page = await h.open('app.html#history', { replies: { history_get_entries: { value: entries(2) } } });
    await page.waitForSelector('.history-card');
    await page.click('.history-filter-btn[data-filter="agent"]');
    page.confirmAnswer = false;
    await page.click('#history-clear-all');
    assert.deepEqual(page.dialogs, ['Clear all history?']);
    assert.equal((await page.calls('history_clear_all')).length, 0);
    page.confirmAnswer = true;
    await page.evaluate(() => window.__stub.setReply('history_get_entries', { value: [] }));
    await page.click('#history-clear-all');
    await page.waitForSelector('#history-empty', { state: 'visible' });
    assert.deepEqual((await page.calls('history_get_entries')).pop().args, { mode: 'agent', limit: 50, offset: 0 });
  });
});

async function rows(page, list) {
  return page.evaluate((id) => Array.from(document.querySelectorAll(`#${id} .data-row`)).map((r) =>
    Array.from(r.querySelectorAll('.data-row-title, .data-row-sub')).map((x) => x.textContent)), list);
}

describe('dictionary page', () => {
  const WORDS = [{ id: '2', word: 'Kubernetes', created_at: 2, updated_at: 2 }, { id: '1', word: '<i>gRPC</i>', created_at: 1, updated_at: 1 }];

  it('lists, adds, edits and deletes words', async () => {
    const page = await h.open('app.html#dictionary', { replies: { load_dictionary: { value: WORDS } } });
    await page.waitForSelector('.data-row');
    assert.deepEqual(await rows(page, 'dictionary-list'), [['Kubernetes'], ['<i>gRPC</i>']]);
    assert.equal(await page.textContent('#dictionary-count'), '2 words in your dictionary');

    await page.click('#dictionary-add-btn');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('dictionary-form-title').textContent,
      document.getElementById('dictionary-save-btn').textContent, document.activeElement.id]), ['Add a new word', 'Save', 'dictionary-word-input']);
    await page.evaluate(() => window.__stub.setReply('save_dictionary_entry', { value: { id: '3', word: 'Peld', created_at: 3, updated_at: 3 } }));
    await page.fill('#dictionary-word-input', '  Peld  ');
    await page.press('#dictionary-word-input', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#dictionary-list .data-row').length === 3);
    assert.deepEqual((await page.calls('save_dictionary_entry'))[0].args, { word: 'Peld' });
    assert.deepEqual((await rows(page, 'dictionary-list'))[0], ['Peld']);
    assert.equal(await page.isVisible('#dictionary-form'), false);

    await page.hover('#dictionary-list .data-row >> nth=1');
    await page.click('#dictionary-list .data-row >> nth=1 >> .data-edit-btn');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('dictionary-form-title').textContent,
      document.getElementById('dictionary-save-btn').textContent, document.getElementById('dictionary-word-input').value]), ['Edit word', 'Update', 'Kubernetes']);
    await page.evaluate(() => window.__stub.setReply('save_dictionary_entry', { value: { id: '2', word: 'K8s', created_at: 2, updated_at: 9 } }));
    await page.fill('#dictionary-word-input', 'K8s');
    await page.click('#dictionary-save-btn');
    await page.waitForFunction(() => document.querySelector('#dictionary-list .data-row:nth-child(2) .data-row-title').textContent === 'K8s');
    assert.deepEqual((await page.calls('save_dictionary_entry'))[1].args, { word: 'K8s', id: '2' });

    for (let i = 0; i < 2; i++) {
      await page.hover('#dictionary-list .data-row >> nth=0');
      await page.click('#dictionary-list .data-row >> nth=0 >> .data-delete-btn');
      await page.waitForFunction((n) => document.querySelectorAll('#dictionary-list .data-row').length === n, 2 - i);
    }
    assert.equal(await page.textContent('#dictionary-count'), '1 word in your dictionary');
    await page.hover('#dictionary-list .data-row');
    await page.click('#dictionary-list .data-row >> .data-delete-btn');
    await page.waitForSelector('#dictionary-empty', { state: 'visible' });
    assert.equal(await page.textContent('#dictionary-count'), '');
  });

  it('refuses a blank word, closes with Escape, and keeps the form on a failed save', async () => {
    const page = await h.open('app.html#dictionary', { replies: { load_dictionary: { value: [] }, save_dictionary_entry: { error: 'Write: disk full' } } });
    await page.waitForSelector('#dictionary-empty', { state: 'visible' });
    await page.click('#dictionary-add-btn');
    await page.fill('#dictionary-word-input', '   ');
    await page.click('#dictionary-save-btn');
    assert.equal(await page.evaluate(() => document.getElementById('dictionary-word-input').classList.contains('input-invalid')), true);
    assert.equal((await page.calls('save_dictionary_entry')).length, 0);
    await page.fill('#dictionary-word-input', 'Zed');
    await page.click('#dictionary-save-btn');
    await page.waitForLog('Write: disk full');
    assert.equal(await page.isVisible('#dictionary-form'), true);
    assert.equal(await page.inputValue('#dictionary-word-input'), 'Zed');
    await page.press('#dictionary-word-input', 'Escape');
    assert.equal(await page.isVisible('#dictionary-form'), false);
    assert.equal(await page.inputValue('#dictionary-word-input'), '');
  });
});

describe('snippets page', () => {
  it('adds and edits snippets, moving from the trigger to the text with Enter', async () => {
    const page = await h.open('app.html#snippets', { replies: {
      load_snippets: { value: [{ id: '1', title: 'addr', content: '1 <Main> St & Co', created_at: 1, updated_at: 1 }] },
      save_snippet_entry: { value: { id: '2', title: 'my email address', content: 'ada@example.com', created_at: 2, updated_at: 2 } },
    } });
    await page.waitForSelector('.data-row');
    assert.deepEqual(await rows(page, 'snippets-list'), [['addr', '1 <Main> St & Co']]);
    assert.equal(await page.textContent('#snippets-count'), '1 snippet');
    await page.click('#snippets-add-btn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'snippets-title-input');
    await page.fill('#snippets-title-input', ' my email address ');
    await page.press('#snippets-title-input', 'Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'snippets-content-input');
    assert.equal((await page.calls('save_snippet_entry')).length, 0);
    await page.type('#snippets-content-input', 'ada@');
    await page.press('#snippets-content-input', 'Enter');
    await page.type('#snippets-content-input', 'example.com  ');
    assert.equal(await page.inputValue('#snippets-content-input'), 'ada@\nexample.com  ');
    await page.click('#snippets-save-btn');
    await page.waitForFunction(() => document.querySelectorAll('#snippets-list .data-row').length === 2);
    assert.deepEqual((await page.calls('save_snippet_entry'))[0].args, { title: 'my email address', content: 'ada@\nexample.com' });
    assert.equal(await page.textContent('#snippets-count'), '2 snippets');

    await page.hover('#snippets-list .data-row >> nth=1');
    await page.click('#snippets-list .data-row >> nth=1 >> .data-edit-btn');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('snippets-form-title').textContent,
      document.getElementById('snippets-title-input').value, document.getElementById('snippets-content-input').value]),
    ['Edit snippet', 'addr', '1 <Main> St & Co']);
    await page.press('#snippets-content-input', 'Escape');
    assert.equal(await page.isVisible('#snippets-form'), false);
  });

  it('refuses a blank trigger, then a blank text', async () => {
    const page = await h.open('app.html#snippets', { replies: { load_snippets: { value: [] } } });
    await page.waitForSelector('#snippets-empty', { state: 'visible' });
    await page.click('#snippets-add-btn');
    await page.fill('#snippets-content-input', 'text');
    await page.click('#snippets-save-btn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'snippets-title-input');
    assert.equal(await page.evaluate(() => document.getElementById('snippets-title-input').classList.contains('input-invalid')), true);
    await page.fill('#snippets-title-input', 'sig');
    await page.fill('#snippets-content-input', '   ');
    await page.click('#snippets-save-btn');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'snippets-content-input');
    assert.equal(await page.evaluate(() => document.getElementById('snippets-content-input').classList.contains('input-invalid')), true);
    assert.equal((await page.calls('save_snippet_entry')).length, 0);
  });
});

describe('data pages without a bridge', () => {
  it('wire their controls and send nothing', async () => {
    for (const route of ['history', 'dictionary', 'snippets']) {
      const page = await h.open('app.html#' + route, { bridgeDelayMs: null });
      await page.routed();
      assert.equal((await page.calls()).length, 0);
    }
    const page = await h.open('app.html#dictionary', { bridgeDelayMs: null });
    await page.routed();
    await page.click('#dictionary-add-btn');
    assert.equal(await page.isVisible('#dictionary-form'), true);
  });
});
