// The live page of the simulated vehicle: takes the viewer's event stream (a snapshot, then
// every change of a pin, a report of the device, the world and the inputs) and shows the
// model's outputs in human terms beside the raw values. Events only change the page's
// picture; drawing happens once per frame.
'use strict';

// What each model's channels mean. A hardware PWM value is a pulse of value/range of a 20 ms
// period; servos and motor controllers idle at 1.5 ms and reach full travel 0.5 ms either
// side. fwd: the sign of a longer pulse for the drive (+1: longer is forward). left: the sign
// of a longer pulse for the steering. Car 0102 drives a duty out of the range with a direction
// pin: high forward (the duty then counts the off time), low backward.
const MODELS = {
  '0101': { kind: 'car', name: 'car 0101', drive: { pin: 21, fwd: -1 }, steer: { pin: 2, servo: true } },
  '0102': { kind: 'car', name: 'car 0102', drive: { pin: 21, duty: true, dir: 26 }, steer: { pin: 2, servo: true } },
  '0103': { kind: 'car', name: 'car 0103', drive: { pin: 2, fwd: -1 }, steer: { pin: 21, left: -1 } },
  '0104': { kind: 'car', name: 'car 0104', drive: { pin: 21, fwd: -1 }, steer: { pin: 2, left: -1 } },
  '0202': { kind: 'tank', name: 'tank 0202', drive: { pin: 2, fwd: 1 }, steer: { pin: 21, left: -1, turn: true }, fire: 27 },
  '0401': { kind: 'head', name: 'pan-tilt head 0401', pan: 2, tilt: 21 },
};
const MODE_NAMES = { '-1': '—', 0: 'input', 1: 'output', 2: 'PWM' };
const HEARTBEAT_SILENT_MS = 10000; // a heartbeat comes about every 3 s
const MAX_EVENTS = 200;
const MAX_SAMPLES = 20000;

const view = {
  model: '', pins: new Map(), device: {}, world: {}, inputs: {},
  linked: false, pid: 0, broker: false, stream: false,
  angle: null, fireSince: 0, lastPulseMs: null, lastPulseEnd: 0,
};
const pendingEvents = [];   // event-list entries not yet drawn
const pendingStamps = [];   // board time stamps (us) of pin changes not yet drawn
let frameAsked = false;

// Display latency: [board write (wall ms), drawn (wall ms)] for every pin change.
window.viewerLatency = [];

const $ = (id) => document.getElementById(id);

function pulseMs(p) {
  if (!p || !p.range) return null;
  return p.value * 20 / p.range;
}

function pct(x) { return Math.round(Math.max(-100, Math.min(100, x))); }

// Throttle in percent, forward positive, from the drive channel.
function throttlePct(m) {
  const p = view.pins.get(m.drive.pin);
  if (!p || !p.range) return null;
  if (m.drive.duty) {
    const dir = view.pins.get(m.drive.dir);
    const duty = p.value / p.range;
    return dir && dir.level ? pct((1 - duty) * 100) : pct(-duty * 100);
  }
  return pct(m.drive.fwd * (pulseMs(p) - 1.5) / 0.5 * 100);
}

// Steering in degrees, left positive: the cars' 180-degree servo (0.5 to 2.5 ms, 90 straight)
// or a servo on the shared 0.5 ms-per-side travel at 90 degrees per ms.
function steeringDeg(m) {
  const p = view.pins.get(m.steer.pin);
  if (!p || !p.range) return null;
  const ms = pulseMs(p);
  if (m.steer.servo) return Math.round((ms - 0.5) * 90 - 90);
  return Math.round(m.steer.left * (ms - 1.5) * 90);
}

function turnPct(m) {
  const p = view.pins.get(m.steer.pin);
  if (!p || !p.range) return null;
  return pct(m.steer.left * (pulseMs(p) - 1.5) / 0.5 * 100);
}

// The head's servos turn 270 degrees over 0.5 to 2.5 ms. The head moves in 3-degree steps from
// 90; where such a step gives exactly this channel value, that angle is the one commanded.
function headAngle(p) {
  if (!p || !p.range) return null;
  const physical = (pulseMs(p) - 0.5) * 135;
  const valueOf = (a) => Math.trunc(Math.fround(Math.fround(a / 135 + 0.5) / 20) * p.range);
  const near = 90 + 3 * Math.round((physical - 90) / 3);
  for (const a of [near, near - 3, near + 3]) if (valueOf(a) === p.value) return a;
  return Math.round(physical);
}

