// The simulation viewer in a real browser: Debian's chromium, headless, driven through the
// DevTools protocol by puppeteer-core. The built vehicled runs as car 0101 against a private
// broker with the fake tools of sim/bin, the board linked to the viewer; the page must show a
// drive command's throttle within 300 ms, the watchdog's neutral after the commands stop, and
// a low battery set through the page's own controls as the warning light and the voltage the
// device then reports; the header's controller state following the heartbeats (a stopped
// controller keeps its board link but is not shown running). Then the same page with the tank
// (its channel 21 named "turn" in the pin table as in the summary, its turret shown) and with
// the pan-tilt head (pan and tilt, no throttle, no turret fields). A screenshot of each state
// goes to the output directory.
//
// Usage: node viewer_browser_test.mjs <vehicled> <vehicled-sim-viewer> <source dir> <output dir>
import puppeteer from 'puppeteer-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [vehicledBin, viewerBin, sourceDir, outDir] = process.argv.slice(2).map((a) => path.resolve(a));
if (!outDir) {
  console.error('usage: viewer_browser_test.mjs <vehicled> <vehicled-sim-viewer> <source dir> <output dir>');
  process.exit(2);
}
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const DEVICE = 'SM010100000001';
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vehicled-viewer-browser-'));
fs.chmodSync(work, 0o755); // mosquitto, started as root, drops to its own user
fs.mkdirSync(outDir, { recursive: true });

const children = [];
let browser = null;
let failed = 0, passed = 0;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

function start(name, argv, env, stdin = 'ignore') {
  const log = fs.openSync(path.join(work, `${name}.out`), 'w');
  const child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: [stdin, log, log], cwd: work });
  child.on('error', (e) => console.log(`${name}: ${e.message}`));
  children.push({ name, child });
  return child;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, pred, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(20);
  }
}

function check(name, ok, detail) {
  if (ok) { passed++; console.log(`ok - ${name}${detail && detail.startsWith('after') ? ` (${detail})` : ''}`); }
  else { failed++; console.log(`not ok - ${name}: ${detail}`); }
}

function driveCommand(mode, val) {
  const expiry = Math.floor(Date.now() / 1000) + 3600;
  return JSON.stringify({ head: { message_type: 3 },
    body: { token: 'browser-token', token_time: String(expiry), pwm_ctrl: { type: 1, mode, val }, pin_setctrl: {} } });
}

async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  for (const { child } of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await Promise.race([new Promise((r) => child.once('exit', r)), sleep(3000)]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  }
}

function dumpLogs() {
  for (const name of ['vehicled', 'vehicled-tank', 'vehicled-head', 'viewer', 'mosquitto']) {
    const file = path.join(work, `${name}.out`);
    if (fs.existsSync(file)) console.log(`--- ${name} ---\n${fs.readFileSync(file, 'utf8').slice(-4000)}`);
  }
  const log = path.join(work, 'home/log/log.log');
  if (fs.existsSync(log)) console.log(`--- controller log ---\n${fs.readFileSync(log, 'utf8').slice(-6000)}`);
}

