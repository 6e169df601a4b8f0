'use strict';
// What the tests of the real program share: free ports, a loopback identity service, the
// remote-debugging shim between playwright and the program's engine, and polling.
const http = require('node:http');
const net = require('node:net');
const WebSocket = require('ws');

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Account and secure-token endpoints of the identity service, with its reply shapes.
function startIdentityService() {
  const accounts = new Map();
  let next = 1;
  const tokens = (acc) => ({ idToken: `id-${acc.uid}-${next++}`, refreshToken: `rt-${acc.uid}`, expiresIn: '3600', localId: acc.uid, email: acc.email });
  const fail = (res, message) => { res.writeHead(400, { 'Content-Type': 'application/json' }); res.end(JSON.stringify({ error: { code: 400, message, errors: [] } })); };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      let data = {};
      try { data = body.startsWith('{') ? JSON.parse(body) : Object.fromEntries(new URLSearchParams(body)); } catch { /* empty */ }
      const ok = (reply) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(reply)); };
      if (url.pathname === '/v1/accounts:signUp') {
        if (accounts.has(data.email)) return fail(res, 'EMAIL_EXISTS');
        const acc = { uid: `uid${accounts.size + 1}`, email: data.email, password: data.password };
        accounts.set(data.email, acc);
        return ok({ kind: 'identitytoolkit#SignupNewUserResponse', ...tokens(acc) });
      }
      if (url.pathname === '/v1/accounts:signInWithPassword') {
        const acc = accounts.get(data.email);
        if (!acc) return fail(res, 'EMAIL_NOT_FOUND');
        if (acc.password !== data.password) return fail(res, 'INVALID_PASSWORD');
        return ok({ kind: 'identitytoolkit#VerifyPasswordResponse', registered: true, displayName: '', ...tokens(acc) });
      }
      if (url.pathname === '/v1/token') {
        const acc = [...accounts.values()].find((a) => `rt-${a.uid}` === data.refresh_token);
        if (!acc) return fail(res, 'INVALID_REFRESH_TOKEN');
        const t = tokens(acc);
        return ok({ id_token: t.idToken, refresh_token: t.refreshToken, expires_in: '3600', token_type: 'Bearer', user_id: acc.uid, project_id: 'test' });
      }
      return fail(res, 'UNSUPPORTED');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The engine refuses one browser-level call that playwright makes on connecting; answer it
// here and pass everything else through.
function startCdpShim(listenPort, upstreamPort) {
  const FAKE = { 'Browser.setDownloadBehavior': {} };
  const server = http.createServer((req, res) => http.get({ host: '127.0.0.1', port: upstreamPort, path: req.url }, (up) => {
    let b = '';
    up.on('data', (d) => { b += d; });
    up.on('end', () => {
      res.writeHead(up.statusCode, { 'Content-Type': 'application/json' });
      res.end(b.split(`127.0.0.1:${upstreamPort}`).join(`127.0.0.1:${listenPort}`));
    });
  }).on('error', () => { res.writeHead(502); res.end(); }));
  new WebSocket.Server({ server }).on('connection', (client, req) => {
    const up = new WebSocket(`ws://127.0.0.1:${upstreamPort}${req.url}`, { perMessageDeflate: false, maxPayload: 256 << 20 });
    const queue = [];
    up.on('open', () => queue.splice(0).forEach((m) => up.send(m)));
    client.on('message', (d) => {
      const m = JSON.parse(d.toString());
      if (m.method in FAKE) return client.send(JSON.stringify({ id: m.id, sessionId: m.sessionId, result: FAKE[m.method] }));
      if (up.readyState === WebSocket.OPEN) up.send(d.toString()); else queue.push(d.toString());
    });
    up.on('message', (d) => client.send(d.toString()));
    const close = () => { try { client.close(); } catch { /* gone */ } try { up.close(); } catch { /* gone */ } };
    client.on('close', close); up.on('close', close); up.on('error', close);
  });
  return new Promise((resolve) => server.listen(listenPort, '127.0.0.1', () => resolve(server)));
}

async function until(what, fn, timeoutMs = 30000, failure = () => null) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const error = failure();
    if (error) throw error;
    const value = await fn().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Starts the program and connects playwright to its engine through the shim; fails with the
// program's own end when it stops before the debugging port answers.
async function launchProgram(binary, env, cwd, debugPort) {
  const { spawn } = require('node:child_process');
  const { chromium } = require('playwright-core');
  const program = spawn(binary, [], { env, cwd, stdio: ['ignore', 'ignore', 'ignore'] });
  let startError = null;
  program.on('error', (e) => { startError = e; });
  program.on('exit', (code) => { startError = startError || new Error(`the program ended with ${code}`); });
  const shimPort = await freePort();
  const shim = await startCdpShim(shimPort, debugPort);
  await until('the remote-debugging port', () => new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port: debugPort, path: '/json/version' }, (r) => { r.resume(); resolve(r.statusCode === 200); })
      .on('error', () => resolve(false));
  }), 30000, () => startError);
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${shimPort}`);
  return { program, shim, browser };
}

module.exports = { freePort, startIdentityService, startCdpShim, until, launchProgram };
