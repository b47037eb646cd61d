// The remote-control page in a real browser (Debian's chromium, driven by
// playwright-core) against the stand-in host with the real plug-in. Its
// pages poll (H.pollingContext): the steps count polls and requests in
// flight; stream.test.js has the page over an event stream.
//
//   node browser.test.js --host <wendal-host> --plugin <libwendal_www.so> \
//                        --www <web root> --out <folder for screenshots>
//
// Exits 0 when every step passed, 1 when one failed, 77 (skipped; 1 under
// CI=true) when playwright-core or chromium is missing. Every wait is bounded,
// and the host is killed on every path out.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness');
const { writePgm, zbarimg, haveZbarimg, fromHalfBlocks } = require('./qrimage');

const { sleep, get, startHost, stopHost, check, checkEq, until } = H;
const STEP_MS = 30000; // bound of one step
const WATCHDOG_MS = 420000; // bound of the whole run

let host = null; // the session the steps talk to (H.startHost)

// A command asked of a host (the steps' own one unless given): its reply text.
function command(p, h = host) {
  return H.command(h, p);
}

async function hostTrack(id, h = host) {
  const r = R.parseReply(await command('TRACK/' + id, h));
  return r.tracks[0];
}
async function hostValue(id, name) {
  const c = 'GET/TRACK/' + id + '/' + name;
  return R.valueOf(await command(c), c);
}
async function hostTrackNames(h = host) {
  return R.parseReply(await command('TRACK', h)).tracks.map((t) => t.name);
}
// The ids a poll asked TRACK lines for (null for a poll of every track).
function polledIds(p) {
  const ids = new Set();
  for (const c of p.replace(/^\/_\//, '').split(';')) {
    if (c === 'TRACK') return null;
    const m = /^TRACK\/(\d+)(?:-(\d+))?$/.exec(c);
    if (m) for (let i = +m[1]; i <= +(m[2] || m[1]); i++) ids.add(i);
  }
  return ids;
}
// Requests of the page's own (the command URL, actions.txt) sent without the
// header that marks them as the remote's.
const withoutHeader = [];
function checkHeader(req) {
  const u = new URL(req.url()).pathname;
  if ((u.startsWith('/_/') || u === '/actions.txt') && req.headers()['x-wendal-remote'] !== '1') withoutHeader.push(u);
}
// Records the command requests of a page (decoded paths) and its replies.
function watchPolls(p) {
  const w = { paths: [], replies: 0, last: '' };
  p.on('request', (req) => {
    checkHeader(req);
    const u = decodeURIComponent(new URL(req.url()).pathname);
    if (u.startsWith('/_/')) w.paths.push(u);
  });
  p.on('response', async (res) => {
    if (!new URL(res.url()).pathname.startsWith('/_/')) return;
    try {
      w.last = await res.text();
      w.replies++;
    } catch (e) {
      /* the page went away */
    }
  });
  return w;
}
async function hostTransport(h = host) {
  return R.parseReply(await command('TRANSPORT', h)).transport;
}
// Clicks an item of the page's menu (behind the menu button on a phone).
async function menuItem(p, sel) {
  if (await p.locator('#menu-btn').isVisible()) await p.locator('#menu-btn').click();
  await p.locator(sel).click();
}
// Longer than the time a guarded button waits for its second tap.
const CONFIRM_WAIT_MS = 2300;

let R = null; // the page's pure part, loaded from the web root
let ACTIONS = null; // the commands of the page's own buttons, from the web root's actions.txt

async function main() {
  const a = H.args(['host', 'plugin', 'www', 'out'], 'node browser.test.js --host H --plugin P --www DIR --out DIR');
  const parts = H.browserParts();
  if (parts.skip) return H.skip(parts.skip);
  ({ Remote: R } = require(path.resolve(a.www, 'remote.js')));
  const parsedActions = R.parseActions(fs.readFileSync(path.resolve(a.www, 'actions.txt'), 'utf8'));
  ACTIONS = parsedActions.actions;
  fs.mkdirSync(a.out, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wendal-webapp-'));

  let browser = null;
  let result = { passed: 0, failed: 0 };
  const pageErrors = [];
  try {
    host = await startHost(a, dir);
    browser = await parts.pw.chromium.launch({ executablePath: parts.chromium, headless: true, timeout: 30000 });
    const phone = await H.pollingContext(browser, {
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
      checkHeader(req);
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

    // A page in a fresh browser context (a phone unless `context` says
    // otherwise) at `url`, `init` run in it before its scripts; resolves once
    // it is connected. w: its command requests and replies (watchPolls).
    const openPage = async (url, { context = {}, init = null } = {}) => {
      const ctx = await H.pollingContext(browser, { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, ...context });
      try {
        const p = await ctx.newPage();
        p.on('pageerror', (e) => pageErrors.push(String(e)));
        if (init) await p.addInitScript(init);
        const w = watchPolls(p);
        await p.goto(url, { timeout: 15000 });
        await until('connected', async () => (await p.locator('#conn').textContent()) === 'Connected');
        return { ctx, p, w };
      } catch (e) {
        await ctx.close();
        throw e;
      }
    };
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
          const scripts = [...html.body.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]);
          check(scripts.length >= 3, 'the page names its scripts: ' + scripts.join());
          for (const src of scripts) checkEq((await get(host.port, '/' + src)).headers['content-type'], 'application/x-javascript', 'type of ' + src);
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
          const t0 = await page.locator('#pos').getAttribute('data-time');
          await until('the position to move', async () => (await page.locator('#pos').getAttribute('data-time')) !== t0);
          check(/^\d+:\d\d\.\d\d\d$/.test(t0), 'position format: ' + t0);
          await page.locator('#pause').click();
          await until('host paused', async () => (await hostTransport()).state === 2);
          await until('page paused', async () => (await page.locator('#state').textContent()) === 'Paused');
          await page.locator('#stop').click();
          await until('host stopped', async () => (await hostTransport()).state === 0);
          await until('page stopped', async () => (await page.locator('#state').textContent()) === 'Stopped');
          await page.locator('[data-action="forward"]').click();
          await until('cursor at 5 s', async () => (await page.locator('#pos').getAttribute('data-time')) === '0:05.000');
          await page.locator('[data-action="start"]').click();
          await until('cursor at 0', async () => (await hostTransport()).position === 0);
          await until('page at 0', async () => (await page.locator('#pos').getAttribute('data-time')) === '0:00.000');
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
          // The drag moved 72 px of a fader whose travel is its width less the
          // cap; the first move (12 px) made it a drag, the 60 px after it move it.
          const want = R.posToGain(R.gainToPos(1) - 60 / (box.width - 28));
          const vol = await until('the volume the drag ends at, about ' + want, async () => {
            const v = Number(await hostValue(2, 'D_VOL'));
            return Math.abs(v - want) < 0.01 ? v : 0;
          });
          await until('dB shown', async () => (await row(2).locator('.db').textContent()) === R.formatDb(vol));
          await fader.dblclick();
          await until('0 dB after a double tap', async () => Number(await hostValue(2, 'D_VOL')) === 1);
          // Keys as a slider has them: arrows 0.5 dB, Page keys 3 dB, Home
          // and End the ends; Space and Enter leave the fader alone.
          await fader.focus();
          const keys = [
            ['ArrowLeft', -0.5],
            ['PageDown', -3.5],
            ['ArrowUp', -3],
            ['PageUp', 0],
            ['End', 12],
            ['Home', -Infinity],
            ['ArrowRight', -60],
          ];
          for (const [key, db] of keys) {
            await page.keyboard.press(key);
            const step = db === -Infinity ? 0 : Math.pow(10, db / 20);
            await until(key + ' to ' + db + ' dB', async () => Math.abs(Number(await hostValue(2, 'D_VOL')) - step) < 1e-6 * Math.max(1, step));
            checkEq(await fader.getAttribute('aria-valuetext'), R.formatDb(step), 'spoken value after ' + key);
          }
          await command('SET/TRACK/2/D_VOL/0.5');
          await until('the page at -6 dB', async () => (await row(2).locator('.db').textContent()) === R.formatDb(0.5));
          const before = await page.evaluate(() => window.scrollY);
          for (const key of [' ', 'Enter']) await page.keyboard.press(key);
          await sleep(400);
          checkEq(await hostValue(2, 'D_VOL'), '0.500000', 'the volume after Space and Enter on the fader');
          checkEq(await page.evaluate(() => window.scrollY), before, 'Space on a fader scrolls nothing');
          checkEq((await hostTransport()).state, 0, 'nor plays');
          await command('SET/TRACK/2/D_VOL/1');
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
          const want = R.posToGain(R.gainToPos(1) - 70 / (box.width - 28)); // the first 10 px recognise it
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
        'touch: swipes 0 to 45 degrees off the list\'s axis move no fader and send nothing; a resting finger does not jump',
        async () => {
          const cdp = await phone.newCDPSession(page);
          const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
          const sent = [];
          const onReq = (req) => {
            const u = decodeURIComponent(new URL(req.url()).pathname);
            if (u.startsWith('/_/')) sent.push(u);
          };
          page.on('request', onReq);
          try {
            const fader = row(5).locator('.vol');
            const still = async () => {
              let last = NaN;
              await until('the list to stop', async () => {
                const y = await page.evaluate(() => window.scrollY);
                const same = y === last;
                last = y;
                await sleep(100);
                return same;
              });
            };
            for (const deg of [0, 15, 30, 45]) {
              await centre(fader);
              const box = await fader.boundingBox();
              const x = box.x + box.width / 2;
              const y = box.y + box.height / 2;
              const dir = (await page.evaluate(() => window.scrollY)) > 50 ? 1 : -1;
              const r = (deg * Math.PI) / 180;
              const n = sent.length;
              await touch('touchStart', [{ x, y }]);
              for (let i = 1; i <= 10; i++) await touch('touchMove', [{ x: x + Math.sin(r) * i * 12, y: y + dir * Math.cos(r) * i * 12 }]);
              await touch('touchEnd', []);
              await still();
              await sleep(300); // two polls: whatever the swipe queued has gone
              const cmds = sent.slice(n).join(';');
              check(!/\/VOL\/|\/UNDO\//.test(cmds), deg + ' degrees from the list\'s axis sent ' + cmds);
              checkEq(await hostValue(5, 'D_VOL'), '1.000000', 'volume after a swipe at ' + deg + ' degrees');
            }
            // A finger resting on the fader while the host's value changes:
            // the drag starts from the value shown when it is recognised.
            await centre(fader);
            const box = await fader.boundingBox();
            const x = box.x + box.width / 2;
            const y = box.y + box.height / 2;
            await touch('touchStart', [{ x, y }]);
            await command('SET/TRACK/5/D_VOL/0.1');
            await until('the page at -20 dB', async () => (await row(5).locator('.db').textContent()) === R.formatDb(0.1));
            for (let i = 1; i <= 3; i++) await touch('touchMove', [{ x: x + i * 10, y }]);
            await touch('touchEnd', []);
            // Recognised at the first 10 px; the 20 px after it moved it.
            const want = R.gainToDb(R.posToGain(R.gainToPos(0.1) + 20 / (box.width - 28)));
            let got = NaN;
            await until('the volume near ' + want.toFixed(2) + ' dB', async () => {
              got = R.gainToDb(Number(await hostValue(5, 'D_VOL')));
              return Math.abs(got - want) < 0.2;
            }).catch((e) => {
              throw new Error(e.message + '; the host has ' + got.toFixed(2) + ' dB');
            });
            await command('SET/TRACK/5/D_VOL/1');
          } finally {
            page.off('request', onReq);
            await cdp.detach();
          }
        },
      ],
      [
        'a drag the browser takes back (pointercancel) restores the start value and leaves no undo point',
        async () => {
          const sent = [];
          const onReq = (req) => {
            const u = decodeURIComponent(new URL(req.url()).pathname);
            if (u.startsWith('/_/')) sent.push(u);
          };
          page.on('request', onReq);
          try {
            await command('SET/TRACK/4/D_VOL/0.5');
            await until('-6 dB shown', async () => (await row(4).locator('.db').textContent()) === R.formatDb(0.5));
            await centre(row(4).locator('.vol'));
            // Pointer events as a touch the browser then takes for a scroll.
            const gesture = (phase) =>
              row(4)
                .locator('.vol')
                .evaluate((el, phase) => {
                  const r = el.getBoundingClientRect();
                  const at = (type, dx) =>
                    el.dispatchEvent(new PointerEvent(type, { pointerId: 7, pointerType: 'touch', isPrimary: true, bubbles: true, clientX: r.left + r.width / 2 + dx, clientY: r.top + r.height / 2 }));
                  if (phase !== 'cancel') {
                    at('pointerdown', 0);
                    for (let i = 1; i <= 4; i++) at('pointermove', i * 15);
                  }
                  if (phase !== 'start') at('pointercancel', 60);
                }, phase);
            // Taken back before any request carried the move: nothing is sent.
            let n = sent.length;
            await gesture('all');
            await sleep(400);
            checkEq(sent.slice(n).filter((u) => /\/4\/VOL\/|UNDO/.test(u)).join(), '', 'commands after a drag taken back at once');
            checkEq(await row(4).locator('.db').textContent(), R.formatDb(0.5), 'the value shown');
            // Taken back after the moves reached the host: the start value goes back, no undo point.
            n = sent.length;
            await gesture('start');
            await until('the moves on the host', async () => Number(await hostValue(4, 'D_VOL')) > 0.6);
            await gesture('cancel');
            await until('the start value back on the host', async () => (await hostValue(4, 'D_VOL')) === '0.500000');
            await sleep(300);
            check(!sent.slice(n).some((u) => /UNDO/.test(u)), 'no undo point: ' + sent.slice(n).join(' '));
            checkEq(await row(4).locator('.db').textContent(), R.formatDb(0.5), 'the value shown at the end');
            await command('SET/TRACK/4/D_VOL/1');
          } finally {
            page.off('request', onReq);
          }
        },
      ],
      [
        'keys on a focused button press it once',
        async () => {
          const mute = row(4).locator('.mute');
          await mute.focus();
          await page.keyboard.press(' ');
          await until('muted by Space', async () => (await hostValue(4, 'B_MUTE')) === '1');
          await page.keyboard.down('Enter');
          for (let i = 0; i < 4; i++) await page.keyboard.down('Enter'); // the key's repeats
          await page.keyboard.up('Enter');
          await until('unmuted by Enter', async () => (await hostValue(4, 'B_MUTE')) === '0');
          await sleep(400);
          checkEq(await hostValue(4, 'B_MUTE'), '0', 'after a held Enter');
          checkEq(await mute.getAttribute('aria-pressed'), 'false', 'the page');
          checkEq((await hostTransport()).state, 0, 'Space on a button does not play');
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
          await page.keyboard.press('PageUp');
          await until('pan at -0.9', async () => Math.abs(Number(await hostValue(3, 'D_PAN')) + 0.9) < 1e-6);
          await page.keyboard.press('Enter');
          await page.keyboard.press(' ');
          await sleep(400);
          check(Math.abs(Number(await hostValue(3, 'D_PAN')) + 0.9) < 1e-6, 'Enter and Space leave the pan');
          await pan.dblclick();
          await until('pan centred by a double tap', async () => Number(await hostValue(3, 'D_PAN')) === 0);
        },
      ],
      [
        'fine mode: a fader held still first moves a tenth as fast, and says so',
        async () => {
          const fader = row(2).locator('.vol');
          await command('SET/TRACK/2/D_VOL/1');
          await until('0 dB shown', async () => (await row(2).locator('.db').textContent()) === '0.0 dB');
          await centre(fader);
          const box = await fader.boundingBox();
          const x = box.x + box.width * 0.3;
          const y = box.y + box.height - 10;
          await page.mouse.move(x, y);
          await page.mouse.down();
          await sleep(700);
          check((await fader.getAttribute('class')).includes('fine'), 'the fader shows fine mode');
          await page.mouse.move(x + 10, y); // recognised
          for (let i = 1; i <= 5; i++) await page.mouse.move(x + 10 + i * 20, y);
          await page.screenshot({ path: path.join(a.out, 'phone-fine.png') });
          await page.mouse.up();
          const want = R.posToGain(R.gainToPos(1) + (100 / (box.width - 28)) * 0.1);
          await until('the volume of a fine drag, about ' + R.formatDb(want), async () => Math.abs(Number(await hostValue(2, 'D_VOL')) - want) < 0.002);
          check(!(await fader.getAttribute('class')).includes('fine'), 'fine mode ends with the drag');
          await command('SET/TRACK/2/D_VOL/1');
        },
      ],
      [
        'typed values: the track dialog sets volume in dB and pan; what cannot be read is refused; a view follows a rename',
        async () => {
          await centre(row(3).locator('.rename'));
          await row(3).locator('.rename').click();
          const vol = page.locator('#vol-input');
          const pan = page.locator('#pan-input');
          checkEq(await vol.inputValue(), '0.0', 'the volume shown');
          checkEq(await pan.inputValue(), 'C', 'the pan shown');
          await vol.fill('13');
          check(await page.locator('#rename-ok').isDisabled(), 'over +12 dB cannot be sent');
          check(/Volume/.test(await page.locator('#rename-err').textContent()), 'the error names the volume');
          await vol.fill('-6.5');
          await pan.fill('Q');
          check(await page.locator('#rename-ok').isDisabled(), 'a pan that cannot be read');
          await pan.fill('L30');
          const name = await hostValue(3, 'P_NAME');
          await page.locator('#rename-ok').click();
          await until('the typed volume', async () => Math.abs(Number(await hostValue(3, 'D_VOL')) - Math.pow(10, -6.5 / 20)) < 1e-5);
          await until('the typed pan', async () => Math.abs(Number(await hostValue(3, 'D_PAN')) + 0.3) < 1e-6);
          checkEq(await hostValue(3, 'P_NAME'), name, 'the name untouched');
          await until('shown', async () => (await row(3).locator('.db').textContent()) === '-6.5 dB' && (await row(3).locator('.panv').textContent()) === 'L30');
          await command('SET/TRACK/3/D_VOL/1;SET/TRACK/3/D_PAN/0');
          // A view that names a track follows it when renamed here.
          const names = await hostTrackNames();
          const { ctx, p } = await openPage(base + '#tracks=2:' + names[2]);
          try {
            await until('the row', async () => (await p.locator('.track').count()) === 1);
            await p.locator('.track[data-id="2"] .rename').click();
            await p.locator('#rename-input').fill(names[2] + '_2');
            await p.locator('#rename-ok').click();
            await until('the host name', async () => (await hostValue(2, 'P_NAME')) === names[2] + '_2');
            await until('the address follows', async () => decodeURIComponent(new URL(p.url()).hash) === '#tracks=2:' + names[2] + '_2');
          } finally {
            await ctx.close();
            await command('SET/TRACK/2/P_NAME/' + names[2]);
          }
        },
      ],
      [
        'a tablet\'s faders are at least as long as a phone\'s, landscape and portrait',
        async () => {
          const travel = async (p) => (await p.locator('.track[data-id="1"] .vol').boundingBox()).width - 28;
          const phoneTravel = await travel(page);
          for (const [file, viewport] of [
              ['tablet-landscape.png', { width: 1024, height: 768 }],
              ['tablet-portrait.png', { width: 768, height: 1024 }],
            ]) {
            const { ctx, p } = await openPage(base, { context: { viewport, isMobile: false } });
            try {
              await until('nine rows', async () => (await p.locator('.track').count()) === 9);
              const t = await travel(p);
              check(t >= phoneTravel, file + ': travel ' + t + ' px, the phone\'s ' + phoneTravel);
              await p.screenshot({ path: path.join(a.out, file) });
            } finally {
              await ctx.close();
            }
          }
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
          const tabletCtx = await H.pollingContext(browser, { viewport: { width: 1024, height: 768 }, hasTouch: true });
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
        'the host prints a QR code of each address it lists; each reads back as that address',
        async () => {
          if (!haveZbarimg()) throw new Error('zbarimg (zbar-tools) is missing');
          const lines = host.out.split('\n');
          let codes = 0;
          for (let i = 0; i < lines.length; i++) {
            const m = /^ {2}(http:\/\/\S+)/.exec(lines[i]);
            if (!m) continue;
            const drawing = [];
            for (let j = i + 1; j < lines.length && /^[ \u2580\u2584\u2588]+$/.test(lines[j]); j++) drawing.push(lines[j]);
            check(drawing.length > 10, 'a drawing under ' + m[1]);
            const file = path.join(a.out, 'terminal-qr-' + codes + '.pgm');
            writePgm(file, fromHalfBlocks(drawing), 4);
            checkEq(zbarimg(file), m[1], 'the terminal code under ' + m[1]);
            codes++;
          }
          check(codes > 0 && /http:\/\/127\.0\.0\.1:\d+\//.test(host.out), 'addresses with codes, loopback among them:\n' + host.out);
        },
      ],
      [
        'the Share view shows a QR code of the address the page was opened with, view included',
        async () => {
          if (!haveZbarimg()) throw new Error('zbarimg (zbar-tools) is missing');
          for (const [file, url] of [
              ['share.png', base],
              ['share-view.png', base + '#tracks=1:Drums,2:Bass&layout=compact&pad=Loop:1030'],
            ]) {
            const { ctx, p } = await openPage(url, { context: { deviceScaleFactor: 2 } });
            try {
              await menuItem(p, '#share');
              await p.locator('#share-qr svg').waitFor();
              await sleep(200);
              const shot = path.join(a.out, file);
              await p.screenshot({ path: shot });
              checkEq(zbarimg(shot), p.url(), 'the code of the page screenshot');
              checkEq(p.url(), url, 'the address the page was opened with');
              checkEq(await p.locator('#share-url').textContent(), url, 'the address under the code');
              check(/this machine only/.test(await p.locator('#share-note').textContent()), 'a loopback address is said to be local');
            } finally {
              await ctx.close();
            }
          }
        },
      ],
      [
        'a view address shows exactly its tracks, in its layout, polls only them and follows a track by its name',
        async () => {
          const names = await hostTrackNames();
          // By name (Guitar is track 3), by name with its number (Drums at 1),
          // and a name that is gone with the number as fallback (track 6).
          const view = '#tracks=5:' + names[3] + ',1:' + names[1] + ',6:Gone&layout=compact';
          const { ctx, p, w } = await openPage(base + view);
          try {
            const ids = async () => (await p.locator('.track').evaluateAll((els) => els.map((e) => e.dataset.id))).join(',');
            await until('the rows of the view', async () => (await ids()) === '3,1,6');
            await until('the label of track 6', async () => (await p.locator('.track[data-id="6"] .label').textContent()) === names[6]);
            // Compact: fader and mute only.
            check(await p.locator('.track[data-id="3"] .mute').isVisible(), 'mute shown');
            check(await p.locator('.track[data-id="3"] .vol').isVisible(), 'volume fader shown');
            for (const s of ['.solo', '.arm', '.fx', '.pan'])
              check(await p.locator('.track[data-id="3"] ' + s).isHidden(), s + ' hidden in the compact layout');
            const n = w.paths.length;
            await until('ten more polls', async () => w.paths.length >= n + 10);
            for (const u of w.paths.slice(n)) {
              const got = polledIds(u);
              check(got && [...got].sort().join() === '1,3,6', 'a poll of the view tracks only: ' + u);
            }
            await p.screenshot({ path: path.join(a.out, 'phone-compact.png') });
            // A reload lands on the same view.
            await p.reload({ timeout: 15000 });
            await until('the rows after a reload', async () => (await ids()) === '3,1,6');
            // The track of that name moves (its name goes to track 4): the view follows it.
            await command('SET/TRACK/3/P_NAME/Moved;SET/TRACK/4/P_NAME/' + names[3]);
            await until('the view to follow the name', async () => (await ids()) === '4,1,6', 8000);
            await command('SET/TRACK/4/P_NAME/' + names[4] + ';SET/TRACK/3/P_NAME/' + names[3]);
            await until('back at track 3', async () => (await ids()) === '3,1,6', 8000);
          } finally {
            await ctx.close();
          }
        },
      ],
      [
        'the view editor makes a view without typing track names; the pad takes its buttons',
        async () => {
          const { ctx, p } = await openPage(base, { context: { deviceScaleFactor: 2 } });
          try {
            await until('nine rows', async () => (await p.locator('.track').count()) === 9);
            await menuItem(p, '#edit-view');
            await p.locator('#view-all').uncheck();
            // Unticking all tracks starts from none; tick all and none as asked.
            checkEq(await p.locator('#view-tracks input:checked').count(), 0, 'ticked after unticking all tracks');
            await p.locator('#view-tick-all').click();
            checkEq(await p.locator('#view-tracks input:checked').count(), 9, 'ticked after tick all');
            await p.locator('#view-tick-none').click();
            checkEq(await p.locator('#view-tracks input:checked').count(), 0, 'ticked after tick none');
            for (const id of ['1', '3']) await p.locator('#view-tracks input[value="' + id + '"]').check();
            await p.locator('#view-dlg input[name=layout][value=meters]').check();
            await p.locator('#view-add').click();
            await p.locator('.padrow .pad-label').fill('To end');
            await p.locator('.padrow .pad-cmds').fill('1021 ;');
            check(await p.locator('#view-ok').isEnabled(), 'a valid view can be shown');
            await p.locator('#view-add').click();
            await p.locator('.padrow .pad-label').nth(1).fill('Bad');
            await p.locator('.padrow .pad-cmds').nth(1).fill('SET/TRACK/1/P_NAME/a b');
            check(await p.locator('#view-ok').isDisabled(), 'a command with a space cannot be saved');
            check(/Button 2/.test(await p.locator('#view-err').textContent()), 'the error names the button');
            await p.locator('.padrow button').nth(1).click();
            await p.screenshot({ path: path.join(a.out, 'view-editor.png') });
            await p.locator('#view-ok').click();
            const names = await hostTrackNames();
            const want = '#' + R.formatView({ tracks: [{ id: 1, name: names[1] }, { id: 3, name: names[3] }], layout: 'meters', safe: true, pad: [{ label: 'To end', commands: '1021' }] });
            await until('the address of the view', async () => decodeURIComponent(new URL(p.url()).hash) === decodeURIComponent(want));
            await until('two rows', async () => (await p.locator('.track').evaluateAll((els) => els.map((e) => e.dataset.id))).join() === '1,3');
            check(await p.locator('.track[data-id="1"] .vol .cap').isHidden(), 'no fader cap in the meters layout');
            check(await p.locator('.track[data-id="1"] .mute').isHidden(), 'no switches in the meters layout');
            // The pad button runs its action on the host.
            await p.locator('#pad button', { hasText: 'To end' }).click();
            await until('the cursor at the end', async () => (await hostTransport()).position === 240);
            await p.screenshot({ path: path.join(a.out, 'phone-meters.png') });
            // The editor opens on the view it shows.
            await menuItem(p, '#edit-view');
            check(!(await p.locator('#view-all').isChecked()), 'not all tracks');
            checkEq((await p.locator('#view-tracks input:checked').evaluateAll((els) => els.map((e) => e.value))).join(), '1,3', 'ticked tracks');
            checkEq(await p.locator('.padrow .pad-cmds').inputValue(), '1021', 'the pad button');
            await p.locator('#view-cancel').click();
            await page.locator('[data-action="start"]').click();
            await until('the cursor at 0', async () => (await hostTransport()).position === 0);
          } finally {
            await ctx.close();
          }
        },
      ],
      [
        'action pad: a button of one action and one of a command list run on the host',
        async () => {
          const pad = 'pad=' + encodeURIComponent('Loop') + ':1030,' + encodeURIComponent('Fwd & mute 2') + ':' + encodeURIComponent('1023;SET/TRACK/2/MUTE/1');
          const { ctx, p } = await openPage(base + '#' + pad);
          try {
            checkEq((await p.locator('#pad button').allTextContents()).join('|'), 'Loop|Fwd & mute 2', 'pad labels');
            const before = (await command('GET/REPEAT')).trim();
            await p.locator('#pad button').nth(0).click();
            await until('repeat toggled', async () => (await command('GET/REPEAT')).trim() !== before);
            await p.locator('#pad button').nth(1).click();
            await until('forward 5 s', async () => (await hostTransport()).position === 5);
            await until('track 2 muted', async () => (await hostValue(2, 'B_MUTE')) === '1');
            await command('SET/TRACK/2/MUTE/0;1020;' + (before.endsWith('1') ? 'SET/REPEAT/1' : 'SET/REPEAT/0'));
          } finally {
            await ctx.close();
          }
        },
      ],
      [
        'record safety: a single tap neither starts nor ends a take; a second tap or a hold does; a view can turn it off',
        async () => {
          const { ctx, p, w } = await openPage(base);
          try {
            const sent = (n) => w.paths.some((u) => u.replace(/^\/_\//, '').split(';').includes(String(n)));
            const polls = async (k) => {
              const n = w.replies;
              await until(k + ' polls', async () => w.replies >= n + k);
            };
            await p.locator('#record').click();
            check(await p.locator('#confirm').isVisible(), 'the page asks for the second tap');
            check(/again/.test(await p.locator('#confirm').textContent()), 'and says so');
            await sleep(CONFIRM_WAIT_MS); // longer than the time a second tap has
            await polls(2);
            checkEq((await hostTransport()).state, 0, 'after one tap on Record');
            check(!sent(ACTIONS.record), 'no record command was sent');
            check(await p.locator('#confirm').isHidden(), 'the question went away');
            // Hold.
            const box = await p.locator('#record').boundingBox();
            await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
            await p.mouse.down();
            await sleep(700);
            await p.mouse.up();
            await until('recording after a hold', async () => (await hostTransport()).state === 5);
            await until('the page shows it', async () => (await p.locator('#state').textContent()) === 'Recording');
            // While recording: Stop, Undo and Record once do nothing.
            await p.locator('#stop').click();
            await p.locator('[data-action="undo"]').click();
            await p.locator('#record').click();
            await sleep(CONFIRM_WAIT_MS);
            await polls(2);
            checkEq((await hostTransport()).state, 5, 'still recording after single taps');
            check(!sent(ACTIONS.stop) && !sent(ACTIONS.undo), 'neither stop nor undo was sent');
            await p.locator('#stop').click();
            await p.locator('#stop').click();
            await until('stopped by two taps', async () => (await hostTransport()).state === 0);
            // A pad button that records asks the same.
            await p.goto(base + '#pad=Take:' + R.RECORD_COMMAND, { timeout: 15000 });
            await until('connected', async () => (await p.locator('#conn').textContent()) === 'Connected');
            const take = p.locator('#pad button');
            await take.click();
            await sleep(CONFIRM_WAIT_MS);
            await polls(2);
            checkEq((await hostTransport()).state, 0, 'after one tap on a pad button that records');
            await take.click();
            await take.click();
            await until('recording by the pad button', async () => (await hostTransport()).state === 5);
            await command(ACTIONS.stop);
            // Off in the view: a single tap records.
            await p.goto(base + '#safe=0', { timeout: 15000 });
            await until('connected', async () => (await p.locator('#conn').textContent()) === 'Connected');
            await p.locator('#record').click();
            await until('recording after one tap', async () => (await hostTransport()).state === 5);
            await until('the page shows it', async () => (await p.locator('#state').textContent()) === 'Recording');
            await p.locator('#stop').click();
            await until('stopped after one tap', async () => (await hostTransport()).state === 0);
          } finally {
            await ctx.close();
          }
        },
      ],
      [
        'honest meters: the clip light stays lit until tapped; the hold line is the host\'s held peak; nothing moves between polls',
        async () => {
          const { ctx, p, w } = await openPage(base + '#tracks=3,4');
          try {
            const r3 = p.locator('.track[data-id="3"]');
            await until('the rows', async () => (await p.locator('.track').count()) === 2);
            await command('SET/TRACK/3/D_VOL/3.98;' + ACTIONS.play);
            await until('a clip on track 3', async () => (await r3.getAttribute('class')).includes('clipped'));
            check(!(await p.locator('.track[data-id="4"]').getAttribute('class')).includes('clipped'), 'no clip on track 4');
            // Back under 0 dB: the host's held peak falls below 0, the light stays.
            await command('SET/TRACK/3/D_VOL/0.1');
            await until('the held peak under 0 dB', async () => (await hostTrack(3)).peakHold < 0, 5000);
            const n = w.replies;
            await until('three polls', async () => w.replies >= n + 3);
            check((await r3.getAttribute('class')).includes('clipped'), 'the clip light stays lit');
            checkEq(await r3.locator('.peak').getAttribute('aria-pressed'), 'true', 'the light is a pressed button');
            check(/^\+/.test(await r3.locator('.peak').textContent()), 'the peak readout holds the clip: ' + (await r3.locator('.peak').textContent()));
            await r3.locator('.peak').click();
            const m = w.replies;
            await until('three polls after the tap', async () => w.replies >= m + 3);
            check(!(await r3.getAttribute('class')).includes('clipped'), 'cleared by the tap');
            check(/^-/.test(await r3.locator('.peak').textContent()), 'the peak readout starts again: ' + (await r3.locator('.peak').textContent()));
            // The host stops answering for a while: meter and hold line keep
            // what the last reply said, and the hold line is its held peak.
            const look = () =>
              r3.evaluate((el) => ({
                mask: el.querySelector('.mask').style.transform,
                hold: el.querySelector('.holdtrack').style.transform,
              }));
            process.kill(host.child.pid, 'SIGSTOP');
            try {
              await sleep(300); // the poll in flight then is the last one answered
              const last = R.parseReply(w.last).tracks.find((t) => t.id === 3);
              const first = await look();
              // The browser writes the numbers back in its own form (0.7950 as 0.795).
              const num = (t, re) => {
                const m = re.exec(t || '');
                return m ? Number(m[1]) : NaN;
              };
              checkEq(num(first.hold, /^translateX\(([-\d.]+)%\)$/), Number((R.peakToPos(last.peakHold) * 100).toFixed(2)), 'the hold line of the last reply (' + first.hold + ')');
              checkEq(num(first.mask, /^scaleX\(([-\d.]+)\)$/), Number((1 - R.peakToPos(last.peak)).toFixed(4)), 'the meter of the last reply (' + first.mask + ')');
              for (let i = 0; i < 10; i++) {
                await sleep(100);
                const now = await look();
                checkEq(JSON.stringify(now), JSON.stringify(first), 'meter and hold line without a reply');
              }
              check(!(await p.evaluate(() => document.getAnimations().length)), 'no animation runs on the page');
              // Nor does a new value glide in: meter and hold line change at once.
              const glide = await r3.evaluate((el) => ['.mask', '.holdtrack'].map((q) => getComputedStyle(el.querySelector(q)).transitionDuration).join());
              checkEq(glide, '0s,0s', 'transitions of meter and hold line');
            } finally {
              process.kill(host.child.pid, 'SIGCONT');
            }
            await command(ACTIONS.stop + ';SET/TRACK/3/D_VOL/1');
          } finally {
            await ctx.close();
          }
        },
      ],
      [
        'thumb-sized: every control of the page and its dialogs at least 44x44 px with room between; the phone header at most 100 px',
        async () => {
          const { ctx, p } = await openPage(base);
          try {
            await until('nine rows', async () => (await p.locator('.track').count()) === 9);
            checkEq(await p.evaluate(() => document.querySelector('header').getBoundingClientRect().height <= 100), true, 'the header at most 100 px');
            const conn = await p.evaluate(() => {
              const el = document.querySelector('#conn');
              const r = el.getBoundingClientRect();
              return { size: parseFloat(getComputedStyle(el).fontSize), right: r.right, w: r.width };
            });
            check(conn.size >= 12 && conn.w > 40 && conn.right <= 390, 'the connection text readable on a phone: ' + JSON.stringify(conn));
            // Visible controls (a box or button counts with its label) under `root`:
            // the ones smaller than 44x44 and the neighbours closer than 4 px.
            const measure = (root) =>
              p.evaluate((root) => {
                const out = { small: [], close: [], n: 0 };
                const name = (el) => (el.id ? '#' + el.id : el.className || el.tagName) + ' "' + (el.getAttribute('aria-label') || el.textContent).trim().slice(0, 20) + '"';
                const targets = [];
                for (const el of document.querySelector(root).querySelectorAll('button, [role=slider], input, select, a[href]')) {
                  if (!el.checkVisibility({ visibilityProperty: true, opacityProperty: false })) continue;
                  const t = (el.type === 'checkbox' || el.type === 'radio') && el.closest('label') ? el.closest('label') : el;
                  const r = t.getBoundingClientRect();
                  if (!r.width) continue;
                  targets.push({ t, r, box: t.parentElement });
                  out.n++;
                  if (r.width < 44 - 0.01 || r.height < 44 - 0.01) out.small.push(name(el) + ' ' + r.width.toFixed(1) + 'x' + r.height.toFixed(1));
                }
                for (let i = 0; i < targets.length; i++)
                  for (let j = i + 1; j < targets.length; j++) {
                    const a = targets[i], b = targets[j];
                    if (a.box !== b.box) continue;
                    const gx = Math.max(a.r.left, b.r.left) - Math.min(a.r.right, b.r.right);
                    const gy = Math.max(a.r.top, b.r.top) - Math.min(a.r.bottom, b.r.bottom);
                    if (Math.max(gx, gy) < 4 - 0.01) out.close.push(name(a.t) + ' / ' + name(b.t));
                  }
                return out;
              }, root);
            const report = async (what, root) => {
              const m = await measure(root);
              check(m.n > 0, what + ': no controls found');
              checkEq(m.small.join('; '), '', what + ': controls under 44x44');
              checkEq(m.close.join('; '), '', what + ': controls closer than 4 px');
            };
            await report('the main view', 'body');
            await p.locator('#menu-btn').click();
            await report('the menu', '#menu');
            await p.locator('#edit-view').click();
            await p.locator('#view-all').uncheck();
            await p.locator('#view-add').click();
            await report('the view editor', '#view-dlg');
            await p.locator('#view-cancel').click();
            await menuItem(p, '#share');
            await report('Share', '#share-dlg');
            await p.locator('#share-close').click();
            await p.locator('.track[data-id="1"] .rename').click();
            await report('rename', '#rename-dlg');
            await p.locator('#rename-cancel').click();
            await p.goto(base + '#layout=compact', { timeout: 15000 });
            await until('compact rows', async () => (await p.locator('.track').count()) === 9);
            await report('the compact layout', 'body');
          } finally {
            await ctx.close();
          }
        },
      ],
      [
        'accessible: no serious or critical axe-core violation on the main view, the editor, Share and disconnected; the clock one text; boundaries 3:1',
        async () => {
          let axeSource;
          try {
            axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
          } catch (e) {
            throw new Error('axe-core is not installed (npm ci in tests/webapp)');
          }
          const { ctx, p } = await openPage(base);
          try {
            await until('nine rows', async () => (await p.locator('.track').count()) === 9);
            const audit = async (what) => {
              await p.addScriptTag({ content: axeSource });
              const found = await p.evaluate(async () =>
                (await axe.run(document, { resultTypes: ['violations'] })).violations
                  .filter((v) => v.impact === 'serious' || v.impact === 'critical')
                  .map((v) => v.impact + ' ' + v.id + ': ' + v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', '))
              );
              checkEq(found.join('; '), '', 'axe-core on ' + what);
            };
            await audit('the main view');
            // The clock is one text, not its digit ladders.
            checkEq((await p.locator('#pos').ariaSnapshot()).trim(), '- timer "Position 0:00.000"', 'the clock as read');
            // Edges of buttons and rails of faders against what they sit on.
            const weak = await p.evaluate(() => {
              const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
              const lum = ([r, g, b]) => {
                const f = (x) => ((x /= 255) <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4));
                return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
              };
              const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
              const under = (el) => {
                for (let e = el.parentElement; e; e = e.parentElement) {
                  const c = rgb(getComputedStyle(e).backgroundColor);
                  if (c.length === 3 || (c.length === 4 && c[3] === 1)) return c.slice(0, 3);
                }
                return [0, 0, 0];
              };
              const out = [];
              for (const el of document.querySelectorAll('button, .rail, .pan .groove')) {
                if (!el.checkVisibility()) continue;
                const cs = getComputedStyle(el);
                const back = under(el);
                const bg = rgb(cs.backgroundColor);
                const filled = bg.length === 3 || bg[3] === 1;
                const edge = rgb(cs.borderTopColor);
                const edged = parseFloat(cs.borderTopWidth) > 0 && (edge.length === 3 || edge[3] === 1);
                if (!filled && !edged) continue; // a text-only button: its text is its boundary
                const best = Math.max(edged ? ratio(edge.slice(0, 3), back) : 0, filled ? ratio(bg.slice(0, 3), back) : 0);
                if (best < 3) out.push((el.id || el.className) + ' ' + best.toFixed(2));
              }
              return [...new Set(out)];
            });
            checkEq(weak.join('; '), '', 'boundaries under 3:1');
            await menuItem(p, '#edit-view');
            await audit('the view editor');
            await p.locator('#view-all').uncheck();
            await audit('the view editor with tracks to tick');
            await p.locator('#view-cancel').click();
            await menuItem(p, '#share');
            await audit('Share');
            await p.locator('#share-close').click();
            await p.route('**/_/**', (r) => r.abort());
            await until('lost', async () => (await p.evaluate(() => document.body.dataset.conn)) === 'lost', 8000);
            await audit('the disconnected page');
            await p.screenshot({ path: path.join(a.out, 'phone-disconnected.png') });
          } finally {
            await ctx.close();
          }
        },
      ],
      [
        'a host gone quiet: stale within 1.5 s, the clock stands still (no jump back), the transport bar stays opaque',
        async () => {
          const { ctx, p } = await openPage(base);
          try {
            await command(ACTIONS.play);
            await until('playing', async () => (await p.locator('#state').textContent()) === 'Playing');
            // The page's connection states and the clock's text, frame by frame.
            await p.evaluate(() => {
              window.__conn = [];
              window.__times = [];
              new MutationObserver(() => window.__conn.push([performance.now(), document.body.dataset.conn])).observe(document.body, { attributes: true, attributeFilter: ['data-conn'] });
              const look = () => {
                window.__times.push(document.querySelector('#pos').dataset.time);
                requestAnimationFrame(look);
              };
              requestAnimationFrame(look);
            });
            await sleep(500);
            process.kill(host.child.pid, 'SIGSTOP');
            let quietAt;
            try {
              quietAt = await p.evaluate(() => performance.now());
              await until('stale', async () => (await p.evaluate(() => document.body.dataset.conn)) === 'stale', 5000);
              checkEq(await p.locator('#conn').textContent(), 'Waiting for the host…', 'the connection text');
              const bar = await p.evaluate(() => {
                const cs = getComputedStyle(document.querySelector('nav.transport'));
                return { opacity: cs.opacity, bg: cs.backgroundColor };
              });
              checkEq(bar.opacity, '1', 'the transport bar\'s opacity while greyed');
              check(/^rgb\(/.test(bar.bg), 'an opaque background: ' + bar.bg);
              checkEq(await p.evaluate(() => getComputedStyle(document.querySelector('#play')).opacity), '0.45', 'its buttons greyed');
              await p.screenshot({ path: path.join(a.out, 'phone-stale.png') });
              await until('lost', async () => (await p.evaluate(() => document.body.dataset.conn)) === 'lost', 8000);
            } finally {
              process.kill(host.child.pid, 'SIGCONT');
            }
            await until('connected again', async () => (await p.evaluate(() => document.body.dataset.conn)) === 'ok', 10000);
            const { conn, times } = await p.evaluate(() => ({ conn: window.__conn, times: window.__times }));
            const states = conn.map((c) => c[1]);
            checkEq(states.slice(0, 3).join(), 'stale,lost,ok', 'the states while quiet');
            // The host went quiet at the first request it did not answer, a poll at most after quietAt.
            console.log('  stale ' + (conn[0][0] - quietAt).toFixed(0) + ' ms after the host stopped, lost after ' + (conn[1][0] - quietAt).toFixed(0) + ' ms');
            check(conn[0][0] - quietAt < conn[1][0] - quietAt, 'stale before lost');
            const sec = (t) => {
              const m = /^(\d+):(\d\d)\.(\d\d\d)$/.exec(t);
              return m ? +m[1] * 60 + +m[2] + +m[3] / 1000 : NaN;
            };
            // Up to the reconnection the clock never goes back.
            const upTo = times.length - 1;
            for (let i = 1; i < upTo; i++) check(sec(times[i]) >= sec(times[i - 1]), 'the clock went back from ' + times[i - 1] + ' to ' + times[i]);
            await command(ACTIONS.stop + ';' + ACTIONS.start);
          } finally {
            await ctx.close();
          }
        },
      ],
      [
        'a link of 3.5 s latency: the time-out adapts and the page reconnects',
        async () => {
          const { ctx, p, w } = await openPage(base);
          try {
            const cdp = await ctx.newCDPSession(p);
            await cdp.send('Network.enable');
            await p.evaluate(() => {
              window.__conn = [];
              new MutationObserver(() => window.__conn.push(document.body.dataset.conn)).observe(document.body, { attributes: true, attributeFilter: ['data-conn'] });
            });
            await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 3500, downloadThroughput: -1, uploadThroughput: -1 });
            await until('connected at 3.5 s', async () => {
              const c = await p.evaluate(() => window.__conn);
              return c.includes('lost') && c[c.length - 1] === 'ok';
            }, 20000);
            const n = w.replies;
            const c0 = (await p.evaluate(() => window.__conn)).length;
            await until('two more replies', async () => w.replies >= n + 2, 12000);
            checkEq((await p.evaluate(() => window.__conn)).slice(c0).join(), '', 'changes of the state once reconnected');
            await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
            await cdp.detach();
          } finally {
            await ctx.close();
          }
        },
      ],
      [
        'meters: the cap never covers the meter; the dB scale lies on the fader\'s law; readouts never cut their text; meters only fits ten strips',
        async () => {
          const big = await startHost(a, dir, { tracks: 16 });
          let ctx = null;
          try {
            let p;
            ({ ctx, p } = await openPage('http://127.0.0.1:' + big.port + '/', { context: { deviceScaleFactor: 2 } }));
            const r1 = p.locator('.track[data-id="1"]');
            await until('the rows', async () => (await p.locator('.track').count()) === 17);
            const geometry = () =>
              r1.evaluate((el) => {
                const box = (q) => el.querySelector(q).getBoundingClientRect();
                const cap = box('.vol .cap');
                const meter = box('.vol .groove');
                const marks = [];
                for (const s of el.querySelectorAll('.scale span')) {
                  const r = s.getBoundingClientRect();
                  marks.push([s.textContent, (r.left + r.right) / 2]);
                }
                return { cap: [cap.left, cap.top, cap.right, cap.bottom], meter: [meter.left, meter.top, meter.right, meter.bottom], capX: (cap.left + cap.right) / 2, marks };
              });
            // The cap at both ends, at 0 dB and at each mark of the scale.
            for (const db of [-Infinity, -60, -24, -12, -6, 0, 6, 12]) {
              const g = db === -Infinity ? 0 : Math.pow(10, db / 20);
              await command('SET/TRACK/1/D_VOL/' + g.toFixed(6), big);
              await until('the page at ' + db + ' dB', async () => (await r1.locator('.db').textContent()) === R.formatDb(Number(g.toFixed(6))));
              const geo = await geometry();
              const apart = geo.cap[2] <= geo.meter[0] || geo.cap[0] >= geo.meter[2] || geo.cap[3] <= geo.meter[1] || geo.cap[1] >= geo.meter[3];
              check(apart, 'the cap at ' + db + ' dB covers the meter: cap ' + geo.cap.join() + ', meter ' + geo.meter.join());
              const text = db > 0 ? '+' + db : String(db);
              const mark = geo.marks.find((m) => m[0] === text);
              if (mark) check(Math.abs(mark[1] - geo.capX) < 1, 'the mark ' + text + ' at ' + mark[1] + ', the cap at ' + geo.capX);
            }
            checkEq((await geometry()).marks.map((m) => m[0]).join(), '-60,-24,-12,-6,0,+6', 'the marks of the scale');
            await command('SET/TRACK/1/D_VOL/1', big);
            // Every text the gain and peak readouts can show, normal and bold (clipped).
            const cut = await r1.evaluate((el, texts) => {
              const out = [];
              const db = el.querySelector('.db');
              const peak = el.querySelector('.peak');
              for (const bold of [false, true]) {
                el.classList.toggle('clipped', bold);
                for (const t of texts.gain) {
                  db.textContent = t;
                  if (db.scrollWidth > db.clientWidth) out.push('gain ' + t + (bold ? ' (bold)' : ''));
                }
                for (const t of texts.peak) {
                  peak.textContent = t;
                  if (peak.scrollWidth > peak.clientWidth) out.push('peak ' + t + (bold ? ' (bold)' : ''));
                }
              }
              db._text = peak._text = undefined; // the page writes them again
              return out;
            }, (() => {
              const gain = new Set(['-inf dB']);
              const peak = new Set();
              for (let d = -150; d <= 12.001; d += 0.1) gain.add(R.formatDb(Math.pow(10, d / 20)));
              const { Meters } = require(path.resolve(a.www, 'meters.js'));
              for (let h = -12000; h <= 1500; h += 10) peak.add(Meters.formatPeak(h));
              return { gain: [...gain], peak: [...peak] };
            })());
            checkEq(cut.slice(0, 8).join('; '), '', 'readouts cut');
            await p.screenshot({ path: path.join(a.out, 'phone-meters-scale.png') });
            // Meters only: peaks, not gains; ten strips or more on the phone's screen.
            await command(ACTIONS.play, big);
            await p.goto('http://127.0.0.1:' + big.port + '/#layout=meters', { timeout: 15000 });
            await until('the rows', async () => (await p.locator('.track').count()) === 17);
            await sleep(500);
            const fit = await p.evaluate(() => {
              const top = document.querySelector('header').getBoundingClientRect().bottom;
              const bottom = document.querySelector('nav.transport').getBoundingClientRect().top;
              let n = 0;
              for (const t of document.querySelectorAll('.track')) {
                const r = t.getBoundingClientRect();
                if (r.top >= top && r.bottom <= bottom) n++;
              }
              return n;
            });
            check(fit >= 10, 'strips on the screen in meters only: ' + fit);
            check(await r1.locator('.peak').isVisible(), 'the peak shown');
            check(await r1.locator('.db').isHidden(), 'the gain hidden');
            await p.screenshot({ path: path.join(a.out, 'phone-meters-only.png') });
            await command(ACTIONS.stop, big);
          } finally {
            if (ctx) await ctx.close();
            await stopHost(big);
          }
        },
      ],
      [
        'two devices: each sees the other\'s change within two polls, and a held fader ignores the other until released',
        async () => {
          const { ctx: ctxB, p: b, w: wb } = await openPage(base, { context: { viewport: { width: 1024, height: 768 }, isMobile: false } });
          try {
            await until('nine rows on B', async () => (await b.locator('.track').count()) === 9);
            // A mutes track 6: B shows it within two of its replies after the host has it.
            await page.evaluate(() => window.scrollTo(0, 0));
            await centre(row(6).locator('.mute'));
            await row(6).locator('.mute').click();
            await until('the host has the mute', async () => (await hostValue(6, 'B_MUTE')) === '1');
            const n = wb.replies;
            await until('B shows the mute', async () => (await b.locator('.track[data-id="6"] .mute').getAttribute('aria-pressed')) === 'true');
            check(wb.replies - n <= 2, 'B took ' + (wb.replies - n) + ' replies');
            // B unmutes it: A follows.
            await b.locator('.track[data-id="6"] .mute').click();
            await until('A shows the unmute', async () => (await row(6).locator('.mute').getAttribute('aria-pressed')) === 'false');
            // A holds the volume fader of track 7 moved; B sets it to -inf.
            const fader = row(7).locator('.vol');
            await centre(fader);
            const box = await fader.boundingBox();
            const x = box.x + box.width * 0.7;
            const y = box.y + box.height / 2;
            await page.mouse.move(x, y);
            await page.mouse.down();
            for (let i = 1; i <= 4; i++) await page.mouse.move(x - i * 10, y);
            // Where A's cap stands: translateX(<position in %>).
            const capOf = (loc) => loc.locator('.captrack').evaluate((el) => el.style.transform);
            const held = await capOf(fader);
            const want = R.posToGain(Number(/translateX\(([\d.]+)%\)/.exec(held)[1]) / 100); // of the cap's place
            // The moves reach the host first; then B acts.
            await until('the host has A\'s value', async () => Math.abs(Number(await hostValue(7, 'D_VOL')) - want) < 0.002);
            await b.locator('.track[data-id="7"] .vol').focus();
            await b.keyboard.press('Home');
            await until('the host at 0', async () => Number(await hostValue(7, 'D_VOL')) === 0);
            const k = wb.replies;
            await until('three more polls', async () => wb.replies >= k + 3);
            checkEq(await capOf(fader), held, 'the held fader on A');
            // B's value shows as a ghost mark at the bottom of A's fader.
            const ghost = await fader.locator('.ghosttrack').evaluate((el) => ({ v: getComputedStyle(el).visibility, t: el.style.transform }));
            checkEq(JSON.stringify(ghost), JSON.stringify({ v: 'visible', t: 'translateX(0%)' }), 'the ghost of B\'s value');
            await page.screenshot({ path: path.join(a.out, 'phone-ghost.png') });
            await page.mouse.up();
            await until('the strip says it replaced a change', async () => /replaced a change from elsewhere/.test(await row(7).locator('.note').textContent()));
            checkEq(await fader.locator('.ghosttrack').evaluate((el) => getComputedStyle(el).visibility), 'hidden', 'no ghost after release');
            await until('the host takes A\'s value on release', async () => Math.abs(Number(await hostValue(7, 'D_VOL')) - want) < 0.002);
            const pct = (t) => Number(/translateX\(([\d.]+)%\)/.exec(t)[1]);
            await until('B follows', async () => Math.abs(pct(await capOf(b.locator('.track[data-id="7"] .vol'))) - pct(held)) <= 0.011);
            await command('SET/TRACK/7/D_VOL/1');
          } finally {
            await ctxB.close();
          }
        },
      ],
      [
        'keep awake: a wake lock where the browser grants one, else a muted looping inline video; let go while hidden',
        async () => {
          const hide = (p, hidden) =>
            p.evaluate((h) => {
              Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
              Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
              document.dispatchEvent(new Event('visibilitychange'));
            }, hidden);
          // With the Wake Lock API (127.0.0.1 is a secure context): the
          // request is wrapped to see the lock the page holds.
          const { ctx: ctxL, p } = await openPage(base, {
            init: () => {
              window.__locks = [];
              if (!navigator.wakeLock) return;
              const real = navigator.wakeLock.request.bind(navigator.wakeLock);
              navigator.wakeLock.request = (t) =>
                real(t).then((l) => {
                  window.__locks.push(l);
                  return l;
                });
            },
          });
          let ctxV = null;
          try {
            await menuItem(p, '#awake');
            const how = await until('awake', async () => {
              const s = await p.evaluate(() => document.body.dataset.wake);
              return s === 'lock' || s === 'video' ? s : '';
            });
            checkEq(await p.locator('#awake').getAttribute('aria-pressed'), 'true', 'the toggle is on');
            if (how === 'lock') {
              check(await p.evaluate(() => window.__locks.length === 1 && !window.__locks[0].released), 'a lock is held');
              await hide(p, true);
              await until('the lock let go while hidden', async () => p.evaluate(() => window.__locks[0].released));
              await hide(p, false);
              await until('a new lock when shown', async () => p.evaluate(() => window.__locks.length === 2 && !window.__locks[1].released));
            }
            await menuItem(p, '#awake');
            await until('off', async () => (await p.evaluate(() => document.body.dataset.wake)) === 'off');
            if (how === 'lock') check(await p.evaluate(() => window.__locks.every((l) => l.released)), 'every lock let go');
            console.log('  keep awake with the Wake Lock API available: ' + how);

            // Without the API (as over plain HTTP on the LAN): the video.
            let v;
            ({ ctx: ctxV, p: v } = await openPage(base, {
              init: () => {
                delete Navigator.prototype.wakeLock;
              },
            }));
            await menuItem(v, '#awake');
            await until('the video', async () => (await v.evaluate(() => document.body.dataset.wake)) === 'video', 8000);
            const state = () =>
              v.evaluate(() => {
                const el = document.querySelector('video.awake-video');
                return el && { paused: el.paused, muted: el.muted, loop: el.loop, inline: el.playsInline, t: el.currentTime, src: el.currentSrc || (el.srcObject ? 'stream' : '') };
              });
            const s1 = await state();
            check(s1 && !s1.paused && s1.muted && s1.loop && s1.inline, 'a muted looping inline video plays: ' + JSON.stringify(s1));
            check(/^blob:|^stream$/.test(s1.src), 'made in the page: ' + s1.src);
            await until('the video runs on', async () => (await state()).t !== s1.t);
            await hide(v, true);
            await until('paused while hidden', async () => (await state()).paused);
            await hide(v, false);
            await until('playing when shown', async () => !(await state()).paused);
            await menuItem(v, '#awake');
            await until('paused when off', async () => (await state()).paused);
          } finally {
            await ctxL.close();
            if (ctxV) await ctxV.close();
          }
        },
      ],
      [
        'the page\'s own buttons take their commands from actions.txt alone',
        async () => {
          // A web root whose actions.txt sends "go to start" to the end.
          const root = path.join(dir, 'www-actions');
          fs.cpSync(path.resolve(a.www), root, { recursive: true });
          const file = path.join(root, 'actions.txt');
          fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace(/^start \d+$/m, 'start ' + ACTIONS.end));
          const other = await startHost(a, dir, { tracks: 2, www: root });
          let ctx = null;
          try {
            let p;
            ({ ctx, p } = await openPage('http://127.0.0.1:' + other.port + '/'));
            await until('actions read', async () => (await p.evaluate(() => document.body.dataset.actions)) === 'ok');
            await p.locator('[data-action="start"]').click();
            await until('the cursor at the end', async () => (await hostTransport(other)).position === 240);
          } finally {
            if (ctx) await ctx.close();
            await stopHost(other);
          }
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
          host = await startHost(a, dir, { port });
          await until('the banner to go', async () => page.locator('#banner').isHidden(), 12000);
          await until('connected', async () => (await page.locator('#conn').textContent()) === 'Connected');
          check(!(await page.evaluate(() => document.querySelector('nav.transport').inert)), 'transport usable');
          checkEq(maxInFlight, 1, 'command requests in flight at once, across the loss');
        },
      ],
      [
        'a large session: the rows on screen are polled often, the whole list now and then',
        async () => {
          const big = await startHost(a, dir, { tracks: 120 });
          const ctx = await H.pollingContext(browser, { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
          try {
            const p2 = await ctx.newPage();
            p2.on('pageerror', (e) => pageErrors.push(String(e)));
            const polls = [];
            p2.on('request', (req) => {
              checkHeader(req);
              const u = decodeURI(new URL(req.url()).pathname);
              if (u.startsWith('/_/')) polls.push(u);
            });
            const windows = () => polls.map((u) => /;TRACK\/0;TRACK\/(\d+)-(\d+);CLOCK$/.exec(u)).filter(Boolean);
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
            await until('a full list among the polls', async () => polls.slice(n).some((u) => /(^\/_\/|;)TRANSPORT;NTRACK;TRACK;CLOCK$/.test(u)));
            // A row come into view never shows values older than a poll or
            // two: a placeholder until its reply. Track 60 changes off the
            // screen, just after a full list; then the list jumps to it.
            const m = polls.length;
            await until('the next full list', async () => polls.slice(m).some((u) => /(^\/_\/|;)TRANSPORT;NTRACK;TRACK;CLOCK$/.test(u)));
            await command('SET/TRACK/60/D_VOL/0.1', big);
            await sleep(300); // several windowed polls, none of them of track 60
            const seen = await p2.evaluate(
              () =>
                new Promise((resolve) => {
                  const el = document.querySelector('.track[data-id="60"]');
                  el.scrollIntoView({ block: 'center' });
                  const out = [];
                  const look = () => {
                    const db = el.querySelector('.db');
                    out.push(el.classList.contains('waiting') ? 'waiting' : getComputedStyle(db).visibility === 'hidden' ? 'hidden' : db.textContent);
                    if (out.length < 30 && out[out.length - 1] !== '-20.0 dB') after();
                    else resolve(out);
                  };
                  // What a frame painted: looked at once the frame is done.
                  const after = () => requestAnimationFrame(() => setTimeout(look, 0));
                  after();
                })
            );
            check(seen.every((t) => t === 'waiting' || t === '-20.0 dB'), 'what track 60 showed, frame by frame: ' + seen.join(', '));
            check(seen[seen.length - 1] === '-20.0 dB', 'the new value came: ' + seen.join(', '));
            // Find: by number and by name, scrolled to the middle of the screen.
            await p2.evaluate(() => window.scrollTo(0, 0));
            for (const [q, id] of [['97', 97], [(await hostTrackNames(big))[33].slice(0, 9), 33]]) {
              await menuItem(p2, '#find');
              await p2.locator('#find').fill(q);
              await p2.locator('#find').press('Enter');
              await until('track ' + id + ' found', async () => (await p2.locator('.track[data-id="' + id + '"]').getAttribute('class')).includes('found'));
              const at = await p2.locator('.track[data-id="' + id + '"]').evaluate((el) => {
                const r = el.getBoundingClientRect();
                return (r.top + r.bottom) / 2 / window.innerHeight;
              });
              check(at > 0.3 && at < 0.7, 'track ' + id + ' in the middle of the screen: ' + at.toFixed(2));
            }
            await p2.screenshot({ path: path.join(a.out, 'phone-find.png') });
            await menuItem(p2, '#find');
            await p2.locator('#find').fill('no such track');
            await p2.locator('#find').press('Enter');
            await until('the message', async () => /No track matches/.test(await p2.locator('#find-msg').textContent()));
            check(await p2.locator('#find').isVisible(), 'the menu stays open to try again');
          } finally {
            await ctx.close();
            await stopHost(big);
          }
        },
      ],
      [
        'speed figures (printed, not asserted): strips drawn after navigation with 64 tracks; script, layout and style per poll with 512 playing',
        async () => {
          const median = (v) => v.slice().sort((x, y) => x - y)[Math.floor(v.length / 2)];
          const mid = await startHost(a, dir, { tracks: 64 });
          try {
            const times = [];
            for (let i = 0; i < 5; i++) {
              const ctx = await H.pollingContext(browser, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
              const p = await ctx.newPage();
              // The first animation frame in which all 65 strips are in the page.
              await p.addInitScript(() => {
                const look = () => {
                  if (document.querySelectorAll('.track').length >= 65) window.__drawn = performance.now();
                  else requestAnimationFrame(look);
                };
                requestAnimationFrame(look);
              });
              await p.goto('http://127.0.0.1:' + mid.port + '/', { timeout: 15000 });
              times.push(await until('65 strips', async () => p.evaluate(() => window.__drawn), 10000));
              await ctx.close();
            }
            console.log('  64 tracks: strips drawn ' + times.map((t) => t.toFixed(0)).join(', ') + ' ms after navigation (median ' + median(times).toFixed(0) + ' ms)');
          } finally {
            await stopHost(mid);
          }
          const big = await startHost(a, dir, { tracks: 512 });
          const ctx = await H.pollingContext(browser, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
          try {
            const p = await ctx.newPage();
            const w = watchPolls(p);
            await p.goto('http://127.0.0.1:' + big.port + '/', { timeout: 15000 });
            await until('513 strips', async () => (await p.locator('.track').count()) === 513, 15000);
            await command(ACTIONS.play, big);
            await sleep(1000);
            const cdp = await ctx.newCDPSession(p);
            await cdp.send('Performance.enable');
            const metrics = async () => {
              const m = {};
              for (const x of (await cdp.send('Performance.getMetrics')).metrics) m[x.name] = x.value;
              return m;
            };
            const m0 = await metrics();
            const n0 = w.replies;
            await sleep(5000);
            const m1 = await metrics();
            const polls = w.replies - n0;
            const per = (k) => ((m1[k] - m0[k]) * 1000) / polls;
            // The main thread's busy time (every task it ran) per second.
            console.log('  512 tracks playing, phone viewport: the main thread busy ' + (((m1.TaskDuration - m0.TaskDuration) * 1000) / 5).toFixed(0) + ' ms per second');
            const script = per('ScriptDuration');
            const layout = per('LayoutDuration');
            const style = per('RecalcStyleDuration');
            console.log(
              '  512 tracks playing, phone viewport: ' + polls + ' polls in 5 s; per poll ' + script.toFixed(2) + ' ms script, ' + layout.toFixed(2) + ' ms layout, ' + style.toFixed(2) + ' ms style (' + (script + layout + style).toFixed(2) + ' ms together)'
            );
            check(polls > 0, 'the page polled');
            await command(ACTIONS.stop, big);
            await cdp.detach();
          } finally {
            await ctx.close();
            await stopHost(big);
          }
        },
      ],
    ];

    // WENDAL_WEBAPP_ONLY=<regex> runs only the matching steps (and the one
    // that loads the page), for work on one of them. Once the host is gone
    // (it did not come back) nothing more can pass, so the run ends there.
    const only = process.env.WENDAL_WEBAPP_ONLY ? new RegExp(process.env.WENDAL_WEBAPP_ONLY) : null;
    const chosen = steps.filter(([name]) => !only || only.test(name) || name.startsWith('the page loads'));
    result = await H.runSteps(chosen, {
      stepMs: STEP_MS,
      onFailure: async () => page.screenshot({ path: path.join(a.out, 'failed.png') }),
      stopWhen: () => !host || host.exited,
    });
    if (withoutHeader.length) {
      result.failed++;
      console.log('not ok - requests of the page without X-Wendal-Remote: 1:\n  ' + withoutHeader.slice(0, 10).join('\n  '));
    } else {
      result.passed++;
      console.log('ok - every command request and actions.txt carried X-Wendal-Remote: 1');
    }
    if (pageErrors.length) {
      result.failed++;
      console.log('not ok - the page logged errors:\n  ' + pageErrors.join('\n  '));
    } else {
      result.passed++;
      console.log('ok - the page logged no errors');
    }
  } finally {
    if (browser) await Promise.race([browser.close(), sleep(10000)]);
    await H.stopAllHosts(result);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log('webapp: ' + result.passed + ' passed, ' + result.failed + ' failed');
  return result.failed ? 1 : 0;
}

H.runMain(main, WATCHDOG_MS);
