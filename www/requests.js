// Requests to the host: one in flight at a time; the commands of what the
// user does ride on the next poll. The queue's decisions and the choice of
// what a poll asks for are plain objects (node tests them); Requests.link
// drives them in the page.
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
  function Timing() {
    this.srtt = NaN; // ms
    this.rttvar = 0;
    this.last = NaN; // the last round trip
    this.backoff = 1;
  }
  Timing.prototype.reply = function (ms) {
    this.last = ms;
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
  Timing.prototype.stale = function () {
    return isNaN(this.srtt) ? STALE_MS : Math.max(STALE_MS, 2 * this.srtt, 1.5 * this.last);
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
      return { text: ['TRANSPORT', 'NTRACK'].concat(R.trackCommands(s.shownIds)).join(';'), full: false };
    }
    var lo = Infinity;
    var hi = -1;
    s.visible.forEach(function (id) {
      if (id > 0) {
        lo = Math.min(lo, id);
        hi = Math.max(hi, id);
      }
    });
    if (!s.windowed || s.rows <= WINDOW_FROM || this.needFull || ++this.sinceFull >= FULL_EVERY || hi < 0) {
      this.sinceFull = 0;
      this.needFull = false;
      return { text: POLL, full: true };
    }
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
        if (!document.hidden && app.conn === 'ok') app.setConn('stale');
      }, timing.stale());
    }

    function poll() {
      timer = 0;
      if (inflight || document.hidden) return;
      var words = plan.next(app.pollState(), R);
      var mySeq = ++seq;
      // Another part of the page (connect.js) may ride along with commands of
      // its own, first in the list; the reply goes to it as well.
      var ride = !window.wendalFirstPoll && window.wendalRideAlong ? window.wendalRideAlong.words() : '';
      var cmds = queue.take(MAX_PATH - 3 - words.text.length - (ride ? ride.length + 1 : 0), mySeq);
      if (ride) cmds.unshift(ride);
      cmds.push(words.text);
      inflight = true;
      lastStart = performance.now();
      // The page's head starts the first poll while the scripts load.
      var early = window.wendalFirstPoll;
      window.wendalFirstPoll = null;
      if (early && (cmds.length !== 1 || words.text !== POLL)) early = null;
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
            clearTimeout(t);
            inflight = false;
            failures = 0;
            timing.reply(performance.now() - lastStart);
            armStale();
            app.setConn('ok');
            try {
              queue.replied(mySeq);
              if (ride) window.wendalRideAlong.reply(text);
              app.onReply(R.parseReply(text), words.full);
            } catch (err) {
              console.error(err);
            }
            if (!app.actionsLoaded && performance.now() - actionsAsked > ACTIONS_RETRY_MS) loadActions();
            var since = performance.now() - lastStart;
            schedule(Math.max(0, (queue.size() ? BUSY_MS : POLL_MS) - since));
          },
          function (err) {
            clearTimeout(t);
            inflight = false;
            failures++;
            if (timedOut) timing.timedOut();
            queue.clear();
            if (words.full && app.view.tracks) plan.needResolve = true;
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
  }

  return {
    HEADERS: HEADERS,
    POLL: POLL,
    MAX_PATH: MAX_PATH,
    MIN_TIMEOUT_MS: MIN_TIMEOUT_MS,
    MAX_TIMEOUT_MS: MAX_TIMEOUT_MS,
    STALE_MS: STALE_MS,
    Timing: Timing,
    WINDOW_FROM: WINDOW_FROM,
    FULL_EVERY: FULL_EVERY,
    CommandQueue: CommandQueue,
    PollPlan: PollPlan,
    request: request,
    link: link,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = { Requests: Requests };
