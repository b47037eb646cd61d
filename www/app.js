// Remote control for the host: polls the transport and the tracks through the
// command URL and sends what the user does as commands in the next request.
// The page's parts are plain scripts, run in the order index.html names them
// (each one a global of its own), and this one, the last, joins them:
//   remote.js    replies, conversions, command texts, views (no DOM)
//   requests.js  the requests and the queue of commands
//   view.js      the state, the view, the clock and the connection state
//   meters.js    the meters and the clip light
//   strips.js    the strips and their faders
//   buttons.js   the buttons with fixed commands, the pad, record safety
//   dialogs.js   rename, Share, the view editor
//   awake.js     keep awake
// `app` is what they share: the state, and the functions each one gives.
'use strict';

function startRemote() {
  var app = {
    R: Remote,
    $: function (id) {
      return document.getElementById(id);
    },
  };
  Requests.link(app);
  View.attach(app);
  Strips.attach(app);
  Buttons.attach(app);
  Dialogs.attach(app);
  Awake.attach(app);

  window.addEventListener('hashchange', app.applyView);
  // A hidden page stops polling and lets the screen sleep; both start again
  // when it is shown.
  document.addEventListener('visibilitychange', function () {
    if (!document.hidden) app.pollSoon();
    if (document.hidden) {
      app.cancelHold();
      app.disarmAll();
      app.wakeHidden();
    } else app.wakeShown();
    app.clock();
  });
  window.addEventListener('online', app.pollSoon);

  document.body.dataset.layout = app.view.layout;
  app.buildPad();
  app.loadActions();
  app.setConn('connecting');
  app.schedule(0);
}

document.addEventListener('DOMContentLoaded', startRemote);
