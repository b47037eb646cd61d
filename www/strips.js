// The strips of the tracks: name, switches, the volume and pan faders. The
// rules of a fader's gestures and keys are plain objects (node tests them);
// Strips.attach builds the strips of the page with them.
'use strict';

var Strips = (function () {
  // ---- the fader's gesture, without the DOM ----
  // A fader follows the finger's movement from wherever it lands (it does
  // not jump to where the finger lands); a double tap puts it at its home.
  // Positions are 0..1 of the travel; `travel` is its length in px.
  var DEAD_ZONE = 4; // px a finger may move before the fader follows
  var DOUBLE_TAP_MS = 400;
  function Gesture() {
    this.drag = null;
    this.lastTap = -1e9;
  }
  Gesture.prototype.active = function () {
    return !!this.drag;
  };
  // A pointer came down at (x, y) on a fader at position p0.
  Gesture.prototype.down = function (id, x, y, p0, travel) {
    if (this.drag) return false;
    this.drag = { id: id, x0: x, y0: y, p0: p0, w: Math.max(1, travel), moved: false };
    return true;
  };
  // The position the fader takes for a move to (x, y), or null (another
  // pointer, or still within the dead zone).
  Gesture.prototype.move = function (id, x, y) {
    var d = this.drag;
    if (!d || id !== d.id) return null;
    var dx = x - d.x0;
    if (!d.moved && Math.abs(dx) < DEAD_ZONE) return null;
    d.moved = true;
    return clamp(d.p0 + dx / d.w);
  };
  // The pointer went up (or was cancelled) at time t: 'release' after a
  // drag, 'home' for the second tap of a double tap, else null.
  Gesture.prototype.end = function (id, t, cancelled) {
    var d = this.drag;
    if (!d || id !== d.id) return null;
    this.drag = null;
    if (d.moved) return 'release';
    if (cancelled) return null;
    if (t - this.lastTap < DOUBLE_TAP_MS) {
      this.lastTap = -1e9;
      return 'home';
    }
    this.lastTap = t;
    return null;
  };

  // The position a key moves a fader at `p` to, or null for a key the
  // fader leaves alone. f: { step, home }.
  var KEY_STEPS = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10 };
  function keyPosition(key, p, f) {
    var step = KEY_STEPS[key];
    if (step !== undefined) return clamp(p + step * f.step);
    if (key === 'Home') return 0;
    if (key === 'End') return 1;
    if (key === 'Enter' || key === ' ') return f.home;
    return null;
  }

  function clamp(p) {
    return Math.max(0, Math.min(1, p));
  }

  // The two faders of a track `id`: get/set in positions, their home, key
  // step and snap. `app` gives shown and change.
  function faders(app, id, data) {
    var R = app.R;
    return {
      vol: {
        key: 'vol:' + id,
        what: 'vol',
        get: function () {
          return R.gainToPos(app.shown('vol:' + id, data.volume));
        },
        set: function (p, hold) {
          var g = R.posToGain(p);
          app.change('vol:' + id, g, R.volumeCommand(id, g), hold);
        },
        home: R.gainToPos(1),
        step: 0.01, // about half a dB around 0 dB
        snap: function (p) {
          return p;
        },
      },
      pan: {
        key: 'pan:' + id,
        what: 'pan',
        get: function () {
          return (app.shown('pan:' + id, data.pan) + 1) / 2;
        },
        set: function (p, hold) {
          var v = p * 2 - 1;
          app.change('pan:' + id, v, R.panCommand(id, v), hold);
        },
        home: 0.5,
        step: 0.005, // 1%
        // A small detent at the centre, for drags.
        snap: function (p) {
          return Math.abs(p - 0.5) < 0.015 ? 0.5 : p;
        },
      },
    };
  }

  // ---- in the page ----
  // Gives `app` makeRow and renderRow.
  function attach(app) {
    var R = app.R;
    var setText = View.setText;
    var setAttr = View.setAttr;
    var setPressed = View.setPressed;
    var setClass = View.setClass;
    var tpl = app.$('track-tpl');
    var CAP = 28; // px: the cap's width, which the travel leaves out

    app.makeRow = function (id) {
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
        if (app.view.layout !== 'meters') toggleSwitch(row, 'selected');
      });
      row.db.addEventListener('click', function () {
        row.clipped = false;
        renderRow(row);
      });
      q('.rename').addEventListener('click', function () {
        app.openRename(row);
      });
      var f = faders(app, id, row.data);
      attachFader(row, row.vol, f.vol);
      attachFader(row, row.pan, f.pan);
      return row;
    };

    function toggleSwitch(row, which) {
      var key = which + ':' + row.id;
      var on = !app.shown(key, (row.data.flags & R.FLAG[which]) !== 0);
      app.change(key, on, R.switchCommand(row.id, which, on), false);
      app.undoPoint(which);
      renderRow(row);
    }

    function renderRow(row) {
      row.dirty = false;
      var d = row.data;
      var id = row.id;
      var shown = app.shown;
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
      Meters.render(row, R);
    }
    app.renderRow = renderRow;

    // While a finger is on a fader, the host's values for it (another device
    // moving the same fader) are not shown; the finger's value is sent on
    // release.
    function attachFader(row, el, f) {
      var g = new Gesture();
      var off = function () {
        return app.view.layout === 'meters';
      };
      function apply(p, hold, dragged) {
        p = clamp(p);
        f.set(dragged ? f.snap(p) : p, hold);
        renderRow(row);
      }
      el.addEventListener('pointerdown', function (e) {
        if (g.active() || (e.pointerType === 'mouse' && e.button !== 0) || app.conn !== 'ok' || off()) return;
        g.down(e.pointerId, e.clientX, e.clientY, f.get(), el.clientWidth - CAP);
        try {
          el.setPointerCapture(e.pointerId);
        } catch (err) {
          /* the pointer is already gone */
        }
        el.classList.add('active');
      });
      el.addEventListener('pointermove', function (e) {
        var p = g.move(e.pointerId, e.clientX, e.clientY);
        if (p !== null) apply(p, true, true);
      });
      function end(e, cancelled) {
        if (!g.active()) return;
        var what = g.end(e.pointerId, e.timeStamp, cancelled);
        if (g.active()) return; // another pointer's
        el.classList.remove('active');
        if (what === 'release') {
          app.release(f.key);
          apply(f.get(), false);
          app.undoPoint(f.what);
        } else if (what === 'home') {
          apply(f.home, false);
          app.undoPoint(f.what);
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
        var p = keyPosition(e.key, f.get(), f);
        if (p === null) return;
        e.preventDefault();
        apply(p, false);
        app.undoPoint(f.what);
      });
    }
  }

  return {
    DEAD_ZONE: DEAD_ZONE,
    DOUBLE_TAP_MS: DOUBLE_TAP_MS,
    Gesture: Gesture,
    keyPosition: keyPosition,
    faders: faders,
    attach: attach,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = { Strips: Strips };
