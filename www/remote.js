// The remote-control page's pure part: reply parsing, value conversions,
// command texts, views and actions.txt. No DOM here, so that plain node can
// load this file and test it; the other scripts drive the page with it.
'use strict';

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
