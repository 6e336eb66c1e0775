// Injected into the main frame of every page of every window, before the page's
// own scripts and after the globals __VL_PANEL_URL (and, in the main window,
// __VL_BOOT_LANG). Two sections, each guarded by its own flag so that a second
// evaluation in the same page changes nothing.

// Speech bridge: answers the panel's postMessage speech protocol through the
// native speech commands. When the desktop side cannot speak, it stays silent
// and the page keeps its own speech fallback.
(function (w) {
  'use strict';
  if (w.__VEMLA_DESKTOP_BRIDGE_INSTALLED__) return;
  w.__VEMLA_DESKTOP_BRIDGE_INSTALLED__ = true;
  w.__VEMLA_DESKTOP__ = true;

  var PLATFORM_DOMAIN = 'vemla.io';
  var PREFIX = 'vemla.tts.';
  var MAX_TEXT = 400;

  // The shell's invoke promise, or undefined when the page-side API is missing
  // or refuses the call outright.
  function invoke(cmd, args) {
    try {
      var api = w.__SHELL__;
      if (!api || typeof api.invoke !== 'function') return undefined;
      return api.invoke(cmd, args);
    } catch (e) {
      return undefined;
    }
  }

  function isPromise(p) {
    return !!p && typeof p.then === 'function';
  }

  // Answers of speak and stop are of no interest, but a rejection must not
  // surface as an unhandled one in the page's console.
  function quiet(p) {
    if (isPromise(p)) {
      try { p.then(null, function () {}); } catch (e) { /* ignored */ }
    }
  }

  function trusted(origin) {
    try {
      if (origin === w.location.origin) return true;
      var host = new URL(origin).hostname;
      var tail = '.' + PLATFORM_DOMAIN;
      if (host === PLATFORM_DOMAIN || host.slice(-tail.length) === tail) return true;
      return host === 'localhost' || host === '127.0.0.1';
    } catch (e) {
      return false;
    }
  }

  // Asked once per page; until the first answer arrives every caller hears
  // "unavailable", and a failed probe stays failed for the page's life.
  var probed = false;
  var available = false;
  function probe() {
    if (probed) return Promise.resolve(available);
    probed = true;
    var p = invoke('tts_available', {});
    if (!isPromise(p)) return Promise.resolve(false);
    return Promise.resolve(p).then(function (v) {
      available = v === true;
      return available;
    }, function () {
      return false;
    });
  }

  // The first MAX_TEXT UTF-16 code units, trimmed. A cut that would leave half
  // of a surrogate pair drops that half: a lone surrogate cannot travel in the
  // command's JSON, and the whole call would fail.
  function cut(text) {
    var t = text.slice(0, MAX_TEXT);
    var last = t.charCodeAt(t.length - 1);
    if (t.length === MAX_TEXT && last >= 0xd800 && last <= 0xdbff) t = t.slice(0, -1);
    return t.trim();
  }

  w.addEventListener('message', function (ev) {
    try {
      var d = ev.data;
      if (!d || typeof d !== 'object' || typeof d.type !== 'string' || d.type.indexOf(PREFIX) !== 0) return;
      var origin = ev.origin;
      if (!trusted(origin)) return;
      if (d.type === 'vemla.tts.speak') {
        var text = typeof d.text === 'string' ? cut(d.text) : '';
        if (!text) return;
        var lang = typeof d.lang === 'string' ? d.lang : 'fa-IR';
        var rate = typeof d.rate === 'number' && d.rate > 0 && d.rate <= 2 ? d.rate : 1.0;
        probe().then(function (ok) {
          if (ok) quiet(invoke('tts_speak', { text: text, lang: lang, rate: rate }));
        });
      } else if (d.type === 'vemla.tts.stop') {
        if (available) quiet(invoke('tts_stop', {}));
      } else if (d.type === 'vemla.tts.ping') {
        var source = ev.source || w;
        var target = origin === 'null' ? '*' : origin;
        probe().then(function (ok) {
          if (!ok) return;
          try { source.postMessage({ type: 'vemla.tts.pong' }, target); } catch (e) { /* ignored */ }
        });
      }
    } catch (e) {
      /* a malformed message never breaks the page */
    }
  });
})(window);

