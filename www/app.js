// Remote control for the host: polls the transport and the tracks through the
// command URL and sends what the user does as commands in the next request.
'use strict';

// The host's numeric action ids (as `wendal-host --actions` lists them). A
// command that is just the number runs the action; 1013 reaches the host's
// record function instead of an action.
var ACTIONS = {
  play: 1001,
  pause: 1002,
  stop: 1003,
  playStop: 1004,
  record: 1013,
  start: 1020,
  end: 1021,
  back: 1022,
  forward: 1023,
  undo: 1040,
  redo: 1041,
  unselectAll: 1050,
  unmuteAll: 1051,
  unsoloAll: 1052,
};

// ---------------------------------------------------------------------------
// Pure part: reply parsing, value conversions and command texts. No DOM here,
// so that plain node can load this file and test it.
var Remote = (function () {
  // Bits of a TRACK line's flags field.
  var FLAG = { selected: 2, fx: 4, mute: 8, solo: 16, arm: 64 };
  // Bits of the TRANSPORT play state.
  var PLAY = { playing: 1, paused: 2, recording: 4 };
  // Words of SET/TRACK/n/<word>/<value> for the switches.
  var SWITCH_WORD = { mute: 'MUTE', solo: 'SOLO', arm: 'RECARM', fx: 'FX', selected: 'SEL' };
  // Meter value of a silent track, in hundredths of a dB.
  var SILENCE = -120000;
  // The top of the volume fader: +12 dB as linear gain.
  var MAX_GAIN = Math.pow(10, 12 / 20);
  // Fader law: gain = MAX_GAIN * position^LAW. With 4, 0 dB sits at 71% of the
  // travel and a finger's millimetre is a fraction of a dB around it.
  var LAW = 4;

  function int(s) {
    if (s === undefined || s === '') return NaN;
    return parseInt(s, 10);
  }
  function num(s) {
    if (s === undefined || s === '') return NaN;
    var n = parseFloat(s);
    return isFinite(n) ? n : NaN;
  }

  // A TRACK line longer than the server's line bound is cut and loses its
  // newline, so the next line runs on in the same one. Names never hold a tab,
  // so "TRACK<tab><id><tab>" inside a line is the start of another record.
  var RECORD_START = /TRACK\t-?\d+\t/g;
  function splitRecords(line) {
    if (line.lastIndexOf('TRACK\t', 0) !== 0) return [line];
    var out = [];
    var from = 0;
    RECORD_START.lastIndex = 1;
    var m;
    while ((m = RECORD_START.exec(line)) !== null) {
      out.push(line.slice(from, m.index));
      from = m.index;
    }
    out.push(line.slice(from));
    return out;
  }

  // Parses a command reply into { transport, ntrack, repeat, tracks, lines }.
  // transport: { state, position, repeat } or null; ntrack and repeat: numbers
  // or null; tracks: one record per TRACK line, in reply order, with NaN (or an
  // empty name) for the fields a cut line lost and `cut` set; lines: every
  // line as received, for the GET/TRACK replies (see valueOf).
  function parseReply(text) {
    var out = { transport: null, ntrack: null, repeat: null, tracks: [], lines: [] };
    var raw = String(text).split('\n');
    for (var i = 0; i < raw.length; i++) {
      if (raw[i] === '') continue;
      out.lines.push(raw[i]);
      var recs = splitRecords(raw[i]);
      for (var j = 0; j < recs.length; j++) parseLine(recs[j], out, j < recs.length - 1);
    }
    return out;
  }

  function parseLine(line, out, cutByNext) {
    var f = line.split('\t');
    switch (f[0]) {
      case 'TRANSPORT':
        if (f.length >= 4) out.transport = { state: int(f[1]) | 0, position: num(f[2]), repeat: int(f[3]) | 0 };
        return;
      case 'NTRACK':
        if (f.length === 2 && !isNaN(int(f[1]))) out.ntrack = int(f[1]);
        return;
      case 'GET/REPEAT':
        if (f.length === 2) out.repeat = int(f[1]) ? 1 : 0;
        return;
      case 'TRACK': {
        var id = int(f[1]);
        if (f.length < 3 || isNaN(id)) return;
        var t = {
          id: id,
          name: f[2],
          flags: int(f[3]),
          volume: num(f[4]),
          pan: num(f[5]),
          peakHold: int(f[6]),
          peak: int(f[7]),
          cut: cutByNext || f.length < 8,
        };
        out.tracks.push(t);
        return;
      }
    }
  }

  // The value in the reply to GET/TRACK/<id>/<name>: the line is the command
  // itself followed directly by the value. Null when the reply has no line for it.
  function valueOf(reply, command) {
    var lines = typeof reply === 'string' ? parseReply(reply).lines : reply.lines;
    for (var i = 0; i < lines.length; i++)
      if (lines[i].lastIndexOf(command, 0) === 0) return lines[i].slice(command.length);
    return null;
  }

  function pad(n, w) {
    var s = String(n);
    while (s.length < w) s = '0' + s;
    return s;
  }

  // Seconds as m:ss.mmm (minutes are not wrapped into hours).
  function formatTime(sec) {
    if (typeof sec !== 'number' || !isFinite(sec)) return '-:--.---';
    var ms = Math.round(Math.abs(sec) * 1000);
    var m = Math.floor(ms / 60000);
    ms -= m * 60000;
    var s = Math.floor(ms / 1000);
    ms -= s * 1000;
    var sign = sec < 0 && (m || s || ms) ? '-' : '';
    return sign + m + ':' + pad(s, 2) + '.' + pad(ms, 3);
  }

  function gainToDb(g) {
    return g > 0 ? 20 * Math.log10(g) : -Infinity;
  }
  function formatDb(g) {
    if (!(g > 0)) return '-inf dB';
    var d = Math.round(gainToDb(g) * 10) / 10;
    if (d <= -150) return '-inf dB';
    if (d === 0) return '0.0 dB';
    return (d > 0 ? '+' : '') + d.toFixed(1) + ' dB';
  }
  function clamp01(p) {
    return p > 0 ? (p < 1 ? p : 1) : 0;
  }
  function gainToPos(g) {
    if (!(g > 0)) return 0;
    return clamp01(Math.pow(g / MAX_GAIN, 1 / LAW));
  }
  function posToGain(p) {
    return MAX_GAIN * Math.pow(clamp01(p), LAW);
  }
  // Meter position of a peak value in hundredths of a dB, on the fader's scale,
  // so that a peak at 0 dB lines up with the fader's 0 dB mark.
  function peakToPos(hundredths) {
    if (!(hundredths > SILENCE)) return 0;
    return gainToPos(Math.pow(10, hundredths / 2000));
  }
  function formatPan(p) {
    if (typeof p !== 'number' || isNaN(p)) return '';
    var v = Math.round(p * 100);
    return v === 0 ? 'C' : v < 0 ? 'L' + -v : 'R' + v;
  }

  // Numbers for commands: plain decimal text, read by the host's atof.
  function formatNumber(v) {
    if (!isFinite(v) || Math.abs(v) < 1e-9) return '0';
    return String(Number(v.toPrecision(7)));
  }

  // SET/TRACK/n/VOL/<gain>: a value starting with a sign would be a change
  // relative to the current one; a gain never has one.
  function volumeCommand(id, gain) {
    return 'SET/TRACK/' + id + '/VOL/' + formatNumber(Math.max(0, gain));
  }
  // Pan goes to the D_PAN attribute: for the PAN word a leading "-" makes the
  // value relative, so an absolute pan to the left could not be sent there.
  function panCommand(id, pan) {
    return 'SET/TRACK/' + id + '/D_PAN/' + formatNumber(Math.max(-1, Math.min(1, pan)));
  }
  // The switches are sent as the wanted state (0 or 1), not as a toggle: a
  // command sent twice, or after a state the screen had not caught up with,
  // still ends where the user asked.
  function switchCommand(id, which, on) {
    return 'SET/TRACK/' + id + '/' + SWITCH_WORD[which] + '/' + (on ? 1 : 0);
  }
  // Repeat, likewise, is set (0 or 1) rather than toggled (a negative value).
  function repeatCommand(on) {
    return 'SET/REPEAT/' + (on ? 1 : 0);
  }

  // Renaming. The server takes the command exactly as it arrives in the
  // request path and decodes nothing, while the browser percent-encodes
  // spaces, non-ASCII letters and a few signs before sending: "Lead Vox"
  // would reach the host as "Lead%20Vox". So names are limited to characters
  // that travel in a path unchanged: ASCII letters, digits and - _ . ~ ! $ & '
  // ( ) * + , = : @ and /. ";" is excluded (it separates commands), and so are
  // "." and ".." between slashes (the browser resolves them away).
  var NAME_OK = /^[A-Za-z0-9\-_.~!$&'()*+,=:@\/]*$/;
  var NAME_MAX = 160; // keeps the TRACK line of the track within its bound
  function nameProblem(name) {
    if (name === '') return 'Type a name.';
    if (name.length > NAME_MAX) return 'At most ' + NAME_MAX + ' characters.';
    if (!NAME_OK.test(name)) {
      var bad = [];
      for (var i = 0; i < name.length; i++) {
        var c = name.charAt(i);
        if (!NAME_OK.test(c)) {
          var shown = c === ' ' ? 'space' : '"' + c + '"';
          if (bad.indexOf(shown) < 0) bad.push(shown);
        }
      }
      return 'Not allowed: ' + bad.join(', ') + (bad.indexOf('space') >= 0 ? '. Use _ or - instead of spaces.' : '.');
    }
    var parts = name.split('/');
    for (var j = 0; j < parts.length; j++)
      if (parts[j] === '.' || parts[j] === '..') return '"." and ".." cannot stand between slashes.';
    return '';
  }
  function renameCommand(id, name) {
    return 'SET/TRACK/' + id + '/P_NAME/' + name;
  }

  function playStateName(state) {
    if (state & PLAY.recording) return state & PLAY.paused ? 'Rec paused' : 'Recording';
    if (state & PLAY.paused) return 'Paused';
    if (state & PLAY.playing) return 'Playing';
    return 'Stopped';
  }

  // Wait before the next try after `failures` failed requests in a row.
  function backoff(failures) {
    return Math.min(5000, 250 * Math.pow(2, Math.max(0, failures - 1)));
  }

  return {
    FLAG: FLAG,
    PLAY: PLAY,
    SILENCE: SILENCE,
    MAX_GAIN: MAX_GAIN,
    parseReply: parseReply,
    valueOf: valueOf,
    formatTime: formatTime,
    gainToDb: gainToDb,
    formatDb: formatDb,
    gainToPos: gainToPos,
    posToGain: posToGain,
    peakToPos: peakToPos,
    formatPan: formatPan,
    formatNumber: formatNumber,
    volumeCommand: volumeCommand,
    panCommand: panCommand,
    switchCommand: switchCommand,
    repeatCommand: repeatCommand,
    nameProblem: nameProblem,
    renameCommand: renameCommand,
    playStateName: playStateName,
    backoff: backoff,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = { ACTIONS: ACTIONS, Remote: Remote };

// ---------------------------------------------------------------------------
// Browser part.
if (typeof document !== 'undefined')
  (function (R) {
    var POLL = 'TRANSPORT;NTRACK;TRACK';
    // In a large session only the rows on screen (and the master) are asked
    // for at the full rate; the whole list comes every FULL_EVERY polls and
    // whenever the number of tracks changes.
    var WINDOW_FROM = 48;
    var FULL_EVERY = 20;
    var POLL_MS = 100; // pause between polls, from the start of one to the next
    var BUSY_MS = 40; // the same while commands wait to be sent
    var TIMEOUT_MS = 3000; // a request without a reply by then counts as failed
    var MAX_PATH = 1500; // commands beyond this wait for the next request
    // Undo points created after each change, so that the host's Undo takes the
    // remote's changes back one at a time.
    var UNDO_TEXT = {
      vol: 'Volume',
      pan: 'Pan',
      mute: 'Mute',
      solo: 'Solo',
      arm: 'Record_arm',
      fx: 'FX',
      selected: 'Select',
      name: 'Rename',
    };

    var $ = function (id) {
      return document.getElementById(id);
    };
    var body = document.body;

    // ---- requests: one in flight at a time; commands ride on the next poll ----
    var queue = []; // { key, cmd }; a new command with the key of a queued one replaces it
    var pending = new Map(); // key -> { value, seq, hold }: values shown before the host confirms
    var inflight = false;
    var timer = 0;
    var dueAt = 0;
    var lastStart = -1e9;
    var seq = 0;
    var failures = 0;
    var conn = 'connecting';

    function schedule(ms) {
      var at = performance.now() + ms;
      if (timer && dueAt <= at) return;
      clearTimeout(timer);
      dueAt = at;
      timer = setTimeout(poll, ms);
    }

    function enqueue(key, cmd) {
      if (conn !== 'ok') return false;
      if (key === 'undo') {
        // One undo point after everything queued before it.
        queue = queue.filter(function (q) {
          return q.key !== 'undo';
        });
        queue.push({ key: key, cmd: cmd });
      } else {
        var i = -1;
        if (key) for (var k = 0; k < queue.length; k++) if (queue[k].key === key) i = k;
        if (i >= 0) queue[i].cmd = cmd;
        else queue.push({ key: key, cmd: cmd });
      }
      if (!inflight) schedule(Math.max(0, lastStart + BUSY_MS - performance.now()));
      return true;
    }

    // Shows `value` for `key` at once and sends `cmd`; while `hold` is set
    // (a finger on a fader) the host's values for it are not shown.
    function change(key, value, cmd, hold) {
      if (conn !== 'ok') return;
      pending.set(key, { value: value, seq: Infinity, hold: !!hold });
      enqueue(key, cmd);
    }
    function release(key) {
      var p = pending.get(key);
      if (p) p.hold = false;
    }
    function undoPoint(what) {
      enqueue('undo', 'SET/UNDO/' + UNDO_TEXT[what]);
    }
    function shown(key, hostValue) {
      var p = pending.get(key);
      return p ? p.value : hostValue;
    }

    // Rows on screen (or nearly), by id.
    var visible = new Set();
    var observer =
      typeof IntersectionObserver === 'function'
        ? new IntersectionObserver(
            function (entries) {
              entries.forEach(function (e) {
                var id = +e.target.dataset.id;
                if (e.isIntersecting) visible.add(id);
                else visible.delete(id);
              });
            },
            { rootMargin: '300px 0px' }
          )
        : null;
    var sinceFull = 0;
    var needFull = true;

    // The state commands of the next poll; full when they ask for every track.
    function pollWords() {
      var lo = Infinity;
      var hi = -1;
      visible.forEach(function (id) {
        if (id > 0) {
          lo = Math.min(lo, id);
          hi = Math.max(hi, id);
        }
      });
      if (!observer || rows.size <= WINDOW_FROM || needFull || ++sinceFull >= FULL_EVERY || hi < 0) {
        sinceFull = 0;
        needFull = false;
        return { text: POLL, full: true };
      }
      return { text: 'TRANSPORT;NTRACK;TRACK/0;TRACK/' + lo + '-' + hi, full: false };
    }

    function poll() {
      timer = 0;
      if (inflight || document.hidden) return;
      var words = pollWords();
      var cmds = [];
      var len = 3 + words.text.length;
      var mySeq = ++seq;
      while (queue.length && len + queue[0].cmd.length + 1 <= MAX_PATH) {
        var q = queue.shift();
        cmds.push(q.cmd);
        len += q.cmd.length + 1;
        var p = q.key && pending.get(q.key);
        if (p) p.seq = mySeq;
      }
      if (queue.length && !cmds.length) queue.shift(); // longer than any request: dropped
      cmds.push(words.text);
      inflight = true;
      lastStart = performance.now();
      var ctrl = typeof AbortController === 'function' ? new AbortController() : null;
      var t = setTimeout(function () {
        if (ctrl) ctrl.abort();
      }, TIMEOUT_MS);
      fetch('/_/' + cmds.join(';'), { cache: 'no-store', credentials: 'same-origin', signal: ctrl ? ctrl.signal : undefined })
        .then(function (r) {
          if (!r.ok) {
            var e = new Error('HTTP ' + r.status);
            e.status = r.status;
            throw e;
          }
          return r.text();
        })
        .then(
          function (text) {
            clearTimeout(t);
            inflight = false;
            failures = 0;
            setConn('ok');
            try {
              onReply(R.parseReply(text), mySeq, words.full);
            } catch (err) {
              console.error(err);
            }
            var since = performance.now() - lastStart;
            schedule(Math.max(0, (queue.length ? BUSY_MS : POLL_MS) - since));
          },
          function (err) {
            clearTimeout(t);
            inflight = false;
            failures++;
            // What was sent may or may not have reached the host; what waits
            // is dropped: a play pressed now must not start the transport
            // whenever the host comes back.
            queue = [];
            pending.clear();
            setConn('lost', err);
            schedule(R.backoff(failures));
          }
        );
    }

    function setConn(state, err) {
      if (state === conn && state === 'ok') return;
      conn = state;
      body.dataset.conn = state;
      var live = document.querySelectorAll('.live');
      for (var i = 0; i < live.length; i++) live[i].inert = state !== 'ok';
      $('conn').textContent = state === 'ok' ? 'Connected' : state === 'lost' ? 'Connection lost' : 'Connecting…';
      var banner = $('banner');
      if (state === 'lost') {
        $('banner-text').textContent =
          err && err.status === 401
            ? 'Connection lost: the host asks for a password. Reload the page to sign in.'
            : 'Connection lost. The host does not answer; retrying…';
        banner.hidden = false;
      } else {
        banner.hidden = true;
      }
      if (state !== 'ok')
        // Meters of a host that does not answer would only show old levels.
        rows.forEach(function (row) {
          row.data.peak = row.data.peakHold = R.SILENCE;
        });
      renderAll();
    }

    // ---- model ----
    var transport = { state: 0, position: 0, repeat: 0 };
    var transportAt = 0; // when the position above arrived
    var rows = new Map(); // id -> row

    function onReply(r, s, full) {
      pending.forEach(function (p, key) {
        if (!p.hold && p.seq <= s) pending.delete(key);
      });
      if (r.transport) {
        transport = r.transport;
        transportAt = performance.now();
      }
      syncTracks(r.tracks, full);
      if (r.ntrack !== null && r.ntrack !== rows.size - (rows.has(0) ? 1 : 0)) needFull = true;
      renderAll();
    }

    // Rows follow the reply's tracks; only a full list removes rows.
    function syncTracks(list, full) {
      var seen = new Set();
      var changed = false;
      for (var i = 0; i < list.length; i++) {
        var t = list[i];
        seen.add(t.id);
        var row = rows.get(t.id);
        if (!row) {
          row = makeRow(t.id);
          rows.set(t.id, row);
          changed = true;
        }
        var d = row.data;
        // A cut line keeps the fields it lost from the last full one.
        if (!t.cut || !d.name) d.name = t.name;
        if (!isNaN(t.flags)) d.flags = t.flags;
        if (!isNaN(t.volume)) d.volume = t.volume;
        if (!isNaN(t.pan)) d.pan = t.pan;
        d.peak = isNaN(t.peak) ? R.SILENCE : t.peak;
        d.peakHold = isNaN(t.peakHold) ? R.SILENCE : t.peakHold;
      }
      if (full)
        rows.forEach(function (row, id) {
          if (!seen.has(id)) {
            if (observer) observer.unobserve(row.el);
            visible.delete(id);
            row.el.remove();
            rows.delete(id);
            changed = true;
          }
        });
      if (changed) {
        var ids = Array.from(rows.keys()).sort(function (a, b) {
          return a - b;
        });
        var list_ = $('tracks');
        for (var k = 0; k < ids.length; k++) list_.appendChild(rows.get(ids[k]).el);
      }
      $('empty').hidden = rows.size > (rows.has(0) ? 1 : 0);
    }

    // ---- rendering (writes only what changed) ----
    function setText(el, s) {
      if (el._text !== s) {
        el._text = s;
        el.textContent = s;
      }
    }
    function setAttr(el, name, v) {
      v = String(v);
      if (el.getAttribute(name) !== v) el.setAttribute(name, v);
    }
    function setPressed(el, on) {
      setAttr(el, 'aria-pressed', on ? 'true' : 'false');
    }

    function renderAll() {
      var st = transport.state;
      setText($('state'), R.playStateName(st));
      var play = st & R.PLAY.recording ? 'recording' : st & R.PLAY.paused ? 'paused' : st & R.PLAY.playing ? 'playing' : 'stopped';
      if (body.dataset.play !== play) body.dataset.play = play;
      setPressed($('play'), (st & 3) === 1);
      setPressed($('pause'), (st & R.PLAY.paused) !== 0);
      setPressed($('record'), (st & R.PLAY.recording) !== 0);
      setPressed($('repeat'), shown('repeat', transport.repeat !== 0));
      rows.forEach(renderRow);
      clock();
    }

    function renderRow(row) {
      var d = row.data;
      var id = row.id;
      var name = shown('name:' + id, d.name);
      setText(row.label, name);
      if (row._name !== name) {
        row._name = name;
        row.el.setAttribute('aria-label', (id ? 'Track ' + id + ': ' : '') + name);
      }
      for (var w in row.sw) setPressed(row.sw[w], shown(w + ':' + id, (d.flags & R.FLAG[w]) !== 0));
      var sel = shown('selected:' + id, (d.flags & R.FLAG.selected) !== 0);
      setPressed(row.nameBtn, sel);
      row.el.classList.toggle('selected', sel);

      var g = shown('vol:' + id, d.volume);
      var p = R.gainToPos(g);
      if (row._vp !== p) {
        row._vp = p;
        row.vol.style.setProperty('--p', p.toFixed(4));
        setAttr(row.vol, 'aria-valuenow', Math.round(p * 100));
      }
      var db = R.formatDb(g);
      setText(row.db, db);
      setAttr(row.vol, 'aria-valuetext', db);

      var pan = shown('pan:' + id, d.pan);
      var pp = (pan + 1) / 2;
      if (row._pp !== pp) {
        row._pp = pp;
        row.pan.style.setProperty('--p', pp.toFixed(4));
        row.panFill.style.left = Math.min(pp, 0.5) * 100 + '%';
        row.panFill.style.width = Math.abs(pp - 0.5) * 100 + '%';
        setAttr(row.pan, 'aria-valuenow', Math.round(pan * 100));
      }
      var pt = R.formatPan(pan);
      setText(row.panv, pt);
      setAttr(row.pan, 'aria-valuetext', pt === 'C' ? 'centre' : pt.charAt(0) === 'L' ? pt.slice(1) + '% left' : pt.slice(1) + '% right');

      var m = R.peakToPos(d.peak);
      if (row._m !== m) {
        row._m = m;
        row.mask.style.transform = 'scaleX(' + (1 - m).toFixed(4) + ')';
      }
      var h = R.peakToPos(d.peakHold);
      if (row._h !== h) {
        row._h = h;
        row.hold.style.left = (h * 100).toFixed(2) + '%';
        row.hold.style.visibility = h > 0 ? 'visible' : 'hidden';
      }
      row.vol.classList.toggle('clip', d.peakHold > 0);
    }

    // The position counts on between replies while playing (at most a quarter
    // of a second past the last one, so a stalled host shows a stopped clock).
    var raf = 0;
    function clock() {
      var pos = transport.position;
      var running = (transport.state & 3) === 1 && conn === 'ok' && !document.hidden;
      if (running) pos += Math.min(250, performance.now() - transportAt) / 1000;
      setText($('pos'), R.formatTime(pos));
      if (running && !raf)
        raf = requestAnimationFrame(function () {
          raf = 0;
          clock();
        });
    }

    // ---- track rows ----
    var tpl = $('track-tpl');
    function makeRow(id) {
      var el = tpl.content.firstElementChild.cloneNode(true);
      var q = function (s) {
        return el.querySelector(s);
      };
      var row = {
        id: id,
        el: el,
        data: { name: '', flags: 0, volume: 1, pan: 0, peak: R.SILENCE, peakHold: R.SILENCE },
        nameBtn: q('.name'),
        label: q('.label'),
        sw: {},
        vol: q('.vol'),
        pan: q('.pan'),
        panFill: q('.panfill'),
        mask: q('.mask'),
        hold: q('.hold'),
        db: q('.db'),
        panv: q('.panv'),
      };
      el.dataset.id = id;
      if (observer) observer.observe(el);
      q('.num').textContent = id === 0 ? '' : String(id);
      if (id === 0) el.classList.add('master');
      var sws = el.querySelectorAll('[data-switch]');
      for (var i = 0; i < sws.length; i++) {
        var w = sws[i].dataset.switch;
        if (id === 0 && (w === 'solo' || w === 'arm')) {
          sws[i].remove(); // the master has neither
          continue;
        }
        row.sw[w] = sws[i];
        sws[i].addEventListener('click', toggleSwitch.bind(null, row, w));
      }
      row.nameBtn.addEventListener('click', toggleSwitch.bind(null, row, 'selected'));
      q('.rename').addEventListener('click', function () {
        openRename(row);
      });
      attachFader(row.vol, {
        key: 'vol:' + id,
        what: 'vol',
        get: function () {
          return R.gainToPos(shown('vol:' + id, row.data.volume));
        },
        set: function (p, hold) {
          var g = R.posToGain(p);
          change('vol:' + id, g, R.volumeCommand(id, g), hold);
        },
        home: function () {
          return R.gainToPos(1);
        },
        step: 0.01, // about half a dB around 0 dB
        snap: function (p) {
          return p;
        },
      });
      attachFader(row.pan, {
        key: 'pan:' + id,
        what: 'pan',
        get: function () {
          return (shown('pan:' + id, row.data.pan) + 1) / 2;
        },
        set: function (p, hold) {
          var v = p * 2 - 1;
          change('pan:' + id, v, R.panCommand(id, v), hold);
        },
        home: function () {
          return 0.5;
        },
        step: 0.005, // 1%
        // A small detent at the centre, for drags.
        snap: function (p) {
          return Math.abs(p - 0.5) < 0.015 ? 0.5 : p;
        },
      });
      return row;
    }

    function toggleSwitch(row, which) {
      var key = which + ':' + row.id;
      var on = !shown(key, (row.data.flags & R.FLAG[which]) !== 0);
      change(key, on, R.switchCommand(row.id, which, on), false);
      undoPoint(which);
      renderRow(row);
    }

    // A fader follows the finger's movement from wherever it lands; a double
    // tap puts it at its home (0 dB, centre); arrow keys step it.
    function attachFader(el, f) {
      var drag = null;
      var lastTap = -1e9;
      function apply(p, hold, dragged) {
        p = Math.max(0, Math.min(1, p));
        f.set(dragged ? f.snap(p) : p, hold);
        var row = rows.get(+el.closest('.track').dataset.id);
        if (row) renderRow(row);
      }
      el.addEventListener('pointerdown', function (e) {
        if (drag || (e.pointerType === 'mouse' && e.button !== 0) || conn !== 'ok') return;
        drag = { id: e.pointerId, x0: e.clientX, p0: f.get(), moved: false };
        drag.w = Math.max(1, el.clientWidth - 28);
        try {
          el.setPointerCapture(e.pointerId);
        } catch (err) {
          /* the pointer is already gone */
        }
        el.classList.add('active');
      });
      el.addEventListener('pointermove', function (e) {
        if (!drag || e.pointerId !== drag.id) return;
        var dx = e.clientX - drag.x0;
        if (!drag.moved && Math.abs(dx) < 4) return;
        drag.moved = true;
        apply(drag.p0 + dx / drag.w, true, true);
      });
      function end(e, cancelled) {
        if (!drag || e.pointerId !== drag.id) return;
        var d = drag;
        drag = null;
        el.classList.remove('active');
        if (d.moved) {
          release(f.key);
          apply(f.get(), false);
          undoPoint(f.what);
        } else if (!cancelled) {
          if (e.timeStamp - lastTap < 400) {
            lastTap = -1e9;
            apply(f.home(), false);
            undoPoint(f.what);
          } else {
            lastTap = e.timeStamp;
          }
        }
      }
      el.addEventListener('pointerup', function (e) {
        end(e, false);
      });
      el.addEventListener('pointercancel', function (e) {
        end(e, true);
      });
      el.addEventListener('lostpointercapture', function (e) {
        end(e, true);
      });
      el.addEventListener('keydown', function (e) {
        var p = f.get();
        var step = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10 }[e.key];
        if (step !== undefined) p += step * f.step;
        else if (e.key === 'Home') p = 0;
        else if (e.key === 'End') p = 1;
        else if (e.key === 'Enter' || e.key === ' ') p = f.home();
        else return;
        e.preventDefault();
        apply(p, false);
        undoPoint(f.what);
      });
    }

    // ---- rename ----
    var dlg = $('rename-dlg');
    var input = $('rename-input');
    var renaming = null;
    function checkName() {
      var problem = R.nameProblem(input.value);
      $('rename-err').textContent = input.value === '' ? '' : problem;
      input.setAttribute('aria-invalid', problem && input.value !== '' ? 'true' : 'false');
      $('rename-ok').disabled = !!problem;
      return !problem;
    }
    function openRename(row) {
      renaming = row;
      $('rename-title').textContent = row.id === 0 ? 'Rename the master' : 'Rename track ' + row.id;
      input.value = shown('name:' + row.id, row.data.name);
      checkName();
      if (typeof dlg.showModal === 'function') dlg.showModal();
      else dlg.setAttribute('open', '');
      input.focus();
      input.select();
    }
    function closeRename() {
      renaming = null;
      if (typeof dlg.close === 'function') dlg.close();
      else dlg.removeAttribute('open');
    }
    input.addEventListener('input', checkName);
    $('rename-cancel').addEventListener('click', closeRename);
    $('rename-form').addEventListener('submit', function (e) {
      e.preventDefault();
      if (!renaming || !checkName()) return;
      var row = renaming;
      var name = input.value;
      change('name:' + row.id, name, R.renameCommand(row.id, name), false);
      undoPoint('name');
      renderRow(row);
      closeRename();
    });

    // ---- buttons with fixed commands ----
    document.addEventListener('click', function (e) {
      var b = e.target.closest('[data-action]');
      if (!b) return;
      var id = ACTIONS[b.dataset.action];
      if (id) enqueue(null, String(id));
    });
    // With a keyboard (a tablet's): the space bar plays and stops, where it
    // does not already press a button or move a fader.
    document.addEventListener('keydown', function (e) {
      if (e.key !== ' ' || e.repeat || e.ctrlKey || e.metaKey || e.altKey) return;
      if (e.target !== document.body && e.target !== document.documentElement) return;
      e.preventDefault();
      enqueue(null, String(ACTIONS.playStop));
    });
    $('repeat').addEventListener('click', function () {
      var on = !shown('repeat', transport.repeat !== 0);
      change('repeat', on, R.repeatCommand(on), false);
      renderAll();
    });
    $('retry').addEventListener('click', function () {
      if (!inflight) {
        clearTimeout(timer);
        timer = 0;
        schedule(0);
      }
    });

    // A hidden page stops polling; it starts again at once when shown.
    document.addEventListener('visibilitychange', function () {
      if (!document.hidden && !inflight) schedule(0);
      clock();
    });
    window.addEventListener('online', function () {
      if (!inflight) schedule(0);
    });

    setConn('connecting');
    schedule(0);
  })(Remote);
