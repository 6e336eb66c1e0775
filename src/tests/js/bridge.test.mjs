// The injected bridge script, evaluated in a fresh JavaScript context over a
// small fake of the browser window: its scope decision, its speech protocol
// handling and its bounce guard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const SCRIPT = readFileSync(fileURLToPath(new URL('../../main/scripts/bridge.js', import.meta.url)), 'utf8');
const PANEL = 'https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13';
const PAGE = 'https://app.vemla.io/app/plorvex?standalone=1&sv=1.0.0.13';

// A session storage over a Map; `mode` makes reads or writes throw the way a
// browser does when storage is disabled or full.
function makeStorage(mode) {
  const map = new Map();
  return {
    map,
    getItem(k) {
      if (mode === 'read-throws') throw new Error('SecurityError');
      return map.has(k) ? map.get(k) : null;
    },
    setItem(k, v) {
      if (mode === 'write-throws') throw new Error('QuotaExceededError');
      map.set(k, String(v));
    },
  };
}

// A window with a location, history-replacing navigation, message listeners,
// postMessage, session storage and the shell's invoke. `answer` decides what
// invoke gives for each command: a function (cmd, args) => value.
function makeWindow(opts = {}) {
  const {
    href = PAGE,
    origin,
    referrer = '',
    storage = 'ok',
    framed = false,
    shell = true,
    answer = () => Promise.resolve(null),
  } = opts;
  // An explicit `panel: undefined` means the global is not set at all.
  const panel = 'panel' in opts ? opts.panel : PANEL;
  const listeners = [];
  const w = {
    calls: [],
    posted: [],
    replaced: [],
    listeners,
    location: {
      href,
      origin: origin ?? safeOrigin(href),
      replace(u) { w.replaced.push(String(u)); },
    },
    document: { referrer },
    addEventListener(type, fn) { if (type === 'message') listeners.push(fn); },
    postMessage(data, targetOrigin) { w.posted.push({ to: 'self', data, targetOrigin }); },
  };
  if (panel !== undefined) w.__VL_PANEL_URL = panel;
  w.self = w;
  w.top = framed ? { other: true } : w;
  if (storage === 'getter-throws') {
    Object.defineProperty(w, 'sessionStorage', { get() { throw new Error('SecurityError'); } });
  } else {
    w.sessionStorage = makeStorage(storage);
  }
  if (shell) {
    w.__SHELL__ = {
      invoke(cmd, args) {
        w.calls.push({ cmd, args });
        return answer(cmd, args);
      },
    };
  }
  return w;
}

function safeOrigin(href) {
  try { return new URL(href).origin; } catch { return 'null'; }
}

function load(w) {
  vm.runInNewContext(SCRIPT, { window: w, URL });
  return w;
}

const settle = () => new Promise((r) => setImmediate(r));

async function send(w, data, opts = {}) {
  const origin = 'origin' in opts ? opts.origin : 'https://app.vemla.io';
  for (const fn of w.listeners) fn({ data, origin, source: opts.source });
  for (let i = 0; i < 5; i++) await settle();
}

const speechOn = (cmd) => Promise.resolve(cmd === 'tts_available' ? true : null);
const commands = (w) => w.calls.map((c) => c.cmd);

