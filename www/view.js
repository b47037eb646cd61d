// The page's state and what it shows of it: the view (which tracks, in
// which layout, from the address after "#"), the rows of the tracks that
// replies bring, the transport, the clock and the connection state. The
// merge of a reply's track into a row's data is plain (node tests it).
'use strict';

var View = (function () {
  // ---- writes that touch the DOM only when the value changed ----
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

  // A reply's record `t` into a row's data `d`; true when it shows a clip.
  function merge(d, t, R) {
    // A cut line keeps the fields it lost from the last full one.
    if (!t.cut || !d.name) d.name = t.name;
    if (!isNaN(t.flags)) d.flags = t.flags;
    if (!isNaN(t.volume)) d.volume = t.volume;
    if (!isNaN(t.pan)) d.pan = t.pan;
    d.peak = isNaN(t.peak) ? R.SILENCE : t.peak;
    d.peakHold = isNaN(t.peakHold) ? R.SILENCE : t.peakHold;
    if (!(d.peakMax >= d.peakHold)) d.peakMax = d.peakHold;
    return R.clips(d.peak) || R.clips(d.peakHold);
  }

  // The rows of a list within [from, to] (px of the screen): [first, last]
  // index, or [0, -1] for none. place(i) gives row i's { top, bottom };
  // rows stand in order, so tops and bottoms never decrease (rows side by
  // side share them).
  var MARGIN = 300; // px above and below the screen that count as on it
  var FRESH_MS = 100; // one poll: older values are not shown on a row coming into view
  function visibleRange(n, place, from, to) {
    var lo = 0;
    var hi = n;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (place(mid).bottom < from) lo = mid + 1;
      else hi = mid;
    }
    var first = lo;
    hi = n;
    while (lo < hi) {
      var m = (lo + hi) >> 1;
      if (place(m).top <= to) lo = m + 1;
      else hi = m;
    }
    return first < lo ? [first, lo - 1] : [0, -1];
  }

  // The text of the connection state; the banner's text when lost.
  function connText(state) {
    return { ok: 'Connected', stale: 'Waiting for the host…', lost: 'Connection lost' }[state] || 'Connecting…';
  }
  function bannerText(err) {
    return err && err.status === 401
      ? 'Connection lost: the host asks for a password. Reload the page to sign in.'
      : 'Connection lost. The host does not answer; retrying…';
  }

  // The state part of the page `app`; gives it applyView, pollState,
  // onReply, setConn, renderAll, dropRow and clock.
  function attach(app) {
    var R = app.R;
    var $ = app.$;
    var body = document.body;
    app.view = R.parseView(location.hash);
    app.shownIds = null; // ids the view resolved to (null: every track)
    app.byName = {}; // shown ids found by name -> the name they must keep
    app.fullList = []; // [{ id, name }] of the last full listing
    app.rows = new Map(); // id -> row
    app.transport = { state: 0, position: 0, repeat: 0 };
    app.conn = 'connecting';
    var lastNtrack = -1;
    var transportAt = 0; // when the position above arrived
    var rows = app.rows;

    // Rows on screen (or nearly), by id: found by a binary search over the
    // list's rows (they stand in order, top to bottom) when the page scrolls
    // or changes size and after rows come or go; a few reads of a row's
    // place, not an observer of every row.
    var visible = new Set();
    var box = $('tracks');
    // The rows stand in blocks of CHUNK, in order: the browser skips the
    // blocks off the screen (content-visibility), and it has a few dozen
    // of them to look at in a frame rather than every strip.
    var CHUNK = 16;
    var order = []; // row elements as shown
    app.order = order;
    var seenAt = 0; // a frame is asked for
    function place(i) {
      var r = order[i].getBoundingClientRect();
      return { top: r.top, bottom: r.bottom };
    }
    function findVisible() {
      seenAt = 0;
      var range = visibleRange(order.length, place, -MARGIN, window.innerHeight + MARGIN);
      var now = new Set();
      for (var i = range[0]; i <= range[1]; i++) now.add(+order[i].dataset.id);
      now.forEach(function (id) {
        if (visible.has(id)) return;
        var row = rows.get(id);
        if (!row) return;
        // Values older than a poll or two are not shown: a placeholder
        // waits for the next reply.
        if (row.dirty && performance.now() - row.at > FRESH_MS) View.setClass(row.el, 'waiting', true);
        else if (row.dirty) app.renderRow(row);
      });
      visible = now;
      if (app.watchSoon) app.watchSoon(); // a stream watches the rows on screen
    }
    function lookSoon() {
      if (!seenAt) seenAt = requestAnimationFrame(findVisible);
    }
    window.addEventListener('scroll', lookSoon, { passive: true });
    window.addEventListener('resize', lookSoon);
    app.windowed = true;

    app.applyView = function () {
      app.view = R.parseView(location.hash);
      body.dataset.layout = app.view.layout;
      app.shownIds = null;
      app.byName = {};
      app.plan.needResolve = true;
      app.plan.needFull = true;
      rows.forEach(function (row) {
        dropRow(row);
      });
      $('empty').hidden = true;
      app.buildPad();
      app.disarmAll();
    };

    app.pollState = function () {
      return {
        viewTracks: app.view.tracks,
        shownIds: app.shownIds,
        rows: rows.size,
        visible: visible,
        windowed: app.windowed,
      };
    };

    app.onReply = function (r, full) {
      if (r.transport) {
        app.transport = r.transport;
        transportAt = performance.now();
      }
      if (full) {
        app.fullList = r.tracks.map(function (t) {
          return { id: t.id, name: t.name };
        });
        if (app.onFullList) app.onFullList();
      }
      var touched = syncTracks(r.tracks, full);
      if (r.ntrack !== null) {
        if (r.ntrack !== rows.size - (rows.has(0) ? 1 : 0)) app.plan.needFull = true;
        // A view finds its tracks again when tracks come or go.
        if (lastNtrack >= 0 && r.ntrack !== lastNtrack) app.plan.needResolve = true;
        lastNtrack = r.ntrack;
      }
      renderAll(touched);
    };

    function dropRow(row) {
      visible.delete(row.id);
      var i = order.indexOf(row.el);
      if (i >= 0) order.splice(i, 1);
      row.el.remove();
      rows.delete(row.id);
    }
    app.dropRow = dropRow;

    // Rows follow the reply's tracks (those of the view, when it names them);
    // only a full list removes rows.
    function syncTracks(list, full) {
      var view = app.view;
      if (view.tracks && full) {
        var res = R.resolveView(view.tracks, list);
        app.shownIds = res.ids;
        app.byName = res.byName;
      }
      var want = view.tracks ? new Set(app.shownIds || []) : null;
      var seen = new Set();
      var changed = false;
      var touched = [];
      for (var i = 0; i < list.length; i++) {
        var t = list[i];
        if (want && !want.has(t.id)) continue;
        seen.add(t.id);
        var row = rows.get(t.id);
        if (!row) {
          row = app.makeRow(t.id);
          rows.set(t.id, row);
          changed = true;
        }
        touched.push(row);
        // The clip light latches on what the host reported; a tap clears it.
        if (merge(row.data, t, R)) row.clipped = true;
        row.at = performance.now();
        if (row.el.classList.contains('waiting')) row.el.classList.remove('waiting');
        // A track found by its name that now has another: tracks moved.
        if (view.tracks && !full && !t.cut && app.byName[t.id] !== undefined && app.byName[t.id] !== t.name) app.plan.needResolve = true;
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
          ? app.shownIds.filter(function (id) {
              return rows.has(id);
            })
          : Array.from(rows.keys()).sort(function (a, b) {
              return a - b;
            });
        order.length = 0;
        for (var k = 0; k < ids.length; k++) {
          var c = Math.floor(k / CHUNK);
          var chunk = box.children[c];
          if (!chunk) {
            chunk = document.createElement('div');
            chunk.className = 'chunk';
            box.appendChild(chunk);
          }
          var el = rows.get(ids[k]).el;
          // In place already (the usual case): nothing moves.
          if (chunk.children[k % CHUNK] !== el) chunk.insertBefore(el, chunk.children[k % CHUNK] || null);
          order.push(el);
        }
        // Rows left over at the ends of blocks (moved on), and empty blocks.
        for (var b = 0; b < box.children.length; b++) {
          var kids = box.children[b].children;
          var want = Math.max(0, Math.min(CHUNK, ids.length - b * CHUNK));
          while (kids.length > want) kids[kids.length - 1].remove();
        }
        while (box.children.length > Math.ceil(ids.length / CHUNK)) box.lastChild.remove();
        lookSoon();
      }
      $('empty').textContent = view.tracks ? 'None of the tracks of this view is in the session.' : 'The session has no tracks.';
      $('empty').hidden = rows.size > (rows.has(0) && !view.tracks ? 1 : 0);
      return touched;
    }

    app.setConn = function (state, err) {
      if (state === app.conn && state === 'ok') return;
      app.conn = state;
      body.dataset.conn = state;
      var live = document.querySelectorAll('.live');
      for (var i = 0; i < live.length; i++) live[i].inert = state !== 'ok';
      $('conn').textContent = connText(state);
      var banner = $('banner');
      if (state === 'lost') {
        $('banner-text').textContent = bannerText(err);
        banner.hidden = false;
        app.disarmAll();
      } else {
        banner.hidden = true;
      }
      if (state !== 'ok' && state !== 'stale')
        // Meters of a host that does not answer would only show old levels
        // (while it is merely late they keep the last reply's, greyed).
        rows.forEach(function (row) {
          row.data.peak = row.data.peakHold = R.SILENCE;
        });
      renderAll();
    };

    // Renders the transport and the rows given (every row without them): a
    // poll renders the rows its reply brought; a row changed on this page
    // renders itself.
    function renderAll(only) {
      var st = app.transport.state;
      setText($('state'), R.playStateName(st));
      var play = st & R.PLAY.recording ? 'recording' : st & R.PLAY.paused ? 'paused' : st & R.PLAY.playing ? 'playing' : 'stopped';
      if (body.dataset.play !== play) {
        body.dataset.play = play;
        app.disarmAll(); // a confirmation asked in another state no longer fits
      }
      setPressed($('play'), (st & 3) === 1);
      setPressed($('pause'), (st & R.PLAY.paused) !== 0);
      setPressed($('record'), app.recording());
      setPressed($('repeat'), app.shown('repeat', app.transport.repeat !== 0));
      // Rows off the screen in a large session are drawn when they come
      // into view.
      var lazy = rows.size > Requests.WINDOW_FROM;
      (only || rows).forEach(function (row) {
        if (lazy && !visible.has(row.id)) row.dirty = true;
        else app.renderRow(row);
      });
      clock();
    }
    app.renderAll = renderAll;
    app.recording = function () {
      return (app.transport.state & R.PLAY.recording) !== 0;
    };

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
        c.setAttribute('aria-hidden', 'true'); // the clock's name is its text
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
    // A clock stopped for want of replies stays where it stood: it does not
    // jump back to the last reply's position.
    var CLOCK_MS = 50;
    var tick = 0;
    var stood = { from: null, pos: 0 }; // the last position shown, and the transport it came from
    function clock() {
      var tr = app.transport;
      var pos = tr.position;
      var playing = (tr.state & 3) === 1;
      var running = playing && app.conn === 'ok' && !document.hidden;
      if (running) pos += Math.min(250, performance.now() - transportAt) / 1000;
      else if (playing && stood.from === tr) pos = stood.pos;
      stood.from = tr;
      stood.pos = pos;
      showTime(R.formatTime(pos));
      // Twenty times a second, each in a frame of its own asking: a frame
      // of a page of many strips costs the browser a few milliseconds
      // whatever changed, so the clock does not ask for every one.
      if (running && !tick)
        tick = setTimeout(function () {
          tick = 0;
          requestAnimationFrame(clock);
        }, CLOCK_MS);
    }
    app.clock = clock;
  }

  return {
    setText: setText,
    setAttr: setAttr,
    setPressed: setPressed,
    setClass: setClass,
    merge: merge,
    visibleRange: visibleRange,
    connText: connText,
    bannerText: bannerText,
    attach: attach,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = { View: View };
