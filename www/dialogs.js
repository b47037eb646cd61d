// The page's dialogs: a track's (its name, and its volume and pan typed), Share (a QR code of the page's
// address) and the view editor (View…: which tracks, the layout, the
// safety and the action pad, kept in the address after "#"); and the menu
// that holds View…, Share and Keep awake on a phone.
'use strict';

var Dialogs = (function () {
  // The view an editor's state makes, or an error text. s: { all (every
  // track), tracks ([{ id, name, checked }]), layout, safe, pad ([{ label,
  // commands }] as typed) }.
  function editorView(s, R) {
    var v = R.defaultView();
    if (!s.all) {
      v.tracks = [];
      for (var i = 0; i < s.tracks.length; i++)
        if (s.tracks[i].checked) v.tracks.push({ id: s.tracks[i].id, name: s.tracks[i].name || null });
    }
    v.layout = s.layout || 'full';
    v.safe = s.safe;
    for (var k = 0; k < s.pad.length; k++) {
      var label = s.pad[k].label.trim();
      var cmds = s.pad[k].commands;
      if (!label && !cmds.trim()) continue;
      if (!label) return { error: 'Button ' + (k + 1) + ': type a label.' };
      var problem = R.commandProblem(cmds);
      if (problem) return { error: 'Button ' + (k + 1) + ': ' + problem };
      v.pad.push({ label: label, commands: R.splitCommands(cmds).join(';') });
    }
    return { view: v };
  }

  // ---- Find track ----
  // The track that `query` finds in `list` ([{ id, name }], in the order
  // shown): the one of that number, else the first whose name starts with
  // it, else the first whose name holds it (case ignored); or null.
  function findTrack(query, list) {
    var q = String(query).trim().toLowerCase();
    if (!q) return null;
    var i;
    if (/^\d+$/.test(q)) {
      for (i = 0; i < list.length; i++) if (list[i].id === +q) return list[i].id;
    }
    for (i = 0; i < list.length; i++) if (list[i].name.toLowerCase().lastIndexOf(q, 0) === 0) return list[i].id;
    for (i = 0; i < list.length; i++) if (list[i].name.toLowerCase().indexOf(q) >= 0) return list[i].id;
    return null;
  }

  // ---- typed values ----
  // Volume in dB as typed: "-3.5", "+2", "0", "-6 dB", "-inf". The gain, or
  // NaN; at most +12 dB.
  var DB_TEXT = /^([+-]?)(\d+(?:[.,]\d*)?|[.,]\d+)\s*(?:db)?$/i;
  function parseVolume(text, R) {
    var t = String(text).trim().replace(/\u2212/g, '-');
    if (/^-?inf(\s*db)?$/i.test(t)) return 0;
    var m = DB_TEXT.exec(t);
    if (!m) return NaN;
    var db = parseFloat(m[2].replace(',', '.')) * (m[1] === '-' ? -1 : 1);
    return db > R.gainToDb(R.MAX_GAIN) + 1e-9 ? NaN : Math.pow(10, db / 20);
  }
  function volumeProblem(text, R) {
    return isNaN(parseVolume(text, R)) ? 'Volume: a number of dB up to +12 (such as -6.5), or -inf.' : '';
  }
  // How a volume is shown in the field: as the readout, without " dB".
  function volumeText(g, R) {
    return R.formatDb(g).replace(/ dB$/, '');
  }
  // Pan as typed: "C", "L30", "R 15", or -100 .. 100 (left negative). -1 .. 1, or NaN.
  function parsePan(text) {
    var t = String(text).trim().toUpperCase().replace(/\u2212/g, '-');
    if (t === 'C') return 0;
    var m = /^([LR])\s*(\d{1,3}(?:\.\d+)?)$/.exec(t);
    var n = m ? parseFloat(m[2]) * (m[1] === 'L' ? -1 : 1) : /^[+-]?\d{1,3}(\.\d+)?$/.test(t) ? parseFloat(t) : NaN;
    return Math.abs(n) <= 100 ? n / 100 : NaN;
  }
  function panProblem(text) {
    return isNaN(parsePan(text)) ? 'Pan: C, L1 to L100, R1 to R100, or -100 to 100.' : '';
  }

  // ---- in the page ----
  // Gives `app` openDialog, closeDialog, openRename and onFullList.
  function attach(app) {
    var R = app.R;
    var $ = app.$;
    // ---- dialogs ----
    function openDialog(dlg) {
      if (typeof dlg.showModal === 'function') dlg.showModal();
      else dlg.setAttribute('open', '');
    }
    function closeDialog(dlg) {
      if (typeof dlg.close === 'function') dlg.close();
      else dlg.removeAttribute('open');
    }

    // ---- a track's dialog: its name, and its volume and pan typed ----
    var dlg = $('rename-dlg');
    var input = $('rename-input');
    var volIn = $('vol-input');
    var panIn = $('pan-input');
    var renaming = null; // { row, vol, pan: the texts the fields started with }
    function checkName() {
      var problems = [
        input.value === '' ? 'Type a name.' : R.nameProblem(input.value),
        volumeProblem(volIn.value, R),
        panProblem(panIn.value),
      ];
      var fields = [input, volIn, panIn];
      var first = '';
      for (var i = 0; i < 3; i++) {
        fields[i].setAttribute('aria-invalid', problems[i] && fields[i].value !== '' ? 'true' : 'false');
        if (!first && problems[i]) first = problems[i];
      }
      $('rename-err').textContent = input.value === '' && first === problems[0] ? '' : first;
      $('rename-ok').disabled = !!first;
      return !first;
    }
    function openRename(row) {
      var id = row.id;
      var vol = volumeText(app.shown('vol:' + id, row.data.volume), R);
      var pan = R.formatPan(app.shown('pan:' + id, row.data.pan));
      renaming = { row: row, vol: vol, pan: pan };
      $('rename-title').textContent = id === 0 ? 'The master' : 'Track ' + id;
      input.value = app.shown('name:' + id, row.data.name);
      volIn.value = vol;
      panIn.value = pan;
      checkName();
      openDialog(dlg);
      input.focus();
      input.select();
    }
    function closeRename() {
      renaming = null;
      closeDialog(dlg);
    }
    [input, volIn, panIn].forEach(function (el) {
      el.addEventListener('input', checkName);
    });
    $('rename-cancel').addEventListener('click', closeRename);
    $('rename-form').addEventListener('submit', function (e) {
      e.preventDefault();
      if (!renaming || !checkName()) return;
      var row = renaming.row;
      var id = row.id;
      var name = input.value;
      if (name !== app.shown('name:' + id, row.data.name)) {
        app.change('name:' + id, name, R.renameCommand(id, name), false);
        app.undoPoint('name');
        // A view that names this track follows it to its new name.
        if (app.view.tracks && app.byName[id] !== undefined) {
          app.view.tracks.forEach(function (t) {
            if (t.name === app.byName[id]) t.name = name;
          });
          app.byName[id] = name;
          history.replaceState(null, '', '#' + R.formatView(app.view));
        }
      }
      // Typed values are sent when they differ from what the fields showed.
      if (volIn.value.trim() !== renaming.vol) {
        var g = parseVolume(volIn.value, R);
        app.change('vol:' + id, g, R.volumeCommand(id, g), false);
        app.undoPoint('vol');
      }
      if (panIn.value.trim().toUpperCase() !== renaming.pan) {
        var p = parsePan(panIn.value);
        app.change('pan:' + id, p, R.panCommand(id, p), false);
        app.undoPoint('pan');
      }
      app.renderRow(row);
      closeRename();
    });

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
        R.resolveView(editing.tracks, app.fullList).ids.forEach(function (id) {
          chosen[id] = true;
        });
      box.textContent = '';
      $('view-all').checked = all;
      app.fullList.forEach(function (t) {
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
    function editorState() {
      var boxes = $('view-tracks').querySelectorAll('input[type=checkbox]');
      var tracks = [];
      for (var i = 0; i < boxes.length; i++) tracks.push({ id: +boxes[i].value, name: boxes[i].dataset.name, checked: boxes[i].checked });
      var lay = editDlg.querySelector('input[name=layout]:checked');
      var pad = [];
      var rowsEl = $('view-pad').querySelectorAll('.padrow');
      for (var k = 0; k < rowsEl.length; k++)
        pad.push({ label: rowsEl[k].querySelector('.pad-label').value, commands: rowsEl[k].querySelector('.pad-cmds').value });
      return { all: $('view-all').checked, tracks: tracks, layout: lay ? lay.value : 'full', safe: $('view-safe').checked, pad: pad };
    }
    function checkEditor() {
      var r = editorView(editorState(), R);
      $('view-err').textContent = r.error || '';
      $('view-ok').disabled = !!r.error;
      return r;
    }
    $('edit-view').addEventListener('click', function () {
      editing = R.parseView(location.hash);
      fillEditorTracks(false);
      editorNeedsList = true;
      app.plan.needResolve = app.plan.needFull = true; // the next poll brings every name
      var lay = editDlg.querySelector('input[name=layout][value="' + editing.layout + '"]');
      if (lay) lay.checked = true;
      $('view-safe').checked = editing.safe;
      $('view-pad').textContent = '';
      editing.pad.forEach(padRow);
      checkEditor();
      openDialog(editDlg);
    });
    // "All tracks" ticks every track and holds them; unticked, the list
    // starts from none ticked (picking 3 of 64 takes 3 ticks).
    function tickAll(on) {
      var all = $('view-all').checked;
      var boxes = $('view-tracks').querySelectorAll('input[type=checkbox]');
      for (var i = 0; i < boxes.length; i++) {
        boxes[i].disabled = all;
        boxes[i].checked = all || on;
      }
      checkEditor();
    }
    $('view-all').addEventListener('change', function () {
      tickAll(false);
    });
    $('view-tick-all').addEventListener('click', function () {
      tickAll(true);
    });
    $('view-tick-none').addEventListener('click', function () {
      $('view-all').checked = false;
      tickAll(false);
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
          app.applyView();
        }
      }
    });


    // ---- the menu of the page's own tools (a panel on a phone) ----
    var menuBtn = $('menu-btn');
    var menu = $('menu');
    function setMenu(open) {
      document.body.classList.toggle('menu-open', open);
      menuBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
    }
    menuBtn.addEventListener('click', function () {
      setMenu(!document.body.classList.contains('menu-open'));
    });
    // A choice closes it (after its own click), and so do a tap elsewhere and Escape.
    menu.addEventListener('click', function (e) {
      if (e.target.closest('button')) setMenu(false);
    });
    document.addEventListener('pointerdown', function (e) {
      if (!menu.contains(e.target) && !menuBtn.contains(e.target)) setMenu(false);
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && document.body.classList.contains('menu-open')) {
        setMenu(false);
        menuBtn.focus();
      }
    });

    // ---- Find track ----
    var found = null;
    $('find-form').addEventListener('submit', function (e) {
      e.preventDefault();
      var list = [];
      var nodes = app.order;
      for (var i = 0; i < nodes.length; i++) {
        var r = app.rows.get(+nodes[i].dataset.id);
        if (r) list.push({ id: r.id, name: app.shown('name:' + r.id, r.data.name) });
      }
      var q = $('find').value;
      var id = findTrack(q, list);
      $('find-msg').textContent = q.trim() === '' ? '' : id === null ? 'No track matches "' + q.trim() + '".' : '';
      if (id === null) {
        if (q.trim() !== '') setMenu(true);
        return;
      }
      setMenu(false);
      var row = app.rows.get(id);
      if (found) found.el.classList.remove('found');
      found = row;
      row.el.classList.add('found');
      row.el.scrollIntoView({ block: 'center' });
      row.nameBtn.focus({ preventScroll: true });
      setTimeout(function () {
        if (found === row) {
          row.el.classList.remove('found');
          found = null;
        }
      }, 3000);
    });

    app.openDialog = openDialog;
    app.closeDialog = closeDialog;
    app.openRename = openRename;
    app.onFullList = function () {
      if (editing && editorNeedsList) {
        editorNeedsList = false;
        fillEditorTracks(true);
      }
    };
  }

  return { editorView: editorView, findTrack: findTrack, parseVolume: parseVolume, volumeText: volumeText, parsePan: parsePan, attach: attach };
})();

if (typeof module === 'object' && module.exports) module.exports = { Dialogs: Dialogs };
