// Helpers of the QR tests: draw a module matrix into a PGM image, read an
// image with zbarimg, and turn the host's terminal drawing back into modules.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function haveZbarimg() {
  for (const dir of (process.env.PATH || '').split(path.delimiter))
    try {
      fs.accessSync(path.join(dir, 'zbarimg'), fs.constants.X_OK);
      return true;
    } catch (e) {
      /* not here */
    }
  return false;
}

// Writes dark[y][x] as a grey-scale image, `scale` pixels a module, with a
// quiet zone of four modules.
function writePgm(file, code, scale) {
  const q = 4;
  const n = (code.size + 2 * q) * scale;
  const px = Buffer.alloc(n * n, 255);
  for (let y = 0; y < code.size; y++)
    for (let x = 0; x < code.size; x++)
      if (code.dark[y][x])
        for (let dy = 0; dy < scale; dy++)
          px.fill(0, ((y + q) * scale + dy) * n + (x + q) * scale, ((y + q) * scale + dy) * n + (x + q + 1) * scale);
  fs.writeFileSync(file, Buffer.concat([Buffer.from('P5\n' + n + ' ' + n + '\n255\n'), px]));
}

// The text of the one QR code in an image ('' when zbarimg finds none).
// The bytes are read as UTF-8 (zbarimg would guess another character set for
// bytes outside ASCII).
function zbarimg(file) {
  try {
    const out = execFileSync('zbarimg', ['--raw', '-q', '-Sdisable', '-Sqrcode.enable', '-Sbinary', file], {
      timeout: 20000,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    return out.toString('utf8').replace(/\n$/, '');
  } catch (e) {
    if (e.status === 4) return ''; // nothing found
    throw e;
  }
}

// The host draws a symbol with half blocks, two modules a character cell:
// upper half, lower half, both, or a blank. `lines` are the drawing's lines;
// the result is a square matrix (the drawing's own quiet zone included).
function fromHalfBlocks(lines) {
  const rows = [];
  for (const line of lines) {
    const top = [];
    const bottom = [];
    for (const ch of Array.from(line)) {
      top.push(ch === '\u2580' || ch === '\u2588');
      bottom.push(ch === '\u2584' || ch === '\u2588');
    }
    rows.push(top, bottom);
  }
  const width = Math.max(...rows.map((r) => r.length));
  const grid = rows.slice(0, width).map((r) => {
    while (r.length < width) r.push(false);
    return r;
  });
  while (grid.length < width) grid.push(new Array(width).fill(false));
  return { size: width, dark: grid };
}

module.exports = { haveZbarimg, writePgm, zbarimg, fromHalfBlocks };
