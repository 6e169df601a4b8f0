'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./harness');

let h;
let page;

before(async () => {
  h = await setup();
  page = await h.open('response.html', { bridgeDelayMs: null });
  await page.clock.install();
});
after(async () => { await h.teardown(); });

// Stops the page's clock a moment ahead of its current time (the clock keeps running while
// the request travels, so a moment that has passed meanwhile is tried again).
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

// Opens the page and stops its clock, so that timers and animation frames run only when a
// test lets time pass.
async function popup(query, config = {}) {
  await h.open('response.html' + query, { label: 'response-popup', ...config });
  await pauseClock();
  return page;
}

const press = (id) => page.evaluate((i) => document.getElementById(i).click(), id);
const textShown = (t) => page.waitForFunction((v) => document.getElementById('response-text').textContent === v, t);
async function centre(selector) {
  const b = await page.locator(selector).boundingBox();
  return [b.x + b.width / 2, b.y + b.height / 2];
}

function view() {
  return page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).classList.contains('hidden');
    const icon = document.getElementById('header-icon');
    const box = document.getElementById('response-text');
    const button = (id) => {
      const b = document.getElementById(id);
      return { text: b.textContent, disabled: b.disabled, opacity: getComputedStyle(b).opacity };
    };
    return {
      icon: icon.textContent,
      iconClass: icon.className,
      title: document.getElementById('response-title').textContent,
      processing: shown('processing-state'),
      result: shown('result-state'),
      text: box.textContent,
      markup: box.children.length,
      colour: getComputedStyle(box).color,
      copy: button('copy-btn'),
      inject: button('inject-btn'),
    };
  });
}

const ENABLED = (text) => ({ text, disabled: false, opacity: '1' });
const DISABLED = (text) => ({ text, disabled: true, opacity: '0.4' });
const NORMAL = 'rgba(255, 255, 255, 0.88)';
const GREY = 'rgb(156, 163, 175)';
const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
const setClipboard = (t) => page.evaluate((v) => navigator.clipboard.writeText(v), t);

describe('response page start', () => {
  it('sets the header from the mode and fetches the stored answer once in every kind but agent', async () => {
    const cases = [
      ['', '\u{1F399}', 'mode-dictation', 'Voice Typing'],
      ['?mode=', '\u{1F399}', 'mode-dictation', 'Voice Typing'],
      ['?mode=dictation', '\u{1F399}', 'mode-dictation', 'Voice Typing'],
      ['?mode=command', '\u2728', 'mode-command', 'Screen Wand'],
      ['?mode=Agent', '\u{1F399}', 'mode-dictation', 'Voice Typing'],
    ];
    for (const [query, icon, cls, title] of cases) {
      await popup(query, { replies: { get_final_text: { value: 'the answer' } } });
      await textShown('the answer');
      const v = await view();
      assert.deepEqual([v.icon, v.iconClass, v.title], [icon, 'header-icon ' + cls, title], query);
      assert.deepEqual([v.processing, v.result, v.markup, v.colour], [false, true, 0, NORMAL], query);
      assert.deepEqual([v.copy, v.inject], [ENABLED('Copy'), ENABLED('Inject')], query);
      assert.deepEqual(await page.calls(), [{ name: 'get_final_text', args: null }], query);
    }
    assert.equal(await page.evaluate(() => document.title), 'Peld Response');
  });

  it('shows why there is no answer to act on', async () => {
    const cases = [
      [{ value: null }, '(No response available)', DISABLED],
      [{ value: '' }, '(No response available)', DISABLED],
      [{ error: 'window gone' }, '(Error loading response)', ENABLED],
    ];
    for (const [reply, text, buttons] of cases) {
      await popup('?mode=dictation', { replies: { get_final_text: reply } });
      await textShown(text);
      const v = await view();
      assert.deepEqual([v.copy, v.inject], [buttons('Copy'), buttons('Inject')], text);
      // Nothing to copy or paste: the buttons, even when enabled, do nothing.
      await setClipboard('before');
      await press('copy-btn');
      await press('inject-btn');
      await page.clock.runFor(50);
      assert.equal(await clipboard(), 'before');
      assert.deepEqual((await page.calls()).map((c) => c.name), ['get_final_text']);
    }
    await page.waitForLog('Failed to get final text: window gone');
  });

  it('without a bridge writes a note and stays inert', async () => {
    await h.open('response.html?mode=agent', { bridgeDelayMs: null });
    await page.waitForLog('Page bridge (window.__PELD__) is not available');
    const v = await view();
    assert.deepEqual([v.icon, v.title, v.processing, v.result], ['\u26A1', 'Peld', false, false]);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => typeof window.__stub === 'undefined' || window.__stub.calls.length), 0);
  });
});

