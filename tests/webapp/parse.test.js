// The page's pure part under plain node: reply parsing, conversions and the
// command texts it sends. Run: node parse.test.js [path of remote.js]
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

const appPath = process.argv[2] || path.join(__dirname, '..', '..', 'www', 'remote.js');
const { Remote: R } = require(path.resolve(appPath));

const SILENCE = -120000;

test('a poll reply: transport, track count and every track, in order', () => {
  const r = R.parseReply(
    'TRANSPORT\t5\t12.345678\t1\n' +
      'NTRACK\t2\n' +
      'TRACK\t0\tMASTER\t0\t1.000000\t0.000000\t-600\t-1200\n' +
      'TRACK\t1\tDrums\t26\t0.501187\t-0.250000\t-120000\t-120000\n' +
      'TRACK\t2\tLead  Vox\t64\t3.981072\t1.000000\t150\t-3\n'
  );
  assert.deepStrictEqual(r.transport, { state: 5, position: 12.345678, repeat: 1 });
  assert.strictEqual(r.ntrack, 2);
  assert.deepStrictEqual(
    r.tracks.map((t) => [t.id, t.name, t.flags, t.volume, t.pan, t.peakHold, t.peak, t.cut]),
    [
      [0, 'MASTER', 0, 1, 0, -600, -1200, false],
      [1, 'Drums', 26, 0.501187, -0.25, SILENCE, SILENCE, false],
      [2, 'Lead  Vox', 64, 3.981072, 1, 150, -3, false],
    ]
  );
});

test('lines the page does not know, wrong words and short lines are ignored', () => {
  const cases = [
    ['empty reply', ''],
    ['only newlines', '\n\n'],
    ['lower case word', 'track\t1\tx\t0\t1\t0\t0\t0\n'],
    ['transport without fields', 'TRANSPORT\t1\n'],
    ['ntrack with trailing field', 'NTRACK\t3\t4\n'],
    ['ntrack not a number', 'NTRACK\tx\n'],
    ['track without id', 'TRACK\tx\tname\t0\t1\t0\t0\t0\n'],
    ['track with only its id', 'TRACK\t3\n'],
    ['unknown line', 'HELLO\tworld\n'],
  ];
  for (const [label, text] of cases) {
    const r = R.parseReply(text);
    assert.strictEqual(r.transport, null, label);
    assert.strictEqual(r.ntrack, null, label);
    assert.deepStrictEqual(r.tracks, [], label);
  }
});

test('a reply without its last newline still gives its last line', () => {
  const r = R.parseReply('NTRACK\t0\nTRACK\t0\tMASTER\t8\t1.000000\t0.000000\t-120000\t-120000');
  assert.strictEqual(r.ntrack, 0);
  assert.strictEqual(r.tracks.length, 1);
  assert.strictEqual(r.tracks[0].flags, 8);
  assert.strictEqual(r.tracks[0].cut, false);
});

test('a TRACK line cut at its bound runs into the next one: both records are kept', () => {
  const long = 'N'.repeat(230);
  // The cut line lost its end and its newline; the next line follows directly.
  const text = 'TRACK\t1\t' + long + 'TRACK\t2\tBass\t8\t0.500000\t0.000000\t-900\t-1000\n';
  const r = R.parseReply(text);
  assert.strictEqual(r.tracks.length, 2);
  assert.strictEqual(r.tracks[0].id, 1);
  assert.strictEqual(r.tracks[0].name, long);
  assert.strictEqual(r.tracks[0].cut, true);
  assert.ok(isNaN(r.tracks[0].volume) && isNaN(r.tracks[0].flags), 'lost fields are NaN');
  assert.deepStrictEqual(
    [r.tracks[1].id, r.tracks[1].name, r.tracks[1].flags, r.tracks[1].volume, r.tracks[1].cut],
    [2, 'Bass', 8, 0.5, false]
  );
  // Cut in the middle of its numbers, as the last line of the reply.
  const end = R.parseReply('TRACK\t3\tKeys\t16\t0.25');
  assert.strictEqual(end.tracks[0].cut, true);
  assert.strictEqual(end.tracks[0].flags, 16);
  assert.strictEqual(end.tracks[0].volume, 0.25);
  assert.ok(isNaN(end.tracks[0].pan));
});

test('a name holding words of the protocol is not split', () => {
  const r = R.parseReply('TRACK\t4\tTRACK NTRACK TRANSPORT\t0\t1.000000\t0.000000\t-120000\t-120000\n');
  assert.strictEqual(r.tracks.length, 1);
  assert.strictEqual(r.tracks[0].name, 'TRACK NTRACK TRANSPORT');
});

