// Keep awake: while on, the screen does not sleep. The Wake Lock where the
// browser grants it (it needs a secure context, which a page over plain
// HTTP on the LAN is not), otherwise a muted, looping, inline video made
// here. Both end when the page is hidden and come back when it is shown.
'use strict';

var Awake = (function () {
  // Gives `app` wakeHidden and wakeShown, for the page's visibility.
  function attach(app) {
    var $ = app.$;
    var body = document.body;
    var wake = { on: false, lock: null, video: null, clip: null };
    function setWake(state) {
      body.dataset.wake = state;
      View.setPressed($('awake'), wake.on);
    }
    function makeVideo() {
      if (wake.video) return Promise.resolve(wake.video);
      var canvas = document.createElement('canvas');
      canvas.width = canvas.height = 16;
      var g = canvas.getContext('2d');
      var frame = 0;
      var draw = function () {
        g.fillStyle = frame++ % 2 ? '#010101' : '#020202';
        g.fillRect(0, 0, 16, 16);
      };
      draw();
      var video = document.createElement('video');
      video.className = 'awake-video';
      video.muted = true;
      video.defaultMuted = true;
      video.loop = true;
      video.playsInline = true;
      video.setAttribute('muted', '');
      video.setAttribute('playsinline', '');
      video.setAttribute('aria-hidden', 'true');
      body.appendChild(video);
      wake.video = video;
      if (typeof canvas.captureStream !== 'function') return Promise.resolve(video);
      var stream = canvas.captureStream(4);
      var painter = setInterval(draw, 250);
      // A short clip recorded from the canvas loops by itself; where the
      // browser cannot record, the live canvas stream plays instead.
      return new Promise(function (resolve) {
        var done = function (src) {
          clearInterval(painter);
          if (src) {
            video.src = src;
            stream.getTracks().forEach(function (t) {
              t.stop();
            });
          } else {
            video.srcObject = stream;
            setInterval(draw, 1000);
          }
          resolve(video);
        };
        if (typeof MediaRecorder !== 'function') return done(null);
        try {
          var chunks = [];
          var rec = new MediaRecorder(stream);
          rec.ondataavailable = function (ev) {
            if (ev.data && ev.data.size) chunks.push(ev.data);
          };
          rec.onstop = function () {
            done(chunks.length ? URL.createObjectURL(new Blob(chunks, { type: rec.mimeType || 'video/webm' })) : null);
          };
          rec.start();
          setTimeout(function () {
            rec.stop();
          }, 1000);
        } catch (err) {
          done(null);
        }
      });
    }
    function playVideo() {
      return makeVideo().then(function (v) {
        if (!wake.on || document.hidden) return;
        var p = v.play();
        var ok = function () {
          if (wake.on) setWake('video');
        };
        if (p && p.then)
          p.then(ok, function () {
            setWake('failed');
          });
        else ok();
      });
    }
    function takeWake() {
      if (!wake.on || document.hidden) return;
      if (navigator.wakeLock && window.isSecureContext) {
        navigator.wakeLock.request('screen').then(
          function (lock) {
            if (!wake.on || document.hidden) {
              lock.release();
              return;
            }
            wake.lock = lock;
            setWake('lock');
            lock.addEventListener('release', function () {
              if (wake.lock === lock) wake.lock = null;
            });
          },
          function () {
            playVideo();
          }
        );
      } else {
        playVideo();
      }
    }
    function dropWake() {
      if (wake.lock) {
        var l = wake.lock;
        wake.lock = null;
        l.release().catch(function () {});
      }
      if (wake.video) wake.video.pause();
      setWake(wake.on ? 'paused' : 'off');
    }
    $('awake').addEventListener('click', function () {
      wake.on = !wake.on;
      if (wake.on) {
        setWake('starting');
        takeWake();
      } else dropWake();
    });

    app.wakeHidden = function () {
      if (wake.on) dropWake();
    };
    app.wakeShown = function () {
      if (wake.on) takeWake();
    };
    setWake('off');
  }

  return { attach: attach };
})();
