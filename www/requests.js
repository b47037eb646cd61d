// Requests to the host: one command request in flight at a time; the
// commands of what the user does ride on the next one. Where the host
// offers it, the state arrives over one event stream and command requests
// go only when there is something to send (and once a second for the
// clock); otherwise the page polls. The queue's decisions, the choice of
// what a poll asks for or a stream watches, the stream's framing and the
// deadlines are plain objects (node tests them); Requests.link drives them
// in the page.
'use strict';

var Requests = (function () {
  // Every request of the page carries this header: the host answers the
  // command URL only to pages that send it, which a page of another site
  // cannot do without the host's leave. The early poll in index.html sends
  // the same.
  var HEADERS = { 'X-Wendal-Remote': '1' };
  var POLL = 'TRANSPORT;NTRACK;TRACK';
  var MAX_PATH = 1500; // commands beyond this wait for the next request
  // In a large session only the rows on screen (and the master) are asked
  // for at the full rate; the whole list comes every FULL_EVERY polls and
  // whenever the number of tracks changes.
  var WINDOW_FROM = 48;
  var FULL_EVERY = 20;

  // ---- the queue of commands and the values shown before the host has them ----
  function CommandQueue() {
    this.items = []; // { key, cmd }; a new command with the key of a queued one replaces it
    this.pending = new Map(); // key -> { value, seq, hold }
    this.taken = new Map(); // key -> how many of its commands requests have carried
  }
  CommandQueue.prototype.add = function (key, cmd) {
    var q = this.items;
    if (key === 'undo') {
      // One undo point after everything queued before it.
      this.items = q.filter(function (x) {
        return x.key !== 'undo';
      });
      this.items.push({ key: key, cmd: cmd });
      return;
    }
    var i = -1;
    if (key) for (var k = 0; k < q.length; k++) if (q[k].key === key) i = k;
    if (i >= 0) q[i].cmd = cmd;
    else q.push({ key: key, cmd: cmd });
  };
  CommandQueue.prototype.size = function () {
    return this.items.length;
  };
  // The commands of request `seq`, in their order, that fit in `room`
  // characters (each with its ";"); a command longer than any request is
  // dropped. Their shown values wait for the reply to request `seq`.
  CommandQueue.prototype.take = function (room, seq) {
    var cmds = [];
    var len = 0;
    while (this.items.length && len + this.items[0].cmd.length + 1 <= room) {
      var q = this.items.shift();
      cmds.push(q.cmd);
      len += q.cmd.length + 1;
      var p = q.key && this.pending.get(q.key);
      if (p) p.seq = seq;
      if (q.key) this.taken.set(q.key, this.sent(q.key) + 1);
    }
    if (this.items.length && !cmds.length) this.items.shift();
    return cmds;
  };
  CommandQueue.prototype.sent = function (key) {
    return this.taken.get(key) || 0;
  };
  // Takes back the command of `key` that waits and the value it shows.
  CommandQueue.prototype.drop = function (key) {
    this.items = this.items.filter(function (x) {
      return x.key !== key;
    });
    this.pending.delete(key);
  };
  // Shows `value` for `key` until a reply to the request that carried it;
  // while `hold` is set (a finger on a fader) replies do not end it.
  CommandQueue.prototype.show = function (key, value, hold) {
    this.pending.set(key, { value: value, seq: Infinity, hold: !!hold });
  };
  CommandQueue.prototype.release = function (key) {
    var p = this.pending.get(key);
    if (p) p.hold = false;
  };
  CommandQueue.prototype.held = function (key) {
    var p = this.pending.get(key);
    return !!(p && p.hold);
  };
  CommandQueue.prototype.shown = function (key, hostValue) {
    var p = this.pending.get(key);
    return p ? p.value : hostValue;
  };
  // The reply to request `seq` arrived: the values it carried are the host's now.
  CommandQueue.prototype.replied = function (seq) {
    var pending = this.pending;
    pending.forEach(function (p, key) {
      if (!p.hold && p.seq <= seq) pending.delete(key);
    });
  };
  // A request failed: what was sent may or may not have reached the host;
  // what waits is dropped (a play pressed now must not start the transport
  // whenever the host comes back).
  CommandQueue.prototype.clear = function () {
    this.items = [];
    this.pending.clear();
  };

  // ---- how long a reply may take ----
  // The time-out follows the round trips measured, as TCP's does: the
  // smoothed time and its spread, never under MIN_TIMEOUT_MS; each time-out
  // doubles it until a reply comes. The page calls the host quiet (stale)
  // once no reply came for STALE_MS, or on a slow link for twice the usual
  // round trip or half as long again as the last one.
  var MIN_TIMEOUT_MS = 3000;
  var MAX_TIMEOUT_MS = 30000;
  var STALE_MS = 1500;
  var RECENT = 8; // round trips that count as measured lately
  function Timing() {
    this.srtt = NaN; // ms
    this.rttvar = 0;
    this.last = NaN; // the last round trip
    this.recent = [];
    this.backoff = 1;
  }
  // A round trip that spanned a stall of the host (`stalled`) is no
  // measure of the link: it counts for the time-out, not for deadlines.
  Timing.prototype.reply = function (ms, stalled) {
    this.last = ms;
    if (!stalled) this.recent.push(ms);
    if (this.recent.length > RECENT) this.recent.shift();
    if (isNaN(this.srtt)) {
      this.srtt = ms;
      this.rttvar = ms / 2;
    } else {
      this.rttvar = 0.75 * this.rttvar + 0.25 * Math.abs(this.srtt - ms);
      this.srtt = 0.875 * this.srtt + 0.125 * ms;
    }
    this.backoff = 1;
  };
  Timing.prototype.timedOut = function () {
    this.backoff = Math.min(this.backoff * 2, 64);
  };
  Timing.prototype.timeout = function () {
    // Half the trip at least above it: a steady link's spread falls to
    // nothing, its replies' time does not.
    var base = isNaN(this.srtt) ? MIN_TIMEOUT_MS : Math.max(MIN_TIMEOUT_MS, this.srtt + Math.max(4 * this.rttvar, this.srtt / 2));
    return Math.min(MAX_TIMEOUT_MS, base * this.backoff);
  };
  // The longest of the round trips measured lately (0 before the first).
  Timing.prototype.longest = function () {
    return this.recent.length ? Math.max.apply(null, this.recent) : 0;
  };
  Timing.prototype.stale = function () {
    return isNaN(this.srtt) ? STALE_MS : Math.max(STALE_MS, 2 * this.srtt, 1.5 * this.last);
  };

  // ---- the server's clock and the deadline of what the page sends ----
  // The host's clock (CLOCK, and every event's id) as last received, and
  // the page's own clock then: the host's now is guessed as that plus the
  // time since (late by the trip back, which the deadline's margin covers).
  var DEADLINE_MS = 2000;
  function ServerClock() {
    this.ms = NaN;
    this.at = NaN;
  }
  ServerClock.prototype.got = function (ms, at) {
    if (isFinite(ms)) {
      this.ms = ms;
      this.at = at;
    }
  };
  ServerClock.prototype.known = function () {
    return !isNaN(this.ms);
  };
  ServerClock.prototype.now = function (at) {
    return this.ms + (at - this.at);
  };
  // The deadline of a command request sent at `at`: 2 s and the longest
  // round trip of late after the host's clock now, so that a slow link
  // still runs what it carries and a stalled host never runs it later.
  function deadline(clock, timing, at) {
    return Math.ceil(clock.now(at) + DEADLINE_MS + timing.longest());
  }
  // The CLOCK value in a reply, or NaN.
  function clockOf(text) {
    var m = /(?:^|\n)CLOCK\t(\d+)\n/.exec(text);
    return m ? +m[1] : NaN;
  }
  // True when the host did not run a list because its deadline had passed.
  function pastDeadline(text) {
    return /(?:^|\n)NOTRUN\tDEADLINE\t/.test(text);
  }

  // ---- the event stream's framing ----
  // Chunks of the stream in, events ({ id, data }: data is the reply text,
  // one line per data line) and the number of comment lines out.
  function EventParser() {
    this.rest = '';
    this.data = null;
    this.id = '';
  }
  EventParser.prototype.feed = function (chunk) {
    var out = { events: [], comments: 0 };
    var buf = this.rest + chunk;
    var from = 0;
    var nl;
    while ((nl = buf.indexOf('\n', from)) >= 0) {
      var line = buf.slice(from, nl);
      from = nl + 1;
      if (line.charAt(line.length - 1) === '\r') line = line.slice(0, -1);
      if (line === '') {
        if (this.data !== null) out.events.push({ id: this.id, data: this.data });
        this.data = null;
      } else if (line.charAt(0) === ':') {
        out.comments++;
      } else {
        var c = line.indexOf(':');
        var field = c < 0 ? line : line.slice(0, c);
        var value = c < 0 ? '' : line.slice(line.charAt(c + 1) === ' ' ? c + 2 : c + 1);
        if (field === 'data') this.data = (this.data === null ? '' : this.data) + value + '\n';
        else if (field === 'id') this.id = value;
      }
    }
    this.rest = buf.slice(from);
    return out;
  };

  // ---- what a poll asks for ----
  function PollPlan() {
    this.needFull = true; // the next poll lists every track
    this.needResolve = true; // a view finds its tracks again by their names
    this.sinceFull = 0;
  }
  // s: { viewTracks (the view's items or null), shownIds (ids the view
  // resolved to, or null), rows (rows shown), visible (ids on screen),
  // windowed (the page knows which rows are on screen) }.
  // Returns { text, full }: the state commands, and whether they list every track.
  PollPlan.prototype.next = function (s, R) {
    if (s.viewTracks) {
      // A view asks for its own tracks only, once it knows which they are.
      if (this.needResolve || !s.shownIds) {
        this.needResolve = false;
        return { text: POLL, full: true };
      }
      return { text: viewText(s, R), full: false };
    }
    var r = visibleRange(s);
    var lo = r.lo;
    var hi = r.hi;
    if (!s.windowed || s.rows <= WINDOW_FROM || this.needFull || ++this.sinceFull >= FULL_EVERY || hi < 0) {
      this.sinceFull = 0;
      this.needFull = false;
      return { text: POLL, full: true };
    }
    return { text: 'TRANSPORT;NTRACK;TRACK/0;TRACK/' + lo + '-' + hi, full: false };
  };

  // The tracks on screen besides the master: { lo, hi }, hi -1 for none.
  function visibleRange(s) {
    var lo = Infinity;
    var hi = -1;
    s.visible.forEach(function (id) {
      if (id > 0) {
        lo = Math.min(lo, id);
        hi = Math.max(hi, id);
      }
    });
    return { lo: lo, hi: hi };
  }
  // The list of a view whose tracks are known.
  function viewText(s, R) {
    return ['TRANSPORT', 'NTRACK'].concat(R.trackCommands(s.shownIds)).join(';');
  }

  // What a stream watches (s as for next): what the page shows. A view
  // not yet resolved, a small session or one whose screen is not known:
  // every track; a view: its tracks; a large session: the master and the
  // rows on screen (its whole list comes by command requests now and then).
  PollPlan.prototype.watch = function (s, R) {
    if (s.viewTracks) {
      if (!s.shownIds) return { text: POLL, full: true };
      return { text: viewText(s, R), full: false };
    }
    var r = visibleRange(s);
    var lo = r.lo;
    var hi = r.hi;
    if (!s.windowed || s.rows <= WINDOW_FROM || hi < 0) return { text: POLL, full: true };
    return { text: 'TRANSPORT;NTRACK;TRACK/0;TRACK/' + lo + '-' + hi, full: false };
  };

  // ---- in the page ----
  // A GET of `path` with the page's header; opts: fetch options besides.
  function request(path, opts) {
    var o = { credentials: 'same-origin', headers: HEADERS };
    for (var k in opts) o[k] = opts[k];
    return fetch(path, o);
  }

  // The poll loop of the page `app` (see app.js): app.view, app.conn and
  // the app.onReply and app.setConn hooks; gives app enqueue, change,
  // release, held, undoPoint, shown and schedule.
  function link(app) {
    var R = app.R;
    var POLL_MS = 100; // pause between polls, from the start of one to the next
    var BUSY_MS = 40; // the same while commands wait to be sent
    var ACTIONS_RETRY_MS = 5000;
    // Undo points created after each change, so that the host's Undo takes
    // the remote's changes back one at a time.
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
    var queue = new CommandQueue();
    var plan = new PollPlan();
    var timing = new Timing();
    var staleTimer = 0;
    var stalls = 0; // times the host went quiet (a stream's events or a request's reply)
    var inflight = false;
    var timer = 0;
    var dueAt = 0;
    var lastStart = -1e9;
    var seq = 0;
    var failures = 0;
    var actionsAsked = -1e9;
    app.plan = plan;
    app.actions = {};
    app.actionsLoaded = false;

    function schedule(ms) {
      var at = performance.now() + ms;
      if (timer && dueAt <= at) return;
      clearTimeout(timer);
      dueAt = at;
      timer = setTimeout(poll, ms);
    }
    // A poll now, unless one is in flight.
    function pollNow() {
      if (inflight) return;
      clearTimeout(timer);
      timer = 0;
      schedule(0);
    }

    function enqueue(key, cmd) {
      if (app.conn !== 'ok') return false;
      queue.add(key, cmd);
      if (!inflight) schedule(Math.max(0, lastStart + BUSY_MS - performance.now()));
      return true;
    }
    // Shows `value` for `key` at once and sends `cmd`; while `hold` is set
    // (a finger on a fader) the host's values for it are not shown.
    function change(key, value, cmd, hold) {
      if (app.conn !== 'ok') return;
      queue.show(key, value, hold);
      enqueue(key, cmd);
    }

    // The commands of the page's own buttons, from actions.txt.
    function loadActions() {
      actionsAsked = performance.now();
      request('actions.txt', { cache: 'no-cache' })
        .then(function (r) {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.text();
        })
        .then(
          function (text) {
            var a = R.parseActions(text);
            app.actions = a.actions;
            app.actionsLoaded = true;
            document.body.dataset.actions = 'ok';
            if (a.problems.length) console.warn('actions.txt: left out ' + a.problems.join('; '));
          },
          function (err) {
            document.body.dataset.actions = 'missing';
            console.warn('actions.txt could not be read: ' + err.message);
          }
        );
    }

    // Stale: no reply for timing.stale() since the last one (or since the
    // first request of a page shown again).
    function armStale() {
      clearTimeout(staleTimer);
      staleTimer = setTimeout(function () {
        staleTimer = 0;
        // Polling or streaming: a reply that spans this is no measure of the link.
        stalls++;
        if (!document.hidden && app.conn === 'ok') app.setConn('stale');
      }, streaming() ? STALE_MS : timing.stale());
    }

    // ---- the event stream ----
    // The page keeps one stream of what it shows while it is shown. It
    // reads it with fetch rather than EventSource: fetch sends the page's
    // header (no reliance on a Referer, which a browser may leave out) and
    // hands over the comment lines, by which a still session is told from a
    // stalled host. It polls instead where it cannot stream: no streaming
    // fetch, the setting "wendal.poll" = "1" in localStorage, a host that
    // answers the stream's address with something else (an older plug-in)
    // or refuses it, a stream whose first event does not come within
    // FIRST_EVENT_MS (a proxy that buffers); it tries again later.
    var STREAM_MS = 100; // least time between the stream's events
    var FIRST_EVENT_MS = 1500;
    var STREAM_POLL_MS = 1000; // command requests while streaming: the clock, round trips, STATUS
    var WATCH_DEBOUNCE_MS = 250; // a scroll or a new view replaces the stream after this
    var GIVE_UP_MS = 10000; // a stream quiet this long is closed and opened again
    var RETRY_SOON_MS = 1000; // a stream that ended or failed
    var RETRY_LATER_MS = 30000; // a stream refused, or whose first event did not come
    var clock = new ServerClock();
    var stateClock = -Infinity; // the host's clock at the last reply with state shown
    var stream = null; // { ctrl, words, full, live, headers, parser, started, timers }
    var streamAfter = canStream() ? 0 : Infinity; // no stream tried before this
    var shortStreams = 0; // streams in a row that ended soon after they started
    var watchTimer = 0;
    var lastFullAt = -1e9;

    function canStream() {
      try {
        if (window.localStorage.getItem('wendal.poll') === '1') return false;
      } catch (e) {
        /* no storage: stream */
      }
      return typeof ReadableStream === 'function' && typeof TextDecoder === 'function' && typeof AbortController === 'function';
    }
    function streaming() {
      return !!(stream && stream.live);
    }
    function showFeed() {
      document.body.dataset.feed = streaming() ? 'stream' : 'poll';
    }

    function closeStream() {
      var s = stream;
      if (!s) return;
      stream = null;
      clearTimeout(s.first);
      clearTimeout(s.quiet);
      s.ctrl.abort();
      showFeed();
    }
    // Back to polling; a stream is tried again after `ms`.
    function dropStream(ms) {
      closeStream();
      streamAfter = Math.max(streamAfter, performance.now() + ms);
      schedule(0);
    }

    function openStream() {
      closeStream();
      var w = plan.watch(app.pollState(), R);
      var s = { ctrl: new AbortController(), words: w.text, full: w.full, live: false, headers: false, parser: new EventParser(), started: performance.now(), first: 0, quiet: 0 };
      stream = s;
      s.first = setTimeout(function () {
        // Answered but silent: something between buffers it. Not answered
        // at all: the host may be stalled; polls tell.
        if (stream === s && !s.live) dropStream(s.headers ? RETRY_LATER_MS : RETRY_SOON_MS * 5);
      }, FIRST_EVENT_MS);
      request('/_/WATCH/' + STREAM_MS + ';' + w.text, { cache: 'no-store', signal: s.ctrl.signal })
        .then(function (r) {
          if (stream !== s) return r.body && r.body.cancel();
          var type = r.headers.get('Content-Type') || '';
          if (!r.ok || type.indexOf('text/event-stream') !== 0 || !r.body || !r.body.getReader) {
            // An older plug-in answers with an empty reply: polls only.
            dropStream(r.ok ? Infinity : RETRY_LATER_MS);
            return r.body && r.body.cancel();
          }
          s.headers = true;
          var reader = r.body.getReader();
          var dec = new TextDecoder();
          var pump = function () {
            return reader.read().then(function (x) {
              if (stream !== s) return reader.cancel();
              if (x.done) return ended(s);
              heard(s, s.parser.feed(dec.decode(x.value, { stream: true })));
              return pump();
            });
          };
          return pump();
        })
        .catch(function () {
          if (stream === s) dropStream(RETRY_SOON_MS);
        });
    }

    // The host ended the stream (a newer one from this address, the plug-in
    // going): again soon, unless that keeps happening.
    function ended(s) {
      shortStreams = performance.now() - s.started < 5000 ? shortStreams + 1 : 0;
      dropStream(shortStreams >= 2 ? RETRY_LATER_MS : RETRY_SOON_MS);
    }

    // Bytes of the stream came: the host is alive; events are shown.
    function heard(s, got) {
      var now = performance.now();
      for (var i = 0; i < got.events.length; i++) {
        var ev = got.events[i];
        if (!s.live) {
          s.live = true;
          clearTimeout(s.first);
          showFeed();
        }
        var id = +ev.id;
        clock.got(id, now);
        // An event older than a command reply shown would take back
        // what that reply showed.
        if (id < stateClock) continue;
        try {
          app.onReply(R.parseReply(ev.data), s.full);
        } catch (err) {
          console.error(err);
        }
        afterState();
      }
      if (!s.live) return;
      armStale();
      if (app.conn !== 'ok') app.setConn('ok');
      clearTimeout(s.quiet);
      s.quiet = setTimeout(function () {
        if (stream !== s) return;
        queue.clear();
        app.setConn('lost', new Error('the stream went quiet'));
        s.quiet = setTimeout(function () {
          if (stream === s) dropStream(RETRY_SOON_MS);
        }, Math.max(0, GIVE_UP_MS - timing.timeout()));
      }, timing.timeout());
    }

    // After state was shown: a full list asked for goes at once; a stream
    // watching something else is replaced soon.
    function afterState() {
      if (streaming() && listDue()) schedule(0);
      watchSoon();
    }
    // A full list (or a view's finding of its tracks) is to be asked for.
    function listDue() {
      return plan.needFull || (!!app.view.tracks && plan.needResolve);
    }
    function watchSoon() {
      if (!stream || watchTimer) return;
      watchTimer = setTimeout(function () {
        watchTimer = 0;
        if (stream && !document.hidden && plan.watch(app.pollState(), R).text !== stream.words) openStream();
      }, WATCH_DEBOUNCE_MS);
    }
    app.watchSoon = watchSoon;
    showFeed();
    document.addEventListener('visibilitychange', function () {
      if (document.hidden) {
        closeStream();
        clearTimeout(staleTimer);
        staleTimer = 0;
      }
    });

    // ---- command requests ----
    // Polling, every POLL_MS, with the state of what the page shows;
    // streaming, when commands wait, a full list is due or STREAM_POLL_MS
    // passed. Each one but the very first carries a deadline first (UNTIL),
    // and CLOCK last.
    function poll() {
      timer = 0;
      if (inflight || document.hidden) return;
      var now = performance.now();
      var live = streaming();
      var large = !app.view.tracks && app.windowed && app.rows.size > WINDOW_FROM;
      if (live && large && now - lastFullAt > FULL_EVERY * POLL_MS) plan.needFull = true;
      var words = !live || queue.size() || listDue() ? plan.next(app.pollState(), R) : null;
      if (words && words.full) lastFullAt = now;
      var mySeq = ++seq;
      var until = clock.known() ? 'UNTIL/' + deadline(clock, timing, now) : '';
      // Another part of the page (connect.js) may ride along with commands of
      // its own, first in the list; the reply goes to it as well.
      var ride = !window.wendalFirstPoll && window.wendalRideAlong ? window.wendalRideAlong.words() : '';
      var fixed = (until ? until.length + 1 : 0) + (ride ? ride.length + 1 : 0) + (words ? words.text.length + 1 : 0) + 6;
      var cmds = queue.take(MAX_PATH - 3 - fixed, mySeq);
      if (ride) cmds.unshift(ride);
      if (until) cmds.unshift(until);
      if (words) cmds.push(words.text);
      cmds.push('CLOCK');
      inflight = true;
      lastStart = now;
      var stallsThen = stalls;
      // The page's head starts the first poll while the scripts load.
      var early = window.wendalFirstPoll;
      window.wendalFirstPoll = null;
      if (early && cmds.join(';') !== POLL + ';CLOCK') early = null;
      var ctrl = early ? early.ctrl : typeof AbortController === 'function' ? new AbortController() : null;
      var timedOut = false;
      var t = setTimeout(function () {
        timedOut = true;
        if (ctrl) ctrl.abort();
      }, timing.timeout());
      if (!staleTimer) armStale();
      (early ? early.reply : request('/_/' + cmds.join(';'), { cache: 'no-store', signal: ctrl ? ctrl.signal : undefined }))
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
            var at = performance.now();
            clearTimeout(t);
            inflight = false;
            failures = 0;
            timing.reply(at - lastStart, stalls !== stallsThen);
            armStale();
            app.setConn('ok');
            var late = pastDeadline(text);
            var c = clockOf(text);
            if (!late) clock.got(c, at);
            try {
              queue.replied(mySeq);
              if (ride) window.wendalRideAlong.reply(text);
              if (late) {
                // Reached the host after its deadline: nothing ran, state included.
                console.warn('the host had a request only after its deadline; its commands did not run');
                if (words && words.full) plan.needFull = plan.needResolve = true;
              } else if (words) {
                if (!isNaN(c)) stateClock = c;
                app.onReply(R.parseReply(text), words.full);
              }
            } catch (err) {
              console.error(err);
            }
            if (!app.actionsLoaded && performance.now() - actionsAsked > ACTIONS_RETRY_MS) loadActions();
            if (!stream && at >= streamAfter && !document.hidden) openStream();
            else if (words) watchSoon();
            var since = performance.now() - lastStart;
            var pause = queue.size() ? BUSY_MS : streaming() && !listDue() ? STREAM_POLL_MS : POLL_MS;
            schedule(Math.max(0, pause - since));
          },
          function (err) {
            clearTimeout(t);
            inflight = false;
            failures++;
            if (timedOut) timing.timedOut();
            queue.clear();
            if (words && words.full && app.view.tracks) plan.needResolve = true;
            app.setConn('lost', err);
            schedule(R.backoff(failures));
          }
        );
    }

    app.enqueue = enqueue;
    app.change = change;
    app.release = function (key) {
      queue.release(key);
    };
    // Shows `value` for `key` against replies, sending nothing (yet).
    app.hold = function (key, value) {
      if (app.conn === 'ok') queue.show(key, value, true);
    };
    app.sent = function (key) {
      return queue.sent(key);
    };
    app.drop = function (key) {
      queue.drop(key);
    };
    app.held = function (key) {
      return queue.held(key);
    };
    app.shown = function (key, hostValue) {
      return queue.shown(key, hostValue);
    };
    app.undoPoint = function (what) {
      enqueue('undo', 'SET/UNDO/' + UNDO_TEXT[what]);
    };
    app.schedule = schedule;
    app.pollNow = pollNow;
    // A poll soon, unless one is in flight (the page shown again, back online).
    app.pollSoon = function () {
      if (!inflight) schedule(0);
    };
    app.loadActions = loadActions;
    app.streaming = streaming;
  }

  return {
    HEADERS: HEADERS,
    POLL: POLL,
    MAX_PATH: MAX_PATH,
    MIN_TIMEOUT_MS: MIN_TIMEOUT_MS,
    MAX_TIMEOUT_MS: MAX_TIMEOUT_MS,
    STALE_MS: STALE_MS,
    Timing: Timing,
    DEADLINE_MS: DEADLINE_MS,
    ServerClock: ServerClock,
    deadline: deadline,
    clockOf: clockOf,
    pastDeadline: pastDeadline,
    EventParser: EventParser,
    WINDOW_FROM: WINDOW_FROM,
    FULL_EVERY: FULL_EVERY,
    CommandQueue: CommandQueue,
    PollPlan: PollPlan,
    request: request,
    link: link,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = { Requests: Requests };
