// The remote-control page over the host's event stream, in Debian's
// chromium (playwright-core) against the stand-in host with the real
// plug-in: another device's change within two intervals, a one-tick meter
// transient, a stalled host (SIGSTOP) shown as stale and recovered
// (SIGCONT), no command run after its deadline, and the fallbacks to
// polling.
//
//   node stream.test.js --host <wendal-host> --plugin <libwendal_www.so> \
//                       --www <web root> --out <folder>
//
// Exits 0 when every step passed, 1 when one failed, 77 (skipped; 1 under
// CI=true) when playwright-core or chromium is missing.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness');

const { sleep, check, checkEq, until } = H;
const INTERVAL_MS = 100; // the page's stream interval (requests.js)
const STALE_MS = 1500;

let R = null;
let host = null;

function command(p) {
  return H.command(host, p);
}
async function hostTrack(id) {
  return R.parseReply(await command('TRACK/' + id)).tracks[0];
}
async function hostClock() {
  return +/CLOCK\t(\d+)/.exec(await command('CLOCK'))[1];
}

// What a page sends to the command URL: decoded paths, and when each went.
function watchRequests(p) {
  const w = { sent: [], streams: [], ended: [] };
  p.on('request', (req) => {
    const u = decodeURIComponent(new URL(req.url()).pathname);
    if (!u.startsWith('/_/')) return;
    if (u.startsWith('/_/WATCH/')) w.streams.push(u);
    else w.sent.push({ path: u, at: Date.now(), req });
  });
  p.on('requestfailed', (req) => {
    const u = decodeURIComponent(new URL(req.url()).pathname);
    if (u.startsWith('/_/WATCH/')) w.ended.push(u);
  });
  return w;
}

