// What the browser tests share: their arguments, the stand-in host started
// with the real plug-in on a free port (and always ended), plain HTTP
// requests to it from node, bounded waits and the steps' report.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const SKIP = 77;

// The exit status of a test that cannot run here, after its reason: SKIP
// (CTest's SKIP_RETURN_CODE), or 1 where every test must run (CI=true, as
// CI runs).
function skip(reason) {
  if (process.env.CI === 'true') {
    console.log('not ok - cannot run, and CI=true lets nothing skip: ' + reason);
    return 1;
  }
  console.log('SKIP: ' + reason);
  return SKIP;
}

// --name value pairs; every name in `required` must be given.
function args(required, usage) {
  const a = {};
  const v = process.argv.slice(2);
  for (let i = 0; i + 1 < v.length; i += 2) a[v[i].replace(/^--/, '')] = v[i + 1];
  for (const k of required)
    if (!a[k]) {
      console.error('usage: ' + usage);
      process.exit(2);
    }
  return a;
}

function onPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter))
    for (const n of names) {
      const p = path.join(dir, n);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (e) {
        /* not here */
      }
    }
  return null;
}

// playwright-core and chromium, or the reason the test is skipped.
function browserParts() {
  let pw;
  try {
    pw = require('playwright-core');
  } catch (e) {
    return { skip: 'playwright-core is not installed (run npm ci in tests/webapp)' };
  }
  const chromium = onPath(['chromium', 'chromium-browser']);
  if (!chromium) return { skip: 'no chromium on PATH' };
  return { pw, chromium };
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '0.0.0.0', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

// A GET to 127.0.0.1 from node: no browser headers unless given.
function get(port, p, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: p, headers, agent: false, timeout: 3000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

const started = new Set(); // every host process still running

// Starts wendal-host with the plug-in on a free port (or on `port`, to bring
// a host back where it was), a session of `tracks` tracks, the web root `www`
// and the settings `ini` (key: value) besides port, cacheexpire=0 and the web
// root; resolves once the plug-in answers. `auth` is the Authorization header
// for the readiness check when a password is set. h.out keeps the start of
// what the host printed, h.err the end of its errors.
async function startHost(a, dir, { tracks = 8, ini = {}, auth, port: fixedPort, www = a.www } = {}) {
  let last;
  // The port is free when picked; another program may take it before the
  // host binds it, so a few picks are tried (a given port is tried once).
  for (let attempt = 0; attempt < (fixedPort ? 1 : 3); attempt++) {
    const port = fixedPort || (await freePort());
    const file = path.join(dir, 'wendal-' + port + '.ini');
    const settings = Object.assign({ port, cacheexpire: 0, wwwroot: path.resolve(www) }, ini);
    fs.writeFileSync(file, '[wendal_www]\n' + Object.entries(settings).map(([k, v]) => k + '=' + v + '\n').join(''));
    const child = spawn(a.host, ['--ini', file, '--plugin', a.plugin, '--quiet', '--tracks', String(tracks)], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const h = { child, port, exited: false, code: null, signal: null, err: '', out: '', auth };
    child.stdout.on('data', (d) => {
      if (h.out.length < 65536) h.out += d;
    });
    child.stderr.on('data', (d) => (h.err = (h.err + d).slice(-4000)));
    started.add(h);
    child.on('exit', (code, signal) => {
      h.exited = true;
      h.code = code;
      h.signal = signal;
      started.delete(h);
    });
    for (let i = 0; i < 100 && !h.exited; i++) {
      try {
        const r = await get(port, '/_/NTRACK', auth ? { Authorization: auth } : {});
        if (r.status === 200 && r.body === 'NTRACK\t' + tracks + '\n') return h;
      } catch (e) {
        /* not listening yet */
      }
      await sleep(100);
    }
    last = new Error('the host did not answer on port ' + port + (h.err ? ': ' + h.err.trim() : ''));
    await stopHost(h).catch(() => {});
  }
  throw last;
}

// Ends a host with SIGTERM (SIGKILL if it lingers) and checks that it unloaded
// the plug-in and exited cleanly: a sanitizer report makes the status non-zero.
async function stopHost(h) {
  if (!h || h.exited) return;
  h.child.kill('SIGTERM');
  for (let i = 0; i < 50 && !h.exited; i++) await sleep(100);
  if (!h.exited) h.child.kill('SIGKILL');
  for (let i = 0; i < 20 && !h.exited; i++) await sleep(100);
  if (h.code !== 0) throw new Error('the host ended with ' + (h.signal || 'status ' + h.code) + (h.err ? ':\n' + h.err.trim() : ''));
}

// Stops every host still running; the failures, as texts. Given the steps'
// result, each failure is also a "not ok" line counted in result.failed.
async function stopAllHosts(result) {
  const failures = [];
  for (const h of Array.from(started))
    try {
      await stopHost(h);
    } catch (e) {
      failures.push(e.message);
      if (result) {
        result.failed++;
        console.log('not ok - ' + e.message);
      }
    }
  return failures;
}

function killHostsNow() {
  for (const h of started) h.child.kill('SIGKILL');
}

// A command asked of the host from node (no browser headers): its reply text.
async function command(h, p) {
  const r = await get(h.port, '/_/' + p, h.auth ? { Authorization: h.auth } : {});
  if (r.status !== 200) throw new Error('/_/' + p + ': status ' + r.status);
  return r.body;
}

function check(ok, what) {
  if (!ok) throw new Error(what);
}
function checkEq(got, want, what) {
  if (got !== want) throw new Error(what + ': got ' + JSON.stringify(got) + ', want ' + JSON.stringify(want));
}

// Polls fn until it returns a truthy value; bounded by ms.
async function until(what, fn, ms = 5000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + (last !== undefined ? ' (last: ' + last + ')' : ''));
    await sleep(50);
  }
}

// Runs [name, fn] steps one after the other, each bounded by stepMs, and
// prints one ok / not ok line per step. onFailure runs after a failed step;
// once stopWhen() is true after a step, the steps left are not run.
async function runSteps(steps, { stepMs = 30000, onFailure = async () => {}, stopWhen = () => false } = {}) {
  let passed = 0;
  let failed = 0;
  for (const [name, fn] of steps) {
    let timer;
    try {
      await Promise.race([
        fn(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('step took longer than ' + stepMs + ' ms')), stepMs);
        }),
      ]);
      passed++;
      console.log('ok - ' + name);
    } catch (e) {
      failed++;
      console.log('not ok - ' + name + '\n  ' + String(e && e.stack ? e.stack : e).split('\n').join('\n  '));
      await onFailure(name).catch(() => {});
    } finally {
      clearTimeout(timer);
    }
    if (stopWhen()) break;
  }
  return { passed, failed };
}

