// The page's QR encoder (www/qr.js) under plain node: every version it makes
// is drawn into an image and read back with zbarimg.
//   node qr.test.js [path of qr.js]
// Exits 77 (skipped; 1 under CI=true) when zbarimg is missing.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert');
const { writePgm, zbarimg, haveZbarimg } = require('./qrimage');
const { skip } = require('./harness');

const qrPath = process.argv[2] || path.join(__dirname, '..', '..', 'www', 'qr.js');
const QR = require(path.resolve(qrPath));

if (!haveZbarimg()) process.exit(skip('zbarimg (Debian zbar-tools) is not installed'));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wendal-qr-'));
let failed = 0;
function step(name, fn) {
  try {
    fn();
    console.log('ok - ' + name);
  } catch (e) {
    failed++;
    console.log('not ok - ' + name + '\n  ' + String(e.stack || e).split('\n').join('\n  '));
  }
}

// Byte capacities at level M of versions 1..10.
const CAPACITY = [0, 14, 26, 42, 62, 84, 106, 122, 152, 180, 213];

function roundTrip(text, mask) {
  const code = QR.encode(text, mask);
  assert.ok(code, 'encoded: ' + text);
  const file = path.join(dir, 'v' + code.version + '-' + (mask === undefined ? 'best' : mask) + '.pgm');
  writePgm(file, code, 4);
  assert.strictEqual(zbarimg(file), text, 'decoded version ' + code.version + ' mask ' + code.mask);
  return code;
}

step('each version from 1 to 10, at its largest and one byte beyond the previous, reads back', () => {
  for (let v = 1; v <= 10; v++) {
    for (const len of [CAPACITY[v - 1] + 1, CAPACITY[v]]) {
      let text = 'http://192.168.100.200:8808/#v=1&t=';
      while (text.length < len) text += String.fromCharCode(97 + (text.length % 26));
      text = text.slice(0, len);
      const code = roundTrip(text);
      assert.strictEqual(code.version, v, len + ' bytes');
      assert.strictEqual(code.size, 17 + 4 * v);
    }
  }
});

step('every mask pattern reads back (format bits and masking of each)', () => {
  for (let m = 0; m < 8; m++) assert.strictEqual(roundTrip('http://10.0.0.7:8808/', m).mask, m);
  // Versions 7 and up carry version bits: once with each mask there too.
  for (let m = 0; m < 8; m++) roundTrip('http://10.0.0.7:8808/#' + 'x'.repeat(120), m);
});

step('non-ASCII text is sent as UTF-8 bytes', () => {
  roundTrip('http://wendal.local:8808/#t=0:Gr%C3%BCn,Grün');
});

step('text beyond version 10 is refused', () => {
  assert.strictEqual(QR.encode('x'.repeat(CAPACITY[10] + 1)), null);
  assert.strictEqual(QR.versionFor(CAPACITY[10] + 1), 0);
  assert.strictEqual(QR.versionFor(0), 1);
});

step('the SVG drawing has a quiet zone of four modules and one square per dark module', () => {
  const code = QR.encode('http://127.0.0.1:8808/');
  const svg = QR.toSvg(code, 'a "label" <b>');
  const n = code.size + 8;
  assert.ok(svg.includes('viewBox="0 0 ' + n + ' ' + n + '"'), svg.slice(0, 120));
  let dark = 0;
  for (const row of code.dark) for (const c of row) if (c) dark++;
  assert.strictEqual((svg.match(/h1v1h-1z/g) || []).length, dark);
  assert.ok(svg.includes('aria-label="a &quot;label&quot; &lt;b&gt;"'), 'label escaped');
  assert.ok(!svg.includes('<b>'), 'no markup from the label');
});

fs.rmSync(dir, { recursive: true, force: true });
console.log(failed ? 'qr: ' + failed + ' failed' : 'qr: all passed');
process.exitCode = failed ? 1 : 0;