function throttleText(t) {
  if (t === null) return '—';
  if (t === 0) return 'neutral 0 %';
  return t > 0 ? `forward ${t} %` : `back ${-t} %`;
}

function sideText(v, unit, left, right) {
  if (v === null) return '—';
  if (v === 0) return unit === '°' ? 'straight' : 'straight 0 %';
  return `${Math.abs(v)}${unit === '°' ? '°' : ' %'} ${v > 0 ? left : right}`;
}

// What a pin's raw state means, for the table and the event list.
function meaning(p) {
  const m = MODELS[view.model];
  if (p.pin === 16 || p.pin === 20 || p.pin === 22) return p.level ? 'on' : 'off';
  if (m && m.kind !== 'head' && m.drive.pin === p.pin) return throttleText(throttlePct(m));
  if (m && m.kind !== 'head' && m.steer.pin === p.pin)
    return m.steer.turn ? sideText(turnPct(m), '%', 'left', 'right') : sideText(steeringDeg(m), '°', 'left', 'right');
  if (m && m.kind === 'head' && (p.pin === m.pan || p.pin === m.tilt)) {
    const a = headAngle(p);
    return a === null ? '—' : `${a}°`;
  }
  if (m && m.fire === p.pin) return p.duty > 0 ? `firing (${p.duty} %)` : 'idle';
  if (p.soft) return `${p.duty} % duty`;
  if (p.mode === 1) return p.level ? 'high' : 'low';
  return '';
}

function raw(p) {
  const parts = [];
  if (p.mode === 2 || p.range) parts.push(`${p.value} / ${p.range}` + (p.range ? ` (${pulseMs(p).toFixed(2)} ms)` : ''));
  if (p.soft) parts.push(`duty ${p.duty} / ${p.soft_range}`);
  if (p.mode === 1 || p.mode === 0) parts.push(`level ${p.level}`);
  return parts.join(', ') || '—';
}

function clock(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

function pinLabel(p) { return `${p.name} (${p.pin})`; }

function describePin(ev) {
  const p = ev.p;
  switch (ev.call) {
    case 'pinMode': return `${pinLabel(p)} becomes ${MODE_NAMES[p.mode] ?? p.mode}`;
    case 'pwmSetRange': return `${pinLabel(p)} range ${p.range}`;
    case 'softPwmCreate': return `${pinLabel(p)} soft-PWM started at ${p.duty} %`;
    case 'digitalWrite': return `${pinLabel(p)} ${meaning(p) || (p.level ? 'high' : 'low')}`;
    case 'pwmWrite': return `${pinLabel(p)} ${p.value} → ${meaning(p)}`;
    case 'softPwmWrite': return `${pinLabel(p)} duty ${p.duty} → ${meaning(p)}`;
    default: return `${pinLabel(p)} ${ev.call} ${ev.args.join(' ')}`;
  }
}

function describeWorld(ev, before) {
  const parts = [];
  if (ev.wifi !== before.wifi) parts.push(ev.wifi ? `Wi-Fi connected to ${ev.wifi}` : 'Wi-Fi disconnected');
  if (ev.browser !== before.browser) parts.push(ev.browser ? 'camera browser opened' : 'camera browser closed');
  if (ev.playing !== before.playing) parts.push(ev.playing ? `clip playing: ${ev.clip}` : 'clip ended');
  return parts.join('; ') || 'world changed';
}

function describeInputs(ev, before) {
  const parts = [];
  for (const [k, v] of Object.entries(ev.values)) if (before[k] !== v) parts.push(`${k}=${v}`);
  for (const k of Object.keys(before)) if (!(k in ev.values)) parts.push(`${k} removed`);
  return 'inputs: ' + (parts.join(', ') || 'rewritten');
}

function addEvent(ms, text) {
  pendingEvents.push({ ms, text });
  if (pendingEvents.length > MAX_EVENTS) pendingEvents.splice(0, pendingEvents.length - MAX_EVENTS);
}

// Applies one event of the stream to the picture; describe: also put it in the event list.
function apply(ev, describe) {
  switch (ev.t) {
    case 'snapshot':
      view.model = ev.model; view.linked = ev.linked; view.pid = ev.pid;
      view.pins = new Map(ev.pins.map((p) => [p.pin, p]));
      view.device = ev.device; view.broker = ev.device.broker;
      view.angle = ev.device.angle; view.world = ev.world; view.inputs = ev.inputs;
      $('event-list').replaceChildren();
      pendingEvents.length = 0;
      for (const e of ev.events) apply(e, true);
      // The snapshot's own picture wins over the replayed history.
      view.pins = new Map(ev.pins.map((p) => [p.pin, p]));
      view.world = ev.world; view.inputs = ev.inputs; view.linked = ev.linked; view.broker = ev.device.broker;
      fillInputs(true);
      break;
    case 'pin': {
      const fire = MODELS[view.model]?.fire;
      const before = view.pins.get(ev.p.pin);
      if (fire === ev.p.pin && before) {
        if (before.duty === 0 && ev.p.duty > 0) view.fireSince = ev.ms;
        if (before.duty > 0 && ev.p.duty === 0 && view.fireSince) {
          view.lastPulseMs = ev.ms - view.fireSince;
          view.lastPulseEnd = ev.ms;
        }
      }
      view.pins.set(ev.p.pin, ev.p);
      if (describe && ev.call !== 'pwmSetClock') addEvent(ev.ms, describePin(ev));
      break;
    }
    case 'board':
      view.linked = ev.linked; view.pid = ev.pid;
      if (describe) addEvent(ev.ms, ev.linked ? `controller linked (pid ${ev.pid})` : 'controller gone');
      break;
    case 'broker':
      view.broker = ev.connected;
      if (describe) addEvent(ev.ms, ev.connected ? 'viewer connected to the broker' : 'viewer lost the broker');
      break;
    case 'heartbeat':
      if (!view.model && ev.model) view.model = ev.model;
      view.device = { ...view.device, id: ev.id, ip: ev.ip, V: ev.V, I: ev.I, Tem: ev.Tem, version: ev.version, ms: ev.ms };
      break;
    case 'angle':
      view.angle = ev.angle; view.device.angle_ms = ev.ms;
      break;
    case 'world':
      if (describe) addEvent(ev.ms, describeWorld(ev, view.world));
      view.world = ev;
      break;
    case 'inputs':
      if (describe) addEvent(ev.ms, describeInputs(ev, view.inputs));
      view.inputs = ev.values;
      fillInputs(false);
      break;
  }
}

function onEvent(ev) {
  apply(ev, true);
  // Only the live changes count for the display latency, not the snapshot's history.
  if (ev.t === 'pin') pendingStamps.push(ev.us / 1000);
  askFrame();
}

function askFrame() {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(draw);
}

function setText(id, text) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
}

