// The page's parts that are not DOM, under plain node: the queue of
// commands, what a poll asks for, the fader's gestures and keys, the record
// safety, the merge of a reply into a strip and the view editor's result.
// Run: node modules.test.js [web root]
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

const www = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'www'));
const { Remote: R } = require(path.join(www, 'remote.js'));
const { Requests } = require(path.join(www, 'requests.js'));
const { View } = require(path.join(www, 'view.js'));
const { Strips } = require(path.join(www, 'strips.js'));
const { Buttons } = require(path.join(www, 'buttons.js'));
const { Dialogs } = require(path.join(www, 'dialogs.js'));
const { Meters } = require(path.join(www, 'meters.js'));

test('every request of the page carries the remote header', () => {
  assert.deepStrictEqual(Requests.HEADERS, { 'X-Wendal-Remote': '1' });
  // request() hands it to fetch with what the caller gives.
  const calls = [];
  global.fetch = (p, o) => calls.push([p, o]);
  try {
    Requests.request('/_/NTRACK', { cache: 'no-store' });
  } finally {
    delete global.fetch;
  }
  assert.strictEqual(calls.length, 1);
  assert.strictEqual(calls[0][0], '/_/NTRACK');
  assert.deepStrictEqual(calls[0][1].headers, { 'X-Wendal-Remote': '1' });
  assert.strictEqual(calls[0][1].cache, 'no-store');
  assert.strictEqual(calls[0][1].credentials, 'same-origin');
});

test('the queue: a command replaces the queued one of its key; one undo point after all before it', () => {
  const q = new Requests.CommandQueue();
  q.add('vol:1', 'SET/TRACK/1/VOL/0.5');
  q.add('undo', 'SET/UNDO/Volume');
  q.add('mute:2', 'SET/TRACK/2/MUTE/1');
  q.add('vol:1', 'SET/TRACK/1/VOL/0.25'); // replaces in place, before the undo point
  q.add(null, '1001');
  q.add(null, '1001'); // keyless commands are all sent
  q.add('undo', 'SET/UNDO/Mute'); // the one undo point moves to the end
  assert.deepStrictEqual(q.take(1000, 1), ['SET/TRACK/1/VOL/0.25', 'SET/TRACK/2/MUTE/1', '1001', '1001', 'SET/UNDO/Mute']);
  assert.strictEqual(q.size(), 0);
});

test('the queue: what does not fit waits for the next request; a command longer than any is dropped', () => {
  const q = new Requests.CommandQueue();
  q.add('a', 'x'.repeat(10));
  q.add('b', 'y'.repeat(10));
  // Each takes its length and a ";".
  assert.deepStrictEqual(q.take(21, 1), ['x'.repeat(10)]);
  assert.deepStrictEqual(q.take(22, 2), ['y'.repeat(10)]);
  q.add('c', 'z'.repeat(50));
  q.add('d', 'short');
  assert.deepStrictEqual(q.take(20, 3), [], 'the long one goes');
  assert.deepStrictEqual(q.take(20, 4), ['short']);
});

test('the queue: a value shows until the reply to the request that carried it; a held one until released', () => {
  const q = new Requests.CommandQueue();
  q.show('vol:1', 0.5, false);
  q.add('vol:1', 'SET/TRACK/1/VOL/0.5');
  assert.strictEqual(q.shown('vol:1', 1), 0.5);
  q.replied(0); // an older request's reply: not yet
  assert.strictEqual(q.shown('vol:1', 1), 0.5);
  q.take(1000, 1);
  q.replied(0);
  assert.strictEqual(q.shown('vol:1', 1), 0.5, 'the reply to a request before it');
  q.replied(1);
  assert.strictEqual(q.shown('vol:1', 1), 1, 'the host value after its reply');

  q.show('pan:2', -0.5, true);
  q.add('pan:2', 'SET/TRACK/2/D_PAN/-0.5');
  q.take(1000, 2);
  q.replied(5);
  assert.ok(q.held('pan:2'));
  assert.strictEqual(q.shown('pan:2', 0), -0.5, 'held through replies');
  q.release('pan:2');
  assert.ok(!q.held('pan:2'));
  q.replied(6);
  assert.strictEqual(q.shown('pan:2', 0), 0);

  // A failed request drops what waits and what shows.
  q.show('mute:1', true, false);
  q.add('mute:1', 'SET/TRACK/1/MUTE/1');
  q.clear();
  assert.strictEqual(q.size(), 0);
  assert.strictEqual(q.shown('mute:1', false), false);
});

