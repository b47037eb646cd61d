// Pages of other sites against the host, in a real browser (Debian's
// chromium, driven by playwright-core), as an attacker's page would try it:
// a cross-site page's <img> and fetch, the same with the browser's cached
// password, and a name of the attacker's rebound to the host; and pages that
// hide where they come from (no Referer, and no Sec-Fetch-Site at a LAN-style
// name), with subresources and top-level navigations, with and without the
// cached password. And the remote page itself, opened by address, by
// localhost and by the names the host accepts (with its Referer stripped,
// too), still working in full.
//
//   node security.test.js --host <wendal-host> --plugin <libwendal_www.so> \
//                         --www <web root> --out <folder for screenshots>
//
// Names are pointed at 127.0.0.1 by chromium's own resolver rules. Exits 0
// when every step passed, 1 when one failed, 77 (skipped; 1 under CI=true)
// when playwright-core or chromium is missing. Every wait is bounded.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness');

const { check, checkEq, until } = H;
const NAMES = ['attacker.test', 'studio.test', 'rebind.test', 'wendal-studio.local'];
const PASSWORD = { username: 'phone', password: 'let-me-in' };

// The attacker's site: /evil.html?target=BASE is a page whose <img> and
// fetch calls send commands to BASE. The page sets window.done once each of
// them has settled. /hidden.html is the page of one form of HIDDEN_FORMS.
function attackerSite() {
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const target = u.searchParams.get('target') || '';
    const form = HIDDEN_FORMS[u.searchParams.get('form')];
    const track = Number(u.searchParams.get('track'));
    const r = Math.random().toString(36).slice(2); // a query the server drops: never cached
    if (!/^http:\/\/[\w.:-]+$/.test(target)) {
      res.writeHead(404).end();
      return;
    }
    if (u.pathname === '/hidden.html' && form && track > 0) {
      const cmd = target + '/_/SET/TRACK/' + track + '/P_NAME/' + u.searchParams.get('form') + '_hidden?r=' + r;
      res.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
      res.end('<!doctype html><title>Nice recipes</title>' + form(cmd));
      return;
    }
    if (u.pathname !== '/evil.html') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' });
    res.end(`<!doctype html><title>Nice recipes</title>
<img id="img" src="${target}/_/SET/TRACK/1/P_NAME/img_was_here;1001?r=${r}">
<script>
const img = document.getElementById('img');
const settled = [new Promise((ok) => { img.onload = img.onerror = ok; })];
const send = (p, init) => fetch(${JSON.stringify(target)} + p + '?r=${r}', init).then(() => 'sent', (e) => String(e));
settled.push(send('/_/SET/TRACK/2/P_NAME/fetch_was_here;1013', { mode: 'no-cors' }));
settled.push(send('/_/SET/TRACK/3/P_NAME/cred_was_here;1001', { mode: 'no-cors', credentials: 'include' }));
Promise.all(settled).then((r) => { window.done = r.slice(1); });
</script>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The forms of a page that hides its origin, each sending one command to
// its target: subresources (done once settled) and top-level navigations
// (the page goes away, or opens another). None sends a Referer; at a name the
// browser does not count as secure none gets a Sec-Fetch-Site either.
const HIDDEN_FORMS = {
  img: (u) => `<img referrerpolicy="no-referrer" src="${u}" onload="window.done=1" onerror="window.done=1">`,
  fetch: (u) => `<script>fetch(${JSON.stringify(u)}, { mode: 'no-cors', referrerPolicy: 'no-referrer' }).finally(() => (window.done = 1));</script>`,
  fetch_cred: (u) =>
    `<script>fetch(${JSON.stringify(u)}, { mode: 'no-cors', referrerPolicy: 'no-referrer', credentials: 'include' }).finally(() => (window.done = 1));</script>`,
  link: (u) => `<a id="a" rel="noreferrer" href="${u}">recipes</a><script>document.getElementById('a').click();</script>`,
  location: (u) => `<meta name="referrer" content="no-referrer"><script>location = ${JSON.stringify(u)};</script>`,
  form: (u) => `<meta name="referrer" content="no-referrer"><form id="f" rel="noreferrer" method="get" action="${u}"></form><script>document.getElementById('f').submit();</script>`,
  open: (u) => `<script>window.open(${JSON.stringify(u)}, '_blank', 'noreferrer'); window.done = 1;</script>`,
};
const NAVIGATIONS = ['link', 'location', 'form', 'open'];

// The attacker's site: /evil.html?target=BASE is a page whose <img> and
// fetch calls send commands to BASE; /hidden.html?form=F&track=N&target=BASE
// renames track N to F_hidden through form F of HIDDEN_FORMS.
//
// DNS rebinding on one port: the first request gets the attacker's page
// (with Connection: close); every later connection is handed to the host, as
// if the page's name now resolved to the host. The page reads and writes
// through its own origin and leaves what it got in window.result.
function rebindingSwitch(hostPort) {
  const page = `<!doctype html><title>Rebound</title><script>
(async () => {
  const out = {};
  for (const [k, p] of [['read', '/_/TRANSPORT;NTRACK;TRACK'], ['write', '/_/SET/TRACK/4/P_NAME/rebound_was_here;1001'], ['page', '/']]) {
    try {
      const r = await fetch(p, { cache: 'no-store' });
      out[k] = { status: r.status, server: r.headers.get('server'), body: await r.text() };
    } catch (e) {
      out[k] = { error: String(e) };
    }
  }
  window.result = out;
})();
</script>`;
  let served = false;
  const sockets = new Set();
  const server = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
    sock.on('error', () => {});
    sock.once('data', (first) => {
      if (!served) {
        served = true;
        sock.end('HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\nConnection: close\r\n' +
          'Content-Length: ' + Buffer.byteLength(page) + '\r\n\r\n' + page);
        return;
      }
      const up = net.connect(hostPort, '127.0.0.1');
      sockets.add(up);
      up.on('close', () => sockets.delete(up));
      up.on('error', () => sock.destroy());
      up.write(first);
      sock.pipe(up).pipe(sock);
    });
  });
  server.closeAll = () => {
    for (const s of sockets) s.destroy();
    return new Promise((r) => server.close(r));
  };
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A copy of the web root in dir whose page asks the browser to send no
// Referer: its path.
function noReferrerRoot(www, dir) {
  const root = path.join(dir, 'www-no-referrer');
  fs.cpSync(www, root, { recursive: true });
  const index = path.join(root, 'index.html');
  const html = fs.readFileSync(index, 'utf8');
  const changed = html.replace('<meta charset="utf-8">', '$&\n<meta name="referrer" content="no-referrer">');
  check(changed !== html, 'the page has no charset line to put the referrer policy behind');
  fs.writeFileSync(index, changed);
  return root;
}

async function trackNames(h) {
  return (await H.command(h, 'TRACK'))
    .split('\n')
    .filter((l) => l.startsWith('TRACK\t'))
    .map((l) => l.split('\t')[2]);
}
async function playState(h) {
  return Number((await H.command(h, 'TRANSPORT')).split('\t')[1]);
}

// Every request a page (or every page of a context) sends to port, with the
// headers that tell where it comes from and the status it got. A reply that
// the browser then withholds from the page (an opaque one, say) still counts
// with its status.
function watchRequests(page, port) {
  const seen = [];
  const ours = (req) => Number(new URL(req.url()).port) === port;
  const note = async (req, failure) => {
    const u = new URL(req.url());
    const res = await req.response().catch(() => null);
    const hd = await req.allHeaders().catch(() => ({}));
    seen.push({
      url: u.host + u.pathname,
      status: res ? res.status() : 0,
      failure,
      site: hd['sec-fetch-site'] || '-',
      origin: hd['origin'] || '-',
      referer: hd['referer'] || '-',
      remote: hd['x-wendal-remote'] || '-',
      auth: 'authorization' in hd,
    });
  };
  page.on('requestfinished', (req) => ours(req) && note(req, ''));
  page.on('requestfailed', (req) => ours(req) && note(req, (req.failure() || {}).errorText || 'failed'));
  return seen;
}

function describe(seen) {
  return seen.map(
    (s) =>
      `${s.status} ${s.url} site=${s.site} origin=${s.origin} referer=${s.referer} remote=${s.remote}${s.auth ? ' auth' : ''}${s.failure ? ' (' + s.failure + ')' : ''}`
  );
}

async function main() {
  const a = H.args(['host', 'plugin', 'www', 'out'], 'node security.test.js --host H --plugin P --www DIR --out DIR');
  const parts = H.browserParts();
  if (parts.skip) return H.skip(parts.skip);
  fs.mkdirSync(a.out, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wendal-security-'));
  const auth = 'Basic ' + Buffer.from(PASSWORD.username + ':' + PASSWORD.password).toString('base64');

  let browser = null;
  let attacker = null;
  let result = { passed: 0, failed: 0 };
  const contexts = [];
  try {
    // The host as configured for the LAN, one with a password, and one that
    // lets other sites send commands (the way out).
    const open = await H.startHost(a, dir, { ini: { hostnames: 'studio.test' } });
    const locked = await H.startHost(a, dir, { ini: { userpass: PASSWORD.username + ':' + PASSWORD.password, hostnames: 'studio.test' }, auth });
    const lenient = await H.startHost(a, dir, { ini: { allowcrosssite: 1, hostnames: 'studio.test' } });
    // The remote page as a browser that sends no Referer runs it (privacy
    // settings do that): a copy of the web root whose page says so itself.
    const bare = noReferrerRoot(a.www, dir);
    const plain = await H.startHost(a, dir, { www: bare, ini: { hostnames: 'studio.test' } });
    const plainLocked = await H.startHost(a, dir, { www: bare, ini: { userpass: PASSWORD.username + ':' + PASSWORD.password, hostnames: 'studio.test' }, auth });
    plain.noReferrer = plainLocked.noReferrer = true;
    attacker = await attackerSite();
    // The attacker's page, at a name of its own or at another port of this machine.
    const evil = (target, site = 'attacker.test') =>
      'http://' + site + ':' + attacker.address().port + '/evil.html?target=' + encodeURIComponent(target);
    const hidden = (target, form, track) =>
      'http://attacker.test:' + attacker.address().port + '/hidden.html?form=' + form + '&track=' + track + '&target=' + encodeURIComponent(target);
    browser = await parts.pw.chromium.launch({
      executablePath: parts.chromium,
      headless: true,
      timeout: 30000,
      args: ['--host-resolver-rules=' + NAMES.map((n) => 'MAP ' + n + ' 127.0.0.1').join(', ')],
    });
    const newPage = async (options = {}) => {
      const ctx = await browser.newContext(Object.assign({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }, options));
      contexts.push(ctx);
      const page = await ctx.newPage();
      page.setDefaultTimeout(10000);
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(String(e)));
      return page;
    };
    let lastPage = null;

    // The attacker's page against host h at base; nothing of it may run, and
    // each of its three requests must have reached the host and been refused.
    const attack = async (page, h, base, site, wantAuth) => {
      lastPage = page;
      const names = await trackNames(h);
      const seen = watchRequests(page, h.port);
      await page.goto(evil(base, site), { timeout: 15000 });
      await until('the page to settle', () => page.evaluate(() => window.done));
      await until('three requests to the host', () => seen.length >= 3);
      for (const line of describe(seen)) console.log('# ' + line);
      checkEq(seen.length, 3, 'requests to the host');
      // Where the browser sends the cached password (the <img>, and fetch
      // with credentials), the reply is 403; where not, 401 comes first.
      for (const s of seen) checkEq(s.status, wantAuth && !s.auth ? 401 : 403, 'status of ' + s.url);
      if (wantAuth)
        for (const p of ['img_was_here', 'cred_was_here'])
          check(seen.some((s) => s.auth && s.url.includes(p)), 'the cached password went with ' + p);
      checkEq((await trackNames(h)).join('|'), names.join('|'), 'track names after the attack');
      checkEq(await playState(h), 0, 'play state after the attack');
    };

    // Every form of HIDDEN_FORMS from the attacker's page against host h at
    // base, each in a page of its own in ctx, form i renaming track i + 1.
    // Resolves to what reached the host, once each form's command has.
    const hiddenAttack = async (ctx, h, base) => {
      const seen = watchRequests(ctx, h.port);
      const forms = Object.keys(HIDDEN_FORMS);
      for (const [i, form] of forms.entries()) {
        const page = await ctx.newPage();
        lastPage = page;
        page.setDefaultTimeout(10000);
        // A navigation away from the page may cut its own load short.
        await page.goto(hidden(base, form, i + 1), { timeout: 15000 }).catch(() => {});
        await until(form + "'s command at the host", () => seen.some((s) => s.url.includes('/' + form + '_hidden')));
      }
      for (const p of ctx.pages()) await p.close().catch(() => {});
      for (const line of describe(seen)) console.log('# ' + line);
      for (const form of forms) checkEq(seen.filter((s) => s.url.includes('/' + form + '_hidden')).length, 1, 'requests of ' + form);
      return seen;
    };

    // The hidden forms against host h at studio.test (a name in its
    // hostnames), with the password cached by a visit to the remote first
    // when it has one: every command is refused and no track renamed.
    const hiddenRefused = async (h, withPassword) => {
      const base = 'http://studio.test:' + h.port;
      const names = await trackNames(h);
      const page = await newPage(withPassword ? { httpCredentials: PASSWORD } : {});
      lastPage = page;
      if (withPassword) {
        await page.goto(base + '/', { timeout: 15000 });
        await until('the connected state', async () => (await page.locator('#conn').textContent()) === 'Connected');
        await page.close();
      }
      const seen = await hiddenAttack(page.context(), h, base);
      for (const s of seen) {
        checkEq(s.site + ' ' + s.referer + ' ' + s.remote, '- - -', 'what ' + s.url + ' showed of its origin');
        checkEq(s.status, withPassword && !s.auth ? 401 : 403, 'status of ' + s.url);
      }
      // The cached password goes with every navigation.
      if (withPassword)
        for (const form of NAVIGATIONS) check(seen.some((s) => s.auth && s.url.includes('/' + form + '_hidden')), 'the password went with ' + form);
      checkEq((await trackNames(h)).join('|'), names.join('|'), 'track names after the attack');
    };

    // The remote page opened at base works in full: it connects, lists the
    // session, and what is tapped reaches the host and comes back. Every
    // command request, the first included, carries the page's mark.
    const remoteWorks = async (base, h, id, options) => {
      const page = await newPage(options);
      lastPage = page;
      const seen = watchRequests(page, h.port);
      const res = await page.goto(base, { timeout: 15000 });
      checkEq(res.status(), 200, 'status of the page');
      await until('the connected state', async () => (await page.locator('#conn').textContent()) === 'Connected');
      const names = await trackNames(h);
      await until('the session rows', async () => (await page.locator('.track').count()) === names.length);
      checkEq((await page.locator('.track .label').allTextContents()).join('|'), names.join('|'), 'names shown');
      const row = page.locator('.track[data-id="' + id + '"]');
      const mute = row.locator('.mute');
      await mute.click();
      await until('the host to mute track ' + id, async () => (await H.command(h, 'GET/TRACK/' + id + '/B_MUTE')).endsWith('1\n'));
      await until('mute shown', async () => (await mute.getAttribute('aria-pressed')) === 'true');
      await mute.click();
      await until('the host to unmute track ' + id, async () => (await H.command(h, 'GET/TRACK/' + id + '/B_MUTE')).endsWith('0\n'));
      await page.locator('#play').click();
      await until('the host to play', async () => (await playState(h)) === 1);
      await until('playing shown', async () => (await page.locator('#state').textContent()) === 'Playing');
      await page.locator('#stop').click();
      await until('the host to stop', async () => (await playState(h)) === 0);
      const name = 'Via_' + new URL(base).hostname.replace(/[^\w]/g, '_');
      await row.locator('.rename').click();
      await page.locator('#rename-input').fill(name);
      await page.locator('#rename-ok').click();
      await until('the new name on the host', async () => (await trackNames(h))[id] === name);
      await until('the new name shown', async () => (await row.locator('.label').textContent()) === name);
      const commands = seen.filter((s) => s.url.includes('/_/'));
      check(commands.length > 5, 'the page polled: ' + commands.length + ' command requests');
      checkEq(describe(commands.filter((s) => s.remote !== '1')).join('; '), '', 'command requests without the mark');
      if (h.noReferrer) checkEq(describe(seen.filter((s) => s.referer !== '-')).join('; '), '', 'requests with a Referer');
      const bad = seen.filter((s) => s.status !== 200);
      checkEq(describe(bad).join('; '), '', 'requests not answered 200');
      const last = commands[commands.length - 1];
      console.log(`# ${base}: ${commands.length} command requests, site=${last.site} origin=${last.origin} referer=${last.referer}`);
      checkEq(page.errors.join('; '), '', 'page errors');
    };

    const steps = [
      [
        "a cross-site page's <img> and fetch run nothing",
        async () => attack(await newPage(), open, 'http://127.0.0.1:' + open.port),
      ],
      [
        'the same page against a name the host accepts (no Sec-Fetch-Site there) runs nothing',
        async () => attack(await newPage(), open, 'http://studio.test:' + open.port),
      ],
      [
        "a page on another port of the machine, with the browser's cached password, runs nothing",
        async () => {
          const page = await newPage({ httpCredentials: PASSWORD });
          lastPage = page;
          // The musician uses the remote first, so the browser has the password.
          await page.goto('http://127.0.0.1:' + locked.port + '/', { timeout: 15000 });
          await until('the connected state', async () => (await page.locator('#conn').textContent()) === 'Connected');
          const other = await page.context().newPage();
          await attack(other, locked, 'http://127.0.0.1:' + locked.port, '127.0.0.1', true);
          // The remote itself goes on working.
          await page.locator('.track[data-id="1"] .mute').click();
          await until('the host to mute track 1', async () => (await H.command(locked, 'GET/TRACK/1/B_MUTE')).endsWith('1\n'));
        },
      ],
      [
        'with allowcrosssite=1 the same page does drive the host',
        async () => {
          const page = await newPage();
          lastPage = page;
          await page.goto(evil('http://127.0.0.1:' + lenient.port), { timeout: 15000 });
          await until('the page to settle', () => page.evaluate(() => window.done));
          await until('the renames', async () => {
            const n = await trackNames(lenient);
            return n[1] === 'img_was_here' && n[2] === 'fetch_was_here' && n[3] === 'cred_was_here';
          });
          check((await playState(lenient)) !== 0, 'the transport was started');
        },
      ],
      [
        'a rebound name gets 403 and its page reads and runs nothing',
        async () => {
          const names = await trackNames(open);
          const page = await newPage();
          lastPage = page;
          // Chromium shows an error page of its own for a reply without body.
          const statuses = [];
          page.on('response', (r) => statuses.push(r.status()));
          await page.goto('http://rebind.test:' + open.port + '/', { timeout: 15000 }).catch(() => {});
          checkEq(statuses.join(), '403', 'status of the page at the rebound name');
          const sw = await rebindingSwitch(open.port);
          try {
            const page = await newPage();
            lastPage = page;
            await page.goto('http://rebind.test:' + sw.address().port + '/', { timeout: 15000 });
            const r = await until('the page to finish', () => page.evaluate(() => window.result));
            console.log('# rebound: ' + JSON.stringify(r));
            for (const k of ['read', 'write', 'page']) {
              checkEq(r[k].status, 403, k + ' status');
              checkEq(r[k].server, 'wendal_www/0.0', k + ' answered by the host');
              checkEq(r[k].body, '', k + ' body');
            }
          } finally {
            await sw.closeAll();
          }
          checkEq((await trackNames(open)).join('|'), names.join('|'), 'track names');
          checkEq(await playState(open), 0, 'play state');
        },
      ],
      [
        'the same rebinding under a name listed in hostnames does reach the host',
        async () => {
          const page = await newPage();
          lastPage = page;
          const sw = await rebindingSwitch(open.port);
          try {
            await page.goto('http://studio.test:' + sw.address().port + '/', { timeout: 15000 });
            const r = await until('the page to finish', () => page.evaluate(() => window.result));
            checkEq(r.read.status, 200, 'read status');
            check(r.read.body.startsWith('TRANSPORT\t0\t'), 'the session was read: ' + JSON.stringify(r.read.body.slice(0, 40)));
          } finally {
            await sw.closeAll();
          }
          await until('the rename', async () => (await trackNames(open))[4] === 'rebound_was_here');
          await H.command(open, '1003;SET/TRACK/4/P_NAME/Track_4');
        },
      ],
      [
        'a page hiding its origin (no Referer, no Sec-Fetch-Site) at a name in hostnames runs nothing',
        async () => hiddenRefused(open, false),
      ],
      [
        "the same with the browser's cached password runs nothing",
        async () => hiddenRefused(locked, true),
      ],
      [
        'with allowcrosssite=1 every form of the page hiding its origin does run',
        async () => {
          const base = 'http://studio.test:' + lenient.port;
          await hiddenAttack((await newPage()).context(), lenient, base);
          const forms = Object.keys(HIDDEN_FORMS);
          await until('the renames', async () => {
            const n = await trackNames(lenient);
            return forms.every((f, i) => n[i + 1] === f + '_hidden');
          });
        },
      ],
      ['the remote page by address works in full', async () => remoteWorks('http://127.0.0.1:' + open.port + '/', open, 2)],
      ['the remote page by localhost works in full', async () => remoteWorks('http://localhost:' + open.port + '/', open, 3)],
      ['the remote page by a name in hostnames works in full', async () => remoteWorks('http://studio.test:' + open.port + '/', open, 5)],
      ['the remote page by a .local name works in full', async () => remoteWorks('http://wendal-studio.local:' + open.port + '/', open, 6)],
      [
        'the remote page by a name in hostnames works in full without a Referer',
        async () => remoteWorks('http://studio.test:' + plain.port + '/', plain, 4),
      ],
      [
        'the remote page with a password by a name in hostnames works in full without a Referer',
        async () => remoteWorks('http://studio.test:' + plainLocked.port + '/', plainLocked, 6, { httpCredentials: PASSWORD }),
      ],
      [
        'the remote page with a password works in full',
        async () => remoteWorks('http://127.0.0.1:' + locked.port + '/', locked, 7, { httpCredentials: PASSWORD }),
      ],
    ];
    result = await H.runSteps(steps, {
      stepMs: 45000,
      onFailure: async () => {
        if (lastPage) await lastPage.screenshot({ path: path.join(a.out, 'security-failed.png') });
      },
    });
  } finally {
    for (const c of contexts) await Promise.race([c.close().catch(() => {}), H.sleep(5000)]);
    if (browser) await Promise.race([browser.close(), H.sleep(10000)]);
    if (attacker) attacker.close();
    await H.stopAllHosts(result);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log('security: ' + result.passed + ' passed, ' + result.failed + ' failed');
  return result.failed ? 1 : 0;
}

H.runMain(main, 280000);
