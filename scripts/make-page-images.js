// Draws the logo images of the pages (src/logo.png, src/peld-avatar.png,
// src/peld-full-logo.png) with the headless Chromium the page tests use.
// Run: node scripts/make-page-images.js
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const { chromium } = require('playwright-core');

const SRC = path.resolve(__dirname, '../src');
const MARK = (size) => `
<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64">
  <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#0f3b9e"/><stop offset="1" stop-color="#0ea5e9"/></linearGradient></defs>
  <rect width="64" height="64" rx="15" fill="url(#g)"/>
  <rect x="25" y="13" width="14" height="24" rx="7" fill="#fff"/>
  <path d="M19 31a13 13 0 0 0 26 0" fill="none" stroke="#fff" stroke-width="4" stroke-linecap="round"/>
  <path d="M32 44v7" stroke="#fff" stroke-width="4" stroke-linecap="round"/>
  <path d="M47 14l2 -5M51 19l5 -2" stroke="#bae6fd" stroke-width="3" stroke-linecap="round"/>
</svg>`;

async function shot(page, html, width, height, file) {
  await page.setViewportSize({ width, height });
  await page.setContent(`<html><body style="margin:0;background:transparent">${html}</body></html>`);
  await page.screenshot({ path: path.join(SRC, file), omitBackground: true, clip: { x: 0, y: 0, width, height } });
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
  });
  const page = await browser.newPage();
  await shot(page, MARK(256), 256, 256, 'logo.png');
  fs.copyFileSync(path.join(SRC, 'logo.png'), path.join(SRC, 'peld-avatar.png'));
  const font = fs.readFileSync(path.join(SRC, 'fonts/Inter.var.ttf')).toString('base64');
  await shot(page, `
    <style>@font-face{font-family:I;font-weight:100 900;src:url(data:font/ttf;base64,${font})}</style>
    <div style="display:flex;align-items:center;gap:22px;height:160px;padding:0 8px;font-family:I">
      ${MARK(136)}
      <span style="font-size:112px;font-weight:800;letter-spacing:-4px;color:#0f172a">Peld</span>
    </div>`, 480, 160, 'peld-full-logo.png');
  await browser.close();
})();