test('scope decision', () => {
  const w = load(makeWindow({ panel: undefined }));
  const decide = w.__vlScopeTarget;
  const panelHref = new URL(PANEL).href;
  const cases = [
    // [start, here, referrer, expected]
    [PANEL, 'https://app.vemla.io/', '', panelHref],
    [PANEL, 'https://app.vemla.io', '', panelHref],
    [PANEL, 'https://app.vemla.io/index.html', '', panelHref],
    [PANEL, 'https://app.vemla.io/index.htm?x=1#top', '', panelHref],
    [PANEL, 'https://app.vemla.io/home', '', panelHref],
    [PANEL, 'https://app.vemla.io/home/', '', ''],
    [PANEL, 'https://app.vemla.io/?next=/app/plorvex', '', ''],
    ...['auth', 'next', 'redirect', 'share', 'vemla_sso', 'signin', 'login', 'ticket'].map(
      (k) => [PANEL, `https://app.vemla.io/?a=1&${k}=`, '', '']),
    [PANEL, 'https://app.vemla.io/?nextstep=1', '', panelHref],
    [PANEL, 'https://app.vemla.io/app/plorvex', '', ''],
    [PANEL, 'https://app.vemla.io/app/plorvex/level/2', '', ''],
    [PANEL, 'https://app.vemla.io/app/plorvexx', '', ''],
    [PANEL, 'https://app.vemla.io/app/other', '', ''],
    [PANEL, 'https://app.vemla.io/app/other', 'https://app.vemla.io/', panelHref],
    [PANEL, 'https://app.vemla.io/app/other', 'https://app.vemla.io/home', panelHref],
    [PANEL, 'https://app.vemla.io/app/other', 'https://app.vemla.io/app/x', ''],
    [PANEL, 'https://app.vemla.io/app/other', 'https://www.vemla.io/', ''],
    [PANEL, 'https://app.vemla.io/app/other', 'not a url', ''],
    [PANEL, 'https://www.vemla.io/', '', ''],
    [PANEL, 'https://app.vemla.io:8443/', '', ''],
    [PANEL, 'http://app.vemla.io/', '', ''],
    ['https://app.vemla.io/app/browser?x=1', 'https://app.vemla.io/', '', ''],
    ['https://app.vemla.io/app/browser/tab', 'https://app.vemla.io/', '', ''],
    ['https://app.vemla.io/app/browserx', 'https://app.vemla.io/', '', 'https://app.vemla.io/app/browserx'],
    ['https://app.vemla.io/api/sso/session?ticket=t', 'https://app.vemla.io/', '', ''],
    ['https://app.vemla.io/app/', 'https://app.vemla.io/', '', ''],
    ['https://app.vemla.io/app//x', 'https://app.vemla.io/', '', ''],
    ['https://app.vemla.io/', 'https://app.vemla.io/', '', ''],
    ['not a url', 'https://app.vemla.io/', '', ''],
    [PANEL, '/relative', '', ''],
    ['', '', '', ''],
  ];
  for (const [start, here, ref, want] of cases) {
    assert.equal(decide(start, here, ref), want, `start=${start} here=${here} ref=${ref}`);
  }
  // No side effects: the decision alone never navigates or stores.
  assert.deepEqual(w.replaced, []);
  assert.equal(w.sessionStorage.map.size, 0);
});

test('flags are set and a second evaluation installs nothing more', () => {
  const w = load(makeWindow({ href: 'https://app.vemla.io/', answer: speechOn }));
  assert.equal(w.__VEMLA_DESKTOP__, true);
  assert.equal(w.__VEMLA_DESKTOP_BRIDGE_INSTALLED__, true);
  assert.equal(w.__VL_SCOPE_GUARD__, true);
  assert.equal(typeof w.__vlScopeTarget, 'function');
  assert.equal(w.replaced.length, 1);
  load(w);
  assert.equal(w.listeners.length, 1);
  assert.equal(w.replaced.length, 1);
});

test('only trusted origins are heard', async () => {
  const cases = [
    ['https://app.vemla.io', true],
    ['https://vemla.io', true],
    ['https://www.vemla.io', true],
    ['https://a.b.vemla.io:8443', true],
    ['http://vemla.io', true],
    ['http://localhost:5173', true],
    ['http://127.0.0.1', true],
    ['https://evilvemla.io', false],
    ['https://vemla.io.evil.com', false],
    ['https://localhost.evil.com', false],
    ['https://127.0.0.2', false],
    ['null', false],
    ['', false],
    ['garbage', false],
    [undefined, false],
  ];
  for (const [origin, heard] of cases) {
    const w = load(makeWindow({ href: 'https://other.example/page', answer: speechOn }));
    await send(w, { type: 'vemla.tts.ping' }, { origin });
    assert.deepEqual(commands(w), heard ? ['tts_available'] : [], `origin ${origin}`);
    assert.equal(w.posted.length, heard ? 1 : 0, `origin ${origin}`);
  }
  // The page's own origin is trusted whatever it is, "null" included.
  for (const [href, origin] of [['https://other.example/p', 'https://other.example'], ['about:blank', 'null']]) {
    const w = load(makeWindow({ href, origin, answer: speechOn }));
    await send(w, { type: 'vemla.tts.ping' }, { origin });
    assert.deepEqual(commands(w), ['tts_available'], href);
  }
});