async function main() {
  const brokerPort = await freePort();
  const viewPort = await freePort();
  const home = path.join(work, 'home');
  const state = path.join(work, 'state');
  for (const d of [home, state, path.join(work, 'nm')]) fs.mkdirSync(d);
  fs.writeFileSync(path.join(home, 'Deviceld.txt'), `${DEVICE}\n`);
  fs.writeFileSync(path.join(home, 'version.conf'), 'browser-1.0\n');
  fs.writeFileSync(path.join(work, 'thermal'), '45000\n');
  const inputs = path.join(work, 'inputs.conf');
  fs.writeFileSync(inputs, '# the simulated chips\nina226.bus_voltage=12.0\nina226.current=0.5\n');
  fs.writeFileSync(path.join(work, 'mosquitto.conf'),
    `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type error\n`);
  fs.chmodSync(path.join(work, 'mosquitto.conf'), 0o644);

  const env = {
    PATH: `${sourceDir}/sim/bin:${process.env.PATH}`,
    VEHICLED_SIM_DIR: state,
    VEHICLED_HOME: home,
    // The controllers' log buffers go with the test's files, not into /dev/shm.
    VEHICLED_LOG_BUFFER_DIR: work,
    VEHICLED_BROKER_HOST: '127.0.0.1',
    VEHICLED_BROKER_PORT: String(brokerPort),
    VEHICLED_CONFIG_HOST: '127.0.0.1:1',
    VEHICLED_CONFIG_TIMEOUT: '2',
    VEHICLED_CAMERA_URL: 'http://127.0.0.1:1/camera?dev=',
    VEHICLED_CAMERA_URL_ABROAD: 'http://127.0.0.1:1/camera?dev=',
    VEHICLED_INTERNET_HOST: 'internet.sim',
    VEHICLED_THERMAL_FILE: path.join(work, 'thermal'),
    VEHICLED_NM_CONNECTIONS_DIR: path.join(work, 'nm') + '/',
    VEHICLED_SIM_TRACE: path.join(work, 'trace.log'),
    VEHICLED_SIM_TRACE_MODE: 'changes',
    VEHICLED_SIM_INPUTS: inputs,
    VEHICLED_SIM_MODEL: '0101',
    VEHICLED_SIM_VIEW_SOCKET: path.join(work, 'view.sock'),
    SIM_VIEW_PORT: String(viewPort),
  };
  start('mosquitto', ['/usr/sbin/mosquitto', '-c', path.join(work, 'mosquitto.conf')], {});
  start('viewer', [viewerBin], env);
  const url = `http://127.0.0.1:${viewPort}/`;
  await waitFor('the viewer to listen', () => fetch(url).then((r) => r.ok, () => false), 10000);
  start('vehicled', [vehicledBin], env);
  // The app, connected before the measurement so that a command costs no start-up.
  const app = start('app', ['mosquitto_pub', '-h', '127.0.0.1', '-p', String(brokerPort), '-t', `app2dev/${DEVICE}`, '-l'], {}, 'pipe');

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1280,1100'];
  if (process.getuid() === 0) args.push('--no-sandbox');
  browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: true, args,
    userDataDir: path.join(work, 'chrome-profile'), defaultViewport: { width: 1280, height: 1100 } });
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(url);

  const text = (sel) => page.$eval(sel, (el) => el.textContent);
  const throttlePct = () => page.$eval('#throttle-text', (el) => el.dataset.pct);

  // The controller links its board at once; it counts as running only with its heartbeats.
  await waitFor('the controller on the page', async () => /^controller: (started|running)/.test(await text('#board-state')), 30000);
  await waitFor('the first heartbeat', async () => (await text('#device-id')) === DEVICE, 90000);
  check('the header says running once heartbeats come', (await text('#board-state')).startsWith('controller: running'),
    await text('#board-state'));
  check('a car shows no turret angle', await page.$eval('#turret-angle', (el) => el.hidden), 'turret angle shown');
  await waitFor('neutral before driving', async () => (await throttlePct()) === '0', 5000);

  // Forward at val 200: the 0101 car's throttle channel gets a 1.1 ms pulse, 0.4 ms short of
  // neutral out of 0.5 ms full travel: forward 80 %.
  const sent = Date.now();
  app.stdin.write(driveCommand(1, 200) + '\n');
  let shownAfter = null;
  try {
    await waitFor('the throttle display', async () => (await throttlePct()) === '80', 3000);
    shownAfter = Date.now() - sent;
  } catch (e) { /* judged below */ }
  await page.screenshot({ path: path.join(outDir, 'viewer-drive.png'), fullPage: true });
  check('a drive command moves the throttle display within 300 ms', shownAfter !== null && shownAfter <= 300,
    shownAfter === null ? `shown: ${await text('#throttle-text')}` : `after ${shownAfter} ms`);
  check('the raw channel value stands beside it', (await text('#pin-21')).includes('55 / 1000'), await text('#pins'));

  // No further command: the watchdog puts the car back to neutral 400 to 500 ms later.
  let neutralAfter = null;
  try {
    await waitFor('the watchdog neutral', async () => (await throttlePct()) === '0', 3000);
    neutralAfter = Date.now() - sent;
  } catch (e) { /* judged below */ }
  await page.screenshot({ path: path.join(outDir, 'viewer-neutral.png'), fullPage: true });
  check('the watchdog neutral returns the display to neutral', neutralAfter !== null && neutralAfter >= 300,
    neutralAfter === null ? `shown: ${await text('#throttle-text')}` : `after ${neutralAfter} ms`);
  check('the event list names the throttle with wall-clock times',
    /\d\d:\d\d:\d\d\.\d{3}throttle \(21\) 75 → neutral 0 %/.test(await text('#event-list')), (await text('#event-list')).slice(0, 300));

  // A low battery through the page's controls: 10.2 V lies between the default thresholds
  // 9.7 and 10.7 V, so the next heartbeat of the standing car lights the warning light.
  await page.$eval('input[name="ina226.bus_voltage"]', (el) => { el.value = '10.2'; });
  await page.click('#inputs-apply');
  await waitFor('the inputs written', async () => (await text('#inputs-result')) === 'written', 5000);
  check('the controls write the inputs file', /^ina226\.bus_voltage=10\.2$/m.test(fs.readFileSync(inputs, 'utf8')),
    fs.readFileSync(inputs, 'utf8'));
  let lit = false;
  try {
    await waitFor('the warning light', async () => (await text('#voltage')) === '10.20 V' &&
      page.$eval('#light-16', (el) => el.classList.contains('on')), 15000);
    lit = true;
  } catch (e) { /* judged below */ }
  await page.screenshot({ path: path.join(outDir, 'viewer-low-battery.png'), fullPage: true });
  check('a low battery lights the warning light and changes the voltage shown', lit,
    `voltage ${await text('#voltage')}, light ${await page.$eval('#light-16', (el) => el.getAttribute('class'))}`);
  check('the critical light stays off at the warning level',
    !(await page.$eval('#light-20', (el) => el.classList.contains('on'))), 'pin 20 lit');
  app.stdin.end();

  // A stopped controller keeps its board link open, but its heartbeats stop: the header must
  // not go on saying it runs (heartbeats come every 3 s; silence counts after 10 s).
  const car = children.find((c) => c.name === 'vehicled').child;
  car.kill('SIGSTOP');
  let silent = null;
  try {
    silent = await waitFor('the header to notice the silence', async () => {
      const t = await text('#board-state');
      return t.startsWith('controller: no heartbeat for') ? t : null;
    }, 20000);
  } catch (e) { /* judged below */ }
  check('the header follows the heartbeats, not the board link', silent !== null, await text('#board-state'));
  car.kill('SIGCONT');
  await stopChild('vehicled');

  // The tank: drive on 2, turn on 21, firing on 27; the turret angle from AIN2 (1.25 V at
  // 72 degrees per volt: 90 degrees).
  fs.writeFileSync(inputs, 'ina226.bus_voltage=12.0\nads1115.ain2=1.25\n');
  startController('vehicled-tank', env, '0202', 'SM020200000001');
  await waitFor('the tank on the page', async () => (await text('#model-name')) === 'tank 0202', 30000);
  await waitFor('the tank\'s turn channel', async () => (await page.$('#pin-21')) !== null, 10000);
  const row21 = await text('#pin-21');
  check('the tank\'s channel 21 is "turn" in the pin table, as in the summary', row21.includes('turn') && !row21.includes('steering'), row21);
  check('the summary calls it turn', (await text('#steering-label')) === 'turn', await text('#steering-label'));
  check('the tank shows its turret and firing rows',
    !(await page.$eval('#row-turret', (el) => el.hidden)) && !(await page.$eval('#row-fire', (el) => el.hidden)) &&
    !(await page.$eval('#turret-angle', (el) => el.hidden)), 'a row is hidden');
  let angle = null;
  try {
    angle = await waitFor('the turret angle', async () => ((await text('#turret-text')) === '90°' ? '90°' : null), 90000);
  } catch (e) { /* judged below */ }
  check('the turret angle the tank reports is shown', angle !== null, await text('#turret-text'));
  await page.screenshot({ path: path.join(outDir, 'viewer-tank.png'), fullPage: true });
  await stopChild('vehicled-tank');

  // The head: pan on 2, tilt on 21, both at 90 degrees after start; no throttle, no turret.
  startController('vehicled-head', env, '0401', 'SM040100000001');
  await waitFor('the head on the page', async () => (await text('#model-name')) === 'pan-tilt head 0401', 30000);
  let panTilt = null;
  try {
    panTilt = await waitFor('pan and tilt', async () => {
      const t = await text('#steering-text');
      return t.startsWith('pan ') ? t : null;
    }, 10000);
  } catch (e) { /* judged below */ }
  check('the head shows pan and tilt', panTilt === 'pan 90° · tilt 90°', panTilt ?? await text('#steering-text'));
  const hidden = await page.evaluate(() => ['#row-throttle', '#row-turret', '#row-fire', '#turret-angle', '#turret-angle-label']
    .filter((sel) => !document.querySelector(sel).hidden));
  check('the head has no throttle, turret or firing fields', hidden.length === 0, `shown: ${hidden.join(', ')}`);
  const pinNames = await text('#pins');
  check('the head\'s channels are named pan and tilt', pinNames.includes('pan') && pinNames.includes('tilt'), pinNames);
  await page.screenshot({ path: path.join(outDir, 'viewer-head.png'), fullPage: true });
  check('the page ran without script errors', pageErrors.length === 0, pageErrors.join('; '));
}

// A controller of another model beside the same broker and viewer, with a home of its own.
function startController(name, env, model, id) {
  const home = path.join(work, `home-${model}`);
  fs.mkdirSync(home, { recursive: true });
  fs.writeFileSync(path.join(home, 'Deviceld.txt'), `${id}\n`);
  fs.writeFileSync(path.join(home, 'version.conf'), 'browser-1.0\n');
  return start(name, [vehicledBin], { ...env, VEHICLED_HOME: home, VEHICLED_SIM_MODEL: model });
}

async function stopChild(name) {
  const entry = children.find((c) => c.name === name);
  if (!entry) return;
  const { child } = entry;
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await Promise.race([gone, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await gone;
  }
}

let status = 0;
try {
  await main();
} catch (e) {
  console.log(`not ok - ${e.message}`);
  failed++;
}
if (failed) dumpLogs();
await cleanup();
fs.rmSync(work, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
status = failed ? 1 : 0;
process.exit(status);
