// Display latency of the simulation viewer's page in Debian's chromium (headless): for every
// pin change the page draws, the board's wall-clock stamp of the write and the page's
// wall-clock time once the frame that shows it is drawn. Prints one JSON line:
// {"samples":N,"p50_ms":..,"p99_ms":..,"max_ms":..}. Run by sim_viewer_bench.
// Usage: node sim_viewer_latency.mjs <page url> <seconds>
import puppeteer from 'puppeteer-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [url, seconds] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vehicled-viewer-latency-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
  args, userDataDir: profile });
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('stream-state').textContent === 'live', { timeout: 10000 });
  await new Promise((r) => setTimeout(r, 2000));
  await page.evaluate(() => { window.viewerLatency.length = 0; });
  await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
  const samples = await page.evaluate(() => window.viewerLatency.map(([board, shown]) => shown - board));
  samples.sort((a, b) => a - b);
  const at = (q) => samples.length ? samples[Math.min(samples.length - 1, Math.floor(q * samples.length))] : null;
  console.log(JSON.stringify({ samples: samples.length, p50_ms: at(0.5), p99_ms: at(0.99), max_ms: samples.at(-1) ?? null }));
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