test('messages that are not speech protocol objects are ignored', async () => {
  const w = load(makeWindow({ answer: speechOn }));
  for (const data of [null, undefined, 'vemla.tts.ping', 42, [], { type: 7 }, { type: 'vemla.ttsping' },
    { type: 'other.ping' }, { type: 'vemla.tts.unknown' }, { type: 'vemla.tts.pong' }, { type: 'VEMLA.TTS.PING' }]) {
    await send(w, data);
  }
  assert.deepEqual(w.calls, []);
  assert.deepEqual(w.posted, []);
});

test('speak picks text, language and rate', async () => {
  const long = 'a'.repeat(500);
  const cases = [
    // [message members, expected tts_speak arguments]
    [{ text: 'salam' }, { text: 'salam', lang: 'fa-IR', rate: 1 }],
    [{ text: '  salam \n', lang: 'en_US', rate: 1.5 }, { text: 'salam', lang: 'en_US', rate: 1.5 }],
    [{ text: 'x', lang: 42 }, { text: 'x', lang: 'fa-IR', rate: 1 }],
    [{ text: 'x', rate: 0 }, { text: 'x', lang: 'fa-IR', rate: 1 }],
    [{ text: 'x', rate: -1 }, { text: 'x', lang: 'fa-IR', rate: 1 }],
    [{ text: 'x', rate: 2.5 }, { text: 'x', lang: 'fa-IR', rate: 1 }],
    [{ text: 'x', rate: '1.5' }, { text: 'x', lang: 'fa-IR', rate: 1 }],
    [{ text: 'x', rate: NaN }, { text: 'x', lang: 'fa-IR', rate: 1 }],
    [{ text: 'x', rate: 2 }, { text: 'x', lang: 'fa-IR', rate: 2 }],
    [{ text: 'x', rate: 0.05 }, { text: 'x', lang: 'fa-IR', rate: 0.05 }],
    [{ text: long }, { text: 'a'.repeat(400), lang: 'fa-IR', rate: 1 }],
    // The cut counts UTF-16 units; the trim comes after it.
    [{ text: 'b'.repeat(398) + '  c' }, { text: 'b'.repeat(398), lang: 'fa-IR', rate: 1 }],
    [{ text: '😀'.repeat(250) }, { text: '😀'.repeat(200), lang: 'fa-IR', rate: 1 }],
    // Half of a pair never travels.
    [{ text: 'd'.repeat(399) + '😀' }, { text: 'd'.repeat(399), lang: 'fa-IR', rate: 1 }],
  ];
  for (const [members, want] of cases) {
    const w = load(makeWindow({ answer: speechOn }));
    await send(w, { type: 'vemla.tts.speak', ...members });
    assert.deepEqual(commands(w), ['tts_available', 'tts_speak'], JSON.stringify(members).slice(0, 80));
    assert.deepEqual({ ...w.calls[1].args }, want, JSON.stringify(members).slice(0, 80));
    assert.deepEqual({ ...w.calls[0].args }, {});
  }
});

test('speak with nothing to say starts no probe', async () => {
  for (const members of [{}, { text: '' }, { text: '   \t\n ' }, { text: 5 }, { text: null }, { text: ['hi'] },
    { text: ' '.repeat(400) + 'late' }]) {
    const w = load(makeWindow({ answer: speechOn }));
    await send(w, { type: 'vemla.tts.speak', ...members });
    assert.deepEqual(w.calls, [], JSON.stringify(members).slice(0, 60));
  }
});

test('stop is sent only once speech was found available', async () => {
  const before = load(makeWindow({ answer: speechOn }));
  await send(before, { type: 'vemla.tts.stop' });
  assert.deepEqual(commands(before), []);
  await send(before, { type: 'vemla.tts.ping' });
  await send(before, { type: 'vemla.tts.stop' });
  assert.deepEqual(commands(before), ['tts_available', 'tts_stop']);
  assert.deepEqual({ ...before.calls[1].args }, {});

  const off = load(makeWindow({ answer: (cmd) => Promise.resolve(cmd === 'tts_available' ? false : null) }));
  await send(off, { type: 'vemla.tts.ping' });
  await send(off, { type: 'vemla.tts.stop' });
  assert.deepEqual(commands(off), ['tts_available']);
});

