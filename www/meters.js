// The meter of a strip: the level and the held peak of the host's last
// reply, shown as they are (no easing, no fall between polls), a dB scale on
// the fader's law, and the peak readout: the highest held peak since it was
// last tapped, which is also the clip light (lit past 0 dB until tapped).
// The texts and the scale's places are plain (node tests them).
'use strict';

var Meters = (function () {
  // Marks of the scale, in dB.
  var SCALE = [-60, -24, -12, -6, 0, 6];
  var FLOOR = -10000; // hundredths of a dB: below -100 dB the readout says -inf

  // The readout of a peak in hundredths of a dB: "-12.3", "+1.5", "-inf".
  function formatPeak(h) {
    if (!(h > FLOOR)) return '-inf';
    var d = Math.round(Math.min(h, 9990) / 10) / 10;
    if (d === 0) return '0.0';
    return (d > 0 ? '+' : '') + d.toFixed(1);
  }
  // The level as the meter's value: whole dB from -100 (nothing) to +12.
  function levelDb(h) {
    if (!(h > FLOOR)) return -100;
    return Math.max(-100, Math.min(12, Math.round(h / 100)));
  }
  // Its spoken form.
  function peakLabel(h, clipped) {
    var t = formatPeak(h);
    return (clipped ? 'Clipped, peak ' : 'Peak ') + t + (t === '-inf' ? '' : ' dB') + (clipped ? ': tap to clear' : '');
  }
  // The scale's marks: { text, pos } with pos 0..1 on the fader's law.
  function scaleMarks(R) {
    return SCALE.map(function (db) {
      return { text: db > 0 ? '+' + db : String(db), pos: R.gainToPos(Math.pow(10, db / 20)) };
    });
  }

  // ---- in the page ----
  // Writes the scale into the strips' template, once.
  function buildScale(tpl, R) {
    var box = tpl.content.querySelector('.scale');
    scaleMarks(R).forEach(function (m) {
      var s = document.createElement('span');
      s.textContent = m.text;
      s.style.left = (m.pos * 100).toFixed(2) + '%';
      box.appendChild(s);
    });
  }

  // Draws the meter of `row` (see strips.js) from its data.
  function render(row, R) {
    var d = row.data;
    var m = R.peakToPos(d.peak);
    if (row._m !== m) {
      row._m = m;
      row.mask.style.transform = 'scaleX(' + (1 - m).toFixed(4) + ')';
    }
    // The meter's value for assistive technology, in whole dB: written only
    // when it changes, so a playing session costs little.
    var db = levelDb(d.peak);
    if (row.groove && row._db !== db) {
      row._db = db;
      row.groove.setAttribute('aria-valuenow', String(db));
      row.groove.setAttribute('aria-valuetext', db <= -100 ? '-inf' : (db > 0 ? '+' : '') + db + ' dB');
    }
    var h = R.peakToPos(d.peakHold);
    if (row._h !== h) {
      row._h = h;
      row.hold.style.transform = 'translateX(' + (h * 100).toFixed(2) + '%)'; // of the groove's width
      row.hold.style.visibility = h > 0 ? 'visible' : 'hidden';
    }
    if (row._pk !== d.peakMax || row._clip !== row.clipped) {
      row._pk = d.peakMax;
      View.setText(row.peak, formatPeak(d.peakMax));
      View.setAttr(row.peak, 'aria-label', peakLabel(d.peakMax, row.clipped));
    }
    if (row._clip !== row.clipped) {
      row._clip = row.clipped;
      View.setClass(row.el, 'clipped', row.clipped);
      View.setPressed(row.peak, row.clipped);
    }
  }

  return { SCALE: SCALE, formatPeak: formatPeak, levelDb: levelDb, peakLabel: peakLabel, scaleMarks: scaleMarks, buildScale: buildScale, render: render };
})();

if (typeof module === 'object' && module.exports) module.exports = { Meters: Meters };
