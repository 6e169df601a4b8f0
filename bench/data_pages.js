'use strict';
// How fast the dashboard's data pages open at scale, in the real program (run through
// bench/data_pages.sh, on the headless desktop). The user data holds 2,000 dictionary words,
// 500 snippets and 500 history entries. For each page and run the dashboard is loaded afresh,
// then timed in its own engine:
//   - open: from showing the route (its first visit) until its list is on screen (the frame
//     after the last row was added has been drawn);
//   - of which the page command alone (the same command again, after the open);
//   - floor: a plain list of the same texts (one <li> each, in the same main area) built and
//     drawn in the same page, from data already in the page.
// Usage: node bench/data_pages.js [runs]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { freePort, until, launchProgram } = require('../tests/pages/program');

const ROOT = path.resolve(__dirname, '..');
const BINARY = process.env.PELD_BINARY || path.join(ROOT, 'build/peld');
const runs = Number(process.argv[2] || 5);

// Deterministic texts of plausible lengths.
let seed = 7;
function random() { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; }
function word(min, max) {
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  const n = min + Math.floor(random() * (max - min + 1));
  let w = '';
  for (let i = 0; i < n; i++) w += letters[Math.floor(random() * letters.length)];
  return w;
}
function words(min, max) {
  const n = min + Math.floor(random() * (max - min + 1));
  return Array.from({ length: n }, () => word(2, 9)).join(' ');
}
function sentence(minWords, maxWords) {
  const s = words(minWords, maxWords);
  return s[0].toUpperCase() + s.slice(1) + '.';
}

function userData(dir) {
  const base = 1700000000000;
  const dictionary = Array.from({ length: 2000 }, (_, i) => {
    const w = word(4, 12);
    return { id: String(base + 2000 - i), word: w[0].toUpperCase() + w.slice(1), created_at: base, updated_at: base };
  });
  const snippets = Array.from({ length: 500 }, (_, i) => ({
    id: String(base + 500 - i), title: words(2, 4), content: sentence(4, 30), created_at: base, updated_at: base,
  }));
  const modes = ['dictation', 'dictation', 'command', 'agent'];
  const history = Array.from({ length: 500 }, (_, i) => {
    const mode = modes[i % modes.length];
    const e = { id: String(Date.now() - i * 60000), text: sentence(5, 60) };
    if (mode !== 'dictation') e.input = sentence(3, 12);
    e.mode = mode;
    e.timestamp_ms = Date.now() - i * 60000;
    return e;
  });
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'dictionary.json'), JSON.stringify(dictionary));
  fs.writeFileSync(path.join(dir, 'snippets.json'), JSON.stringify(snippets));
  fs.writeFileSync(path.join(dir, 'history.json'), JSON.stringify(history));
  return { dictionary: dictionary.length, snippets: snippets.length, history: 50 };
}

// In the page: shows the route and waits until `rows` rows are on screen and drawn. The
// rows are seen as they are added (not at the next frame), so the open pays the same one
// frame for drawing as the floor does.
async function openRoute({ route, selector, rows }) {
  const drawn = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const all = () => document.querySelectorAll(selector).length >= rows;
  let observer = null;
  let timer = null;
  const added = new Promise((resolve, reject) => {
    observer = new MutationObserver(() => { if (all()) resolve(); });
    observer.observe(document.getElementById('page-content'), { childList: true, subtree: true });
    timer = setTimeout(() => reject(new Error(`${route}: only ${document.querySelectorAll(selector).length} rows`)), 30000);
  });
  const t0 = performance.now();
  navigateTo(route);
  if (!all()) await added.finally(() => { observer.disconnect(); clearTimeout(timer); });
  observer.disconnect();
  clearTimeout(timer);
  await drawn();
  return performance.now() - t0;
}

// In the page: the page command alone, as the page calls it.
async function commandAlone({ command, args }) {
  const t0 = performance.now();
  const reply = await sharedInvoke(command, args);
  if (!Array.isArray(reply) || reply.length === 0) throw new Error(`${command} answered ${JSON.stringify(reply).slice(0, 80)}`);
  return performance.now() - t0;
}

