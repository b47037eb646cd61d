// Remote control for the host: polls the transport and the tracks through the
// command URL and sends what the user does as commands in the next request.
// The commands of the page's own buttons (transport, undo, the bulk
// switches) come from actions.txt in the web root. Its pure part is
// remote.js, loaded before it (in two files, the page arrives sooner: the
// server sends each file at its own pace).
'use strict';

// Under node (the tests) this file gives the pure part.
if (typeof module === 'object' && module.exports && typeof document === 'undefined')
  module.exports = { Remote: require('./remote.js').Remote };

// ---------------------------------------------------------------------------
// Browser part.
// The page loads this file before remote.js and qr.js (it is the largest, so
// it is asked for first) and starts once all three have run.
if (typeof document !== 'undefined')
  document.addEventListener('DOMContentLoaded', function () {
    startRemote(Remote);
  });

function startRemote(R) {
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
      fetch('actions.txt', { cache: 'no-cache', credentials: 'same-origin', headers: { 'X-Wendal-Remote': '1' } })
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
      // Another part of the page (connect.js) may ride along with commands of
      // its own, first in the list; the reply goes to it as well.
      var ride = !window.wendalFirstPoll && window.wendalRideAlong ? window.wendalRideAlong.words() : '';
      var cmds = ride ? [ride] : [];
      var len = 3 + words.text.length + (ride ? ride.length + 1 : 0);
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
      // X-Wendal-Remote shows the server that this page sent the commands:
      // pages of other sites cannot send it (the Referer can be suppressed).
      (early ? early.reply : fetch('/_/' + cmds.join(';'), { cache: 'no-store', credentials: 'same-origin', headers: { 'X-Wendal-Remote': '1' }, signal: ctrl ? ctrl.signal : undefined }))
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
              if (ride) window.wendalRideAlong.reply(text);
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
        note = 'This address works on this machine only: open the page by the address of the network (the Connect a phone code above shows it) to share it.';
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
}