function badge(id, text, state) {
  const el = $(id);
  setText(id, text);
  el.className = `badge ${state}`;
}

function drawPins() {
  const body = document.querySelector('#pins tbody');
  const rows = [...view.pins.values()].filter((p) => p.mode >= 0 || p.soft).sort((a, b) => a.pin - b.pin);
  const html = rows.map((p) =>
    `<tr id="pin-${p.pin}"><td>${p.pin}</td><td>${escapeHtml(p.name)}</td><td>${p.soft ? 'soft-PWM' : MODE_NAMES[p.mode] ?? p.mode}</td>` +
    `<td>${raw(p)}</td><td>${escapeHtml(meaning(p))}</td></tr>`).join('');
  if (body.dataset.html !== html) { body.innerHTML = html; body.dataset.html = html; }
}

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

function drawHuman(m) {
  const kind = m ? m.kind : '';
  $('row-turret').hidden = kind !== 'tank';
  $('row-fire').hidden = kind !== 'tank';
  $('row-throttle').hidden = kind === 'head';
  $('throttle-gauge').style.display = kind === 'head' ? 'none' : '';
  let t = null;
  if (kind === 'head') {
    const pan = headAngle(view.pins.get(m.pan)), tilt = headAngle(view.pins.get(m.tilt));
    setText('steering-label', 'pan / tilt');
    setText('steering-text', pan === null ? '—' : `pan ${pan}° · tilt ${tilt ?? '—'}°`);
  } else if (m) {
    t = throttlePct(m);
    setText('throttle-label', kind === 'tank' ? 'drive' : 'throttle');
    setText('throttle-text', throttleText(t));
    $('throttle-text').dataset.pct = t === null ? '' : String(t);
    setText('steering-label', kind === 'tank' ? 'turn' : 'steering');
    setText('steering-text', m.steer.turn ? sideText(turnPct(m), '%', 'left', 'right') : sideText(steeringDeg(m), '°', 'left', 'right'));
  }
  const bar = $('throttle-bar');
  const w = t === null ? 0 : Math.abs(t);
  bar.setAttribute('x', String(t !== null && t < 0 ? 100 - w : 100));
  bar.setAttribute('width', String(w));
  bar.setAttribute('class', t !== null && t < 0 ? 'bar back' : 'bar');
  if (kind === 'tank') {
    setText('turret-text', view.angle === null || view.angle === undefined ? '—' : `${view.angle}°`);
    const fire = view.pins.get(m.fire);
    const firing = fire && fire.duty > 0;
    setText('fire-text', firing ? `FIRING (${fire.duty} %)` : view.lastPulseMs === null ? 'idle' : `idle · ${lastShotText()}`);
  }
  for (const n of [16, 20, 22]) {
    const p = view.pins.get(n);
    $(`light-${n}`).classList.toggle('on', !!(p && p.level));
  }
}