test('ping is answered to its source with its origin', async () => {
  const source = { got: [], postMessage(data, o) { this.got.push({ data, o }); } };
  const w = load(makeWindow({ answer: speechOn }));
  await send(w, { type: 'vemla.tts.ping' }, { origin: 'https://www.vemla.io', source });
  assert.deepEqual(source.got.map((m) => [{ ...m.data }, m.o]), [[{ type: 'vemla.tts.pong' }, 'https://www.vemla.io']]);
  assert.deepEqual(w.posted, []);

  // No source: the page's own window; origin "null": any target.
  const blank = load(makeWindow({ href: 'about:blank', origin: 'null', answer: speechOn }));
  await send(blank, { type: 'vemla.tts.ping' }, { origin: 'null' });
  assert.deepEqual(blank.posted.map((m) => [{ ...m.data }, m.targetOrigin]), [[{ type: 'vemla.tts.pong' }, '*']]);

  // A source whose postMessage throws breaks nothing.
  const bad = { postMessage() { throw new Error('detached'); } };
  const w2 = load(makeWindow({ answer: speechOn }));
  await send(w2, { type: 'vemla.tts.ping' }, { source: bad });
  await send(w2, { type: 'vemla.tts.ping' });
  assert.equal(w2.posted.length, 1);
});

test('the probe runs once and its result is kept', async () => {
  let release;
  const pending = new Promise((r) => { release = r; });
  const w = load(makeWindow({ answer: (cmd) => (cmd === 'tts_available' ? pending : Promise.resolve(null)) }));
  for (const l of w.listeners) l({ data: { type: 'vemla.tts.ping' }, origin: 'https://app.vemla.io' });
  // A second ping while the first probe waits hears "unavailable" at once.
  await send(w, { type: 'vemla.tts.ping' });
  assert.deepEqual(commands(w), ['tts_available']);
  assert.equal(w.posted.length, 0);
  release(true);
  await settle();
  await send(w, { type: 'vemla.tts.speak', text: 'hi' });
  await send(w, { type: 'vemla.tts.ping' });
  assert.deepEqual(commands(w), ['tts_available', 'tts_speak']);
  assert.equal(w.posted.length, 2);
});

test('a failed or missing probe means no native speech for the page', async () => {
  const cases = [
    ['rejected', { answer: (cmd) => (cmd === 'tts_available' ? Promise.reject(new Error('Command tts_available not allowed by ACL')) : null) }],
    ['false', { answer: () => Promise.resolve(false) }],
    ['truthy but not true', { answer: () => Promise.resolve('yes') }],
    ['no promise', { answer: () => true }],
    ['throws', { answer: () => { throw new Error('sync'); } }],
    ['no shell API', { shell: false }],
  ];
  for (const [name, opts] of cases) {
    const w = load(makeWindow(opts));
    await send(w, { type: 'vemla.tts.ping' });
    await send(w, { type: 'vemla.tts.speak', text: 'hi' });
    await send(w, { type: 'vemla.tts.stop' });
    await send(w, { type: 'vemla.tts.ping' });
    assert.deepEqual(w.posted, [], name);
    assert.ok(w.calls.every((c) => c.cmd === 'tts_available'), name);
    assert.ok(w.calls.length <= 1, name);
  }
});

