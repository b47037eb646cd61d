// The strips of the tracks: name, switches, the volume and pan faders. The
// rules of a fader's gestures and keys are plain objects (node tests them);
// Strips.attach builds the strips of the page with them.
'use strict';

var Strips = (function () {
  // ---- the fader's gesture, without the DOM ----
  // A touch becomes a drag only once its first RECOGNISE_PX of movement lie
  // within MAX_ANGLE of the fader's axis; a steeper one is the list's
  // scrolling and never moves the fader. The drag starts from the value
  // shown when it is recognised and from the finger's place then, so the
  // fader follows the finger's movement from there (it neither jumps to
  // where the finger lands nor by the distance it took to recognise it).
  // Positions are 0..1 of the travel; `travel` is its length in px.
  // A finger held still for FINE_MS first makes it a fine drag: a tenth as
  // fast.
  var RECOGNISE_PX = 8;
  var MAX_ANGLE = 30; // degrees from the axis
  var DOUBLE_TAP_MS = 400;
  var FINE_MS = 500;
  var FINE = 0.1;
  var TAN_MAX = Math.tan((MAX_ANGLE * Math.PI) / 180);
  function Gesture() {
    this.drag = null;
    this.lastTap = -1e9;
  }
  Gesture.prototype.active = function () {
    return !!this.drag;
  };
  Gesture.prototype.dragging = function () {
    return !!this.drag && this.drag.state === 'drag';
  };
  // A pointer came down at (x, y) on a fader of `travel` px, at time t.
  Gesture.prototype.down = function (id, x, y, travel, t) {
    if (this.drag) return false;
    this.drag = { id: id, x0: x, y0: y, p0: 0, w: Math.max(1, travel), state: 'wait', t0: t || 0, fine: false };
    return true;
  };
  // Time t has come with the pointer still down: true when that makes the
  // drag a fine one (the finger has not yet moved into a drag).
  Gesture.prototype.press = function (t) {
    var d = this.drag;
    if (!d || d.state !== 'wait' || d.fine || t - d.t0 < FINE_MS) return false;
    d.fine = true;
    return true;
  };
  Gesture.prototype.fine = function () {
    return !!this.drag && this.drag.fine;
  };
  // A move of the pointer to (x, y); `shown` gives the value shown now.
  // Returns null (another pointer, not a drag, or the drag's start), or the
  // position the fader takes.
  Gesture.prototype.move = function (id, x, y, shown) {
    var d = this.drag;
    if (!d || id !== d.id || d.state === 'off') return null;
    var dx = x - d.x0;
    var dy = y - d.y0;
    if (d.state === 'wait') {
      if (dx * dx + dy * dy < RECOGNISE_PX * RECOGNISE_PX) return null;
      if (Math.abs(dy) > Math.abs(dx) * TAN_MAX) {
        d.state = 'off';
        return null;
      }
      d.state = 'drag';
      d.x0 = x;
      d.p0 = shown();
      return null;
    }
    return clamp(d.p0 + (dx / d.w) * (d.fine ? FINE : 1));
  };
  // The value the drag started from.
  Gesture.prototype.start = function () {
    return this.drag ? this.drag.p0 : NaN;
  };
  // The pointer went up (or was cancelled: the browser took the touch) at
  // time t: 'release' after a drag, 'restore' for a drag the browser took,
  // 'home' for the second tap of a double tap, else null.
  Gesture.prototype.end = function (id, t, cancelled) {
    var d = this.drag;
    if (!d || id !== d.id) return null;
    this.drag = null;
    if (d.state === 'drag') return cancelled ? 'restore' : 'release';
    if (cancelled || d.state === 'off' || d.fine) return null; // a long press is no tap
    if (t - this.lastTap < DOUBLE_TAP_MS) {
      this.lastTap = -1e9;
      return 'home';
    }
    this.lastTap = t;
    return null;
  };

  // ---- keys, as a slider has them ----
  // Volume in dB: arrows 0.5 dB, Page keys 3 dB, Home silence, End the top.
  // Below FLOOR_DB a step down is silence, and a step up from silence lands
  // there. Pan: arrows 1 %, Page keys 10 %, Home and End the sides. Space
  // and Enter do nothing (a fader is no button); other keys are not the
  // fader's. The value after the key, or null.
  var FLOOR_DB = -60;
  var VOL_KEYS = { ArrowRight: 0.5, ArrowUp: 0.5, ArrowLeft: -0.5, ArrowDown: -0.5, PageUp: 3, PageDown: -3 };
  var PAN_KEYS = { ArrowRight: 0.01, ArrowUp: 0.01, ArrowLeft: -0.01, ArrowDown: -0.01, PageUp: 0.1, PageDown: -0.1 };
  function volumeKey(key, gain, R) {
    if (key === 'Home') return 0;
    if (key === 'End') return R.MAX_GAIN;
    var step = VOL_KEYS[key];
    if (step === undefined) return null;
    var db = gain > 0 ? R.gainToDb(gain) : -Infinity;
    if (db === -Infinity) return step > 0 ? Math.pow(10, FLOOR_DB / 20) : 0;
    db = Math.round((db + step) * 1000) / 1000;
    if (db < FLOOR_DB - 1e-9) return 0;
    return Math.min(R.MAX_GAIN, Math.pow(10, db / 20));
  }
  function panKey(key, pan) {
    if (key === 'Home') return -1;
    if (key === 'End') return 1;
    var step = PAN_KEYS[key];
    if (step === undefined) return null;
    return Math.max(-1, Math.min(1, Math.round((pan + step) * 1000) / 1000));
  }
  // Keys a fader takes so that they do nothing else (Space would scroll).
  function swallows(key) {
    return key === ' ' || key === 'Enter';
  }

  // The host's value of a held fader is another device's when it is none of
  // the values this page had or sent in the hold (`known`).
  function foreign(host, known) {
    if (typeof host !== 'number' || isNaN(host)) return false;
    for (var i = 0; i < known.length; i++) if (Math.abs(host - known[i]) <= 1e-5 + 1e-5 * Math.abs(known[i])) return false;
    return true;
  }

  function clamp(p) {
    return Math.max(0, Math.min(1, p));
  }

  // The two faders of a track `id`: their value (as the host has it and as
  // shown), position and value conversions, the key rule, home and snap.
  // `app` gives shown and change.
  function faders(app, id, data) {
    var R = app.R;
    return {
      vol: {
        key: 'vol:' + id,
        what: 'vol',
        host: function () {
          return data.volume;
        },
        value: function () {
          return app.shown('vol:' + id, data.volume);
        },
        toPos: R.gainToPos,
        fromPos: R.posToGain,
        send: function (g, hold) {
          app.change('vol:' + id, g, R.volumeCommand(id, g), hold);
        },
        keyValue: function (key, g) {
          return volumeKey(key, g, R);
        },
        home: 1,
        snap: function (p) {
          return p;
        },
      },
      pan: {
        key: 'pan:' + id,
        what: 'pan',
        host: function () {
          return data.pan;
        },
        value: function () {
          return app.shown('pan:' + id, data.pan);
        },
        toPos: function (v) {
          return (v + 1) / 2;
        },
        fromPos: function (p) {
          return p * 2 - 1;
        },
        send: function (v, hold) {
          app.change('pan:' + id, v, R.panCommand(id, v), hold);
        },
        keyValue: panKey,
        home: 0,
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
    Meters.buildScale(tpl, R);
    var CAP = 28; // px: the cap's width, which the travel leaves out

    app.makeRow = function (id) {
      var el = tpl.content.firstElementChild.cloneNode(true);
      var q = function (s) {
        return el.querySelector(s);
      };
      var row = {
        id: id,
        el: el,
        data: { name: '', flags: 0, volume: 1, pan: 0, peak: R.SILENCE, peakHold: R.SILENCE, peakMax: R.SILENCE },
        clipped: false,
        nameBtn: q('.name'),
        label: q('.label'),
        sw: {},
        vol: q('.vol'),
        pan: q('.pan'),
        capTrack: q('.vol .captrack'),
        panTrack: q('.pan .captrack'),
        panFill: q('.panfill'),
        groove: q('.groove'),
        mask: q('.mask'),
        hold: q('.holdtrack'),
        db: q('.db'),
        peak: q('.peak'),
        panv: q('.panv'),
        note: q('.note'),
        faders: [],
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
      // A tap on the peak readout clears it and the clip light.
      row.peak.addEventListener('click', function () {
        row.clipped = false;
        row.data.peakMax = R.SILENCE;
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
      for (var k = 0; k < row.faders.length; k++) row.faders[k].ghost();
    }
    app.renderRow = renderRow;

    // While a finger holds a fader, the host's values for it are not shown;
    // another device's change shows as a ghost mark, and on release the
    // finger's value is sent (and the strip says it replaced that change).
    // A drag the browser takes for scrolling puts the value back and leaves
    // no undo point.
    function attachFader(row, el, f) {
      var g = new Gesture();
      var ghost = el.querySelector('.ghosttrack');
      // While held: { known: values this page had or sent, other: another
      // device's value shown as the ghost, replaced: one was seen, sent and
      // start: the count of sent commands and the value at recognition }.
      var hold = null;
      var fineTimer = 0;
      var off = function () {
        return app.view.layout === 'meters';
      };
      function sendPos(p, held) {
        var v = f.fromPos(clamp(p));
        if (hold) hold.known.push(v);
        f.send(v, held);
        renderRow(row);
      }
      el.addEventListener('pointerdown', function (e) {
        if (g.active() || (e.pointerType === 'mouse' && e.button !== 0) || app.conn !== 'ok' || off()) return;
        g.down(e.pointerId, e.clientX, e.clientY, el.clientWidth - CAP, performance.now());
        try {
          el.setPointerCapture(e.pointerId);
        } catch (err) {
          /* the pointer is already gone */
        }
        clearTimeout(fineTimer);
        fineTimer = setTimeout(function () {
          if (g.press(performance.now())) el.classList.add('fine');
        }, FINE_MS);
      });
      // A long press must not open the browser's menu.
      el.addEventListener('contextmenu', function (e) {
        e.preventDefault();
      });
      el.addEventListener('pointermove', function (e) {
        var was = g.dragging();
        var p = g.move(e.pointerId, e.clientX, e.clientY, function () {
          return f.toPos(f.value());
        });
        if (!was && g.dragging()) {
          // Recognised: the values of now are this page's.
          hold = { known: [f.host(), f.value()], other: null, replaced: false, sent: app.sent(f.key), start: f.value() };
          el.classList.add('active');
          app.hold(f.key, f.value()); // what is shown stays against replies

        }
        if (p !== null) sendPos(f.snap(p), true);
      });
      function end(e, cancelled) {
        if (!g.active()) return;
        var what = g.end(e.pointerId, e.timeStamp, cancelled);
        if (g.active()) return; // another pointer's
        clearTimeout(fineTimer);
        el.classList.remove('active');
        el.classList.remove('fine');
        var h = hold;
        hold = null;
        if (what === 'release') {
          app.release(f.key);
          sendPos(f.toPos(f.value()), false);
          app.undoPoint(f.what);
          if (h && h.replaced) app.note(row, 'Your value replaced a change from elsewhere');
        } else if (what === 'restore') {
          // Nothing sent yet: take the commands back; else send the start.
          if (app.sent(f.key) === h.sent) app.drop(f.key);
          else {
            app.release(f.key);
            f.send(h.start, false);
          }
          renderRow(row);
        } else if (what === 'home') {
          f.send(f.home, false);
          renderRow(row);
          app.undoPoint(f.what);
        }
        ghost.style.visibility = 'hidden';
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
        if (off() || e.ctrlKey || e.metaKey || e.altKey) return;
        if (swallows(e.key)) {
          e.preventDefault();
          return;
        }
        var v = f.keyValue(e.key, f.value());
        if (v === null) return;
        e.preventDefault();
        f.send(v, false);
        renderRow(row);
        app.undoPoint(f.what);
      });
      // Called by renderRow: the ghost of another device's value while held.
      f.ghost = function () {
        if (!hold) return;
        var host = f.host();
        if (foreign(host, hold.known)) {
          hold.other = host;
          hold.replaced = true;
        } else if (hold.other !== null && Math.abs(host - hold.other) > 1e-9) hold.other = null;
        if (hold.other === null) {
          ghost.style.visibility = 'hidden';
          return;
        }
        ghost.style.transform = 'translateX(' + (f.toPos(hold.other) * 100).toFixed(2) + '%)';
        ghost.style.visibility = 'visible';
      };
      row.faders.push(f);
    }

    // A short word on a strip, gone after NOTE_MS.
    var NOTE_MS = 2500;
    app.note = function (row, text) {
      clearTimeout(row.noteTimer);
      row.note.textContent = text;
      row.note.hidden = false;
      row.noteTimer = setTimeout(function () {
        row.note.hidden = true;
        row.note.textContent = '';
      }, NOTE_MS);
    };
  }

  return {
    RECOGNISE_PX: RECOGNISE_PX,
    FINE_MS: FINE_MS,
    FINE: FINE,
    MAX_ANGLE: MAX_ANGLE,
    DOUBLE_TAP_MS: DOUBLE_TAP_MS,
    FLOOR_DB: FLOOR_DB,
    Gesture: Gesture,
    volumeKey: volumeKey,
    panKey: panKey,
    swallows: swallows,
    foreign: foreign,
    faders: faders,
    attach: attach,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = { Strips: Strips };