// In the page: a plain list of the same texts in the main area, built and drawn.
async function plainList({ command, args, texts }) {
  const items = await sharedInvoke(command, args);
  const drawn = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  document.querySelectorAll('.page-section').forEach((s) => { s.style.display = 'none'; });
  await drawn();
  const t0 = performance.now();
  const holder = document.createElement('section');
  const list = document.createElement('ul');
  for (const item of items) {
    const li = document.createElement('li');
    li.textContent = texts.map((k) => item[k]).join(' ');
    list.appendChild(li);
  }
  holder.appendChild(list);
  document.getElementById('page-content').appendChild(holder);
  await drawn();
  const elapsed = performance.now() - t0;
  holder.remove();
  return elapsed;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
}

async function main() {
  if (!process.env.DISPLAY) throw new Error('needs the headless desktop (run bench/data_pages.sh)');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'peld-data-pages-'));
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const counts = userData(path.join(root, 'data', 'com.peld.mac'));
  const debugPort = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(root, 'data'),
    PELD_GATEWAY_URL: `http://127.0.0.1:${await freePort()}/`,
    PELD_LOG: 'info',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
  };
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const { program, shim, browser } = await launchProgram(BINARY, env, root, debugPort);
  try {
    const mainPage = (re) => until(`the main window on ${re}`, async () => browser.contexts().flatMap((c) => c.pages())
      .find((p) => !p.isClosed() && re.test(p.url())));
    let page = await mainPage(/\/welcome\.html/);
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.evaluate(() => { location.href = 'app.html#home'; });

    const pages = [
      { route: 'dictionary', selector: '#dictionary-list .data-row', rows: counts.dictionary, command: 'load_dictionary', args: {}, texts: ['word'] },
      { route: 'snippets', selector: '#snippets-list .data-row', rows: counts.snippets, command: 'load_snippets', args: {}, texts: ['title', 'content'] },
      { route: 'history', selector: '#history-list .history-card', rows: counts.history, command: 'history_get_entries', args: { mode: null, limit: 50, offset: 0 }, texts: ['text'] },
    ];
    const figures = new Map(pages.map((p) => [p.route, { open: [], command: [], floor: [] }]));
    for (let run = 0; run < runs; run++) {
      for (const p of pages) {
        page = await mainPage(/\/app\.html/);
        await page.evaluate(() => { location.hash = '#home'; location.reload(); });
        page = await mainPage(/\/app\.html/);
        await page.waitForFunction(() => window.sharedInvoke && window._currentRoute === 'home' && document.readyState === 'complete', null, { timeout: 30000 });
        // Past the dashboard's own start (its home page's requests).
        await page.waitForFunction(() => new Promise((resolve) => setTimeout(() => resolve(true), 500)));
        const f = figures.get(p.route);
        f.open.push(await page.evaluate(openRoute, p));
        f.command.push(await page.evaluate(commandAlone, p));
        f.floor.push(await page.evaluate(plainList, p));
      }
    }
    console.log(`data pages, ${runs} runs each, medians (the dashboard loaded afresh before each open):`);
    for (const p of pages) {
      const f = figures.get(p.route);
      const open = median(f.open), floor = median(f.floor);
      console.log(`  ${p.route.padEnd(10)} ${String(p.rows).padStart(5)} rows: open ${open.toFixed(1)} ms ` +
        `(the page command alone ${median(f.command).toFixed(1)} ms) | floor: plain list ${floor.toFixed(1)} ms | ` +
        `${(open / floor).toFixed(2)}x`);
    }
  } finally {
    await browser.close().catch(() => {});
    program.kill('SIGTERM');
    await new Promise((r) => { const t = setTimeout(() => { program.kill('SIGKILL'); r(); }, 5000); program.on('exit', () => { clearTimeout(t); r(); }); });
    shim.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
