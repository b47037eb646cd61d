// The meter of a strip: the level and the held peak of the host's last
// reply, shown as they are (no easing, no fall between polls), and the clip
// light that latches until tapped.
'use strict';

var Meters = (function () {
  // Draws the meter of `row` (see strips.js) from its data.
  function render(row, R) {
    var d = row.data;
    var m = R.peakToPos(d.peak);
    if (row._m !== m) {
      row._m = m;
      row.mask.style.transform = 'scaleX(' + (1 - m).toFixed(4) + ')';
    }
    var h = R.peakToPos(d.peakHold);
    if (row._h !== h) {
      row._h = h;
      row.hold.style.transform = 'translateX(' + (h * 100).toFixed(2) + '%)'; // of the groove's width
      row.hold.style.visibility = h > 0 ? 'visible' : 'hidden';
    }
    if (row._clip !== row.clipped) {
      row._clip = row.clipped;
      View.setClass(row.el, 'clipped', row.clipped);
      View.setPressed(row.db, row.clipped);
      View.setAttr(row.db, 'aria-label', row.clipped ? 'Clipped: tap to clear' : 'Clip light');
    }
  }

  return { render: render };
})();

if (typeof module === 'object' && module.exports) module.exports = { Meters: Meters };