test('a poll asks for every track, the rows on screen of a large session, or the tracks of a view', () => {
  const plan = new Requests.PollPlan();
  const s = (o) => Object.assign({ viewTracks: null, shownIds: null, rows: 9, visible: new Set([0, 1, 2]), windowed: true }, o);
  assert.deepStrictEqual(plan.next(s(), R), { text: 'TRANSPORT;NTRACK;TRACK', full: true });
  assert.strictEqual(plan.next(s()).full, true, 'a small session: always the whole list');
  // A large session: the rows on screen and the master, every list now and then.
  const big = s({ rows: 121, visible: new Set([0, 40, 41, 44]) });
  const texts = [];
  for (let i = 0; i < Requests.FULL_EVERY * 2; i++) texts.push(plan.next(big, R).text);
  const full = texts.filter((t) => t === Requests.POLL).length;
  assert.strictEqual(full, 2, 'full lists in ' + texts.length + ' polls');
  assert.ok(texts.every((t) => t === Requests.POLL || t === 'TRANSPORT;NTRACK;TRACK/0;TRACK/40-44'), texts.join('\n'));
  plan.needFull = true;
  assert.strictEqual(plan.next(big, R).full, true, 'asked for: the whole list');
  assert.strictEqual(plan.next(s({ rows: 121, windowed: false }), R).full, true, 'without knowing what is on screen');
  assert.strictEqual(plan.next(s({ rows: 121, visible: new Set([0]) }), R).full, true, 'nothing but the master on screen');
  // A view: every track until it knows its ids, then exactly those.
  const v = new Requests.PollPlan();
  const items = [{ id: 3, name: null }];
  assert.strictEqual(v.next(s({ viewTracks: items }), R).full, true);
  assert.deepStrictEqual(v.next(s({ viewTracks: items, shownIds: [3, 1, 2, 7] }), R), { text: 'TRANSPORT;NTRACK;TRACK/1-3;TRACK/7', full: false });
  v.needResolve = true;
  assert.strictEqual(v.next(s({ viewTracks: items, shownIds: [3] }), R).full, true, 'tracks came or went');
});

test('a stream watches what the page shows: every track, the rows on screen, or the view', () => {
  const plan = new Requests.PollPlan();
  const s = (o) => Object.assign({ viewTracks: null, shownIds: null, rows: 9, visible: new Set([0, 1, 2]), windowed: true }, o);
  assert.deepStrictEqual(plan.watch(s(), R), { text: 'TRANSPORT;NTRACK;TRACK', full: true });
  const big = s({ rows: 121, visible: new Set([0, 40, 41, 44]) });
  for (let i = 0; i < Requests.FULL_EVERY * 2; i++)
    assert.deepStrictEqual(plan.watch(big, R), { text: 'TRANSPORT;NTRACK;TRACK/0;TRACK/40-44', full: false }, 'never the whole list by itself');
  assert.strictEqual(plan.watch(s({ rows: 121, visible: new Set([0]) }), R).full, true, 'nothing but the master on screen');
  assert.strictEqual(plan.watch(s({ rows: 121, windowed: false }), R).full, true);
  const items = [{ id: 3, name: null }];
  assert.strictEqual(plan.watch(s({ viewTracks: items }), R).full, true, 'a view before it knows its tracks');
  assert.deepStrictEqual(plan.watch(s({ viewTracks: items, shownIds: [3, 1, 2, 7] }), R), { text: 'TRANSPORT;NTRACK;TRACK/1-3;TRACK/7', full: false });
  assert.strictEqual(plan.needFull, true, 'watching changes nothing of what polls ask for');
});

