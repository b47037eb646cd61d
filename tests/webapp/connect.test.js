// The page on the DAW machine, in chromium: at localhost it shows "Connect a
// phone", whose QR code (read back with zbarimg) opens the best network
// address that STATUS lists, with the current view; and its "Devices" panel
// lists a second page's client and a request the plug-in refused. Opened by
// a network address the panel is not there. On any page, a missing or
// malformed actions.txt is shown.
//
//   node connect.test.js --host <wendal-host> --plugin <libwendal_www.so> \
//                        --www <web root> --out <folder for screenshots>
//
// Exits 0 when every step passed, 1 when one failed, 77 (skipped) when
// playwright-core, chromium or zbarimg is missing, or when the machine has
// no address besides loopback. Every wait is bounded.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness');
const { haveZbarimg } = require('./qrimage');
const { Connect } = require('../../www/connect.js');

const { check, checkEq, until } = H;
const VIEW = '#layout=compact';
const PHONE_UA =
  'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1';

async function main() {
  const a = H.args(['host', 'plugin', 'www', 'out'], 'connect.test.js --host H --plugin P --www W --out DIR');
  const parts = H.browserParts();
  if (parts.skip) return H.skip(parts.skip);
  if (!haveZbarimg()) return H.skip('no zbarimg on PATH');
  fs.mkdirSync(a.out, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wendal-connect-'));
  let browser = null;
  let result = { passed: 0, failed: 0 };
  try {
    const h = await H.startHost(a, dir);
    const status = Connect.parseStatus(await H.command(h, 'STATUS'));
    const phones = Connect.phoneAddresses(status);
    if (!phones.length) return H.skip('this machine has no address besides loopback');
    browser = await parts.pw.chromium.launch({ executablePath: parts.chromium, headless: true, timeout: 30000 });
    const page = await (await browser.newContext({ viewport: { width: 1000, height: 1400 } })).newPage();
    page.setDefaultTimeout(10000);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // Every request of the page says that the page sent it; STATUS rides
    // along with the page's polls (one command request in flight).
    const headers = [];
    let statusAsked = 0;
    page.on('request', (r) => {
      // What the page's scripts send (the page and its scripts are loads).
      if (r.resourceType() === 'fetch') headers.push(r.url().replace(/^.*\//, '') + '=' + r.headers()['x-wendal-remote']);
      if (r.url().includes('STATUS')) statusAsked++;
    });

    const steps = [
      [
        'the connect code opens the best network address with the view',
        async () => {
          await page.goto('http://localhost:' + h.port + '/' + VIEW, { timeout: 15000 });
          await until('the code', async () => (await page.locator('#connect-qr svg').count()) === 1);
          const want = Connect.connectUrl(phones[0].ip, h.port, VIEW);
          checkEq(await page.locator('#connect-url').textContent(), want, 'address shown');
          const png = path.join(a.out, 'connect-qr.png');
          await page.locator('#connect-qr').screenshot({ path: png });
          const got = execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' }).trim();
          checkEq(got, want, 'the code decoded');
          checkEq(
            await page.locator('#connect-others button').count(),
            phones.length - 1,
            'other addresses one tap away'
          );
          check(statusAsked > 0, 'the status was asked');
          check(headers.length > 0 && headers.every((v) => v.endsWith('=1')), 'every request says X-Wendal-Remote: 1: ' + headers.join(','));
        },
      ],
      [
        'the devices panel lists a second page and a refused request',
        async () => {
          await until('no request from another machine yet', async () => (await page.locator('#devices-none').count()) === 1);
          const phone = await (await browser.newContext({ userAgent: PHONE_UA })).newPage();
          // Another browser on this machine is another client.
          await phone.goto('http://127.0.0.1:' + h.port + '/', { timeout: 15000 });
          await until('the second page connected', async () => (await phone.locator('#conn').textContent()) === 'Connected');
          checkEq(await phone.locator('#connect').count(), 1, 'a loopback page shows the panel');
          const r = await H.get(h.port, '/', { Host: 'studio.example:' + h.port });
          checkEq(r.status, 403, 'status of a request for a name not allowed');
          await until('the second page listed', async () => {
            const rows = await page.locator('#devices-clients tr').allTextContents();
            return rows.some((t) => t.includes('127.0.0.1') && t.includes('Safari on iPhone'));
          });
          await until('the refusal listed', async () => {
            const rows = await page.locator('#devices-refused tr').allTextContents();
            return rows.some((t) => t.includes('Host name not allowed: add studio.example to the setting hostnames'));
          });
          await page.screenshot({ path: path.join(a.out, 'connect-devices.png'), fullPage: true });
          await phone.context().close();
        },
      ],
      [
        'opened by its network address the page has no connect panel',
        async () => {
          const other = await (await browser.newContext()).newPage();
          await other.goto('http://' + phones[0].ip + ':' + h.port + '/', { timeout: 15000 });
          await until('connected', async () => (await other.locator('#conn').textContent()) === 'Connected');
          await H.sleep(2500); // a poll's time
          checkEq(await other.locator('#connect').count(), 0, 'connect panels');
          await other.context().close();
          checkEq(errors.join('; '), '', 'page errors');
        },
      ],
      [
        'a missing or malformed actions.txt is shown on the page',
        async () => {
          // Web roots of their own: one without actions.txt, one with a line
          // left out and no line for play.
          const copy = (name, actions) => {
            const root = path.join(dir, name);
            fs.cpSync(a.www, root, { recursive: true });
            if (actions === null) fs.rmSync(path.join(root, 'actions.txt'));
            else fs.writeFileSync(path.join(root, 'actions.txt'), actions);
            return root;
          };
          const kept = fs
            .readFileSync(path.join(a.www, 'actions.txt'), 'utf8')
            .split('\n')
            .filter((l) => !/^play\s/.test(l))
            .join('\n');
          const cases = [
            [copy('www-none', null), ['actions.txt could not be read (HTTP 404): Play, Stop and the other transport buttons do nothing.']],
            [copy('www-bad', kept + '\nstop one two\n'), ['actions.txt: line ', 'stop one two (left out)', 'These buttons do nothing: actions.txt has no line for play.']],
          ];
          for (const [www, texts] of cases) {
            const g = await H.startHost(a, dir, { www });
            const p = await (await browser.newContext()).newPage();
            await p.goto('http://' + phones[0].ip + ':' + g.port + '/', { timeout: 15000 });
            const box = p.locator('#actions-problems');
            await until('the actions.txt notice', async () => (await box.count()) === 1);
            const shown = await box.textContent();
            for (const t of texts) check(shown.includes(t), 'shown: ' + shown + ' (want ' + t + ')');
            await p.context().close();
            await H.stopHost(g);
          }
          // The web root as shipped shows nothing of the kind.
          checkEq(await page.locator('#actions-problems').count(), 0, 'notices with the shipped actions.txt');
        },
      ],
    ];
    result = await H.runSteps(steps);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await H.stopAllHosts(result);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`# ${result.passed} passed, ${result.failed} failed`);
  return result.failed ? 1 : 0;
}

H.runMain(main, 200000);