// The firing pin's last pulse: how long the mechanism was driven, and when it stopped.
function lastShotText() {
  const secs = (view.lastPulseMs / 1000).toFixed(view.lastPulseMs < 10000 ? 2 : 1);
  return `last shot fired for ${secs} s, until ${clock(view.lastPulseEnd)}`;
}

function drawVehicle(m) {
  const svg = $('drawing');
  let g = '';
  if (!m) {
    g = '<text x="120" y="124" text-anchor="middle">waiting for the controller…</text>';
  } else if (m.kind === 'head') {
    const pan = headAngle(view.pins.get(m.pan)) ?? 90, tilt = headAngle(view.pins.get(m.tilt)) ?? 90;
    // Pan seen from above (90 ahead, more to the right), tilt from the side (more is up).
    const px = 120 + 80 * Math.cos((180 - pan) * Math.PI / 180), py = 120 - 80 * Math.sin((180 - pan) * Math.PI / 180);
    const tx = 60 + 45 * Math.cos((tilt - 90) * Math.PI / 180), ty = 200 - 45 * Math.sin((tilt - 90) * Math.PI / 180);
    g = `<path class="scale" d="M 40 120 A 80 80 0 0 1 200 120"/>` +
      `<line class="pointer" x1="120" y1="120" x2="${px.toFixed(1)}" y2="${py.toFixed(1)}"/><circle class="turret" cx="120" cy="120" r="14"/>` +
      `<text x="120" y="150" text-anchor="middle">pan ${pan}°</text>` +
      `<line class="pointer" x1="60" y1="200" x2="${tx.toFixed(1)}" y2="${ty.toFixed(1)}"/><circle class="turret" cx="60" cy="200" r="8"/>` +
      `<text x="120" y="205">tilt ${tilt}°</text>`;
  } else {
    const t = throttlePct(m) ?? 0;
    const tracks = m.kind === 'tank';
    const steer = tracks ? 0 : (steeringDeg(m) ?? 0);
    const wheel = (x, y, a) => `<rect class="wheel" x="${x - 7}" y="${y - 16}" width="14" height="32" rx="3" transform="rotate(${-a} ${x} ${y})"/>`;
    g = tracks
      ? '<rect class="wheel" x="58" y="40" width="22" height="160" rx="6"/><rect class="wheel" x="160" y="40" width="22" height="160" rx="6"/>'
      : wheel(70, 70, steer) + wheel(170, 70, steer) + wheel(70, 180, 0) + wheel(170, 180, 0);
    g += '<rect class="body" x="78" y="44" width="84" height="152" rx="14"/>';
    if (t !== 0) {
      const len = 10 + Math.abs(t) * 0.5, up = t > 0;
      const y0 = up ? 100 : 140, y1 = up ? y0 - len : y0 + len;
      g += `<polygon class="arrow${up ? '' : ' back'}" points="108,${y0} 132,${y0} 132,${(y0 + y1) / 2} 142,${(y0 + y1) / 2} 120,${y1} 98,${(y0 + y1) / 2} 108,${(y0 + y1) / 2}"/>`;
    }
    if (tracks) {
      const a = Number(view.angle) || 0;
      const fire = view.pins.get(m.fire);
      g += `<g transform="rotate(${a} 120 130)"><line class="barrel" x1="120" y1="130" x2="120" y2="62"/>` +
        (fire && fire.duty > 0 ? '<circle class="flash" cx="120" cy="56" r="9"/>' : '') + '</g>' +
        '<circle class="turret" cx="120" cy="130" r="24"/>';
    }
  }
  if (svg.dataset.g !== g) { svg.innerHTML = g; svg.dataset.g = g; }
}