describe('response page in the agent kind', () => {
  it('waits with the spinner and listens to the answer events in order', async () => {
    await popup('?mode=agent');
    await page.waitForCall('event.listen', 3);
    const v = await view();
    assert.deepEqual([v.icon, v.iconClass, v.title], ['\u{1F916}', 'header-icon mode-agent', 'Voice Agent']);
    assert.deepEqual([v.processing, v.result], [true, false]);
    assert.equal(await page.evaluate(() => document.querySelector('#processing-state').innerText.trim()), 'Processing your command...');
    assert.deepEqual((await page.calls()).map((c) => c.args.event), ['final-text', 'agent-result', 'agent-error']);
    await page.clock.runFor(60000);
    assert.equal((await view()).processing, true);
  });

  it('keeps the first answer, whichever event brings it, for display, Copy and Inject', async () => {
    for (const [first, second] of [['final-text', 'agent-result'], ['agent-result', 'final-text'], ['final-text', 'final-text']]) {
      await popup('?mode=agent');
      await page.waitForCall('event.listen', 3);
      await page.fire(first, 'first answer');
      await page.fire(second, 'second answer');
      const v = await view();
      assert.deepEqual([v.processing, v.result, v.text], [false, true, 'first answer'], `${first} then ${second}`);
      await press('copy-btn');
      await page.waitForFunction(() => document.getElementById('copy-btn').textContent === 'Copied!');
      assert.equal(await clipboard(), 'first answer');
      await press('inject-btn');
      await page.waitForCall('response_popup_inject');
      assert.deepEqual((await page.calls('response_popup_inject'))[0].args, { text: 'first answer' });
    }
  });

  it('an empty answer does not settle it', async () => {
    await popup('?mode=agent');
    await page.waitForCall('event.listen', 3);
    await page.fire('final-text', '');
    assert.deepEqual([(await view()).result, (await view()).text], [true, '']);
    await page.fire('agent-result', 'late answer');
    assert.equal((await view()).text, 'late answer');
  });

  it('shows an error in grey with both buttons disabled', async () => {
    for (const [payload, text] of [['No response received', 'No response received'], ['', 'No response received'],
      [null, 'No response received'], ['Gateway said <no>', 'Gateway said <no>']]) {
      await popup('?mode=agent');
      await page.waitForCall('event.listen', 3);
      await page.fire('agent-error', payload);
      const v = await view();
      assert.deepEqual([v.processing, v.result, v.text, v.markup, v.colour], [false, true, text, 0, GREY], String(payload));
      assert.deepEqual([v.copy, v.inject], [DISABLED('Copy'), DISABLED('Inject')]);
    }
  });
});