// Records in the page, by the epoch's milliseconds, each change of the
// connection state and of every strip's mute button and clip light.
function recorder() {
  window.__seen = [];
  const now = () => performance.timeOrigin + performance.now();
  new MutationObserver((list) => {
    for (const m of list) {
      const el = m.target;
      if (el === document.body && m.attributeName === 'data-conn') window.__seen.push({ what: 'conn', value: el.dataset.conn, at: now() });
      else if (el.classList && el.classList.contains('mute') && m.attributeName === 'aria-pressed') {
        const row = el.closest('.track');
        window.__seen.push({ what: 'mute' + (row ? row.dataset.id : ''), value: el.getAttribute('aria-pressed'), at: now() });
      } else if (el.classList && el.classList.contains('track') && m.attributeName === 'class')
        window.__seen.push({ what: 'clip' + el.dataset.id, value: el.classList.contains('clipped') ? 'on' : 'off', at: now() });
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-conn', 'aria-pressed', 'class'] });
}
async function seen(p, what, value, after) {
  return (await p.evaluate(() => window.__seen)).find((e) => e.what === what && e.value === value && e.at >= after);
}

async function main() {
  const a = H.args(['host', 'plugin', 'www', 'out'], 'node stream.test.js --host H --plugin P --www DIR --out DIR');
  const parts = H.browserParts();
  if (parts.skip) return H.skip(parts.skip);
  ({ Remote: R } = require(path.resolve(a.www, 'remote.js')));
  fs.mkdirSync(a.out, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wendal-stream-'));
  let browser = null;
  let result = { passed: 0, failed: 0 };
  const pageErrors = [];
  try {
    host = await H.startHost(a, dir);
    browser = await parts.pw.chromium.launch({ executablePath: parts.chromium, headless: true, timeout: 30000 });
    const base = 'http://127.0.0.1:' + host.port + '/';
    const contexts = [];
    const open = async (url, { poll = false } = {}) => {
      const options = { viewport: { width: 1024, height: 900 }, hasTouch: true };
      const ctx = poll ? await H.pollingContext(browser, options) : await browser.newContext(options);
      contexts.push(ctx);
      const p = await ctx.newPage();
      p.setDefaultTimeout(10000);
      p.on('pageerror', (e) => pageErrors.push(String(e)));
      await p.addInitScript(recorder);
      const w = watchRequests(p);
      await p.goto(url, { timeout: 15000 });
      await until('connected', async () => (await p.locator('#conn').textContent()) === 'Connected');
      return { ctx, p, w };
    };
    const feed = (p) => p.evaluate(() => document.body.dataset.feed);
    const { p: page, w } = await open(base);
    // A page with streams off, open through the stall below as well.
    const polled = await open(base, { poll: true });

    // A mute clicked on `page`, the host stopped (SIGSTOP) the moment the
    // page sends it, so that it reaches a stalled host, and woken (SIGCONT)
    // 0.5 s after the request's deadline by the host's clock: the mute must
    // not run, neither from that request nor from a later one.
    const stallAfterClick = async ({ p: page, w }) => {
      await until('connected', async () => (await page.locator('#conn').textContent()) === 'Connected');
      checkEq((await hostTrack(5)).flags & R.FLAG.mute, 0, 'track 5 unmuted before');
      const clock0 = await hostClock();
      const t0 = Date.now();
      const n = w.sent.length;
      const isMute = (url) => url.pathname.includes('SET/TRACK/5/MUTE/1');
      let stopped = false;
      await page.route(isMute, (route) => {
        if (!stopped) host.child.kill('SIGSTOP');
        stopped = true;
        return route.continue();
      });
      let req;
      let deadline = NaN;
      try {
        await page.locator('.track[data-id="5"] .mute').click();
        req = await until('the mute request', async () => w.sent.slice(n).find((s) => s.path.includes('SET/TRACK/5/MUTE/1')), 3000);
        check(stopped, 'the host stopped before the mute reached it');
        const m = /^\/_\/UNTIL\/(\d+);/.exec(req.path);
        deadline = m ? +m[1] : NaN;
        // The host's clock runs on while it is stopped: wait until the
        // deadline is 0.5 s behind it (4 s without one).
        const wakeAt = t0 + (m ? deadline - clock0 : 3500) + 500;
        await sleep(Math.max(0, wakeAt - Date.now()));
      } finally {
        host.child.kill('SIGCONT');
        await page.unroute(isMute);
      }
      await until('connected again', async () => (await page.locator('#conn').textContent()) === 'Connected', 8000);
      await sleep(500); // anything the host had left to run has run
      checkEq((await hostTrack(5)).flags & R.FLAG.mute, 0, 'track 5 after the stall: the mute did not run');
      checkEq(await page.locator('.track[data-id="5"] .mute').getAttribute('aria-pressed'), 'false', 'the page shows it unmuted');
      check(!isNaN(deadline), 'a deadline first: ' + req.path);
      // 2 s and the longest round trip of late (the stall before does not count).
      check(deadline - clock0 >= 2000 && deadline - clock0 < 3000, 'the deadline, ms after the clock: ' + (deadline - clock0));
      const res = await req.req.response().catch(() => null);
      if (res) check(/NOTRUN\tDEADLINE\t/.test(await res.text()), 'the reply says it did not run');
    };

    const steps = [
      [
        'the page streams what it shows; command requests carry a deadline first and CLOCK last, about one a second',
        async () => {
          await until('the stream', async () => (await feed(page)) === 'stream');
          checkEq(w.streams[0], '/_/WATCH/' + INTERVAL_MS + ';TRANSPORT;NTRACK;TRACK', 'what the stream watches');
          checkEq(w.sent[0].path, '/_/TRANSPORT;NTRACK;TRACK;CLOCK', 'the first poll asks for the clock');
          const n = w.sent.length;
          await sleep(3000);
          const later = w.sent.slice(n);
          check(later.length >= 1 && later.length <= 5, 'command requests in 3 s of streaming: ' + later.length);
          for (const s of w.sent.slice(1)) check(/^\/_\/UNTIL\/\d+;.*CLOCK$/.test(s.path), 'a deadline first, CLOCK last: ' + s.path);
        },
      ],
      [
        "another device's change appears within two intervals",
        async () => {
          const { p: other, w: ow } = await open(base);
          await until('the other streams', async () => (await feed(other)) === 'stream');
          const delays = [];
          for (let i = 0; i < 5; i++) {
            const on = i % 2 === 0;
            const n = ow.sent.length;
            await other.locator('.track[data-id="2"] .mute').click();
            const req = await until('the mute request', async () => ow.sent.slice(n).find((s) => s.path.includes('SET/TRACK/2/MUTE/' + (on ? 1 : 0))));
            await until('the reply', async () => (await req.req.response()) !== null);
            const sentAt = req.req.timing().startTime;
            const e = await until('the change on this page', async () => seen(page, 'mute2', on ? 'true' : 'false', sentAt - 1));
            delays.push(Math.round(e.at - sentAt));
            await sleep(150);
          }
          console.log('  from the other page sending to this one showing, ms: ' + delays.join(' '));
          check(delays.every((d) => d <= 2 * INTERVAL_MS), 'each within two intervals: ' + delays.join(' '));
          await other.context().close();
        },
      ],
      [
        'a one-tick meter transient is seen every time (five; polls at 10 Hz see one in five)',
        async () => {
          await command('1003;SET/TRACK/3/SEL/1');
          const r3 = page.locator('.track[data-id="3"]');
          await until('silence on track 3', async () => (await hostTrack(3)).peakHold === R.SILENCE);
          for (let i = 0; i < 5; i++) {
            check(!(await r3.getAttribute('class')).includes('clipped'), 'no clip yet');
            await command('1090');
            await until('the clip light of the transient', async () => (await r3.getAttribute('class')).includes('clipped'), 3000).catch(async (e) => {
              throw new Error(e.message + ' (transient ' + (i + 1) + ', the page ' + (await feed(page)) + ', ' + (await page.locator('#conn').textContent()) + ')');
            });
            checkEq(await r3.locator('.peak').textContent(), '+3.0', 'the peak readout');
            check(!(await page.locator('.track[data-id="4"]').getAttribute('class')).includes('clipped'), 'not on track 4');
            await r3.locator('.peak').click();
            await until('cleared by the tap', async () => !(await r3.getAttribute('class')).includes('clipped'));
            // The stream has told the meter back at silence: the next peak is a change.
            await sleep(3 * INTERVAL_MS);
          }
          await command('SET/TRACK/3/SEL/0');
        },
      ],
      [
        'the host stopped (SIGSTOP) shows stale within 1.5 s and recovers after SIGCONT',
        async () => {
          await until('connected', async () => (await page.locator('#conn').textContent()) === 'Connected');
          const stoppedAt = Date.now();
          host.child.kill('SIGSTOP');
          try {
            const e = await until('stale', async () => seen(page, 'conn', 'stale', stoppedAt), 4000);
            console.log('  stale ' + Math.round(e.at - stoppedAt) + ' ms after the stop');
            check(e.at - stoppedAt <= STALE_MS + 50, 'stale after ' + Math.round(e.at - stoppedAt) + ' ms');
            checkEq(await page.locator('#conn').textContent(), 'Waiting for the host…', 'the text');
            await sleep(Math.max(0, stoppedAt + 2500 - Date.now()));
          } finally {
            host.child.kill('SIGCONT');
          }
          const contAt = Date.now();
          await until('connected again', async () => (await page.locator('#conn').textContent()) === 'Connected', 5000);
          console.log('  connected again ' + (Date.now() - contAt) + ' ms after SIGCONT');
          checkEq(await feed(page), 'stream', 'still over the stream');
          // Live again: a change made elsewhere shows.
          const at = Date.now();
          await command('SET/TRACK/4/MUTE/1');
          await until('the change after the stall', async () => seen(page, 'mute4', 'true', at - 1));
          await command('SET/TRACK/4/MUTE/0');
        },
      ],
      [
        'a command sent just before a stall does not run when the host wakes after its deadline',
        async () => stallAfterClick({ p: page, w }),
      ],
      [
        'the same with polls (streams off), on a page that polled through the stall before',
        async () => {
          checkEq(await feed(polled.p), 'poll', 'the feed');
          await stallAfterClick(polled);
          await polled.ctx.close();
        },
      ],
      [
        'a hidden page closes its stream and opens it again when shown; a new view replaces the stream',
        async () => {
          const ended = w.ended.length;
          const streams = w.streams.length;
          const setHidden = (hidden) =>
            page.evaluate((h) => {
              Object.defineProperty(document, 'hidden', { value: h, configurable: true });
              Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
              document.dispatchEvent(new Event('visibilitychange'));
            }, hidden);
          await setHidden(true);
          await until('the stream closed', async () => w.ended.length > ended);
          const n = w.sent.length;
          await sleep(1500);
          checkEq(w.sent.length - n, 0, 'command requests while hidden');
          checkEq(w.streams.length, streams, 'streams opened while hidden');
          await setHidden(false);
          await until('a stream again', async () => w.streams.length > streams && (await feed(page)) === 'stream');
          const k = w.streams.length;
          await page.evaluate(() => (location.hash = '#tracks=1,3'));
          await until('the stream of the view', async () => w.streams.slice(k).includes('/_/WATCH/' + INTERVAL_MS + ';TRANSPORT;NTRACK;TRACK/1;TRACK/3'), 5000);
          await until('the rows of the view', async () => (await page.locator('.track').count()) === 2);
          await page.evaluate(() => (location.hash = ''));
          await until('every row again', async () => (await page.locator('.track').count()) === 9);
        },
      ],
      [
        'an older plug-in (an empty text/plain reply to WATCH) and a stream that never starts: the page polls',
        async () => {
          for (const [what, handler] of [
            ['an empty reply', (r) => r.fulfill({ status: 200, contentType: 'text/plain', body: '' })],
            ['no answer', () => {}],
          ]) {
            const ctx = await browser.newContext({ viewport: { width: 1024, height: 900 } });
            try {
              await ctx.route('**/_/WATCH/**', handler);
              const p = await ctx.newPage();
              p.on('pageerror', (e) => pageErrors.push(String(e)));
              const pw = watchRequests(p);
              await p.goto(base, { timeout: 15000 });
              await until('connected', async () => (await p.locator('#conn').textContent()) === 'Connected');
              await until('a stream asked for (' + what + ')', async () => pw.streams.length > 0);
              await sleep(2000);
              checkEq(await feed(p), 'poll', 'the feed (' + what + ')');
              const n = pw.sent.length;
              await sleep(1000);
              check(pw.sent.length - n >= 5, 'polls a second (' + what + '): ' + (pw.sent.length - n));
              checkEq(await p.locator('#conn').textContent(), 'Connected', 'connected (' + what + ')');
              const at = Date.now();
              await command('SET/TRACK/6/MUTE/1');
              await until('a change shown (' + what + ')', async () => (await p.locator('.track[data-id="6"] .mute').getAttribute('aria-pressed')) === 'true');
              await command('SET/TRACK/6/MUTE/0');
              check(Date.now() - at < 3000, 'shown');
            } finally {
              await ctx.close();
            }
          }
        },
      ],
    ];
    result = await H.runSteps(steps, { stepMs: 40000 });
    for (const c of contexts) await c.close().catch(() => {});
  } finally {
    if (browser) await browser.close().catch(() => {});
    await H.stopAllHosts(result);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (pageErrors.length) {
    result.failed++;
    console.log('not ok - errors in the page:\n  ' + pageErrors.slice(0, 10).join('\n  '));
  }
  console.log(result.passed + ' passed, ' + result.failed + ' failed');
  return result.failed ? 1 : 0;
}

H.runMain(main, 300000);