test('non-numbers in number fields become NaN, never a wrong number', () => {
  const r = R.parseReply('TRACK\t1\tx\t0\tinf\tnan\t-120000\t-120000\nTRANSPORT\t1\t-nan\t0\n');
  assert.ok(isNaN(r.tracks[0].volume));
  assert.ok(isNaN(r.tracks[0].pan));
  assert.ok(isNaN(r.transport.position));
});

test('GET replies: the repeat line and attribute values after their command', () => {
  const text = 'GET/REPEAT\t1\nGET/TRACK/1/B_MUTE1\nGET/TRACK/1/P_NAMEa/b c\nGET/TRACK/9/D_VOL\n';
  const r = R.parseReply(text);
  assert.strictEqual(r.repeat, 1);
  assert.strictEqual(R.valueOf(r, 'GET/TRACK/1/B_MUTE'), '1');
  assert.strictEqual(R.valueOf(text, 'GET/TRACK/1/P_NAME'), 'a/b c');
  assert.strictEqual(R.valueOf(text, 'GET/TRACK/9/D_VOL'), '');
  assert.strictEqual(R.valueOf(text, 'GET/TRACK/2/B_MUTE'), null);
  assert.strictEqual(R.parseReply('GET/REPEAT\t0\n').repeat, 0);
});

test('positions as m:ss.mmm', () => {
  const cases = [
    [0, '0:00.000'],
    [1.5, '0:01.500'],
    [59.9995, '1:00.000'],
    [61.0404, '1:01.040'],
    [240, '4:00.000'],
    [3725.25, '62:05.250'],
    [-2.5, '-0:02.500'],
    [-0.0001, '0:00.000'],
    [NaN, '-:--.---'],
    [Infinity, '-:--.---'],
  ];
  for (const [sec, text] of cases) assert.strictEqual(R.formatTime(sec), text, String(sec));
});

test('volume: gain in dB, the fader law and its inverse', () => {
  const cases = [
    [1, '0.0 dB'],
    [0.5, '-6.0 dB'],
    [R.MAX_GAIN, '+12.0 dB'],
    [0.999, '0.0 dB'],
    [0, '-inf dB'],
    [-1, '-inf dB'],
    [1e-9, '-inf dB'],
  ];
  for (const [g, text] of cases) assert.strictEqual(R.formatDb(g), text, String(g));
  assert.strictEqual(R.gainToPos(0), 0);
  assert.strictEqual(R.gainToPos(R.MAX_GAIN), 1);
  assert.strictEqual(R.gainToPos(100), 1, 'above the top stays at the top');
  assert.ok(Math.abs(R.gainToPos(1) - 0.708) < 0.001, 'unity sits at 71% of the travel');
  for (const p of [0.05, 0.3, 0.708, 0.9, 1]) assert.ok(Math.abs(R.gainToPos(R.posToGain(p)) - p) < 1e-12, String(p));
  assert.strictEqual(R.posToGain(-1), 0);
  assert.strictEqual(R.posToGain(2), R.MAX_GAIN);
  // The meter shares the fader's scale: a 0 dB peak lines up with unity.
  assert.strictEqual(R.peakToPos(0), R.gainToPos(1));
  assert.strictEqual(R.peakToPos(SILENCE), 0);
  assert.strictEqual(R.peakToPos(NaN), 0);
  assert.ok(Math.abs(R.peakToPos(-600) - R.gainToPos(Math.pow(10, -6 / 20))) < 1e-12);
});

test('pan text', () => {
  const cases = [
    [0, 'C'],
    [0.004, 'C'],
    [-0.4, 'L40'],
    [1, 'R100'],
    [-1, 'L100'],
    [0.255, 'R26'],
  ];
  for (const [p, text] of cases) assert.strictEqual(R.formatPan(p), text, String(p));
});

