// Remote control for the host: polls the transport and the tracks through the
// command URL and sends what the user does as commands in the next request.
'use strict';

// The commands of the page's own buttons (transport, undo, the bulk
// switches) come from actions.txt in the web root: see parseActions.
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

  // ---- commands typed by the user (the action pad, actions.txt) ----
  // One or more commands separated by ";", of characters that travel in a
  // request path unchanged (the server decodes nothing): "1030;1020".
  var COMMAND_OK = /^[A-Za-z0-9\-_.~!$&'()*+,=:@\/;]*$/;
  function splitCommands(text) {
    return String(text)
      .split(';')
      .map(function (c) {
        return c.trim();
      })
      .filter(function (c) {
        return c !== '';
      });
  }
  function commandProblem(text) {
    var list = splitCommands(text);
    if (!list.length) return 'Type an action number or commands, such as 1030;1020.';
    for (var i = 0; i < list.length; i++)
      if (!COMMAND_OK.test(list[i])) return 'Not allowed in "' + list[i] + '": spaces and signs the address would encode.';
    return '';
  }
  // The number a command runs as an action (the host reads it with atoi),
  // or 0 for a word command.
  function actionNumber(cmd) {
    var m = /^\s*([+-]?\d+)/.exec(cmd);
    return m ? parseInt(m[1], 10) | 0 : 0;
  }

  // The command the server passes to the host's record function.
  var RECORD_COMMAND = 1013;
  // Two commands that do the same: the same action number, or the same text.
  function sameCommand(a, b) {
    var n = actionNumber(a);
    return n ? n === actionNumber(b) : a === b;
  }

  // actions.txt: one "name commands" pair a line ("play 1001"); "#" starts a
  // comment; a line without both parts or with commands that could not be
  // sent is left out. Returns { actions: { name: "commands" }, problems: [] }.
  function parseActions(text) {
    var out = {};
    var problems = [];
    var lines = String(text).split(/\r?\n/);
    for (var i = 0; i < lines.length; i++) {
      var line = lines[i].replace(/#.*$/, '').trim();
      if (!line) continue;
      var m = /^([A-Za-z][A-Za-z0-9_]*)\s*[=\s]\s*(\S+)$/.exec(line);
      if (!m || commandProblem(m[2])) {
        problems.push('line ' + (i + 1) + ': ' + lines[i].trim());
        continue;
      }
      out[m[1]] = splitCommands(m[2]).join(';');
    }
    return { actions: out, problems: problems };
  }

  // ---- views: which tracks, in which layout, with which pad ----
  // A view lives in the page's address, after "#":
  //   tracks=2:Drums,5:Bass&layout=compact&safe=0&pad=Loop:1030%3B1020
  // tracks: items "<number>:<name>" (name first, number when no track has
  // that name), "<number>" or ":<name>"; no tracks key shows every track.
  // layout: full (default), compact (fader and mute) or meters. safe=0 turns
  // the record gesture off. pad: "<label>:<commands>" items. Every name,
  // label and command list is percent-encoded, so ",", ":" and "&" in them
  // never split anything.
  var LAYOUTS = ['full', 'compact', 'meters'];
  function decode(s) {
    try {
      return decodeURIComponent(s);
    } catch (e) {
      return null;
    }
  }
  function defaultView() {
    return { tracks: null, layout: 'full', safe: true, pad: [] };
  }
  function parseView(hash) {
    var v = defaultView();
    var text = String(hash || '').replace(/^#/, '');
    if (!text) return v;
    var parts = text.split('&');
    for (var i = 0; i < parts.length; i++) {
      var eq = parts[i].indexOf('=');
      if (eq < 0) continue;
      var key = parts[i].slice(0, eq);
      var val = parts[i].slice(eq + 1);
      if (key === 'tracks') {
        v.tracks = [];
        var items = val === '' ? [] : val.split(',');
        for (var j = 0; j < items.length; j++) {
          var c = items[j].indexOf(':');
          var idText = c < 0 ? items[j] : items[j].slice(0, c);
          var name = c < 0 ? null : decode(items[j].slice(c + 1));
          var id = /^\d{1,4}$/.test(idText) ? parseInt(idText, 10) : null;
          if (name === '') name = null;
          if (id === null && name === null) continue;
          v.tracks.push({ id: id, name: name });
        }
      } else if (key === 'layout') {
        if (LAYOUTS.indexOf(val) >= 0) v.layout = val;
      } else if (key === 'safe') {
        v.safe = val !== '0';
      } else if (key === 'pad') {
        var buttons = val === '' ? [] : val.split(',');
        for (var k = 0; k < buttons.length; k++) {
          var cc = buttons[k].indexOf(':');
          if (cc < 0) continue;
          var label = decode(buttons[k].slice(0, cc));
          var cmds = decode(buttons[k].slice(cc + 1));
          if (!label || cmds === null || commandProblem(cmds)) continue;
          v.pad.push({ label: label, commands: splitCommands(cmds).join(';') });
        }
      }
    }
    return v;
  }
  // The fragment of a view, without "#"; empty for the default view.
  function formatView(v) {
    var parts = [];
    if (v.tracks)
      parts.push(
        'tracks=' +
          v.tracks
            .map(function (t) {
              return (t.id === null ? '' : t.id) + (t.name ? ':' + encodeURIComponent(t.name) : '');
            })
            .join(',')
      );
    if (v.layout && v.layout !== 'full') parts.push('layout=' + v.layout);
    if (v.safe === false) parts.push('safe=0');
    if (v.pad && v.pad.length)
      parts.push(
        'pad=' +
          v.pad
            .map(function (b) {
              return encodeURIComponent(b.label) + ':' + encodeURIComponent(b.commands);
            })
            .join(',')
      );
    return parts.join('&');
  }
  // The track ids a view shows, in its order, from a full track list
  // ([{ id, name }]). An item with a name takes the track of that name (the
  // one nearest its number when several share it); otherwise, or when no
  // track has the name, the track of its number if there is one. Each track
  // is shown once. byName: the ids found by their names, with those names.
  function resolveView(items, list) {
    var ids = [];
    var byName = {};
    var used = {};
    var exists = {};
    for (var i = 0; i < list.length; i++) exists[list[i].id] = true;
    for (var k = 0; k < items.length; k++) {
      var it = items[k];
      var found = -1;
      if (it.name !== null) {
        for (var j = 0; j < list.length; j++) {
          var t = list[j];
          if (t.name !== it.name || used[t.id]) continue;
          if (found < 0 || (it.id !== null && Math.abs(t.id - it.id) < Math.abs(found - it.id))) found = t.id;
        }
        if (found >= 0) byName[found] = it.name;
      }
      if (found < 0 && it.id !== null && exists[it.id] && !used[it.id]) found = it.id;
      if (found < 0) continue;
      used[found] = true;
      ids.push(found);
    }
    return { ids: ids, byName: byName };
  }
  // TRACK commands that list exactly `ids`: one per run of consecutive ids.
  function trackCommands(ids) {
    var sorted = ids.slice().sort(function (a, b) {
      return a - b;
    });
    var out = [];
    for (var i = 0; i < sorted.length; ) {
      var j = i;
      while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++;
      out.push('TRACK/' + sorted[i] + (j > i ? '-' + sorted[j] : ''));
      i = j + 1;
    }
    return out;
  }
  // A peak (hundredths of a dB) past 0 dB: the clip light.
  function clips(hundredths) {
    return hundredths > 0;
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
    splitCommands: splitCommands,
    commandProblem: commandProblem,
    actionNumber: actionNumber,
    RECORD_COMMAND: RECORD_COMMAND,
    sameCommand: sameCommand,
    parseActions: parseActions,
    parseView: parseView,
    formatView: formatView,
    defaultView: defaultView,
    resolveView: resolveView,
    trackCommands: trackCommands,
    clips: clips,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = { Remote: Remote };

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
    var HOLD_MS = 500; // a hold this long runs a guarded button
    var CONFIRM_MS = 2000; // a second tap within this runs it too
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

    // ---- the commands of the page's own buttons, from actions.txt ----
    var ACTIONS = {};
    var actionsLoaded = false;
    var actionsAsked = -1e9;
    function loadActions() {
      actionsAsked = performance.now();
      fetch('actions.txt', { cache: 'no-cache', credentials: 'same-origin' })
        .then(function (r) {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.text();
        })
        .then(
          function (text) {
            var a = R.parseActions(text);
            ACTIONS = a.actions;
            actionsLoaded = true;
            body.dataset.actions = 'ok';
            if (a.problems.length) console.warn('actions.txt: left out ' + a.problems.join('; '));
          },
          function (err) {
            body.dataset.actions = 'missing';
            console.warn('actions.txt could not be read: ' + err.message);
          }
        );
    }

    // ---- the view: from the address, after "#" ----
    var view = R.parseView(location.hash);
    var shownIds = null; // ids the view resolved to (null: every track)
    var byName = {}; // shown ids found by name -> the name they must keep
    var needResolve = true;
    var lastNtrack = -1;
    var fullList = []; // [{ id, name }] of the last full listing

    function applyView() {
      view = R.parseView(location.hash);
      body.dataset.layout = view.layout;
      shownIds = null;
      byName = {};
      needResolve = true;
      needFull = true;
      rows.forEach(function (row) {
        dropRow(row);
      });
      $('empty').hidden = true;
      buildPad();
      disarmAll();
    }
    window.addEventListener('hashchange', applyView);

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
                if (e.isIntersecting) {
                  visible.add(id);
                  var row = rows.get(id);
                  if (row && row.dirty) renderRow(row);
                } else visible.delete(id);
              });
            },
            { rootMargin: '300px 0px' }
          )
        : null;
    var sinceFull = 0;
    var needFull = true;

    // The state commands of the next poll; full when they ask for every track.
    function pollWords() {
      if (view.tracks) {
        // A view asks for its own tracks only, once it knows which they are.
        if (needResolve || !shownIds) {
          needResolve = false;
          return { text: POLL, full: true };
        }
        return { text: ['TRANSPORT', 'NTRACK'].concat(R.trackCommands(shownIds)).join(';'), full: false };
      }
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
      // The page's head starts the first poll while the scripts load.
      var early = window.wendalFirstPoll;
      window.wendalFirstPoll = null;
      if (early && (cmds.length !== 1 || words.text !== POLL)) early = null;
      var ctrl = early ? early.ctrl : typeof AbortController === 'function' ? new AbortController() : null;
      var t = setTimeout(function () {
        if (ctrl) ctrl.abort();
      }, TIMEOUT_MS);
      (early ? early.reply : fetch('/_/' + cmds.join(';'), { cache: 'no-store', credentials: 'same-origin', signal: ctrl ? ctrl.signal : undefined }))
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
            if (!actionsLoaded && performance.now() - actionsAsked > 5000) loadActions();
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
            if (words.full && view.tracks) needResolve = true;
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
        disarmAll();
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
      if (full) {
        fullList = r.tracks.map(function (t) {
          return { id: t.id, name: t.name };
        });
        if (editing && editorNeedsList) {
          editorNeedsList = false;
          fillEditorTracks(true);
        }
      }
      var touched = syncTracks(r.tracks, full);
      if (r.ntrack !== null) {
        if (r.ntrack !== rows.size - (rows.has(0) ? 1 : 0)) needFull = true;
        // A view finds its tracks again when tracks come or go.
        if (lastNtrack >= 0 && r.ntrack !== lastNtrack) needResolve = true;
        lastNtrack = r.ntrack;
      }
      renderAll(touched);
    }

    function dropRow(row) {
      if (observer) observer.unobserve(row.el);
      visible.delete(row.id);
      row.el.remove();
      rows.delete(row.id);
    }

    // Rows follow the reply's tracks (those of the view, when it names them);
    // only a full list removes rows.
    function syncTracks(list, full) {
      if (view.tracks && full) {
        var res = R.resolveView(view.tracks, list);
        shownIds = res.ids;
        byName = res.byName;
      }
      var want = view.tracks ? new Set(shownIds || []) : null;
      var seen = new Set();
      var changed = false;
      var touched = [];
      for (var i = 0; i < list.length; i++) {
        var t = list[i];
        if (want && !want.has(t.id)) continue;
        seen.add(t.id);
        var row = rows.get(t.id);
        if (!row) {
          row = makeRow(t.id);
          rows.set(t.id, row);
          changed = true;
        }
        touched.push(row);
        var d = row.data;
        // A cut line keeps the fields it lost from the last full one.
        if (!t.cut || !d.name) d.name = t.name;
        if (!isNaN(t.flags)) d.flags = t.flags;
        if (!isNaN(t.volume)) d.volume = t.volume;
        if (!isNaN(t.pan)) d.pan = t.pan;
        d.peak = isNaN(t.peak) ? R.SILENCE : t.peak;
        d.peakHold = isNaN(t.peakHold) ? R.SILENCE : t.peakHold;
        // The clip light latches on what the host reported; a tap clears it.
        if (R.clips(d.peak) || R.clips(d.peakHold)) row.clipped = true;
        // A track found by its name that now has another: tracks moved.
        if (view.tracks && !full && !t.cut && byName[t.id] !== undefined && byName[t.id] !== t.name) needResolve = true;
      }
      if (full || want)
        rows.forEach(function (row, id) {
          if (want ? !want.has(id) : !seen.has(id)) {
            dropRow(row);
            changed = true;
          }
        });
      if (changed) {
        var ids = want
          ? shownIds.filter(function (id) {
              return rows.has(id);
            })
          : Array.from(rows.keys()).sort(function (a, b) {
              return a - b;
            });
        var list_ = $('tracks');
        for (var k = 0; k < ids.length; k++) list_.appendChild(rows.get(ids[k]).el);
      }
      $('empty').textContent = view.tracks ? 'None of the tracks of this view is in the session.' : 'The session has no tracks.';
      $('empty').hidden = rows.size > (rows.has(0) && !view.tracks ? 1 : 0);
      return touched;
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
    function setClass(el, name, on) {
      if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
    }

    function recording() {
      return (transport.state & R.PLAY.recording) !== 0;
    }

    // Renders the transport and the rows given (every row without them): a
    // poll renders the rows its reply brought; a row changed on this page
    // renders itself.
    function renderAll(only) {
      var st = transport.state;
      setText($('state'), R.playStateName(st));
      var play = st & R.PLAY.recording ? 'recording' : st & R.PLAY.paused ? 'paused' : st & R.PLAY.playing ? 'playing' : 'stopped';
      if (body.dataset.play !== play) {
        body.dataset.play = play;
        disarmAll(); // a confirmation asked in another state no longer fits
      }
      setPressed($('play'), (st & 3) === 1);
      setPressed($('pause'), (st & R.PLAY.paused) !== 0);
      setPressed($('record'), recording());
      setPressed($('repeat'), shown('repeat', transport.repeat !== 0));
      // Rows off the screen in a large session are drawn when they come
      // into view.
      var lazy = observer && rows.size > WINDOW_FROM;
      (only || rows).forEach(function (row) {
        if (lazy && !visible.has(row.id)) row.dirty = true;
        else renderRow(row);
      });
      clock();
    }

    function renderRow(row) {
      row.dirty = false;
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
      setClass(row.el, 'selected', sel);

      var g = shown('vol:' + id, d.volume);
      var p = R.gainToPos(g);
      if (row._vp !== p) {
        row._vp = p;
        row.capTrack.style.transform = 'translateX(' + (p * 100).toFixed(2) + '%)';
        setAttr(row.vol, 'aria-valuenow', Math.round(p * 100));
      }
      var db = R.formatDb(g);
      setText(row.db, db);
      setAttr(row.vol, 'aria-valuetext', db);

      var pan = shown('pan:' + id, d.pan);
      var pp = (pan + 1) / 2;
      if (row._pp !== pp) {
        row._pp = pp;
        row.panTrack.style.transform = 'translateX(' + (pp * 100).toFixed(2) + '%)';
        row.panFill.style.transform = 'translateX(' + (Math.min(pp, 0.5) * 100).toFixed(2) + '%) scaleX(' + Math.abs(pp - 0.5).toFixed(4) + ')';
        setAttr(row.pan, 'aria-valuenow', Math.round(pan * 100));
        var pt = R.formatPan(pan);
        setText(row.panv, pt);
        setAttr(row.pan, 'aria-valuetext', pt === 'C' ? 'centre' : pt.charAt(0) === 'L' ? pt.slice(1) + '% left' : pt.slice(1) + '% right');
      }

      // Meter and hold line show the host's last values as they are: no
      // easing, no fall between polls.
      var m = R.peakToPos(d.peak);
      if (row._m !== m) {
        row._m = m;
        row.mask.style.transform = 'scaleX(' + (1 - m).toFixed(4) + ')';
      }
      var h = R.peakToPos(d.peakHold);
      if (row._h !== h) {
        row._h = h;
        row.hold.style.transform = 'translateX(' + (h * 100).toFixed(2) + '%)'; // of the groove's width
        row.hold.style.visibility = h > 0 ? 'visible' : 'hidden';
      }
      if (row._clip !== row.clipped) {
        row._clip = row.clipped;
        setClass(row.el, 'clipped', row.clipped);
        setPressed(row.db, row.clipped);
        setAttr(row.db, 'aria-label', row.clipped ? 'Clipped: tap to clear' : 'Clip light');
      }
    }

    // The clock changes every frame while playing. Its characters are cells
    // of a fixed size, each a strip of the glyphs it can show moved by a
    // transform: a new time changes no layout. The text itself is in the
    // data-time and aria-label attributes.
    var GLYPHS = '0123456789-';
    var posEl = $('pos');
    var cells = [];
    var cellShape = '';
    function shapeOf(text) {
      return text.replace(/[0-9-]/g, 'd');
    }
    function buildClock(text) {
      posEl.textContent = '';
      cells = [];
      cellShape = shapeOf(text);
      for (var i = 0; i < text.length; i++) {
        var c = document.createElement('span');
        if (cellShape.charAt(i) === 'd') {
          c.className = 'cell';
          var strip = document.createElement('span');
          strip.className = 'strip';
          strip.textContent = GLYPHS.split('').join('\n');
          c.appendChild(strip);
          cells.push(strip);
        } else {
          c.className = 'sep';
          c.textContent = text.charAt(i);
          cells.push(null);
        }
        posEl.appendChild(c);
      }
    }
    function showTime(text) {
      if (posEl._time === text) return;
      posEl._time = text;
      if (shapeOf(text) !== cellShape) buildClock(text);
      for (var i = 0; i < text.length; i++) {
        var strip = cells[i];
        if (!strip) continue;
        var k = GLYPHS.indexOf(text.charAt(i));
        if (strip._k === k) continue;
        strip._k = k;
        strip.style.transform = 'translateY(' + ((-k * 100) / GLYPHS.length).toFixed(4) + '%)';
      }
      posEl.setAttribute('data-time', text);
      posEl.setAttribute('aria-label', 'Position ' + text);
    }

    // The position counts on between replies while playing (at most a quarter
    // of a second past the last one, so a stalled host shows a stopped clock).
    var raf = 0;
    function clock() {
      var pos = transport.position;
      var running = (transport.state & 3) === 1 && conn === 'ok' && !document.hidden;
      if (running) pos += Math.min(250, performance.now() - transportAt) / 1000;
      showTime(R.formatTime(pos));
      // Every second frame is enough for a clock of milliseconds.
      if (running && !raf)
        raf = requestAnimationFrame(function () {
          raf = requestAnimationFrame(function () {
            raf = 0;
            clock();
          });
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
        clipped: false,
        nameBtn: q('.name'),
        label: q('.label'),
        sw: {},
        vol: q('.vol'),
        pan: q('.pan'),
        capTrack: q('.vol .captrack'),
        panTrack: q('.pan .captrack'),
        panFill: q('.panfill'),
        mask: q('.mask'),
        hold: q('.holdtrack'),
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
      row.nameBtn.addEventListener('click', function () {
        if (view.layout !== 'meters') toggleSwitch(row, 'selected');
      });
      row.db.addEventListener('click', function () {
        row.clipped = false;
        renderRow(row);
      });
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
    // tap puts it at its home (0 dB, centre); arrow keys step it. While a
    // finger is on it, the host's values for it (another device moving the
    // same fader) are not shown; the finger's value is sent on release.
    function attachFader(el, f) {
      var drag = null;
      var lastTap = -1e9;
      var off = function () {
        return view.layout === 'meters';
      };
      function apply(p, hold, dragged) {
        p = Math.max(0, Math.min(1, p));
        f.set(dragged ? f.snap(p) : p, hold);
        var row = rows.get(+el.closest('.track').dataset.id);
        if (row) renderRow(row);
      }
      el.addEventListener('pointerdown', function (e) {
        if (drag || (e.pointerType === 'mouse' && e.button !== 0) || conn !== 'ok' || off()) return;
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
        if (off()) return;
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

    // ---- dialogs ----
    function openDialog(dlg) {
      if (typeof dlg.showModal === 'function') dlg.showModal();
      else dlg.setAttribute('open', '');
    }
    function closeDialog(dlg) {
      if (typeof dlg.close === 'function') dlg.close();
      else dlg.removeAttribute('open');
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
      openDialog(dlg);
      input.focus();
      input.select();
    }
    function closeRename() {
      renaming = null;
      closeDialog(dlg);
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
      // A view that names this track follows it to its new name.
      if (view.tracks && byName[row.id] !== undefined) {
        view.tracks.forEach(function (t) {
          if (t.name === byName[row.id]) t.name = name;
        });
        byName[row.id] = name;
        history.replaceState(null, '', '#' + R.formatView(view));
      }
      renderRow(row);
      closeRename();
    });

    // ---- record safety: a hold or a second tap ----
    // Record always asks for it; while recording, so do Stop, Play/stop and
    // Undo (and pad buttons that run one of them). The view can turn it off.
    function guardedName(cmds) {
      var list = R.splitCommands(cmds);
      var names = recording() ? ['record', 'stop', 'playStop', 'undo'] : ['record'];
      for (var i = 0; i < names.length; i++) {
        var own = R.splitCommands(ACTIONS[names[i]] || '');
        // 1013 reaches the host's record function whatever actions.txt says.
        if (names[i] === 'record') own.push(String(R.RECORD_COMMAND));
        for (var j = 0; j < list.length; j++)
          for (var k = 0; k < own.length; k++) if (R.sameCommand(list[j], own[k])) return names[i];
      }
      return '';
    }
    var CONFIRM_TEXT = {
      record: function () {
        return recording() ? 'end the take' : 'start recording';
      },
      stop: function () {
        return 'stop recording';
      },
      playStop: function () {
        return 'stop recording';
      },
      undo: function () {
        return 'undo while recording';
      },
    };
    var armed = null; // { el, until, timer }
    function disarmAll() {
      if (!armed) return;
      clearTimeout(armed.timer);
      armed.el.classList.remove('confirm');
      armed = null;
      $('confirm').hidden = true;
    }
    function arm(el, what, how) {
      disarmAll();
      armed = { el: el, until: performance.now() + CONFIRM_MS };
      armed.timer = setTimeout(disarmAll, CONFIRM_MS);
      el.classList.add('confirm');
      var c = $('confirm');
      c.textContent = how + ' to ' + CONFIRM_TEXT[what]() + (el === body ? '.' : ' (or hold it).');
      c.hidden = false;
    }
    // Runs `cmds` for a press of `el`, or asks for the gesture first.
    function press(el, cmds, label) {
      var what = view.safe ? guardedName(cmds) : '';
      if (!what) {
        enqueue(null, cmds);
        return;
      }
      if (armed && armed.el === el && performance.now() < armed.until) {
        disarmAll();
        enqueue(null, cmds);
        return;
      }
      arm(el, what, label);
    }
    // A hold of HOLD_MS on a guarded button runs it (the click that follows
    // the hold is then ignored).
    var holding = null;
    document.addEventListener('pointerdown', function (e) {
      var b = e.target.closest('[data-action],[data-pad]');
      if (!b || (e.pointerType === 'mouse' && e.button !== 0)) return;
      b._held = false;
      var cmds = commandsOf(b);
      if (!cmds || !view.safe || !guardedName(cmds)) return;
      cancelHold();
      b.classList.add('holding');
      holding = {
        el: b,
        timer: setTimeout(function () {
          b.classList.remove('holding');
          holding = null;
          b._held = true;
          disarmAll();
          enqueue(null, cmds);
        }, HOLD_MS),
      };
    });
    function cancelHold() {
      if (!holding) return;
      clearTimeout(holding.timer);
      holding.el.classList.remove('holding');
      holding = null;
    }
    ['pointerup', 'pointercancel'].forEach(function (t) {
      document.addEventListener(t, cancelHold);
    });
    document.addEventListener('pointerout', function (e) {
      if (holding && e.target === holding.el && !holding.el.contains(e.relatedTarget)) cancelHold();
    });
    document.addEventListener('contextmenu', function (e) {
      if (e.target.closest && e.target.closest('[data-action],[data-pad]')) e.preventDefault();
    });

    function commandsOf(b) {
      if (b.dataset.pad !== undefined) {
        var btn = view.pad[+b.dataset.pad];
        return btn ? btn.commands : '';
      }
      return ACTIONS[b.dataset.action] || '';
    }

    // ---- buttons with fixed commands, and the pad ----
    document.addEventListener('click', function (e) {
      var b = e.target.closest('[data-action],[data-pad]');
      if (!b) return;
      if (b._held) {
        b._held = false;
        return;
      }
      var cmds = commandsOf(b);
      if (cmds) press(b, cmds, 'Tap ' + (b.getAttribute('aria-label') || b.textContent.trim()) + ' again');
    });
    // With a keyboard (a tablet's): the space bar plays and stops, where it
    // does not already press a button or move a fader.
    document.addEventListener('keydown', function (e) {
      if (e.key !== ' ' || e.repeat || e.ctrlKey || e.metaKey || e.altKey) return;
      if (e.target !== document.body && e.target !== document.documentElement) return;
      e.preventDefault();
      if (ACTIONS.playStop) press(document.body, ACTIONS.playStop, 'Press the space bar again');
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

    function buildPad() {
      var pad = $('pad');
      pad.textContent = '';
      view.pad.forEach(function (b, i) {
        var el = document.createElement('button');
        el.type = 'button';
        el.dataset.pad = String(i);
        el.textContent = b.label;
        el.title = b.commands;
        pad.appendChild(el);
      });
      pad.hidden = view.pad.length === 0;
    }

    // ---- share: a QR code of this page's address ----
    var shareDlg = $('share-dlg');
    $('share').addEventListener('click', function () {
      var url = location.href;
      var code = QR.encode(url);
      var note = '';
      if (!code) {
        url = location.href.replace(/#.*$/, '');
        code = QR.encode(url);
        note = 'This view is too long for a code: the code opens the page with all tracks.';
      }
      if (/^(localhost|127\.|\[::1\])/.test(location.hostname))
        note = 'This address works on this machine only: open the page by the address of the network (wendal-host prints it) to share it.';
      $('share-qr').innerHTML = code ? QR.toSvg(code, 'QR code of ' + url) : '';
      $('share-url').textContent = url;
      $('share-note').textContent = note;
      $('share-note').hidden = !note;
      openDialog(shareDlg);
    });
    $('share-close').addEventListener('click', function () {
      closeDialog(shareDlg);
    });

    // ---- the view editor ----
    var editDlg = $('view-dlg');
    var editing = null; // the view being edited
    var editorNeedsList = false; // the editor waits for a fresh list of every track
    // The editor's list of tracks; `keep` keeps the ticks the user has made.
    function fillEditorTracks(keep) {
      var box = $('view-tracks');
      var chosen = {};
      var all = keep ? $('view-all').checked : !editing.tracks;
      var boxes = box.querySelectorAll('input[type=checkbox]');
      if (keep)
        for (var i = 0; i < boxes.length; i++) chosen[boxes[i].value] = boxes[i].checked;
      else if (!all)
        R.resolveView(editing.tracks, fullList).ids.forEach(function (id) {
          chosen[id] = true;
        });
      box.textContent = '';
      $('view-all').checked = all;
      fullList.forEach(function (t) {
        var label = document.createElement('label');
        var cb = document.createElement('input');
        cb.type = 'checkbox';
        cb.value = String(t.id);
        cb.checked = all || !!chosen[t.id];
        cb.disabled = all;
        cb.dataset.name = t.name;
        var num = document.createElement('span');
        num.className = 'num';
        num.textContent = t.id ? String(t.id) : '';
        label.appendChild(cb);
        label.appendChild(num);
        label.appendChild(document.createTextNode(t.name));
        box.appendChild(label);
      });
    }
    function padRow(b) {
      var rowEl = document.createElement('div');
      rowEl.className = 'padrow';
      var l = document.createElement('input');
      l.className = 'pad-label';
      l.placeholder = 'Label';
      l.maxLength = 24;
      l.value = b.label;
      l.setAttribute('aria-label', 'Button label');
      var c = document.createElement('input');
      c.className = 'pad-cmds';
      c.placeholder = '1030;1020';
      c.value = b.commands;
      c.setAttribute('aria-label', 'Action number or commands');
      c.autocapitalize = 'off';
      c.spellcheck = false;
      var x = document.createElement('button');
      x.type = 'button';
      x.className = 'small';
      x.textContent = '✕';
      x.setAttribute('aria-label', 'Remove this button');
      x.addEventListener('click', function () {
        rowEl.remove();
        checkEditor();
      });
      l.addEventListener('input', checkEditor);
      c.addEventListener('input', checkEditor);
      rowEl.appendChild(l);
      rowEl.appendChild(c);
      rowEl.appendChild(x);
      $('view-pad').appendChild(rowEl);
    }
    // The view the editor shows, or an error text.
    function editorView() {
      var v = R.defaultView();
      if (!$('view-all').checked) {
        v.tracks = [];
        var boxes = $('view-tracks').querySelectorAll('input[type=checkbox]');
        for (var i = 0; i < boxes.length; i++)
          if (boxes[i].checked) v.tracks.push({ id: +boxes[i].value, name: boxes[i].dataset.name || null });
      }
      var lay = editDlg.querySelector('input[name=layout]:checked');
      v.layout = lay ? lay.value : 'full';
      v.safe = $('view-safe').checked;
      var rowsEl = $('view-pad').querySelectorAll('.padrow');
      for (var k = 0; k < rowsEl.length; k++) {
        var label = rowsEl[k].querySelector('.pad-label').value.trim();
        var cmds = rowsEl[k].querySelector('.pad-cmds').value;
        if (!label && !cmds.trim()) continue;
        if (!label) return { error: 'Button ' + (k + 1) + ': type a label.' };
        var problem = R.commandProblem(cmds);
        if (problem) return { error: 'Button ' + (k + 1) + ': ' + problem };
        v.pad.push({ label: label, commands: R.splitCommands(cmds).join(';') });
      }
      return { view: v };
    }
    function checkEditor() {
      var r = editorView();
      $('view-err').textContent = r.error || '';
      $('view-ok').disabled = !!r.error;
      return r;
    }
    $('edit-view').addEventListener('click', function () {
      editing = R.parseView(location.hash);
      fillEditorTracks(false);
      editorNeedsList = true;
      needResolve = needFull = true; // the next poll brings every name
      var lay = editDlg.querySelector('input[name=layout][value="' + editing.layout + '"]');
      if (lay) lay.checked = true;
      $('view-safe').checked = editing.safe;
      $('view-pad').textContent = '';
      editing.pad.forEach(padRow);
      checkEditor();
      openDialog(editDlg);
    });
    $('view-all').addEventListener('change', function () {
      var boxes = $('view-tracks').querySelectorAll('input[type=checkbox]');
      for (var i = 0; i < boxes.length; i++) {
        boxes[i].disabled = this.checked;
        if (this.checked) boxes[i].checked = true;
      }
    });
    $('view-add').addEventListener('click', function () {
      padRow({ label: '', commands: '' });
      checkEditor();
    });
    $('view-cancel').addEventListener('click', function () {
      editing = null;
      closeDialog(editDlg);
    });
    $('view-form').addEventListener('submit', function (e) {
      e.preventDefault();
      var r = checkEditor();
      if (r.error) return;
      editing = null;
      closeDialog(editDlg);
      var hash = R.formatView(r.view);
      if (hash !== location.hash.replace(/^#/, '')) {
        if (hash) location.hash = hash; // applied by the hashchange that follows
        else {
          history.pushState(null, '', location.pathname + location.search);
          applyView();
        }
      }
    });

    // ---- screen awake ----
    // The Wake Lock where the browser grants it (it needs a secure context,
    // which a page over plain HTTP on the LAN is not), otherwise a muted,
    // looping, inline video made here. Both end when the page is hidden and
    // come back when it is shown.
    var wake = { on: false, lock: null, video: null, clip: null };
    function setWake(state) {
      body.dataset.wake = state;
      setPressed($('awake'), wake.on);
    }
    function makeVideo() {
      if (wake.video) return Promise.resolve(wake.video);
      var canvas = document.createElement('canvas');
      canvas.width = canvas.height = 16;
      var g = canvas.getContext('2d');
      var frame = 0;
      var draw = function () {
        g.fillStyle = frame++ % 2 ? '#010101' : '#020202';
        g.fillRect(0, 0, 16, 16);
      };
      draw();
      var video = document.createElement('video');
      video.className = 'awake-video';
      video.muted = true;
      video.defaultMuted = true;
      video.loop = true;
      video.playsInline = true;
      video.setAttribute('muted', '');
      video.setAttribute('playsinline', '');
      video.setAttribute('aria-hidden', 'true');
      body.appendChild(video);
      wake.video = video;
      if (typeof canvas.captureStream !== 'function') return Promise.resolve(video);
      var stream = canvas.captureStream(4);
      var painter = setInterval(draw, 250);
      // A short clip recorded from the canvas loops by itself; where the
      // browser cannot record, the live canvas stream plays instead.
      return new Promise(function (resolve) {
        var done = function (src) {
          clearInterval(painter);
          if (src) {
            video.src = src;
            stream.getTracks().forEach(function (t) {
              t.stop();
            });
          } else {
            video.srcObject = stream;
            setInterval(draw, 1000);
          }
          resolve(video);
        };
        if (typeof MediaRecorder !== 'function') return done(null);
        try {
          var chunks = [];
          var rec = new MediaRecorder(stream);
          rec.ondataavailable = function (ev) {
            if (ev.data && ev.data.size) chunks.push(ev.data);
          };
          rec.onstop = function () {
            done(chunks.length ? URL.createObjectURL(new Blob(chunks, { type: rec.mimeType || 'video/webm' })) : null);
          };
          rec.start();
          setTimeout(function () {
            rec.stop();
          }, 1000);
        } catch (err) {
          done(null);
        }
      });
    }
    function playVideo() {
      return makeVideo().then(function (v) {
        if (!wake.on || document.hidden) return;
        var p = v.play();
        var ok = function () {
          if (wake.on) setWake('video');
        };
        if (p && p.then)
          p.then(ok, function () {
            setWake('failed');
          });
        else ok();
      });
    }
    function takeWake() {
      if (!wake.on || document.hidden) return;
      if (navigator.wakeLock && window.isSecureContext) {
        navigator.wakeLock.request('screen').then(
          function (lock) {
            if (!wake.on || document.hidden) {
              lock.release();
              return;
            }
            wake.lock = lock;
            setWake('lock');
            lock.addEventListener('release', function () {
              if (wake.lock === lock) wake.lock = null;
            });
          },
          function () {
            playVideo();
          }
        );
      } else {
        playVideo();
      }
    }
    function dropWake() {
      if (wake.lock) {
        var l = wake.lock;
        wake.lock = null;
        l.release().catch(function () {});
      }
      if (wake.video) wake.video.pause();
      setWake(wake.on ? 'paused' : 'off');
    }
    $('awake').addEventListener('click', function () {
      wake.on = !wake.on;
      if (wake.on) {
        setWake('starting');
        takeWake();
      } else dropWake();
    });

    // A hidden page stops polling and lets the screen sleep; both start again
    // when it is shown.
    document.addEventListener('visibilitychange', function () {
      if (!document.hidden && !inflight) schedule(0);
      if (document.hidden) {
        cancelHold();
        disarmAll();
        if (wake.on) dropWake();
      } else if (wake.on) takeWake();
      clock();
    });
    window.addEventListener('online', function () {
      if (!inflight) schedule(0);
    });

    body.dataset.layout = view.layout;
    setWake('off');
    buildPad();
    loadActions();
    setConn('connecting');
    schedule(0);
  })(Remote);