test('bounce guard counts bounces in session storage', () => {
  const now = Date.now();
  const launcher = 'https://app.vemla.io/';
  const panelHref = new URL(PANEL).href;
  const cases = [
    // [stored entry, expected replaced, expected stored n]
    [null, [panelHref], 1],
    [JSON.stringify({ n: 1, t: now - 1000 }), [panelHref], 2],
    [JSON.stringify({ n: 2.9, t: now - 1000 }), [panelHref], 3],
    [JSON.stringify({ n: 3, t: now - 1000 }), [], 3],
    [JSON.stringify({ n: 7, t: now - 14000 }), [], 7],
    [JSON.stringify({ n: 3, t: now - 16000 }), [panelHref], 1],
    [JSON.stringify({ n: '3', t: now - 1000 }), [panelHref], 1],
    [JSON.stringify({ n: 3, t: String(now) }), [panelHref], 1],
    ['{not json', [panelHref], 1],
    ['[3]', [panelHref], 1],
  ];
  for (const [entry, want, n] of cases) {
    const w = makeWindow({ href: launcher });
    if (entry !== null) w.sessionStorage.map.set('vemla.scope.bounce', entry);
    load(w);
    assert.deepEqual(w.replaced, want, String(entry));
    const saved = JSON.parse(w.sessionStorage.map.get('vemla.scope.bounce'));
    assert.equal(saved.n, n, String(entry));
    if (want.length) assert.ok(Math.abs(saved.t - now) < 5000);
  }
});

test('four bounces within the window: the fourth stays', () => {
  const storage = makeStorage('ok');
  const results = [];
  for (let i = 0; i < 4; i++) {
    const w = makeWindow({ href: 'https://app.vemla.io/home' });
    w.sessionStorage = storage;
    load(w);
    results.push(w.replaced.length);
  }
  assert.deepEqual(results, [1, 1, 1, 0]);
});

test('bounce guard without session storage counts in the address', () => {
  const cases = [
    // [storage mode, here, expected replaced]
    ['getter-throws', 'https://app.vemla.io/', [PANEL + '&vlb=1']],
    ['read-throws', 'https://app.vemla.io/', [PANEL + '&vlb=1']],
    ['write-throws', 'https://app.vemla.io/', [PANEL + '&vlb=1']],
    ['getter-throws', 'https://app.vemla.io/?vlb=1', [PANEL + '&vlb=2']],
    ['getter-throws', 'https://app.vemla.io/?x=1&vlb=1#f', [PANEL + '&vlb=2']],
    ['getter-throws', 'https://app.vemla.io/?vlb=2', []],
    ['getter-throws', 'https://app.vemla.io/?vlb=10', []],
    ['getter-throws', 'https://app.vemla.io/?xvlb=5', [PANEL + '&vlb=1']],
    ['getter-throws', 'https://app.vemla.io/?vlb=', [PANEL + '&vlb=1']],
  ];
  for (const [mode, here, want] of cases) {
    const w = load(makeWindow({ href: here, storage: mode }));
    assert.deepEqual(w.replaced, want, `${mode} ${here}`);
  }
  // A target that already carries the parameter gets it replaced, not doubled.
  const w = load(makeWindow({ href: 'https://app.vemla.io/?vlb=1', panel: 'https://app.vemla.io/app/plorvex?vlb=7', storage: 'getter-throws' }));
  assert.deepEqual(w.replaced, ['https://app.vemla.io/app/plorvex?vlb=2']);
});

test('the guard acts only in the top frame of a panel window', () => {
  const cases = [
    ['framed', { framed: true }],
    ['no panel global', { panel: undefined }],
    ['empty panel global', { panel: '' }],
    ['panel global not a text', { panel: 42 }],
    ['start is the hand-off page', { panel: 'https://app.vemla.io/api/sso/session?ticket=abc' }],
    ['already on the panel', { href: PANEL }],
  ];
  for (const [name, opts] of cases) {
    const w = load(makeWindow({ href: 'https://app.vemla.io/', ...opts }));
    assert.deepEqual(w.replaced, [], name);
    assert.equal(w.sessionStorage.map?.size ?? 0, 0, name);
  }
  // The launcher as referrer sends a page it led to back as well.
  const w = load(makeWindow({ href: 'https://app.vemla.io/games', referrer: 'https://app.vemla.io/index.html' }));
  assert.deepEqual(w.replaced, [new URL(PANEL).href]);
});

test('a page whose location cannot be read is left alone', () => {
  const w = makeWindow({ href: 'https://app.vemla.io/' });
  Object.defineProperty(w.location, 'href', { get() { throw new Error('denied'); } });
  assert.doesNotThrow(() => load(w));
  assert.deepEqual(w.replaced, []);
});
