// The bridge script as the Windows window injects it (web messages through
// window.chrome.webview), run in Debian's Chromium, the engine WebView2 is
// built on, against the real bridge (tw-bridge-host): calls answered and
// rejected, an event before the answer of the call that sent it, argument
// errors, a forged message ignored, and no bridge in a child frame.
//   node bridge_chromium_test.mjs TW_BRIDGE_HOST FRONTEND_DIR
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const [host, frontendDir] = process.argv.slice(2);
const require = createRequire(path.join(frontendDir, 'package.json'));
const { chromium } = require('playwright-core');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

function check(condition, message) {
  if (!condition) throw new Error(`check failed: ${message}`);
}

const limit = setTimeout(() => {
  console.error('bridge_chromium_test: no result within 120 s');
  process.exit(1);
}, 120_000);

const child = spawn(host, ['webview2'], { stdio: ['pipe', 'pipe', 'pipe'] });
let stderr = '';
child.stderr.on('data', (d) => { stderr += d; });
const lines = readline.createInterface({ input: child.stdout });
const first = new Promise((resolve) => lines.once('line', resolve));
const { script } = JSON.parse(await first);

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(10_000);
  lines.on('line', (line) => {
    const { deliver } = JSON.parse(line);
    page.evaluate(deliver).catch((e) => console.error('deliver failed:', e));
  });
  await page.exposeFunction('__twPost', (message) => {
    child.stdin.write(String(message).replace(/\n/g, ' ') + '\n');
  });
  // What WebView2 gives every frame of the page.
  await page.addInitScript(() => {
    window.chrome = window.chrome || {};
    window.chrome.webview = { postMessage: (m) => window.__twPost(m) };
  });
  await page.addInitScript({ content: script });
  // The page's own origin, answered from memory as the window does.
  const origin = 'https://tarnwick-connect.invalid/';
  await page.route(`${origin}**`, (route) => {
    const url = route.request().url();
    const body = url.endsWith('/child.html') ? '<p>child</p>'
      : '<html><body><iframe src="/child.html"></iframe></body></html>';
    route.fulfill({ status: 200, contentType: 'text/html', body });
  });
  await page.goto(`${origin}index.html`);

  const text = 'hé "quoted"\\ and\nnew line ✓';
  check((await page.evaluate((t) => window.tarnwick.backend.Echo(t), text)) === text, 'Echo answers its argument');
  const failed = await page.evaluate(() => window.tarnwick.backend.Fail().then(() => 'resolved', (e) => e));
  check(failed === 'boom', `Fail rejects with the error's text, got ${failed}`);
  const bad = await page.evaluate(() => window.tarnwick.backend.Echo(5).then(() => 'resolved', (e) => e));
  check(String(bad).startsWith('error parsing arguments: '), `a wrong argument is rejected, got ${bad}`);
  const order = await page.evaluate(async () => {
    const seen = [];
    const off = window.tarnwick.events.on('ev', (v) => seen.push(`event ${v}`));
    await window.tarnwick.backend.Emit('x');
    seen.push('answer');
    off();
    return seen;
  });
  check(JSON.stringify(order) === '["event x","answer"]', `the event comes before the answer: ${order}`);
  await page.evaluate(() => window.chrome.webview.postMessage('{"t":"forged","k":"call","id":"1","m":"Echo","a":["x"]}'));
  const child1 = page.frames().find((f) => f !== page.mainFrame());
  check(child1, 'the child frame exists');
  check((await child1.evaluate(() => typeof window.tarnwick)) === 'undefined', 'no bridge in a child frame');
  // The forged message reached the bridge and was ignored with a line.
  const deadline = Date.now() + 5000;
  while (!stderr.includes('without this run\'s token') && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
  check(stderr.includes('without this run\'s token'), `the forged message was not reported: ${stderr}`);
  console.log('bridge_chromium_test: passed');
} finally {
  await browser.close();
  child.stdin.end();
  clearTimeout(limit);
}
