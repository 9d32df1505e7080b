// Plays the window mode's page in a real browser: the real sorvel.exe runs under Wine with
// the stand-in browser runtime, which relays the view's calls here over loopback TCP; this
// driver opens Debian's Chromium (headless, through playwright-core), serves the folder the
// program maps under the mapped https host, gives the page a window.chrome.webview of its
// own, and carries messages both ways. Then it clicks through the test page and checks
// what the program answers. Exit code 0 when every check held.
//
//   node ui-driver.mjs --modules <node_modules> --program <sorvel.exe> --standin <test-webview-standin.dll>
//                      --fixture <test page folder> --out <folder for logs and the screenshot>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

const options = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const name of ['modules', 'program', 'standin', 'fixture', 'out']) {
  if (!options[name]) {
    console.error(`ui-driver: missing --${name}`);
    process.exit(2);
  }
}
if (!fs.existsSync(path.join(options.modules, 'playwright-core'))) {
  console.error(`ui-driver: playwright-core is not installed in ${options.modules} (tools/install-ui-driver.sh installs it)`);
  process.exit(2);
}
const { chromium } = createRequire(path.join(options.modules, 'x.js'))('playwright-core');
const chromiumPath = process.env.SORVEL_CHROMIUM || '/usr/bin/chromium';

const runtimeKey = 'HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
const foreignOrigin = 'https://foreign-origin.test';
const waitLimitMs = 60000;

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'PASS' : 'FAIL'}: ${what}`);
  if (!ok) failures++;
  return ok;
}

// The prefix's Z: drive is the host's root.
const windowsPath = (unixPath) => 'Z:' + path.resolve(unixPath).replace(/\//g, '\\');
const unixPath = (winPath) => path.resolve(winPath.replace(/^[zZ]:/, '').replace(/\\/g, '/'));

// Wine's helpers inherit the first wine process's output: send it to files, never pipes.
function wine(args, logName) {
  const log = fs.openSync(path.join(options.out, logName), 'a');
  const result = spawnSync('wine', args, { stdio: ['ignore', log, log] });
  fs.closeSync(log);
  return result.status;
}

// A run tree of the test's own: the build's program folder, plug-ins and data, with the
// test page as data/ui (the product ships no page).
function makeRunTree(root) {
  const bin = path.dirname(path.resolve(options.program));
  const buildRun = path.resolve(bin, '..', '..');
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(path.join(root, 'bin'), { recursive: true });
  fs.symlinkSync(bin, path.join(root, 'bin', '64bit'));
  for (const entry of fs.readdirSync(buildRun)) {
    if (entry !== 'bin' && entry !== 'data') fs.symlinkSync(path.join(buildRun, entry), path.join(root, entry));
  }
  fs.mkdirSync(path.join(root, 'data'));
  const data = path.join(buildRun, 'data');
  if (fs.existsSync(data)) {
    for (const entry of fs.readdirSync(data)) {
      if (entry !== 'ui') fs.symlinkSync(path.join(data, entry), path.join(root, 'data', entry));
    }
  }
  fs.symlinkSync(path.resolve(options.fixture), path.join(root, 'data', 'ui'));
  return path.join(root, 'bin', '64bit', path.basename(options.program));
}

// The stand-in under the runtime's per-user registry value and folder layout.
function installRuntime(root) {
  const version = path.join(root, '130.0.0.0');
  const dllFolder = path.join(version, 'EBWebView', 'x64');
  fs.mkdirSync(dllFolder, { recursive: true });
  fs.copyFileSync(options.standin, path.join(dllFolder, 'EmbeddedBrowserWebView.dll'));
  return wine(['reg', 'add', runtimeKey, '/v', 'EBWebView', '/t', 'REG_SZ', '/d', windowsPath(version), '/f'], 'reg.txt') === 0;
}

const contentTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
  '.png': 'image/png', '.svg': 'image/svg+xml' };

// One line-based peer: the stand-in runtime inside the program.
class Relay {
  constructor(socket) {
    this.socket = socket;
    this.lines = [];
    this.waiters = [];
    let pending = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      pending += chunk;
      for (let end; (end = pending.indexOf('\n')) >= 0;) {
        const line = pending.slice(0, end).replace(/\r$/, '');
        pending = pending.slice(end + 1);
        this.lines.push(line);
        if (this.onLine) this.onLine(line);
        this.waiters = this.waiters.filter((w) => !w(line));
      }
    });
  }
  send(line) { this.socket.write(line + '\n'); }
  // The first line (already seen or still to come) that the test accepts.
  waitLine(test, what) {
    const seen = this.lines.find(test);
    if (seen !== undefined) return Promise.resolve(seen);
    return withLimit(new Promise((resolve) => this.waiters.push((line) => (test(line) ? (resolve(line), true) : false))), what);
  }
  // Only lines that arrive from now on.
  nextLine(test, what) {
    return withLimit(new Promise((resolve) => this.waiters.push((line) => (test(line) ? (resolve(line), true) : false))), what);
  }
}

function withLimit(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), waitLimitMs); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Waits until the program's log holds a line with the text.
async function waitLog(logPath, text) {
  let timer;
  return withLimit(new Promise((resolve) => {
    const poll = () => {
      const log = fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : '';
      if (log.includes(text)) resolve(true);
      else timer = setTimeout(poll, 50);
    };
    poll();
  }), `"${text}" in the program's log`).finally(() => clearTimeout(timer));
}