// Scope guard: a window that lands on the platform's launcher page (or on a page
// the launcher led to) goes back to its own panel, at most a few times in a row.
(function (w) {
  'use strict';
  if (w.__VL_SCOPE_GUARD__) return;
  w.__VL_SCOPE_GUARD__ = true;

  // Sign-in and hand-off routes carry one of these and return to the panel on
  // their own.
  var KEEP_PARAMS = ['auth', 'next', 'redirect', 'share', 'vemla_sso', 'signin', 'login', 'ticket'];
  var LAUNCHER_PATHS = ['', '/', '/index.html', '/index.htm', '/home'];
  var BOUNCE_KEY = 'vemla.scope.bounce';
  var BOUNCE_WINDOW_MS = 15000;
  var MAX_BOUNCES = 3;
  var MAX_ADDRESS_BOUNCES = 2;

  function parse(text) {
    if (typeof text !== 'string') return null;
    try { return new URL(text); } catch (e) { return null; }
  }

  function isLauncherPath(path) {
    return LAUNCHER_PATHS.indexOf(path) >= 0;
  }

  // The address to go back to, or '' to stay. Pure, so pages and tests may call it.
  function scopeTarget(start, here, ref) {
    var s = parse(start);
    var h = parse(here);
    if (!s || !h) return '';
    if (s.origin !== h.origin) return '';
    var m = /^\/app\/[^\/]+/.exec(s.pathname);
    if (!m) return '';
    var own = m[0];
    // The browser panel may open anything on the platform.
    if (own === '/app/browser') return '';
    if (h.pathname === own || h.pathname.indexOf(own + '/') === 0) return '';
    for (var i = 0; i < KEEP_PARAMS.length; i++) {
      if (h.searchParams.has(KEEP_PARAMS[i])) return '';
    }
    if (isLauncherPath(h.pathname)) return s.href;
    if (typeof ref === 'string' && ref !== '') {
      var r = parse(ref);
      if (r && r.origin === s.origin && isLauncherPath(r.pathname)) return s.href;
    }
    return '';
  }
  w.__vlScopeTarget = scopeTarget;

  try {
    if (w.top !== w.self) return;
    var start = w.__VL_PANEL_URL;
    if (typeof start !== 'string' || start === '') return;
    var here = String(w.location.href);
    var ref = '';
    try { ref = String((w.document && w.document.referrer) || ''); } catch (e) { ref = ''; }
    var target = scopeTarget(start, here, ref);
    if (!target) return;

    // The count of recent bounces keeps a panel that itself redirects to the
    // launcher from looping forever.
    var now = Date.now();
    var stored = false;
    try {
      var storage = w.sessionStorage;
      var raw = storage.getItem(BOUNCE_KEY);
      var count = 0;
      try {
        var o = JSON.parse(raw);
        if (o && typeof o === 'object' && typeof o.t === 'number' && now - o.t < BOUNCE_WINDOW_MS &&
            typeof o.n === 'number') {
          count = Math.trunc(o.n);
        }
      } catch (e) {
        count = 0;
      }
      if (count >= MAX_BOUNCES) return;
      storage.setItem(BOUNCE_KEY, JSON.stringify({ n: count + 1, t: now }));
      stored = true;
    } catch (e) {
      stored = false;
    }
    if (stored) {
      w.location.replace(target);
      return;
    }

    // Without session storage the count travels in the address itself.
    var vm = /[?&]vlb=(\d+)/.exec(here);
    var n = vm ? parseInt(vm[1], 10) : 0;
    if (n >= MAX_ADDRESS_BOUNCES) return;
    var u = new URL(target);
    u.searchParams.set('vlb', String(n + 1));
    w.location.replace(u.href);
  } catch (e) {
    /* the guard never breaks a page */
  }
})(window);