function drawDevice() {
  const d = view.device;
  setText('voltage', d.V ? `${d.V} V` : '—');
  setText('current', d.I ? `${d.I} A` : '—');
  setText('temperature', d.Tem || '—');
  setText('ip', d.ip || '—');
  setText('device-id', d.id || '—');
  setText('version', d.version ? d.version.trim() : '—');
  // Only the tank has a turret; the other models never report an angle.
  const tank = MODELS[view.model]?.kind === 'tank';
  $('turret-angle-label').hidden = !tank;
  $('turret-angle').hidden = !tank;
  setText('turret-angle', view.angle === null || view.angle === undefined ? '—' : `${view.angle}°`);
  const age = d.ms ? Date.now() - d.ms : null;
  setText('heartbeat-age', age === null ? 'never' : `${(age / 1000).toFixed(1)} s ago`);
  const online = age !== null && age < HEARTBEAT_SILENT_MS;
  setText('connection', !view.broker ? 'unknown (the viewer has no broker)' : online ? 'online (heartbeats arrive)' :
    age === null ? 'no heartbeat yet' : 'silent (no heartbeat for 10 s)');
  badge('broker-state', view.broker ? 'broker: connected' : 'broker: not connected', view.broker ? 'on' : 'off');
  drawControllerState(age);
  badge('stream-state', view.stream ? 'live' : 'reconnecting…', view.stream ? 'on' : 'bad');
}

// The header's word on the controller: its board link says the process is there, only its
// heartbeats say it runs (a hung controller, or one cut off from the broker, keeps the link).
function drawControllerState(age) {
  if (!view.linked) return badge('board-state', 'controller: not linked', 'off');
  const pid = `pid ${view.pid}`;
  if (!view.broker) return badge('board-state', `controller: linked (${pid}), heartbeats unknown: the viewer has no broker`, 'off');
  if (age === null) return badge('board-state', `controller: started (${pid}), no heartbeat yet`, 'off');
  if (age < HEARTBEAT_SILENT_MS) return badge('board-state', `controller: running (${pid})`, 'on');
  return badge('board-state', `controller: no heartbeat for ${Math.floor(age / 1000)} s (${pid})`, 'bad');
}

function drawWorld() {
  const w = view.world;
  setText('wifi', w.wifi || 'not connected');
  setText('browser', w.browser ? `open${w.url ? ' · ' + w.url : ''}` : 'closed');
  setText('clip', w.playing ? `playing · ${w.clip}` : w.clip ? `idle · last ${w.clip}` : 'idle');
}

function drawEvents() {
  if (!pendingEvents.length) return;
  const list = $('event-list');
  const frag = document.createDocumentFragment();
  for (let i = pendingEvents.length - 1; i >= 0; i--) {
    const li = document.createElement('li');
    const time = document.createElement('time');
    time.textContent = clock(pendingEvents[i].ms);
    li.append(time, pendingEvents[i].text);
    frag.append(li);
  }
  pendingEvents.length = 0;
  list.prepend(frag);
  while (list.childElementCount > MAX_EVENTS) list.lastElementChild.remove();
}

function draw() {
  frameAsked = false;
  const m = MODELS[view.model];
  setText('model-name', m ? m.name : view.model || '—');
  drawHuman(m);
  drawVehicle(m);
  drawPins();
  drawDevice();
  drawWorld();
  drawEvents();
  const shown = performance.timeOrigin + performance.now();
  for (const board of pendingStamps) window.viewerLatency.push([board, shown]);
  pendingStamps.length = 0;
  if (window.viewerLatency.length > MAX_SAMPLES) window.viewerLatency.splice(0, window.viewerLatency.length - MAX_SAMPLES);
}

// The controls: the form shows the inputs file; a field the user is editing is left alone.
function fillInputs(all) {
  for (const el of $('inputs-form').elements) {
    if (!el.name || !(el.name in view.inputs)) continue;
    if (!all && el === document.activeElement) continue;
    if (el.type === 'checkbox') el.checked = view.inputs[el.name] !== 0;
    else el.value = String(view.inputs[el.name]);
  }
}

$('inputs-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const values = {};
  for (const el of e.target.elements) {
    if (!el.name) continue;
    values[el.name] = el.type === 'checkbox' ? (el.checked ? 1 : 0) : Number(el.value);
  }
  const out = $('inputs-result');
  try {
    const res = await fetch('/inputs', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(values) });
    out.textContent = res.ok ? 'written' : (await res.text()).trim();
    out.className = res.ok ? '' : 'bad';
  } catch (err) {
    out.textContent = `not written: ${err}`;
    out.className = 'bad';
  }
});

function connect() {
  const source = new EventSource('/events');
  source.onopen = () => { view.stream = true; askFrame(); };
  source.onerror = () => { view.stream = false; askFrame(); };
  source.onmessage = (msg) => {
    let ev;
    try { ev = JSON.parse(msg.data); } catch { return; }
    onEvent(ev);
  };
}

// The heartbeat's age goes on counting between events.
setInterval(askFrame, 500);
connect();
