// Evaluates a JavaScript expression in a page of the running program through the web
// engine's remote debugging port, for the end-to-end tests:
//   node cdp_eval.js PORT PAGE EXPRESSION
// PAGE is a part of the page's address ("app.html"). Prints the value as JSON and exits 0;
// exits 1 with the reason on standard error when the page or the value cannot be had.
'use strict';
const http = require('node:http');
const WebSocket = require('ws');

const [port, page, expression] = process.argv.slice(2);
const fail = (why) => { process.stderr.write(String(why) + '\n'); process.exit(1); };
setTimeout(() => fail('timed out'), 15000).unref();

http.get({ host: '127.0.0.1', port: Number(port), path: '/json/list' }, (res) => {
  let body = '';
  res.on('data', (d) => (body += d));
  res.on('end', () => {
    let targets;
    try { targets = JSON.parse(body); } catch (e) { fail('bad target list: ' + e); }
    const target = targets.find((t) => t.type === 'page' && t.url.includes(page));
    if (!target) fail('no page ' + page + ' among ' + targets.map((t) => t.url).join(', '));
    const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    ws.on('error', fail);
    ws.on('open', () => ws.send(JSON.stringify({
      id: 1, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true },
    })));
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.id !== 1) return;
      if (msg.error) fail(JSON.stringify(msg.error));
      if (msg.result.exceptionDetails) fail(JSON.stringify(msg.result.exceptionDetails));
      process.stdout.write(JSON.stringify(msg.result.result.value === undefined ? null : msg.result.result.value) + '\n');
      ws.close();
      process.exit(0);
    });
  });
}).on('error', fail);
