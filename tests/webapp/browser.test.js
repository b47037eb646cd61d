// The remote-control page in a real browser (Debian's chromium, driven by
// playwright-core) against the stand-in host with the real plug-in.
//
//   node browser.test.js --host <wendal-host> --plugin <libwendal_www.so> \
//                        --www <web root> --out <folder for screenshots>
//
// Exits 0 when every step passed, 1 when one failed, 77 (skipped) when
// playwright-core or chromium is missing. Every wait is bounded, and the host
// is killed on every path out.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SKIP = 77;
const STEP_MS = 30000; // bound of one step
const WATCHDOG_MS = 240000; // bound of the whole run

function args() {
  const a = {};
  const v = process.argv.slice(2);
  for (let i = 0; i + 1 < v.length; i += 2) a[v[i].replace(/^--/, '')] = v[i + 1];
  for (const k of ['host', 'plugin', 'www', 'out'])
    if (!a[k]) {
      console.error('usage: node browser.test.js --host H --plugin P --www DIR --out DIR');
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

// ---- the host ----
let host = null; // the session the steps talk to: { child, port, exited }
const started = new Set(); // every host process still running

function get(port, p) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: p, agent: false, timeout: 3000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

async function command(p, h = host) {
  const r = await get(h.port, '/_/' + p);
  if (r.status !== 200) throw new Error('/_/' + p + ': status ' + r.status);
  return r.body;
}

// Starts wendal-host with the plug-in on `port` and a session of `tracks`
// tracks, serving the web root `www`; resolves once the plug-in answers.
async function startHost(a, dir, port, tracks = 8, www = a.www) {
  const ini = path.join(dir, 'wendal-' + port + '.ini');
  fs.writeFileSync(ini, '[wendal_www]\nport=' + port + '\ncacheexpire=0\nwwwroot=' + path.resolve(www) + '\n');
  const child = spawn(a.host, ['--ini', ini, '--plugin', a.plugin, '--quiet', '--tracks', String(tracks)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const h = { child, port, exited: false, code: null, signal: null, err: '', out: '' };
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
      const r = await get(port, '/_/NTRACK');
      if (r.status === 200 && r.body === 'NTRACK\t' + tracks + '\n') return h;
    } catch (e) {
      /* not listening yet */
    }
    await sleep(100);
  }
  await stopHost(h).catch(() => {});
  throw new Error('the host did not answer on port ' + port + (h.err ? ': ' + h.err.trim() : ''));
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

function killHostsNow() {
  for (const h of started) h.child.kill('SIGKILL');
}

// ---- checks ----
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

async function hostTrack(id) {
  const r = R.parseReply(await command('TRACK/' + id));
  return r.tracks[0];
}
async function hostValue(id, name) {
  const c = 'GET/TRACK/' + id + '/' + name;
  return R.valueOf(await command(c), c);
}
async function hostTransport() {
  return R.parseReply(await command('TRANSPORT')).transport;
}

let R = null; // the page's pure part, loaded from the web root
let ACTIONS = null; // the commands of the page's own buttons, from the web root's actions.txt

async function main() {
  const a = args();
  let pw;
  try {
    pw = require('playwright-core');
  } catch (e) {
    console.log('SKIP: playwright-core is not installed (run npm ci in tests/webapp)');
    return SKIP;
  }
  const chromiumPath = onPath(['chromium', 'chromium-browser']);
  if (!chromiumPath) {
    console.log('SKIP: no chromium on PATH');
    return SKIP;
  }
  ({ Remote: R } = require(path.resolve(a.www, 'app.js')));
  const parsedActions = R.parseActions(fs.readFileSync(path.resolve(a.www, 'actions.txt'), 'utf8'));
  ACTIONS = parsedActions.actions;
  fs.mkdirSync(a.out, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wendal-webapp-'));

  let browser = null;
  let passed = 0;
  let failed = 0;
  const pageErrors = [];
  try {
    // The port is free when picked; another program may take it before the
    // host binds it, so a few picks are tried.
    for (let i = 0; i < 3 && !host; i++) {
      try {
        host = await startHost(a, dir, await freePort());
      } catch (e) {
        if (i === 2) throw e;
      }
    }
    browser = await pw.chromium.launch({ executablePath: chromiumPath, headless: true, timeout: 30000 });
    const phone = await browser.newContext({
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
    });
    const page = await phone.newPage();
    page.setDefaultTimeout(10000);
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) pageErrors.push(m.text());
    });
    // Command requests in flight at once: the page must never have two.
    let inFlight = 0;
    let maxInFlight = 0;
    let commandRequests = 0;
    const isCommand = (req) => new URL(req.url()).pathname.startsWith('/_/');
    page.on('request', (req) => {
      if (!isCommand(req)) return;
      commandRequests++;
      maxInFlight = Math.max(maxInFlight, ++inFlight);
    });
    const done = (req) => {
      if (isCommand(req)) inFlight--;
    };
    page.on('requestfinished', done);
    page.on('requestfailed', done);
    const base = 'http://127.0.0.1:' + host.port + '/';

    const row = (id) => page.locator('.track[data-id="' + id + '"]');
    // Scrolls an element to the middle of the screen, clear of the fixed bars.
    const centre = async (loc) => {
      await loc.evaluate((el) => el.scrollIntoView({ block: 'center' }));
      await sleep(100);
    };
    const steps = [
      [
        'the action ids of the page (actions.txt) are the host actions of those names',
        async () => {
          checkEq(parsedActions.problems.join(), '', 'lines of actions.txt left out');
          const listed = new Map();
          for (const line of execFileSync(a.host, ['--actions'], { encoding: 'utf8', timeout: 10000 }).split('\n')) {
            const [id, name] = line.split('\t');
            if (name) listed.set(Number(id), name);
          }
          const want = {
            play: 'Play',
            pause: 'Pause',
            stop: 'Stop',
            playStop: 'Play/stop',
            record: 'Record',
            start: 'Go to start',
            end: 'Go to end',
            back: 'Rewind 5 seconds',
            forward: 'Forward 5 seconds',
            undo: 'Undo',
            redo: 'Redo',
            unselectAll: 'Unselect all tracks',
            unmuteAll: 'Unmute all tracks',
            unsoloAll: 'Unsolo all tracks',
          };
          checkEq(Object.keys(ACTIONS).sort().join(), Object.keys(want).sort().join(), 'actions of the page');
          for (const k in want) checkEq(listed.get(Number(ACTIONS[k])), want[k], 'host action ' + ACTIONS[k] + ' (' + k + ')');
        },
      ],
      [
        'the page loads and lists the session tracks with their names',
        async () => {
          // The files of the page arrive with types that browsers run.
          const html = await get(host.port, '/');
          checkEq(html.headers['content-type'], 'text/html', 'type of /');
          const src = /<script src="([^"]+)"/.exec(html.body);
          check(src, 'the page names its script');
          checkEq((await get(host.port, '/' + src[1])).headers['content-type'], 'application/x-javascript', 'type of ' + src[1]);
          check(!/<link[^>]+stylesheet/.test(html.body), 'no stylesheet file: it would arrive as application/octet-stream');
          await page.goto(base, { timeout: 15000 });
          await until('the connected state', async () => (await page.locator('#conn').textContent()) === 'Connected');
          const names = R.parseReply(await command('TRACK')).tracks.map((t) => t.name);
          checkEq(names.length, 9, 'tracks of the host');
          await until('nine rows', async () => (await page.locator('.track').count()) === 9);
          checkEq((await page.locator('.track .label').allTextContents()).join('|'), names.join('|'), 'names shown');
          checkEq(names.slice(0, 3).join('|'), 'MASTER|Drums|Bass', 'session names');
          check(await page.locator('#banner').isHidden(), 'no banner while connected');
          checkEq(await row(0).locator('.solo').count(), 0, 'the master has no solo button');
        },
      ],
      [
        'play, pause, stop and go to start drive the host transport',
        async () => {
          await page.locator('#play').click();
          await until('host playing', async () => (await hostTransport()).state === 1);
          await until('page playing', async () => (await page.locator('#state').textContent()) === 'Playing');
          checkEq(await page.locator('#play').getAttribute('aria-pressed'), 'true', 'play pressed');
          const t0 = await page.locator('#pos').textContent();
          await until('the position to move', async () => (await page.locator('#pos').textContent()) !== t0);
          check(/^\d+:\d\d\.\d\d\d$/.test(t0), 'position format: ' + t0);
          await page.locator('#pause').click();
          await until('host paused', async () => (await hostTransport()).state === 2);
          await until('page paused', async () => (await page.locator('#state').textContent()) === 'Paused');
          await page.locator('#stop').click();
          await until('host stopped', async () => (await hostTransport()).state === 0);
          await until('page stopped', async () => (await page.locator('#state').textContent()) === 'Stopped');
          await page.locator('[data-action="forward"]').click();
          await until('cursor at 5 s', async () => (await page.locator('#pos').textContent()) === '0:05.000');
          await page.locator('[data-action="start"]').click();
          await until('cursor at 0', async () => (await hostTransport()).position === 0);
          await until('page at 0', async () => (await page.locator('#pos').textContent()) === '0:00.000');
          // The space bar, with nothing focused, plays and stops.
          await page.evaluate(() => document.activeElement && document.activeElement.blur());
          await page.keyboard.press(' ');
          await until('host playing by the space bar', async () => (await hostTransport()).state === 1);
          await page.keyboard.press(' ');
          await until('host stopped by the space bar', async () => (await hostTransport()).state === 0);
          // Record and, while recording, stop need a second tap.
          await page.locator('#record').click();
          await page.locator('#record').click();
          await until('host recording', async () => (await hostTransport()).state === 5);
          await until('page recording', async () => (await page.locator('#state').textContent()) === 'Recording');
          await page.locator('#stop').click();
          await page.locator('#stop').click();
          await until('host stopped again', async () => (await hostTransport()).state === 0);
        },
      ],
      [
        'mute on the page is read back from the host, and again off',
        async () => {
          const mute = row(1).locator('.mute');
          await mute.click();
          await until('B_MUTE 1', async () => (await hostValue(1, 'B_MUTE')) === '1');
          await until('pressed', async () => (await mute.getAttribute('aria-pressed')) === 'true');
          await mute.click();
          await until('B_MUTE 0', async () => (await hostValue(1, 'B_MUTE')) === '0');
          await until('released', async () => (await mute.getAttribute('aria-pressed')) === 'false');
        },
      ],
      [
        'solo, arm, FX and select set their flag bits on the host',
        async () => {
          const r2 = row(2);
          const before = (await hostTrack(2)).flags;
          await r2.locator('.solo').click();
          await r2.locator('.arm').click();
          await r2.locator('.fx').click();
          await r2.locator('.name').click();
          const bits = R.FLAG.solo | R.FLAG.arm | R.FLAG.fx | R.FLAG.selected;
          // Each switch flips (the session starts with FX on).
          await until('flags flipped', async () => ((await hostTrack(2)).flags & bits) === (~before & bits));
          await until('row selected', async () => (await r2.getAttribute('class')).includes('selected'));
          await page.locator('[data-action="unsoloAll"]').click();
          await until('solo off', async () => ((await hostTrack(2)).flags & R.FLAG.solo) === 0);
          await page.locator('[data-action="unselectAll"]').click();
          await until('select off', async () => ((await hostTrack(2)).flags & R.FLAG.selected) === 0);
          await until('row not selected', async () => !(await r2.getAttribute('class')).includes('selected'));
        },
      ],
      [
        'the volume fader: a drag, a key step and a double tap reach the host',
        async () => {
          const fader = row(2).locator('.vol');
          await centre(fader);
          const box = await fader.boundingBox();
          const x = box.x + box.width * 0.7;
          const y = box.y + box.height / 2;
          await page.mouse.move(x, y);
          await page.mouse.down();
          for (let i = 1; i <= 6; i++) await page.mouse.move(x - i * 12, y);
          await page.mouse.up();
          // The drag moved 72 px of a fader whose travel is its width less the cap.
          const want = R.posToGain(R.gainToPos(1) - 72 / (box.width - 28));
          const vol = await until('the volume the drag ends at, about ' + want, async () => {
            const v = Number(await hostValue(2, 'D_VOL'));
            return Math.abs(v - want) < 0.01 ? v : 0;
          });
          await until('dB shown', async () => (await row(2).locator('.db').textContent()) === R.formatDb(vol));
          await fader.dblclick();
          await until('0 dB after a double tap', async () => Number(await hostValue(2, 'D_VOL')) === 1);
          await fader.focus();
          await page.keyboard.press('ArrowLeft');
          const step = R.posToGain(R.gainToPos(1) - 0.01);
          await until('one key step down', async () => Math.abs(Number(await hostValue(2, 'D_VOL')) - step) < 1e-6);
          checkEq(await fader.getAttribute('aria-valuetext'), R.formatDb(step), 'spoken value');
        },
      ],
      [
        'touch: a sideways swipe moves a fader; a swipe along the list scrolls it and leaves the fader',
        async () => {
          const cdp = await phone.newCDPSession(page);
          const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
          const fader = row(6).locator('.vol');
          await centre(fader);
          let box = await fader.boundingBox();
          let x = box.x + box.width / 2;
          let y = box.y + box.height / 2;
          const before = await page.evaluate(() => window.scrollY);
          const dir = before > 50 ? 1 : -1; // the way the list can scroll
          await touch('touchStart', [{ x, y }]);
          for (let i = 1; i <= 10; i++) await touch('touchMove', [{ x, y: y + dir * i * 15 }]);
          await touch('touchEnd', []);
          await until('the list to scroll', async () => (await page.evaluate(() => window.scrollY)) !== before);
          // A swipe may fling on: wait until the list stands still.
          let last = NaN;
          await until('the list to stop', async () => {
            const y = await page.evaluate(() => window.scrollY);
            const still = y === last;
            last = y;
            await sleep(100);
            return still;
          });
          checkEq(await hostValue(6, 'D_VOL'), '1.000000', 'volume after a swipe along the list');
          await centre(fader); // the swipe may have moved it off the screen
          box = await fader.boundingBox();
          x = box.x + box.width / 2;
          y = box.y + box.height / 2;
          await touch('touchStart', [{ x, y }]);
          for (let i = 1; i <= 8; i++) await touch('touchMove', [{ x: x - i * 10, y }]);
          await touch('touchEnd', []);
          const want = R.posToGain(R.gainToPos(1) - 80 / (box.width - 28));
          let v = NaN;
          await until('the volume the swipe ends at, about ' + want, async () => {
            v = Number(await hostValue(6, 'D_VOL'));
            return Math.abs(v - want) < 0.01;
          }).catch((e) => {
            throw new Error(e.message + '; the host has ' + v);
          });
          await cdp.detach();
        },
      ],
      [
        'the pan fader sets an absolute pan to the left',
        async () => {
          const pan = row(3).locator('.pan');
          await pan.focus();
          for (let i = 0; i < 50; i++) await page.keyboard.press('ArrowLeft');
          await until('pan at -0.5', async () => Math.abs(Number(await hostValue(3, 'D_PAN')) + 0.5) < 1e-6);
          await until('L50 shown', async () => (await row(3).locator('.panv').textContent()) === 'L50');
          await page.keyboard.press('Home');
          await until('pan at -1', async () => Number(await hostValue(3, 'D_PAN')) === -1);
          await page.keyboard.press('Enter');
          await until('pan centred', async () => Number(await hostValue(3, 'D_PAN')) === 0);
        },
      ],
      [
        'repeat toggles on the host',
        async () => {
          await page.locator('#repeat').click();
          await until('repeat on', async () => (await command('GET/REPEAT')) === 'GET/REPEAT\t1\n');
          await until('pressed', async () => (await page.locator('#repeat').getAttribute('aria-pressed')) === 'true');
          await page.locator('#repeat').click();
          await until('repeat off', async () => (await command('GET/REPEAT')) === 'GET/REPEAT\t0\n');
        },
      ],
      [
        'undo and redo take a change of the page back and forth',
        async () => {
          await row(4).locator('.mute').click();
          await until('muted', async () => (await hostValue(4, 'B_MUTE')) === '1');
          await sleep(300); // the undo point follows the change in the next request at the latest
          await page.locator('[data-action="undo"]').click();
          await until('unmuted by undo', async () => (await hostValue(4, 'B_MUTE')) === '0');
          await until('page follows', async () => (await row(4).locator('.mute').getAttribute('aria-pressed')) === 'false');
          await page.locator('[data-action="redo"]').click();
          await until('muted by redo', async () => (await hostValue(4, 'B_MUTE')) === '1');
          await page.locator('[data-action="unmuteAll"]').click();
          await until('unmute all', async () => (await hostValue(4, 'B_MUTE')) === '0');
        },
      ],
      [
        'rename refuses what the address would encode and sends the rest',
        async () => {
          await row(5).locator('.rename').click();
          const input = page.locator('#rename-input');
          await input.fill('Lead Vox');
          check(await page.locator('#rename-ok').isDisabled(), 'a name with a space cannot be sent');
          check(/space/.test(await page.locator('#rename-err').textContent()), 'the error names the space');
          await input.fill('Lead_Vox');
          check(await page.locator('#rename-ok').isEnabled(), 'a plain name can be sent');
          await page.locator('#rename-ok').click();
          await until('host name', async () => (await hostValue(5, 'P_NAME')) === 'Lead_Vox');
          await until('row name', async () => (await row(5).locator('.label').textContent()) === 'Lead_Vox');
          check(await page.locator('#rename-dlg').isHidden(), 'dialog closed');
        },
      ],
      [
        'meters move while playing; phone and tablet screenshots',
        async () => {
          await page.locator('#play').click();
          await until('a meter above silence', async () => {
            const t = await row(1).locator('.mask').getAttribute('style');
            const m = /scaleX\(([\d.]+)\)/.exec(t || '');
            return m && Number(m[1]) < 0.9;
          });
          await page.evaluate(() => window.scrollTo(0, 0));
          await sleep(500);
          await page.screenshot({ path: path.join(a.out, 'phone.png') });
          const tabletCtx = await browser.newContext({ viewport: { width: 1024, height: 768 }, hasTouch: true });
          const tablet = await tabletCtx.newPage();
          tablet.on('pageerror', (e) => pageErrors.push(String(e)));
          await tablet.goto(base, { timeout: 15000 });
          await tablet.locator('.track[data-id="8"]').waitFor();
          await sleep(400);
          await tablet.screenshot({ path: path.join(a.out, 'tablet.png') });
          await tabletCtx.close();
          await page.locator('#stop').click();
        },
      ],
      [
        'never more than one command request in flight, and polling goes on',
        async () => {
          const n = commandRequests;
          await until('more polls', async () => commandRequests >= n + 5);
          checkEq(maxInFlight, 1, 'command requests in flight at once');
        },
      ],
      [
        'a host that stops answering shows "Connection lost"; it clears when the host is back',
        async () => {
          const port = host.port;
          await stopHost(host);
          await until('the banner', async () => page.locator('#banner').isVisible(), 8000);
          checkEq(await page.locator('#conn').textContent(), 'Connection lost', 'status');
          check(await page.evaluate(() => document.querySelector('nav.transport').inert), 'transport is inert');
          await page.screenshot({ path: path.join(a.out, 'phone-lost.png') });
          host = await startHost(a, dir, port);
          await until('the banner to go', async () => page.locator('#banner').isHidden(), 12000);
          await until('connected', async () => (await page.locator('#conn').textContent()) === 'Connected');
          check(!(await page.evaluate(() => document.querySelector('nav.transport').inert)), 'transport usable');
          checkEq(maxInFlight, 1, 'command requests in flight at once, across the loss');
        },
      ],
      [
        'a large session: the rows on screen are polled often, the whole list now and then',
        async () => {
          const big = await startHost(a, dir, await freePort(), 120);
          const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
          try {
            const p2 = await ctx.newPage();
            p2.on('pageerror', (e) => pageErrors.push(String(e)));
            const polls = [];
            p2.on('request', (req) => {
              const u = decodeURI(new URL(req.url()).pathname);
              if (u.startsWith('/_/')) polls.push(u);
            });
            const windows = () => polls.map((u) => /;TRACK\/0;TRACK\/(\d+)-(\d+)$/.exec(u)).filter(Boolean);
            await p2.goto('http://127.0.0.1:' + big.port + '/', { timeout: 15000 });
            await until('121 rows', async () => (await p2.locator('.track').count()) === 121, 10000);
            await until('a poll of the rows on screen', async () => windows().length > 0);
            const first = windows().pop();
            check(+first[1] >= 1 && +first[2] < 30, 'the window is the top of the list: ' + first[0]);
            await p2.locator('.track[data-id="120"]').scrollIntoViewIfNeeded();
            await until('the window to follow the scroll', async () => {
              const w = windows().pop();
              return w && +w[2] === 120 && +w[1] > 90;
            });
            await p2.locator('.track[data-id="120"] .mute').click();
            await until('mute of track 120', async () => (await command('GET/TRACK/120/B_MUTE', big)) === 'GET/TRACK/120/B_MUTE1\n');
            const n = polls.length;
            await until('a full list among the polls', async () => polls.slice(n).some((u) => u.endsWith(';TRANSPORT;NTRACK;TRACK') || u === '/_/TRANSPORT;NTRACK;TRACK'));
          } finally {
            await ctx.close();
            await stopHost(big);
          }
        },
      ],
    ];

    for (const [name, fn] of steps) {
      let timer;
      try {
        await Promise.race([
          fn(),
          new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error('step took longer than ' + STEP_MS + ' ms')), STEP_MS);
          }),
        ]);
        passed++;
        console.log('ok - ' + name);
      } catch (e) {
        failed++;
        console.log('not ok - ' + name + '\n  ' + String(e && e.stack ? e.stack : e).split('\n').join('\n  '));
        try {
          await page.screenshot({ path: path.join(a.out, 'failed.png') });
        } catch (e2) {
          /* no screenshot */
        }
      } finally {
        clearTimeout(timer);
      }
      if (!host || host.exited) break; // the host did not come back: nothing more can pass
    }
    if (pageErrors.length) {
      failed++;
      console.log('not ok - the page logged errors:\n  ' + pageErrors.join('\n  '));
    } else {
      passed++;
      console.log('ok - the page logged no errors');
    }
  } finally {
    if (browser) await Promise.race([browser.close(), sleep(10000)]);
    for (const h of Array.from(started))
      try {
        await stopHost(h);
      } catch (e) {
        failed++;
        console.log('not ok - ' + e.message);
      }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log('webapp: ' + passed + ' passed, ' + failed + ' failed');
  return failed ? 1 : 0;
}

const watchdog = setTimeout(() => {
  console.log('not ok - the whole run took longer than ' + WATCHDOG_MS + ' ms');
  killHostsNow();
  process.exit(1);
}, WATCHDOG_MS);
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