test('the event stream: events whole and byte by byte, comments counted, ids kept', () => {
  const stream =
    'retry: 1000\n\nid: 100\ndata: TRANSPORT\t0\t0.000000\t0\ndata: NTRACK\t2\n\n:\n\r\n' + 'id:250\r\ndata:NTRACK\t3\r\n\r\n: more\nid: 300\ndata: \ndata: x\n\n';
  const want = [
    { id: '100', data: 'TRANSPORT\t0\t0.000000\t0\nNTRACK\t2\n' },
    { id: '250', data: 'NTRACK\t3\n' },
    { id: '300', data: '\nx\n' },
  ];
  const whole = new Requests.EventParser().feed(stream);
  assert.deepStrictEqual(whole.events, want);
  assert.strictEqual(whole.comments, 2);
  const p = new Requests.EventParser();
  const events = [];
  let comments = 0;
  for (const ch of stream) {
    const got = p.feed(ch);
    events.push(...got.events);
    comments += got.comments;
  }
  assert.deepStrictEqual(events, want);
  assert.strictEqual(comments, 2);
  // An event cut off stays out until its end comes.
  const q = new Requests.EventParser();
  assert.deepStrictEqual(q.feed('id: 5\ndata: NTRACK\t1\n').events, []);
  assert.deepStrictEqual(q.feed('\n').events, [{ id: '5', data: 'NTRACK\t1\n' }]);
});

test('deadlines: the host clock received plus the time since, 2 s and the longest round trip of late', () => {
  const c = new Requests.ServerClock();
  const t = new Requests.Timing();
  assert.ok(!c.known());
  assert.strictEqual(Requests.clockOf('TRANSPORT\t0\t0\t0\nCLOCK\t123456\n'), 123456);
  assert.ok(isNaN(Requests.clockOf('NTRACK\t3\n')));
  c.got(Requests.clockOf('CLOCK\t50000\n'), 1000);
  assert.ok(c.known());
  assert.strictEqual(Requests.deadline(c, t, 1000), 52000, 'no round trip measured yet');
  for (const ms of [30, 900, 40]) t.reply(ms);
  assert.strictEqual(Requests.deadline(c, t, 1500), 50000 + 500 + 2000 + 900);
  for (let i = 0; i < 8; i++) t.reply(20);
  assert.strictEqual(Requests.deadline(c, t, 1500), 50000 + 500 + 2000 + 20, 'a slow trip long ago no longer counts');
  t.reply(5000, true);
  assert.strictEqual(Requests.deadline(c, t, 1500), 50000 + 500 + 2000 + 20, 'nor one that spanned a stall');
  assert.ok(Requests.pastDeadline('GET/REPEAT\t0\nNOTRUN\tDEADLINE\t2\n'));
  assert.ok(!Requests.pastDeadline('NOTRUN\tSIZE\t2\n'));
  assert.ok(!Requests.pastDeadline('TRACK\t1\tNOTRUN\tDEADLINE\t1\n'), 'a name is not the line');
});