// The page's side of the runtime's message channel, in every frame of the page.
function shim() {
  const listeners = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: (message) => window.__sorvelPageMessage(JSON.stringify(message)),
    addEventListener: (type, listener) => { if (type === 'message') listeners.push(listener); },
    removeEventListener: (type, listener) => {
      const at = listeners.indexOf(listener);
      if (at >= 0) listeners.splice(at, 1);
    },
  };
  window.__sorvelDeliver = (json) => { for (const listener of listeners) listener({ data: JSON.parse(json) }); };
}

async function main() {
  fs.mkdirSync(options.out, { recursive: true });
  const programLog = path.join(options.out, 'sorvel-output.txt');
  fs.rmSync(programLog, { force: true });
  const program = makeRunTree(path.join(options.out, 'run'));
  if (!check(installRuntime(path.join(options.out, 'runtime')), 'the stand-in runtime is installed in the prefix')) return;

  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const connected = new Promise((resolve) => server.once('connection', resolve));

  const output = fs.openSync(programLog, 'w');
  const child = spawn('wine', [program], {
    stdio: ['ignore', output, output],
    env: { ...process.env, SORVEL_STANDIN_RELAY: String(server.address().port) },
  });
  fs.closeSync(output);
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));

  let browser, relay, host;
  try {
    relay = new Relay(await withLimit(connected, 'the stand-in runtime to connect'));
    const mapLine = await relay.waitLine((l) => l.startsWith('map '), 'the folder mapping');
    const pieces = mapLine.split(' ');
    host = pieces[1];
    const folder = pieces.slice(2, -1).join(' ');
    const servedFolder = unixPath(folder);
    check(servedFolder === path.join(options.out, 'run', 'data', 'ui'), `the mapped folder is the run tree's data/ui (${servedFolder})`);
    const navigate = await relay.waitLine((l) => l.startsWith('navigate '), 'the navigation');
    const address = navigate.slice('navigate '.length);
    check(address === `https://${host}/index.html`, `the program navigates to the mapped host's index.html (${address})`);

    browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
    const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
    page.on('console', (m) => fs.appendFileSync(path.join(options.out, 'page-console.txt'), m.text() + '\n'));
    await page.route(`https://${host}/**`, async (route) => {
      const relative = decodeURIComponent(new URL(route.request().url()).pathname);
      const file = path.join(servedFolder, relative);
      if (!file.startsWith(servedFolder + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
        await route.fulfill({ status: 404, body: 'not found' });
        return;
      }
      await route.fulfill({ body: fs.readFileSync(file), contentType: contentTypes[path.extname(file)] || 'application/octet-stream' });
    });
    await page.route(`${foreignOrigin}/**`, (route) => route.fulfill({
      contentType: 'text/html',
      body: `<script>chrome.webview.postMessage({cmd:'saveSettings',startMin:true});chrome.webview.postMessage({cmd:'exit'});</script>`,
    }));
    await page.exposeBinding('__sorvelPageMessage', (source, json) => relay.send(`message ${source.frame.url()}\t${json}`));
    await page.addInitScript(shim);
    // The program's posts reach the page in the order they were made.
    let delivery = Promise.resolve();
    relay.onLine = (line) => {
      if (!line.startsWith('post ')) return;
      const json = line.slice('post '.length);
      delivery = delivery.then(() => page.evaluate((text) => window.__sorvelDeliver && window.__sorvelDeliver(text), json)).catch(() => {});
    };
    await page.goto(address);

    await waitLog(programLog, '[ui] js: test page loaded');
    check(true, 'the page loaded from the mapped folder and its jsLog reached the program');

    await page.click('#ping');
    await page.waitForFunction(() => document.getElementById('pongs').textContent === '1', null, { timeout: waitLimitMs });
    check(true, 'a click on ping shows the program\'s pong');

    await page.click('#status');
    await page.waitForFunction(() => document.getElementById('state').dataset.lights === '5', null, { timeout: waitLimitMs });
    const rendered = await page.evaluate(() => ({ text: document.getElementById('state').textContent,
      danger: document.getElementById('state').dataset.danger, dots: document.querySelectorAll('#lights .light').length }));
    check(rendered.danger === '0' && rendered.dots === 5, `the page renders the program's state: ${rendered.text}, ${rendered.dots} lights`);
    await page.screenshot({ path: path.join(options.out, 'ui-page.png') });
    check(fs.statSync(path.join(options.out, 'ui-page.png')).size > 0, `screenshot kept: ${path.join(options.out, 'ui-page.png')}`);

    // A frame of another origin posts "saveSettings" and "exit": both are dropped.
    await page.click('#foreignFrame');
    await waitLog(programLog, `ignoring page messages from ${foreignOrigin}`);
    await page.click('#ping');
    await page.waitForFunction(() => document.getElementById('pongs').textContent === '2', null, { timeout: waitLimitMs });
    const afterForeign = fs.readFileSync(programLog, 'utf8');
    check(!afterForeign.includes('[ui] cmd: exit') && !afterForeign.includes('[ui] cmd: saveSettings'),
      'another origin\'s "exit" and "saveSettings" reach no command; the program still answers');

    await page.click('#min');
    let iconic = false;
    for (let attempt = 0; attempt < 200 && !iconic; attempt++) {
      const answer = relay.nextLine((l) => l.startsWith('window '), 'the window state');
      relay.send('window?');
      iconic = (await answer).includes('iconic=1');
    }
    check(iconic, '"min" minimises the program\'s window under Wine');

    await page.click('#exit');
    const code = await withLimit(exited, 'the program to end');
    check(code === 0, `"exit" ends the program with ${code}`);
    const log = fs.readFileSync(programLog, 'utf8');
    for (const line of ['[ui] WebView2 ready (packaged)', '[ui] cmd: ping', '[ui] cmd: getStatus', '[ui] cmd: window', '[ui] cmd: exit'])
      check(log.includes(line), `the program logged "${line}"`);
  } catch (error) {
    check(false, String(error && error.stack || error));
  } finally {
    if (browser) await browser.close();
    server.close();
    // A failed run still ends the program the way the page would, so that no instance
    // keeps the prefix's single-instance lock.
    if (child.exitCode === null && relay && host) {
      relay.send(`message https://${host}/index.html\t{"cmd":"exit"}`);
      await withLimit(exited, 'the program to end after a failure').catch(() => child.kill());
    } else if (child.exitCode === null) {
      child.kill();
    }
    wine(['reg', 'delete', runtimeKey, '/v', 'EBWebView', '/f'], 'reg.txt');
  }
}

await main();
console.log(failures === 0 ? 'ui-driver: all checks passed' : `ui-driver: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
