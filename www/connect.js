// The page's part for the DAW machine itself: opened at localhost it shows
// "Connect a phone" (a large QR code of the best network address, carrying
// the current view; the other addresses one tap away) and "Devices" (the
// clients connected now and the requests refused), from the STATUS command,
// which the plug-in answers to this machine only. It also says when
// actions.txt is missing or has lines that were left out, on every machine.
// The pure part (parseStatus, connectUrl) is loaded by plain node for tests.
'use strict';

var Connect = (function () {
  function int(s) {
    var n = parseInt(s, 10);
    return isFinite(n) ? n : NaN;
  }
  function field(s) {
    return s === undefined || s === '-' ? '' : s;
  }

  // The STATUS reply's lines, as one object.
  function parseStatus(text) {
    var s = {
      listen: null,
      wwwroot: null,
      settings: {},
      warnings: [],
      addresses: [],
      now: NaN,
      remoteSeen: false,
      clients: [],
      refused: [],
    };
    String(text)
      .split('\n')
      .forEach(function (line) {
        var f = line.split('\t');
        if (f[0] !== 'STATUS') return;
        switch (f[1]) {
          case 'LISTEN':
            s.listen = { port: int(f[2]), actual: int(f[3]), listening: f[4] === 'listening', reason: field(f[5]) };
            break;
          case 'WWWROOT':
            s.wwwroot = { path: field(f[2]), state: f[3], indexHtml: f[4] === 'index.html', actionsTxt: f[5] === 'actions.txt' };
            break;
          case 'SETTING':
            s.settings[f[2]] = field(f[3]);
            break;
          case 'WARNING':
            s.warnings.push(f.slice(2).join(' '));
            break;
          case 'ADDRESS':
            s.addresses.push({ ip: f[2], name: field(f[3]), kind: f[4] });
            break;
          case 'NOW':
            s.now = int(f[2]);
            break;
          case 'REMOTE':
            s.remoteSeen = f[2] === 'seen';
            break;
          case 'CLIENT':
            s.clients.push({ ip: f[2], since: int(f[3]), requests: int(f[4]), last: int(f[5]), browser: field(f[6]) });
            break;
          case 'REFUSED':
            s.refused.push({ time: int(f[2]), ip: f[3], reason: field(f[4]), name: field(f[5]) });
            break;
        }
      });
    return s;
  }

  // The port to give a phone: the one really listened on.
  function servedPort(s, fallback) {
    if (s.listen && s.listen.listening && s.listen.actual > 0) return s.listen.actual;
    return fallback;
  }

  // The addresses a phone may use, best first (the plug-in ranks them).
  function phoneAddresses(s) {
    return s.addresses.filter(function (a) {
      return a.kind !== 'loopback';
    });
  }

  // The page's address by ip and port, with the view (hash, "#..." or "").
  function connectUrl(ip, port, hash) {
    var h = hash && hash !== '#' ? (hash.charAt(0) === '#' ? hash : '#' + hash) : '';
    return 'http://' + ip + (port && port !== 80 ? ':' + port : '') + '/' + h;
  }

  function clock(t) {
    var d = new Date(t * 1000);
    function two(n) {
      return (n < 10 ? '0' : '') + n;
    }
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }
  function ago(now, t) {
    var s = Math.max(0, now - t);
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    return Math.floor(s / 3600) + ' h ago';
  }

  return {
    parseStatus: parseStatus,
    servedPort: servedPort,
    phoneAddresses: phoneAddresses,
    connectUrl: connectUrl,
    clock: clock,
    ago: ago,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = { Connect: Connect };

if (typeof document === 'object' && typeof fetch === 'function')
  (function () {
    var C = Connect;
    var POLL_MS = 2000;
    // Every request of the page says that a page sent it.
    var HEADERS = { 'X-Wendal-Remote': '1' };

    function el(tag, attrs, text) {
      var e = document.createElement(tag);
      for (var k in attrs || {}) e.setAttribute(k, attrs[k]);
      if (text !== undefined) e.textContent = text;
      return e;
    }

    var style = el('style');
    style.textContent =
      '#connect { margin: 8px; padding: 10px 12px; border: 1px solid var(--line, #333); border-radius: 10px; background: var(--panel, #1b1e24); }' +
      '#connect h2 { font-size: 18px; margin: 4px 0 8px; display: inline; }' +
      '#connect summary { min-height: 44px; display: flex; align-items: center; cursor: pointer; }' +
      '#connect .qr { background: #fff; padding: 12px; border-radius: 8px; width: min(80vw, 360px); margin: 0 auto; }' +
      '#connect .qr svg { display: block; width: 100%; height: auto; }' +
      '#connect .url { text-align: center; word-break: break-all; font-size: 16px; margin: 8px 0; }' +
      '#connect .others button { margin: 4px 4px 0 0; }' +
      '#connect .note, #connect .warn { font-size: 14px; color: var(--dim, #9aa0a6); }' +
      '#connect .warn { color: var(--mute, #ff9f1c); }' +
      '#connect table { width: 100%; border-collapse: collapse; font-size: 14px; }' +
      '#connect td, #connect th { text-align: left; padding: 2px 6px 2px 0; vertical-align: top; }' +
      '#actions-problems { margin: 8px; padding: 8px 12px; border-radius: 8px; background: #3a2a10; color: #ffd8a0; font-size: 14px; }';
    document.head.appendChild(style);

    // ---- actions.txt: what is missing or left out, on every machine ----
    function showActionProblems(lines) {
      var box = document.getElementById('actions-problems');
      if (!lines.length) {
        if (box) box.remove();
        return;
      }
      if (!box) {
        box = el('div', { id: 'actions-problems', role: 'alert' });
        document.body.insertBefore(box, document.body.firstChild);
      }
      box.textContent = '';
      lines.forEach(function (l) {
        box.appendChild(el('div', {}, l));
      });
    }
    function checkActions() {
      fetch('actions.txt', { cache: 'no-cache', credentials: 'same-origin', headers: HEADERS })
        .then(function (r) {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.text();
        })
        .then(
          function (text) {
            var R = typeof Remote === 'object' ? Remote : null;
            if (!R || !R.parseActions) return;
            var a = R.parseActions(text);
            var out = a.problems.map(function (p) {
              return 'actions.txt: ' + p + ' (left out)';
            });
            var dead = [];
            document.querySelectorAll('[data-action]').forEach(function (b) {
              var name = b.getAttribute('data-action');
              if (!a.actions[name] && dead.indexOf(name) < 0) dead.push(name);
            });
            if (dead.length) out.push('These buttons do nothing: actions.txt has no line for ' + dead.join(', ') + '.');
            showActionProblems(out);
          },
          function (err) {
            showActionProblems([
              'actions.txt could not be read (' + err.message + '): Play, Stop and the other transport buttons do nothing. Put actions.txt into the web root.',
            ]);
          }
        );
    }

    var local = /^(localhost|127\.|\[::1\]$)/.test(location.hostname);

    function start() {
      checkActions();
      if (!local) return;
      build();
      setTimeout(poll, 3 * POLL_MS); // only when nothing rides along by then
      window.addEventListener('hashchange', draw);
    }

    var box, qrBox, urlLine, others, note, devices, problems;
    var status = null;
    var chosen = 0; // index into the phone addresses

    function build() {
      box = el('section', { id: 'connect', 'aria-labelledby': 'connect-title' });
      box.hidden = true; // until the first status arrives
      // Open on the DAW machine's screen, folded on a narrow one; the choice
      // made by hand is kept.
      var fold = el('details', { id: 'connect-fold' });
      var summary = el('summary', {});
      summary.appendChild(el('h2', { id: 'connect-title' }, 'Connect a phone'));
      fold.appendChild(summary);
      var kept = null;
      try {
        kept = window.localStorage.getItem('wendal.connect.open');
      } catch (e) {}
      var wide = !window.matchMedia || window.matchMedia('(min-width: 700px)').matches;
      fold.open = kept !== null ? kept === '1' : wide;
      fold.addEventListener('toggle', function () {
        try {
          window.localStorage.setItem('wendal.connect.open', fold.open ? '1' : '0');
        } catch (e) {}
      });
      box.appendChild(fold);
      problems = el('div', { class: 'warn', id: 'connect-problems' });
      qrBox = el('div', { class: 'qr', id: 'connect-qr' });
      urlLine = el('p', { class: 'url', id: 'connect-url' });
      others = el('div', { class: 'others', id: 'connect-others' });
      note = el('p', { class: 'note', id: 'connect-note' }, 'Scan the code with the phone’s camera; the phone must be on the same network.');
      var dev = el('details', { id: 'devices', open: '' });
      dev.appendChild(el('summary', {}, 'Devices'));
      devices = el('div', { id: 'devices-list' });
      dev.appendChild(devices);
      [problems, qrBox, urlLine, others, note, dev].forEach(function (e) {
        fold.appendChild(e);
      });
      // Above the strips on the DAW machine's screen; below them on a narrow
      // one, where the strips come first.
      var main = document.querySelector('main');
      if (main && main.parentNode && wide) main.parentNode.insertBefore(box, main);
      else if (main && main.parentNode) main.parentNode.insertBefore(box, main.nextSibling);
      else document.body.appendChild(box);
    }

    function draw() {
      if (!status) return;
      var list = C.phoneAddresses(status);
      var port = C.servedPort(status, int(location.port) || 80);
      var p = [];
      if (status.listen && !status.listen.listening) p.push('Not listening on port ' + status.listen.port + ': ' + status.listen.reason + '.');
      if (status.wwwroot && status.wwwroot.state !== 'folder') p.push('The web root ' + status.wwwroot.path + ' is ' + status.wwwroot.state + '.');
      else if (status.wwwroot && !status.wwwroot.indexHtml) p.push('The web root ' + status.wwwroot.path + ' has no index.html.');
      status.warnings.forEach(function (w) {
        p.push('Setting: ' + w);
      });
      problems.textContent = '';
      p.forEach(function (t) {
        problems.appendChild(el('div', {}, t));
      });

      if (chosen >= list.length) chosen = 0;
      qrBox.textContent = '';
      others.textContent = '';
      if (!list.length) {
        qrBox.hidden = true;
        urlLine.textContent = 'This machine has no network address: connect it to the network the phone is on.';
        return;
      }
      qrBox.hidden = false;
      var url = C.connectUrl(list[chosen].ip, port, location.hash);
      var code = QR.encode(url);
      if (!code) {
        url = C.connectUrl(list[chosen].ip, port, '');
        code = QR.encode(url);
      }
      if (code) qrBox.innerHTML = QR.toSvg(code, 'QR code of ' + url);
      urlLine.textContent = url;
      list.forEach(function (a, i) {
        if (i === chosen) return;
        var b = el('button', { type: 'button', 'data-ip': a.ip }, a.ip + (a.name ? ' (' + a.name + ')' : '') + (a.kind !== 'lan' ? ' · ' + a.kind : ''));
        b.addEventListener('click', function () {
          chosen = i;
          draw();
        });
        others.appendChild(b);
      });
    }

    function drawDevices() {
      var s = status;
      devices.textContent = '';
      if (!s.remoteSeen)
        devices.appendChild(
          el('p', { class: 'note', id: 'devices-none' }, 'No request from another machine yet. If the phone cannot open the address, a firewall on this machine may block port ' + C.servedPort(s, location.port || 80) + ', or the phone is on another network.')
        );
      var t = el('table', { id: 'devices-clients' });
      var head = el('tr');
      ['Connected now', 'Browser', 'Since', 'Requests', 'Last'].forEach(function (h) {
        head.appendChild(el('th', {}, h));
      });
      t.appendChild(head);
      s.clients.forEach(function (c) {
        var r = el('tr');
        [c.ip, c.browser || '(no browser name)', C.clock(c.since), String(c.requests), C.ago(s.now, c.last)].forEach(function (v) {
          r.appendChild(el('td', {}, v));
        });
        t.appendChild(r);
      });
      devices.appendChild(t);
      if (s.refused.length) {
        var rt = el('table', { id: 'devices-refused' });
        var rh = el('tr');
        ['Refused', 'From', 'Why'].forEach(function (h) {
          rh.appendChild(el('th', {}, h));
        });
        rt.appendChild(rh);
        s.refused
          .slice()
          .reverse()
          .forEach(function (x) {
            var r = el('tr');
            var why = x.reason + (x.name ? ': add ' + x.name + ' to the setting hostnames' : '');
            [C.clock(x.time), x.ip, why].forEach(function (v) {
              r.appendChild(el('td', {}, v));
            });
            rt.appendChild(r);
          });
        devices.appendChild(rt);
      }
    }

    function show(text) {
      var s = C.parseStatus(text);
      if (!s.listen) return; // an older plug-in, which knows no STATUS
      status = s;
      box.hidden = false;
      draw();
      drawDevices();
    }

    // STATUS rides along with the page's own polls (app.js), so that the page
    // never has more than one command request in flight; without them (no
    // app.js) it is asked on its own.
    var askedAt = -1e9;
    var ridden = false;
    window.wendalRideAlong = {
      words: function () {
        ridden = true;
        if (performance.now() - askedAt < POLL_MS) return '';
        askedAt = performance.now();
        return 'STATUS';
      },
      reply: show,
    };
    function poll() {
      if (ridden) return;
      fetch('/_/STATUS', { cache: 'no-store', credentials: 'same-origin', headers: HEADERS })
        .then(function (r) {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.text();
        })
        .then(show, function () {
          /* the host is gone: the page says so itself */
        })
        .then(function () {
          setTimeout(poll, POLL_MS);
        });
    }

    function int(s) {
      var n = parseInt(s, 10);
      return isFinite(n) ? n : NaN;
    }

    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
    else start();
  })();