test('a fader drag: recognised only along the axis, from the value shown then and the finger there', () => {
  const g = new Strips.Gesture();
  let shown = 0.5;
  const at = () => shown;
  assert.ok(g.down(1, 100, 50, 200));
  assert.ok(!g.down(2, 0, 0, 200), 'one pointer at a time');
  assert.strictEqual(g.move(1, 100 + Strips.RECOGNISE_PX - 1, 50, at), null, 'not yet a drag');
  assert.ok(!g.dragging());
  shown = 0.2; // another device moved it while the finger rested
  assert.strictEqual(g.move(2, 300, 50, at), null, 'another pointer');
  assert.strictEqual(g.move(1, 110, 52, at), null, 'recognised: no step');
  assert.ok(g.dragging());
  assert.strictEqual(g.start(), 0.2, 'the start is the value shown at recognition');
  assert.ok(Math.abs(g.move(1, 150, 60, at) - 0.4) < 1e-12, 'follows the movement after recognition');
  assert.strictEqual(g.move(1, 1000, 50, at), 1, 'held within the travel');
  assert.strictEqual(g.end(2, 10, false), null);
  assert.ok(g.active());
  assert.strictEqual(g.end(1, 10, false), 'release');
  assert.ok(!g.active());
  // Taken by the browser after recognition: the value goes back.
  g.down(1, 0, 0, 200);
  g.move(1, 20, 0, at);
  assert.strictEqual(g.end(1, 20, true), 'restore');
});

test('a swipe steeper than the limit never moves the fader, whatever follows', () => {
  const limit = Strips.MAX_ANGLE;
  // Degrees from the fader's axis; the movement of a swipe at that angle.
  for (const deg of [limit + 1, 45, 60, 75, 90, -45, 135, 180 - limit - 1]) {
    const g = new Strips.Gesture();
    g.down(1, 0, 0, 200);
    const r = (deg * Math.PI) / 180;
    let moved = false;
    for (let i = 1; i <= 20; i++) if (g.move(1, Math.cos(r) * i * 3, Math.sin(r) * i * 3, () => 0.5) !== null) moved = true;
    // Then sideways: still the list's gesture.
    for (let i = 1; i <= 10; i++) if (g.move(1, i * 20, 60, () => 0.5) !== null) moved = true;
    assert.ok(!moved, deg + ' degrees moved the fader');
    assert.strictEqual(g.end(1, 100, false), null, deg + ' degrees: neither a drag nor a tap');
  }
  for (const deg of [0, 15, limit - 1, 180, -(limit - 1)]) {
    const g = new Strips.Gesture();
    g.down(1, 0, 0, 200);
    const r = (deg * Math.PI) / 180;
    for (let i = 1; i <= 5; i++) g.move(1, Math.cos(r) * i * 3, Math.sin(r) * i * 3, () => 0.5);
    assert.ok(g.dragging(), deg + ' degrees is a drag');
  }
});

test('a fader: a double tap goes home; taps too far apart, cancelled or moved do not', () => {
  const g = new Strips.Gesture();
  const tap = (t, cancelled, dy = 0) => {
    g.down(1, 10, 10, 200);
    if (dy) g.move(1, 10, 10 + dy, () => 0.3);
    return g.end(1, t, cancelled);
  };
  assert.strictEqual(tap(1000), null);
  assert.strictEqual(tap(1000 + Strips.DOUBLE_TAP_MS - 1), 'home');
  assert.strictEqual(tap(5000), null, 'a third tap starts anew');
  assert.strictEqual(tap(5000 + Strips.DOUBLE_TAP_MS + 1), null, 'too late');
  assert.strictEqual(tap(6000, true), null, 'cancelled');
  assert.strictEqual(tap(6100, false, 30), null, 'a scroll is no second tap');
});