test('commands: absolute values, never read as relative or as a gesture end', () => {
  const cases = [
    [R.volumeCommand(3, 1), 'SET/TRACK/3/VOL/1'],
    [R.volumeCommand(3, 0.50118723), 'SET/TRACK/3/VOL/0.5011872'],
    [R.volumeCommand(1, 0), 'SET/TRACK/1/VOL/0'],
    [R.volumeCommand(1, -0.5), 'SET/TRACK/1/VOL/0'],
    [R.volumeCommand(1, 3.1e-5), 'SET/TRACK/1/VOL/0.000031'],
    [R.panCommand(2, -0.5), 'SET/TRACK/2/D_PAN/-0.5'],
    [R.panCommand(2, -0), 'SET/TRACK/2/D_PAN/0'],
    [R.panCommand(2, 7), 'SET/TRACK/2/D_PAN/1'],
    [R.switchCommand(4, 'mute', true), 'SET/TRACK/4/MUTE/1'],
    [R.switchCommand(4, 'solo', false), 'SET/TRACK/4/SOLO/0'],
    [R.switchCommand(4, 'arm', true), 'SET/TRACK/4/RECARM/1'],
    [R.switchCommand(4, 'fx', true), 'SET/TRACK/4/FX/1'],
    [R.switchCommand(0, 'selected', true), 'SET/TRACK/0/SEL/1'],
    [R.repeatCommand(true), 'SET/REPEAT/1'],
    [R.repeatCommand(false), 'SET/REPEAT/0'],
    [R.renameCommand(5, 'Gtr-1/2'), 'SET/TRACK/5/P_NAME/Gtr-1/2'],
  ];
  for (const [got, want] of cases) assert.strictEqual(got, want);
  for (const [got] of cases) {
    assert.ok(!/[;\s%?#]/.test(got), 'no separator, blank or escape: ' + got);
    const value = got.slice(got.lastIndexOf('/') + 1);
    if (/\/VOL\//.test(got)) assert.ok(!/^[+-]/.test(value), 'a VOL value without sign: ' + got);
    assert.ok(!/g$/.test(got), 'never ends in g: ' + got);
  }
});

test('rename: only names that travel in the path unchanged are accepted', () => {
  const good = ['Drums', 'Lead_Vox', 'Gtr-1/2', "Rock'n'Roll", 'a.b', 'x+y=z', '(fx)!', 'A'.repeat(160), '...', 'a/.b'];
  for (const n of good) assert.strictEqual(R.nameProblem(n), '', n);
  const bad = [
    ['', /Type a name/],
    ['Lead Vox', /space.*Use _ or -/],
    ['Bass;1', /";"/],
    ['Gitarre Ä', /space, "Ä"/],
    ['100%', /"%"/],
    ['a?b', /"\?"/],
    ['a#b', /"#"/],
    ['back\\slash', /"\\"/],
    ['tab\there', /"\t"/],
    ['A'.repeat(161), /At most 160/],
    ['..', /between slashes/],
    ['a/../b', /between slashes/],
    ['./x', /between slashes/],
  ];
  for (const [n, re] of bad) assert.match(R.nameProblem(n), re, JSON.stringify(n));
  // Every accepted name is left alone by the browser's URL encoding.
  for (const n of good) {
    const u = new URL('http://h/_/' + R.renameCommand(1, n));
    assert.strictEqual(u.pathname, '/_/SET/TRACK/1/P_NAME/' + n, n);
  }
});

test('play state names and the retry back-off', () => {
  const states = [
    [0, 'Stopped'],
    [1, 'Playing'],
    [2, 'Paused'],
    [5, 'Recording'],
    [6, 'Rec paused'],
  ];
  for (const [s, text] of states) assert.strictEqual(R.playStateName(s), text);
  assert.deepStrictEqual([1, 2, 3, 4, 5, 6, 50].map(R.backoff), [250, 500, 1000, 2000, 4000, 5000, 5000]);
});

test('a view round-trips through the address, names with separators included', () => {
  const v = {
    tracks: [
      { id: 2, name: 'Drums' },
      { id: 5, name: 'a,b:c&d=e%f' },
      { id: null, name: 'Keys' },
      { id: 7, name: null },
      { id: 0, name: 'MASTER' },
    ],
    layout: 'compact',
    safe: false,
    pad: [
      { label: 'Loop & go', commands: '1030;1020' },
      { label: 'Mute: 2', commands: 'SET/TRACK/2/MUTE/1' },
    ],
  };
  const hash = R.formatView(v);
  assert.doesNotMatch(hash, /[#\s]/);
  assert.deepStrictEqual(R.parseView('#' + hash), v);
  // A browser keeps the fragment as it is: the same view comes back from a URL.
  assert.deepStrictEqual(R.parseView(new URL('http://h/#' + hash).hash), v);
  assert.strictEqual(R.formatView(R.defaultView()), '');
  assert.deepStrictEqual(R.parseView(''), R.defaultView());
  assert.deepStrictEqual(R.parseView('#'), R.defaultView());
});

test('what a view address may hold that is wrong is left out', () => {
  const cases = [
    ['#layout=wide', { layout: 'full' }],
    ['#tracks=', { tracks: [] }],
    ['#tracks=x,,:,12345,3', { tracks: [{ id: 3, name: null }] }],
    ['#tracks=1:%E0%A4', { tracks: [{ id: 1, name: null }] }], // a broken escape keeps the number
    ['#pad=NoColon,:1001,A:,B:1%202,C:%ZZ,D:1001', { pad: [{ label: 'D', commands: '1001' }] }],
    ['#safe=1&safe=0', { safe: false }],
    ['#junk&layout=meters&other=1', { layout: 'meters' }],
  ];
  for (const [hash, want] of cases) {
    const v = R.parseView(hash);
    for (const k in want) assert.deepStrictEqual(v[k], want[k], hash + ' ' + k);
  }
});

test('a view finds its tracks by name, the nearest of equal names, else by number', () => {
  const list = ['MASTER', 'Drums', 'Bass', 'Vox', 'Bass', 'Gtr'].map((name, id) => ({ id, name }));
  const cases = [
    ['by name wherever the track went', [{ id: 9, name: 'Vox' }], [3]],
    ['number when no track has the name', [{ id: 5, name: 'Gone' }], [5]],
    ['a number beyond the session shows nothing', [{ id: 9, name: 'Gone' }], []],
    ['of two Bass tracks the one nearest the number', [{ id: 5, name: 'Bass' }], [4]],
    ['both Bass tracks for two items', [{ id: 2, name: 'Bass' }, { id: 2, name: 'Bass' }], [2, 4]],
    ['each track once', [{ id: 1, name: null }, { id: null, name: 'Drums' }, { id: 1, name: 'Drums' }], [1]],
    ['the view order, not the session order', [{ id: null, name: 'Gtr' }, { id: 0, name: null }], [5, 0]],
  ];
  for (const [label, items, ids] of cases) assert.deepStrictEqual(R.resolveView(items, list).ids, ids, label);
  assert.deepStrictEqual(R.resolveView([{ id: 9, name: 'Vox' }, { id: 5, name: 'Gone' }], list).byName, { 3: 'Vox' });
});

test('the poll of a view asks for exactly its tracks', () => {
  const cases = [
    [[], []],
    [[3], ['TRACK/3']],
    [[0, 1, 2], ['TRACK/0-2']],
    [[9, 2, 3, 4, 7, 0], ['TRACK/0', 'TRACK/2-4', 'TRACK/7', 'TRACK/9']],
  ];
  for (const [ids, want] of cases) assert.deepStrictEqual(R.trackCommands(ids), want, JSON.stringify(ids));
});

test('actions.txt: names and commands, comments, and lines that are left out', () => {
  const r = R.parseActions('# comment\nplay 1001\r\nstop = 1003  # trailing\n\n  start\t1020;1001\nbad line here\nrec 10 13\nx a b\n9lives 1\n');
  assert.deepStrictEqual(r.actions, { play: '1001', stop: '1003', start: '1020;1001' });
  assert.strictEqual(r.problems.length, 4);
  assert.match(r.problems[0], /^line 6:/);
});

test('pad commands: what travels in a path unchanged, and the action number of each', () => {
  assert.strictEqual(R.commandProblem('1030;1020'), '');
  assert.strictEqual(R.commandProblem(' 1030 ; ;1020; '), '');
  assert.deepStrictEqual(R.splitCommands(' 1030 ; ;1020; '), ['1030', '1020']);
  assert.match(R.commandProblem(''), /Type/);
  assert.match(R.commandProblem(';;'), /Type/);
  for (const bad of ['SET/TRACK/1/P_NAME/a b', '1%20', 'a#b', 'a?b', 'Ä'])
    assert.match(R.commandProblem(bad), /Not allowed/, bad);
  const nums = [
    ['1013', 1013],
    [' 1003', 1003],
    ['1040x', 1040],
    ['-5', -5],
    ['SET/REPEAT/1', 0],
    ['TRANSPORT', 0],
  ];
  for (const [c, n] of nums) assert.strictEqual(R.actionNumber(c), n, c);
  // What the record gesture compares: the number an action runs as, else the text.
  const same = [
    ['1013', '1013x', true],
    [' 1013', '1013', true],
    ['1013', '1003', false],
    ['SET/REPEAT/1', 'SET/REPEAT/1', true],
    ['SET/REPEAT/1', 'SET/REPEAT/0', false],
    ['0', '0x', false],
  ];
  for (const [x, y, want] of same) assert.strictEqual(R.sameCommand(x, y), want, x + ' ~ ' + y);
});

test('the clip light: a peak past 0 dB, not at it', () => {
  assert.deepStrictEqual([1, 0, -1, SILENCE, NaN].map(R.clips), [true, false, false, false, false]);
});