// Ends the process with main's result; a watchdog bounds the whole run, and
// every path out kills the hosts still running.
function runMain(main, watchdogMs) {
  const watchdog = setTimeout(() => {
    console.log('not ok - the whole run took longer than ' + watchdogMs + ' ms');
    killHostsNow();
    process.exit(1);
  }, watchdogMs);
  process.on('exit', killHostsNow);
  for (const sig of ['SIGINT', 'SIGTERM'])
    process.on(sig, () => {
      killHostsNow();
      process.exit(1);
    });
  main().then(
    (code) => {
      clearTimeout(watchdog);
      process.exitCode = code;
    },
    (e) => {
      clearTimeout(watchdog);
      console.log('not ok - ' + (e && e.stack ? e.stack : e));
      killHostsNow();
      process.exitCode = 1;
    }
  );
}

// A browser context whose pages poll rather than stream (the page's
// setting "wendal.poll" in localStorage): for the steps that count polls
// or command requests in flight.
async function pollingContext(browser, options) {
  const ctx = await browser.newContext(options);
  await ctx.addInitScript(() => {
    try {
      window.localStorage.setItem('wendal.poll', '1');
    } catch (e) {
      /* no storage: the page streams */
    }
  });
  return ctx;
}

module.exports = {
  pollingContext,
  SKIP,
  skip,
  args,
  browserParts,
  sleep,
  freePort,
  get,
  startHost,
  stopHost,
  stopAllHosts,
  killHostsNow,
  command,
  check,
  checkEq,
  until,
  runSteps,
  runMain,
};