test('fader keys: dB steps for volume, percent for pan; Space and Enter do nothing', () => {
  const db = (g) => (g > 0 ? 20 * Math.log10(g) : -Infinity);
  const g = (d) => Math.pow(10, d / 20);
  const vol = [
    ['ArrowUp', 0, 0.5],
    ['ArrowRight', -20, -19.5],
    ['ArrowDown', 0, -0.5],
    ['ArrowLeft', -3.2, -3.7],
    ['PageUp', -6, -3],
    ['PageDown', 0, -3],
    ['PageUp', 11, 12],
    ['Home', -6, -Infinity],
    ['End', -6, 12],
    ['ArrowUp', -Infinity, Strips.FLOOR_DB],
    ['ArrowDown', -Infinity, -Infinity],
    ['ArrowDown', Strips.FLOOR_DB, -Infinity],
    ['PageDown', Strips.FLOOR_DB + 2, -Infinity],
  ];
  for (const [key, from, want] of vol) {
    const got = db(Strips.volumeKey(key, from === -Infinity ? 0 : g(from), R));
    assert.ok(want === -Infinity ? got === -Infinity : Math.abs(got - want) < 1e-6, key + ' from ' + from + ' dB: ' + got);
  }
  const pan = [
    ['ArrowLeft', 0, -0.01],
    ['ArrowRight', 0.5, 0.51],
    ['PageDown', -0.95, -1],
    ['PageUp', 0, 0.1],
    ['Home', 0.3, -1],
    ['End', 0.3, 1],
  ];
  for (const [key, from, want] of pan) assert.ok(Math.abs(Strips.panKey(key, from) - want) < 1e-9, key + ' from ' + from);
  for (const key of [' ', 'Enter', 'Tab', 'a']) {
    assert.strictEqual(Strips.volumeKey(key, 0.5, R), null, JSON.stringify(key));
    assert.strictEqual(Strips.panKey(key, 0.5), null, JSON.stringify(key));
  }
  assert.ok(Strips.swallows(' ') && Strips.swallows('Enter') && !Strips.swallows('Tab'));
});

test('a held fader: the host value is another device\'s only when this page never had it', () => {
  const known = [1, 0.5, 0.251189];
  assert.ok(!Strips.foreign(1, known));
  assert.ok(!Strips.foreign(0.251188, known), 'as the host writes it back (six decimals)');
  assert.ok(Strips.foreign(0, known));
  assert.ok(Strips.foreign(0.1, known));
  assert.ok(!Strips.foreign(NaN, known), 'a cut line says nothing');
});

test('the queue: a command taken back before any request carried it sends nothing', () => {
  const q = new Requests.CommandQueue();
  q.show('vol:1', 0.5, true);
  q.add('vol:1', 'SET/TRACK/1/VOL/0.5');
  q.add('mute:2', 'SET/TRACK/2/MUTE/1');
  assert.strictEqual(q.sent('vol:1'), 0);
  q.drop('vol:1');
  assert.strictEqual(q.shown('vol:1', 1), 1);
  assert.deepStrictEqual(q.take(1000, 1), ['SET/TRACK/2/MUTE/1']);
  q.add('vol:1', 'SET/TRACK/1/VOL/0.4');
  q.take(1000, 2);
  assert.strictEqual(q.sent('vol:1'), 1, 'counted once carried');
});

test('record safety: which commands need a hold or a second tap', () => {
  const actions = { record: '1013', stop: '1003', playStop: '1004', undo: '1040', play: '1001' };
  const cases = [
    ['1013', false, 'record'],
    ['1013', true, 'record'],
    ['1001', false, ''],
    ['1003', false, ''],
    ['1003', true, 'stop'],
    ['1004', true, 'playStop'],
    ['1040', true, 'undo'],
    ['1020;1013', false, 'record'],
    ['SET/TRACK/1/MUTE/1', true, ''],
    ['+1013', false, 'record'],
  ];
  for (const [cmds, recording, want] of cases) assert.strictEqual(Buttons.guardedName(cmds, actions, recording, R), want, cmds + ' recording=' + recording);
  // The host's record function whatever actions.txt says.
  assert.strictEqual(Buttons.guardedName('1013', { record: '40000' }, false, R), 'record');
  assert.strictEqual(Buttons.guardedName('40000', { record: '40000' }, false, R), 'record');
});

