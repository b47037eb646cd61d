// A small QR code encoder for the page's "Share" view: byte mode, error
// correction level M, versions 1 to 10 (up to 213 bytes, ample for an
// address). No DOM here: plain node loads this file to test it.
'use strict';

var QR = (function () {
  // Per version (index 1..10) at level M: error correction codewords per
  // block, then the blocks as [count, data codewords] groups.
  var BLOCKS = [
    null,
    [10, [[1, 16]]],
    [16, [[1, 28]]],
    [26, [[1, 44]]],
    [18, [[2, 32]]],
    [24, [[2, 43]]],
    [16, [[4, 27]]],
    [18, [[4, 31]]],
    [22, [[2, 38], [2, 39]]],
    [22, [[3, 36], [2, 37]]],
    [26, [[4, 43], [1, 44]]],
  ];
  // Centres of the alignment patterns per version.
  var ALIGN = [null, [], [6, 18], [6, 22], [6, 26], [6, 30], [6, 34], [6, 22, 38], [6, 24, 42], [6, 26, 46], [6, 28, 50]];
  var MAX_VERSION = 10;
  var EC_M_BITS = 0; // the format field's two bits of level M

  function dataCapacity(v) {
    var n = 0;
    var g = BLOCKS[v][1];
    for (var i = 0; i < g.length; i++) n += g[i][0] * g[i][1];
    return n;
  }
  function countBits(v) {
    return v < 10 ? 8 : 16;
  }

  // Text as UTF-8 bytes.
  function utf8(text) {
    var s = unescape(encodeURIComponent(String(text)));
    var out = new Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  // ---- Reed-Solomon over GF(256) with the polynomial 0x11D ----
  function gfMul(x, y) {
    var z = 0;
    for (var i = 7; i >= 0; i--) {
      z = (z << 1) ^ ((z >>> 7) * 0x11d);
      z ^= ((y >>> i) & 1) * x;
    }
    return z & 0xff;
  }
  function rsDivisor(degree) {
    var d = [];
    for (var i = 0; i < degree - 1; i++) d.push(0);
    d.push(1);
    var root = 1;
    for (var k = 0; k < degree; k++) {
      for (var j = 0; j < degree; j++) {
        d[j] = gfMul(d[j], root);
        if (j + 1 < degree) d[j] ^= d[j + 1];
      }
      root = gfMul(root, 2);
    }
    return d;
  }
  function rsRemainder(data, divisor) {
    var r = divisor.map(function () {
      return 0;
    });
    for (var i = 0; i < data.length; i++) {
      var f = data[i] ^ r.shift();
      r.push(0);
      for (var j = 0; j < r.length; j++) r[j] ^= gfMul(divisor[j], f);
    }
    return r;
  }

  // Data codewords of `bytes` in version v: mode, count, data, terminator, padding.
  function dataCodewords(bytes, v) {
    var bits = [];
    function put(val, n) {
      for (var i = n - 1; i >= 0; i--) bits.push((val >>> i) & 1);
    }
    var cap = dataCapacity(v) * 8;
    put(4, 4); // byte mode
    put(bytes.length, countBits(v));
    for (var i = 0; i < bytes.length; i++) put(bytes[i], 8);
    put(0, Math.min(4, cap - bits.length));
    while (bits.length % 8) bits.push(0);
    var out = [];
    for (var b = 0; b < bits.length; b += 8) {
      var c = 0;
      for (var k = 0; k < 8; k++) c = (c << 1) | bits[b + k];
      out.push(c);
    }
    for (var pad = 0xec; out.length < cap / 8; pad ^= 0xec ^ 0x11) out.push(pad);
    return out;
  }

  // Splits into blocks, adds each block's error correction and interleaves.
  function interleave(data, v) {
    var ecLen = BLOCKS[v][0];
    var groups = BLOCKS[v][1];
    var div = rsDivisor(ecLen);
    var blocks = [];
    var at = 0;
    for (var g = 0; g < groups.length; g++)
      for (var b = 0; b < groups[g][0]; b++) {
        var d = data.slice(at, at + groups[g][1]);
        at += groups[g][1];
        blocks.push({ data: d, ec: rsRemainder(d, div) });
      }
    var out = [];
    var maxData = groups[groups.length - 1][1];
    for (var i = 0; i < maxData; i++)
      for (var j = 0; j < blocks.length; j++) if (i < blocks[j].data.length) out.push(blocks[j].data[i]);
    for (var e = 0; e < ecLen; e++) for (var k = 0; k < blocks.length; k++) out.push(blocks[k].ec[e]);
    return out;
  }

  // ---- the symbol ----
  function Grid(v) {
    this.size = v * 4 + 17;
    this.dark = [];
    this.fixed = [];
    for (var y = 0; y < this.size; y++) {
      this.dark.push(new Array(this.size).fill(false));
      this.fixed.push(new Array(this.size).fill(false));
    }
  }
  Grid.prototype.set = function (x, y, on) {
    this.dark[y][x] = !!on;
    this.fixed[y][x] = true;
  };

  function drawFunctionPatterns(g, v) {
    var n = g.size;
    for (var i = 0; i < n; i++) {
      g.set(6, i, i % 2 === 0);
      g.set(i, 6, i % 2 === 0);
    }
    // Finders with their separators.
    [
      [3, 3],
      [n - 4, 3],
      [3, n - 4],
    ].forEach(function (c) {
      for (var dy = -4; dy <= 4; dy++)
        for (var dx = -4; dx <= 4; dx++) {
          var x = c[0] + dx;
          var y = c[1] + dy;
          if (x < 0 || y < 0 || x >= n || y >= n) continue;
          var dist = Math.max(Math.abs(dx), Math.abs(dy));
          g.set(x, y, dist !== 2 && dist !== 4);
        }
    });
    var a = ALIGN[v];
    for (var p = 0; p < a.length; p++)
      for (var q = 0; q < a.length; q++) {
        var last = a.length - 1;
        if ((p === 0 && q === 0) || (p === 0 && q === last) || (p === last && q === 0)) continue;
        for (var ay = -2; ay <= 2; ay++)
          for (var ax = -2; ax <= 2; ax++) g.set(a[p] + ax, a[q] + ay, Math.max(Math.abs(ax), Math.abs(ay)) !== 1);
      }
    drawFormat(g, 0); // reserves the area; the real bits come with the mask
    if (v >= 7) {
      var rem = v;
      for (var k = 0; k < 12; k++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
      var bits = (v << 12) | rem;
      for (var b = 0; b < 18; b++) {
        var on = (bits >>> b) & 1;
        var u = n - 11 + (b % 3);
        var w = Math.floor(b / 3);
        g.set(u, w, on);
        g.set(w, u, on);
      }
    }
  }

  function formatBits(mask) {
    var data = (EC_M_BITS << 3) | mask;
    var rem = data;
    for (var i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
    return ((data << 10) | rem) ^ 0x5412;
  }
  function drawFormat(g, mask) {
    var bits = formatBits(mask);
    var n = g.size;
    var bit = function (i) {
      return (bits >>> i) & 1;
    };
    for (var i = 0; i <= 5; i++) g.set(8, i, bit(i));
    g.set(8, 7, bit(6));
    g.set(8, 8, bit(7));
    g.set(7, 8, bit(8));
    for (var j = 9; j < 15; j++) g.set(14 - j, 8, bit(j));
    for (var k = 0; k < 8; k++) g.set(n - 1 - k, 8, bit(k));
    for (var m = 8; m < 15; m++) g.set(8, n - 15 + m, bit(m));
    g.set(8, n - 8, true); // the dark module
  }

  function drawCodewords(g, words) {
    var n = g.size;
    var i = 0;
    var total = words.length * 8;
    for (var right = n - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      var upward = ((right + 1) & 2) === 0;
      for (var vert = 0; vert < n; vert++)
        for (var j = 0; j < 2; j++) {
          var x = right - j;
          var y = upward ? n - 1 - vert : vert;
          if (g.fixed[y][x]) continue;
          g.dark[y][x] = i < total && ((words[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
          i++;
        }
    }
  }

  var MASKS = [
    function (x, y) {
      return (x + y) % 2 === 0;
    },
    function (x, y) {
      return y % 2 === 0;
    },
    function (x) {
      return x % 3 === 0;
    },
    function (x, y) {
      return (x + y) % 3 === 0;
    },
    function (x, y) {
      return (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0;
    },
    function (x, y) {
      return ((x * y) % 2) + ((x * y) % 3) === 0;
    },
    function (x, y) {
      return (((x * y) % 2) + ((x * y) % 3)) % 2 === 0;
    },
    function (x, y) {
      return (((x + y) % 2) + ((x * y) % 3)) % 2 === 0;
    },
  ];
  function applyMask(g, m) {
    for (var y = 0; y < g.size; y++)
      for (var x = 0; x < g.size; x++) if (!g.fixed[y][x] && MASKS[m](x, y)) g.dark[y][x] = !g.dark[y][x];
  }

  // The usual penalty of a masked symbol: runs, 2x2 blocks, finder-like
  // patterns and the balance of dark and light.
  function penalty(g) {
    var n = g.size;
    var score = 0;
    var darkCount = 0;
    var at = function (x, y, vertical) {
      return vertical ? g.dark[x][y] : g.dark[y][x];
    };
    for (var pass = 0; pass < 2; pass++) {
      var vertical = pass === 1;
      for (var y = 0; y < n; y++) {
        var run = 1;
        var bits = 0;
        for (var x = 0; x < n; x++) {
          var c = at(x, y, vertical);
          if (x > 0) {
            if (c === at(x - 1, y, vertical)) {
              run++;
              if (run === 5) score += 3;
              else if (run > 5) score++;
            } else run = 1;
          }
          bits = ((bits << 1) | (c ? 1 : 0)) & 0x7ff;
          if (x >= 10 && (bits === 0x5d0 || bits === 0x05d)) score += 40;
        }
      }
    }
    for (var yy = 0; yy < n; yy++)
      for (var xx = 0; xx < n; xx++) {
        if (g.dark[yy][xx]) darkCount++;
        if (xx + 1 < n && yy + 1 < n) {
          var c0 = g.dark[yy][xx];
          if (c0 === g.dark[yy][xx + 1] && c0 === g.dark[yy + 1][xx] && c0 === g.dark[yy + 1][xx + 1]) score += 3;
        }
      }
    var total = n * n;
    score += (Math.ceil(Math.abs(darkCount * 20 - total * 10) / total) - 1) * 10;
    return score;
  }

  // The smallest version that holds `length` bytes, or 0 when none does.
  function versionFor(length) {
    for (var v = 1; v <= MAX_VERSION; v++) if (4 + countBits(v) + 8 * length <= dataCapacity(v) * 8) return v;
    return 0;
  }

  // Encodes text (as UTF-8). Returns { version, size, mask, dark } with
  // dark[y][x] true for a dark module, or null when the text is too long.
  function encode(text, forceMask) {
    var bytes = utf8(text);
    var v = versionFor(bytes.length);
    if (!v) return null;
    var words = interleave(dataCodewords(bytes, v), v);
    var best = null;
    for (var m = 0; m < 8; m++) {
      if (forceMask !== undefined && m !== forceMask) continue;
      var g = new Grid(v);
      drawFunctionPatterns(g, v);
      drawCodewords(g, words);
      applyMask(g, m);
      drawFormat(g, m);
      var s = penalty(g);
      if (!best || s < best.score) best = { score: s, grid: g, mask: m };
    }
    return { version: v, size: best.grid.size, mask: best.mask, dark: best.grid.dark };
  }

  // An SVG drawing of the symbol with a quiet zone of 4 modules, as text.
  function toSvg(code, label) {
    var q = 4;
    var n = code.size + 2 * q;
    var d = '';
    for (var y = 0; y < code.size; y++)
      for (var x = 0; x < code.size; x++) if (code.dark[y][x]) d += 'M' + (x + q) + ' ' + (y + q) + 'h1v1h-1z';
    return (
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' +
      n +
      ' ' +
      n +
      '" shape-rendering="crispEdges" role="img" aria-label="' +
      String(label || 'QR code').replace(/[&<>"]/g, function (c) {
        return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c];
      }) +
      '"><rect width="' +
      n +
      '" height="' +
      n +
      '" fill="#fff"/><path fill="#000" d="' +
      d +
      '"/></svg>'
    );
  }

  return { encode: encode, toSvg: toSvg, versionFor: versionFor, MAX_VERSION: MAX_VERSION, capacity: dataCapacity };
})();

if (typeof module === 'object' && module.exports) module.exports = QR;
