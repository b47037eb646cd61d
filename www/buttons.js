// The page's buttons with fixed commands (transport, undo, the bulk
// switches: their commands come from actions.txt), the action pad of a view,
// Repeat and Retry, and the record safety: Record always needs a hold or a
// second tap; while recording, so do Stop, Play/stop and Undo (and pad
// buttons that run one of them). The view can turn it off. Which commands
// are guarded is plain (node tests it).
'use strict';

var Buttons = (function () {
  var HOLD_MS = 500; // a hold this long runs a guarded button
  var CONFIRM_MS = 2000; // a second tap within this runs it too

  // The name of the guarded action `cmds` runs ('record', 'stop',
  // 'playStop', 'undo'), or '' when it runs none. actions: the commands of
  // actions.txt by name.
  function guardedName(cmds, actions, recording, R) {
    var list = R.splitCommands(cmds);
    var names = recording ? ['record', 'stop', 'playStop', 'undo'] : ['record'];
    for (var i = 0; i < names.length; i++) {
      var own = R.splitCommands(actions[names[i]] || '');
      // 1013 reaches the host's record function whatever actions.txt says.
      if (names[i] === 'record') own.push(String(R.RECORD_COMMAND));
      for (var j = 0; j < list.length; j++)
        for (var k = 0; k < own.length; k++) if (R.sameCommand(list[j], own[k])) return names[i];
    }
    return '';
  }

  // ---- in the page ----
  // Gives `app` disarmAll, cancelHold and buildPad.
  function attach(app) {
    var R = app.R;
    var $ = app.$;
    var body = document.body;
    function guarded(cmds) {
      return app.view.safe ? guardedName(cmds, app.actions, app.recording(), R) : '';
    }
    var CONFIRM_TEXT = {
      record: function () {
        return app.recording() ? 'end the take' : 'start recording';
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
      var what = guarded(cmds);
      if (!what) {
        app.enqueue(null, cmds);
        return;
      }
      if (armed && armed.el === el && performance.now() < armed.until) {
        disarmAll();
        app.enqueue(null, cmds);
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
      if (!cmds || !guarded(cmds)) return;
      cancelHold();
      b.classList.add('holding');
      holding = {
        el: b,
        timer: setTimeout(function () {
          b.classList.remove('holding');
          holding = null;
          b._held = true;
          disarmAll();
          app.enqueue(null, cmds);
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
        var btn = app.view.pad[+b.dataset.pad];
        return btn ? btn.commands : '';
      }
      return app.actions[b.dataset.action] || '';
    }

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
      if (app.actions.playStop) press(document.body, app.actions.playStop, 'Press the space bar again');
    });
    $('repeat').addEventListener('click', function () {
      var on = !app.shown('repeat', app.transport.repeat !== 0);
      app.change('repeat', on, R.repeatCommand(on), false);
      app.renderAll();
    });
    $('retry').addEventListener('click', function () {
      app.pollNow();
    });

    app.buildPad = function () {
      var pad = $('pad');
      pad.textContent = '';
      app.view.pad.forEach(function (b, i) {
        var el = document.createElement('button');
        el.type = 'button';
        el.dataset.pad = String(i);
        el.textContent = b.label;
        el.title = b.commands;
        pad.appendChild(el);
      });
      pad.hidden = app.view.pad.length === 0;
    };
    app.disarmAll = disarmAll;
    app.cancelHold = cancelHold;
  }

  return { HOLD_MS: HOLD_MS, CONFIRM_MS: CONFIRM_MS, guardedName: guardedName, attach: attach };
})();

if (typeof module === 'object' && module.exports) module.exports = { Buttons: Buttons };