test('a reply into a strip: a cut line keeps the fields it lost; silence for missing meters; clips', () => {
  const d = { name: 'Drums', flags: 8, volume: 0.5, pan: -0.25, peak: 0, peakHold: 0, peakMax: -600 };
  const clip = View.merge(d, { name: 'Dr', cut: true, flags: NaN, volume: NaN, pan: NaN, peak: NaN, peakHold: NaN }, R);
  assert.deepStrictEqual(d, { name: 'Drums', flags: 8, volume: 0.5, pan: -0.25, peak: R.SILENCE, peakHold: R.SILENCE, peakMax: -600 });
  assert.strictEqual(clip, false);
  assert.strictEqual(View.merge(d, { name: 'Kit', cut: false, flags: 0, volume: 1, pan: 0, peak: -300, peakHold: 1 }, R), true);
  assert.deepStrictEqual(d, { name: 'Kit', flags: 0, volume: 1, pan: 0, peak: -300, peakHold: 1, peakMax: 1 });
  // The peak readout keeps the highest held peak until it is tapped.
  View.merge(d, { name: 'Kit', cut: false, flags: 0, volume: 1, pan: 0, peak: -900, peakHold: -800 }, R);
  assert.strictEqual(d.peakMax, 1);
  const empty = { name: '', flags: 0, volume: 1, pan: 0 };
  View.merge(empty, { name: 'Cut', cut: true, flags: NaN, volume: NaN, pan: NaN, peak: -1, peakHold: -1 }, R);
  assert.strictEqual(empty.name, 'Cut', 'a cut name is better than none');
});

test('the view editor: the view its state makes, or the error of the first bad pad button', () => {
  const tracks = [
    { id: 0, name: 'MASTER', checked: false },
    { id: 1, name: 'Drums', checked: true },
    { id: 3, name: 'Keys', checked: true },
  ];
  const base = { all: false, tracks, layout: 'meters', safe: false, pad: [{ label: ' To end ', commands: '1021 ;' }, { label: '', commands: ' ' }] };
  const r = Dialogs.editorView(base, R);
  assert.strictEqual(r.error, undefined);
  assert.strictEqual(R.formatView(r.view), 'tracks=1:Drums,3:Keys&layout=meters&safe=0&pad=To%20end:1021');
  assert.strictEqual(Dialogs.editorView(Object.assign({}, base, { all: true }), R).view.tracks, null);
  const bad = Dialogs.editorView(Object.assign({}, base, { pad: [{ label: 'A', commands: '1' }, { label: 'B', commands: 'a b' }] }), R);
  assert.match(bad.error, /^Button 2: /);
  assert.strictEqual(Dialogs.editorView(Object.assign({}, base, { pad: [{ label: '', commands: '1001' }] }), R).error, 'Button 1: type a label.');
});

test('the request time-out follows the round trips, doubles after a time-out; stale after 1.5 s or two round trips', () => {
  const t = new Requests.Timing();
  assert.strictEqual(t.timeout(), Requests.MIN_TIMEOUT_MS, 'before any reply');
  assert.strictEqual(t.stale(), Requests.STALE_MS);
  for (let i = 0; i < 20; i++) t.reply(5);
  assert.strictEqual(t.timeout(), Requests.MIN_TIMEOUT_MS, 'a LAN keeps the floor');
  assert.strictEqual(t.stale(), 1500);
  // The link slows to 3.5 s: the first request times out, the next waits twice as long.
  t.timedOut();
  assert.strictEqual(t.timeout(), 2 * Requests.MIN_TIMEOUT_MS);
  assert.ok(t.timeout() > 3500, 'long enough for a 3.5 s reply');
  t.reply(3500);
  assert.ok(t.timeout() > 3500, 'the measured trip keeps it above: ' + t.timeout());
  assert.ok(t.stale() > 3500, 'nor is the next slow reply called stale: ' + t.stale());
  for (let i = 0; i < 50; i++) t.reply(3500);
  assert.ok(t.timeout() >= 1.45 * 3500 && t.timeout() < 6000, 'settles with room above the trip: ' + t.timeout());
  assert.strictEqual(t.stale(), Math.max(2 * t.srtt, 1.5 * 3500), 'a slow link is not called stale between its replies');
  for (let i = 0; i < 10; i++) t.timedOut();
  assert.strictEqual(t.timeout(), Requests.MAX_TIMEOUT_MS, 'bounded');
  assert.strictEqual(View.connText('stale'), 'Waiting for the host…');
});