describe('response page buttons', () => {
  it('Copy puts the answer on the clipboard and reads "Copied!" for 2 s', async () => {
    await popup('?mode=command', { replies: { get_final_text: { value: 'wand answer' } } });
    await textShown('wand answer');
    await setClipboard('old');
    await press('copy-btn');
    await page.waitForFunction(() => document.getElementById('copy-btn').textContent === 'Copied!');
    assert.equal(await clipboard(), 'wand answer');
    const copied = () => page.evaluate(() => document.getElementById('copy-btn').classList.contains('copied'));
    assert.equal(await copied(), true);
    await page.clock.runFor(1900);
    assert.equal((await view()).copy.text, 'Copied!');
    await page.clock.runFor(200);
    assert.deepEqual([(await view()).copy.text, await copied()], ['Copy', false]);
  });

  it('a clipboard failure is only logged', async () => {
    await popup('?mode=dictation', { replies: { get_final_text: { value: 'x' } } });
    await textShown('x');
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
    await press('copy-btn');
    await page.waitForLog('Clipboard write failed:');
    assert.equal((await view()).copy.text, 'Copy');
  });

  it('Inject asks the native side to paste the answer; a rejection is only logged', async () => {
    await popup('?mode=dictation', { replies: { get_final_text: { value: 'paste me' }, response_popup_inject: { error: 'no window' } } });
    await textShown('paste me');
    await press('inject-btn');
    await page.waitForLog('Inject failed: no window');
    assert.deepEqual((await page.calls()).slice(1), [{ name: 'response_popup_inject', args: { text: 'paste me' } }]);
  });

  it('Close and Escape stop speech, wait for it, then close the popup', async () => {
    for (const trigger of [() => page.click('#close-btn'), () => page.keyboard.press('Escape')]) {
      await popup('?mode=agent', { replies: { stop_speaking: { hold: true } } });
      await page.waitForCall('event.listen', 3);
      await trigger();
      await page.waitForCall('stop_speaking');
      await page.clock.runFor(100);
      assert.deepEqual((await page.calls()).slice(3).map((c) => c.name), ['stop_speaking']);
      await page.evaluate(() => window.__stub.release('stop_speaking', { value: null }));
      await page.waitForCall('close_response_popup');
      assert.deepEqual((await page.calls()).slice(3), [{ name: 'stop_speaking', args: null }, { name: 'close_response_popup', args: null }]);
    }
  });

  it('a failed speech stop still closes the popup', async () => {
    await popup('?mode=agent', { replies: { stop_speaking: { error: 'busy' } } });
    await page.waitForCall('event.listen', 3);
    await page.keyboard.press('Escape');
    await page.waitForCall('close_response_popup');
  });
});

describe('response page window', () => {
  it('drags the window by the header with the primary button only, and a double click toggles maximisation', async () => {
    await popup('?mode=command', { replies: { get_final_text: { value: 'drag me' } } });
    await textShown('drag me');
    const drags = () => page.evaluate(() => window.__stub.windowCalls.filter((c) => c[0] === 'startDragging').length);
    await page.mouse.move(...(await centre('.response-title')));
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    assert.equal(await drags(), 0);
    await page.mouse.down();
    await page.mouse.up();
    assert.equal(await drags(), 1);
    // The close button sits inside the header but is no drag handle: its press starts no drag.
    await page.dispatchEvent('#close-btn', 'mousedown', { button: 0, buttons: 1, detail: 1, bubbles: true });
    assert.equal(await drags(), 1, 'a press on the close button started a drag');
    await page.mouse.move(...(await centre('.response-title')));
    await page.mouse.dblclick(...(await centre('.response-title')));
    await page.waitForCall('plugin:window|internal_toggle_maximize');
    assert.equal(await drags(), 2);
  });

  it('asks to fit the window to the answer and goes on when refused', async () => {
    await page.setViewportSize({ width: 440, height: 300 });
    try {
      await popup('?mode=dictation', { replies: { get_final_text: { value: 'short' } }, setSizeError: 'Command plugin:window|set_size not allowed by ACL' });
      await textShown('short');
      await page.clock.runFor(100);
      await page.waitForLog('resizeToFit failed: Command plugin:window|set_size not allowed by ACL');
      const sizes = await page.evaluate(() => window.__stub.windowCalls.filter((c) => c[0] === 'setSize'));
      // The box fills the window: its height is the window's own inner height.
      assert.deepEqual(sizes, [['setSize', 440, 300]]);
    } finally {
      await page.setViewportSize({ width: 1200, height: 800 });
    }
    await popup('?mode=agent');
    await page.waitForCall('event.listen', 3);
    await page.fire('agent-result', 'tall');
    await page.clock.runFor(100);
    await page.waitForFunction(() => window.__stub.windowCalls.some((c) => c[0] === 'setSize'));
    assert.deepEqual(await page.evaluate(() => window.__stub.windowCalls), [['setSize', 440, 700]]);
  });

  it('shows line breaks, runs of spaces and markup characters as they are', async () => {
    const text = 'line one\n  indented   **bold** <b>tag</b> & <script>window.__hit = 1</script>\n\nlast';
    await popup('?mode=dictation', { replies: { get_final_text: { value: text } } });
    await textShown(text);
    const v = await view();
    assert.equal(v.markup, 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('response-text')).whiteSpace), 'pre-wrap');
    assert.equal(await page.evaluate(() => document.getElementById('response-text').innerText), text);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
  });
});