test('the peak readout and its scale', () => {
  const cases = [
    [R.SILENCE, '-inf'],
    [-10000, '-inf'],
    [-9999, '-100.0'],
    [-9990, '-99.9'],
    [-1234, '-12.3'],
    [-4, '0.0'],
    [0, '0.0'],
    [150, '+1.5'],
    [1200, '+12.0'],
    [20000, '+99.9'],
    [NaN, '-inf'],
  ];
  for (const [h, want] of cases) assert.strictEqual(Meters.formatPeak(h), want, String(h));
  assert.strictEqual(Meters.peakLabel(-1234, false), 'Peak -12.3 dB');
  assert.strictEqual(Meters.peakLabel(150, true), 'Clipped, peak +1.5 dB: tap to clear');
  assert.strictEqual(Meters.peakLabel(R.SILENCE, false), 'Peak -inf');
  // The meter's value for assistive technology: whole dB within its range.
  const levels = [[R.SILENCE, -100], [-10000, -100], [-9999, -100], [-1249, -12], [-1251, -13], [0, 0], [2500, 12], [NaN, -100]];
  for (const [h, want] of levels) assert.strictEqual(Meters.levelDb(h), want, String(h));
  const marks = Meters.scaleMarks(R);
  assert.deepStrictEqual(marks.map((m) => m.text), ['-60', '-24', '-12', '-6', '0', '+6']);
  // On the fader's law: 0 dB where the fader's unity mark is, rising to the right.
  assert.ok(Math.abs(marks[4].pos - R.gainToPos(1)) < 1e-12);
  for (let i = 1; i < marks.length; i++) assert.ok(marks[i].pos > marks[i - 1].pos);
});

test('a long press first makes a fine drag: a tenth as fast; it is no tap', () => {
  const g = new Strips.Gesture();
  g.down(1, 100, 0, 200, 1000);
  assert.ok(!g.press(1000 + Strips.FINE_MS - 1), 'too soon');
  g.move(1, 103, 1, () => 0.5); // a resting finger's tremor
  assert.ok(g.press(1000 + Strips.FINE_MS));
  assert.ok(g.fine());
  assert.ok(!g.press(5000), 'once');
  assert.strictEqual(g.move(1, 110, 0, () => 0.5), null, 'recognised');
  assert.ok(Math.abs(g.move(1, 150, 0, () => 0.5) - (0.5 + (40 / 200) * Strips.FINE)) < 1e-12);
  assert.strictEqual(g.end(1, 6000, false), 'release');
  // Moved into a drag first: no fine mode later.
  g.down(1, 0, 0, 200, 0);
  g.move(1, 20, 0, () => 0.5);
  assert.ok(!g.press(10000));
  assert.ok(Math.abs(g.move(1, 60, 0, () => 0.5) - 0.7) < 1e-12);
  g.end(1, 10001, false);
  // A long press without a drag is neither a tap nor half of a double tap.
  g.down(1, 0, 0, 200, 20000);
  g.press(20000 + Strips.FINE_MS);
  assert.strictEqual(g.end(1, 20600, false), null);
  g.down(1, 0, 0, 200, 20700);
  assert.strictEqual(g.end(1, 20750, false), null);
});

test('typed values: volume in dB, pan as C, L/R or a number', () => {
  const db = (g) => (g > 0 ? 20 * Math.log10(g) : -Infinity);
  const vol = [
    ['-6', -6],
    [' -6.5 dB ', -6.5],
    ['+3', 3],
    ['0', 0],
    ['12', 12],
    ['\u22123', -3],
    ['-2,5', -2.5],
    ['.5', 0.5],
    ['-inf', -Infinity],
    ['-INF dB', -Infinity],
    ['12.1', NaN],
    ['', NaN],
    ['abc', NaN],
    ['--3', NaN],
    ['3 4', NaN],
  ];
  for (const [text, want] of vol) {
    const g = Dialogs.parseVolume(text, R);
    if (Number.isNaN(want)) assert.ok(Number.isNaN(g), JSON.stringify(text) + ' gives ' + g);
    else assert.ok(want === -Infinity ? g === 0 : Math.abs(db(g) - want) < 1e-9, JSON.stringify(text) + ': ' + db(g));
  }
  assert.strictEqual(Dialogs.volumeText(1, R), '0.0');
  assert.strictEqual(Dialogs.volumeText(0, R), '-inf');
  // What the field shows reads back as the same value.
  for (const g of [0, 0.5, 1, 2, R.MAX_GAIN]) assert.strictEqual(Dialogs.volumeText(Dialogs.parseVolume(Dialogs.volumeText(g, R), R), R), Dialogs.volumeText(g, R));
  const pan = [
    ['C', 0],
    ['c', 0],
    ['L30', -0.3],
    ['r 15', 0.15],
    ['R100', 1],
    ['-40', -0.4],
    ['25', 0.25],
    ['0', 0],
    ['L101', NaN],
    ['150', NaN],
    ['X', NaN],
    ['', NaN],
  ];
  for (const [text, want] of pan) {
    const p = Dialogs.parsePan(text);
    if (Number.isNaN(want)) assert.ok(Number.isNaN(p), JSON.stringify(text) + ' gives ' + p);
    else assert.ok(Math.abs(p - want) < 1e-12, JSON.stringify(text) + ': ' + p);
  }
});

test('the rows on screen: a binary search over rows in order, side by side ones included', () => {
  // Rows of 100 px, two a line (a tablet's grid), 8 px apart.
  const rows = [];
  for (let i = 0; i < 513; i++) {
    const line = Math.floor(i / 2);
    rows.push({ top: line * 108, bottom: line * 108 + 100 });
  }
  let reads = 0;
  const place = (i) => {
    reads++;
    return rows[i];
  };
  assert.deepStrictEqual(View.visibleRange(rows.length, place, 1000, 1500), [18, 27]);
  assert.ok(reads <= 2 * Math.ceil(Math.log2(rows.length)) + 2, 'reads: ' + reads);
  assert.deepStrictEqual(View.visibleRange(rows.length, place, -300, 50), [0, 1]);
  assert.deepStrictEqual(View.visibleRange(rows.length, place, 101, 107), [0, -1], 'between two lines');
  assert.deepStrictEqual(View.visibleRange(rows.length, place, 1e6, 2e6), [0, -1]);
  assert.deepStrictEqual(View.visibleRange(0, place, 0, 100), [0, -1]);
  assert.deepStrictEqual(View.visibleRange(rows.length, place, -1e6, 1e6), [0, 512]);
});

test('Find track: its number, else a name starting with the text, else holding it', () => {
  const list = [
    { id: 0, name: 'MASTER' },
    { id: 1, name: 'Drums' },
    { id: 2, name: 'Kick_2' },
    { id: 12, name: 'Bass' },
    { id: 13, name: 'Snare_12' },
    { id: 20, name: 'bass_DI' },
  ];
  const cases = [
    ['12', 12],
    [' 2 ', 2],
    ['99', null],
    ['bass', 12],
    ['BASS_', 20],
    ['are', 13],
    ['kick', 2],
    ['', null],
    ['zzz', null],
    ['master', 0],
  ];
  for (const [q, want] of cases) assert.strictEqual(Dialogs.findTrack(q, list), want, JSON.stringify(q));
});
