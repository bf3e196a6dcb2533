// Browser run of the built page: serves dist/ on 127.0.0.1 and drives
// Debian's Chromium through a scripted fake bridge:
// - the road with the mouse (enroll with a one-time code, connect, open a
//   card, choose a size, settings, reset);
// - the same road with the keyboard only (Tab, Shift+Tab, Enter, Escape);
// - a failed connect and a certificate that expires soon;
// - the dashboard at 800x600, 960x620 and 1920x1080 with 1, 3 and 24
//   services and long names (no word broken that fits its line, nothing
//   wider than the window, the header on one line);
// - an accessibility check (axe-core) of every screen, where only the
//   colour pairs the page is bound to may fall short (FIXED_COLOUR_PAIRS).
// A screenshot of each screen lands in test-results/. Fails when Chromium
// cannot start or any step goes wrong.
import { createServer } from 'node:http';
import { mkdtemp, mkdir, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fakeBridge.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const distDir = path.resolve(here, '..', 'dist');
const resultsDir = path.resolve(here, '..', 'test-results');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const OVERALL_LIMIT_MS = 300_000;
const STEP_TIMEOUT_MS = 10_000;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

function check(condition, message) {
  if (!condition) throw new Error(`check failed: ${message}`);
}

/** Serves dist/ read-only; anything outside it or missing is a 404. */
function startServer(missing) {
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      let rel = decodeURIComponent(url.pathname);
      if (rel === '/') rel = '/index.html';
      const file = path.resolve(distDir, '.' + rel);
      if (!file.startsWith(distDir + path.sep)) throw new Error('outside');
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      missing.push(req.url);
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const require = createRequire(import.meta.url);
// The backend's bridge contract: the fake bridge answers by it.
const CONTRACT = JSON.parse(await readFile(path.resolve(here, '..', 'tests', 'bridge-contract.json'), 'utf8'));
const AXE_SOURCE = await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');

// Text and background colours the page keeps as they are although they fall
// short of 4.5:1 (3:1 for large text); axe may report these pairs only.
// Ratios as axe measures them on their real backgrounds.
const FIXED_COLOUR_PAIRS = [
  { fg: '#7cb89a', bg: '#1c5c34', what: 'enrollment subtitle, captions, version, "← Tilbage"' },
  { fg: '#4a8060', bg: '#1c5c34', what: '"Forbinder til …"' },
  { fg: '#e87722', bg: '#3b6031', what: 'enrollment error text on its box' },
  { fg: '#5a8a6a', bg: '#112e1c', what: 'about box, second notice line' },
  { fg: '#4caf50', bg: '#184e2d', what: '"✓ Certifikat udstedt", "✓ Pinnet"' },
  { fg: '#ff8888', bg: '#184e2d', what: '"✗ Ikke tilmeldt", "✗ Ikke pinnet", the reset failure' },
];

const LONG_USER = 'ida.marie.christiansen-oestergaard@afdeling.tarnwick.dk';

function desktop(id, name) {
  return { id, type: 'linux-desktop', name, endpoint: '10.0.0.5:3389', icon: '', enabled: true };
}
function web(id, type, name) {
  return { id, type, name, endpoint: `https://${id}.tarnwick.test/`, icon: '', enabled: true };
}

const ONE_SERVICE = [desktop('pc1', 'Skrivebord 1')];
const THREE_SERVICES = [
  desktop('pc1', 'Udvikler-PC'),
  web('dav', 'drive', 'Økonomiafdelingens fællesdrev'),
  web('mail', 'email', 'Webmail'),
];
const NAMES = [
  ['linux-desktop', 'Økonomiafdelingens skrivebord'],
  ['linux-desktop', 'Skrivebord'],
  ['linux-desktop', 'Udvikler-PC'],
  ['drive', 'Fælles drev'],
  ['email', 'Kundeservicens delte postkasse'],
  ['drive', 'Projektstyringsværktøjsserveren'],
  ['printer', 'Printer på 2. sal'],
];
const MANY_SERVICES = Array.from({ length: 24 }, (_, i) => {
  const [type, name] = NAMES[i % NAMES.length];
  const id = `s${i + 1}`;
  return type === 'linux-desktop' ? desktop(id, `${name} ${i + 1}`) : web(id, type, `${name} ${i + 1}`);
});

const SIZES = [
  { width: 800, height: 600 },
  { width: 960, height: 620 },
  { width: 1920, height: 1080 },
];

async function run() {
  try {
    await stat(path.join(distDir, 'index.html'));
  } catch {
    throw new Error('dist/index.html is missing: run "npm run build" first');
  }
  await rm(resultsDir, { recursive: true, force: true });
  await mkdir(resultsDir, { recursive: true });
  const missing = [];
  const problems = [];
  const server = await startServer(missing);
  const base = `http://127.0.0.1:${server.address().port}`;
  const profile = await mkdtemp(path.join(tmpdir(), 'tw-page-e2e-'));
  let context;
  try {
    try {
      context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        viewport: { width: 960, height: 620 },
        locale: 'da-DK',
        timeout: 30_000,
        args: [
          '--no-sandbox',
          '--disable-gpu',
          '--no-first-run',
          '--disable-background-networking',
          '--disable-component-update',
          '--disable-sync',
          '--disable-quic',
        ],
      });
    } catch (err) {
      throw new Error(`Chromium could not start from ${CHROMIUM}: ${err.message}`);
    }
    context.setDefaultTimeout(STEP_TIMEOUT_MS);

    let shot = 0;
    const keptPairs = new Map(); // pair -> screens where axe reported it

    /** A fresh page with the fake bridge set up by options, at the page's start. */
    async function openPage(options, viewport = { width: 960, height: 620 }) {
      const page = await context.newPage();
      await page.setViewportSize(viewport);
      await page.addInitScript(installFakeBridge, { ...options, contract: CONTRACT });
      page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
      page.on('console', (msg) => {
        if (msg.type() === 'error' && !msg.text().startsWith('Auto-connect failed:')) {
          problems.push(`console error: ${msg.text()}`);
        }
      });
      const dialogs = [];
      page.on('dialog', (dialog) => {
        dialogs.push(dialog.message());
        void dialog.accept();
      });
      await page.goto(base + '/');
      const screenshot = async (name) => {
        shot += 1;
        const file = path.join(resultsDir, `${String(shot).padStart(2, '0')}-${name}.png`);
        await page.screenshot({ path: file });
        console.log(`screenshot ${path.relative(process.cwd(), file)}`);
      };
      const calls = () => page.evaluate(() => window.__calls);
      const callsOf = async (method) => (await calls()).filter((c) => c[0] === method).map((c) => c.slice(1));
      return { page, dialogs, screenshot, callsOf };
    }

    /** Runs axe-core over the page as it is; any violation but the fixed colour pairs fails the run. */
    async function checkAccessibility(page, screen) {
      if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE_SOURCE });
      const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, { resultTypes: ['violations'] });
        return result.violations.map((v) => ({
          id: v.id,
          help: v.help,
          nodes: v.nodes.map((n) => ({ target: n.target.join(' '), html: n.html.slice(0, 160), data: n.any?.[0]?.data ?? null })),
        }));
      });
      for (const v of violations) {
        for (const node of v.nodes) {
          const d = node.data;
          const pair = v.id === 'color-contrast' && d
            ? FIXED_COLOUR_PAIRS.find((p) => p.fg === d.fgColor && p.bg === d.bgColor)
            : undefined;
          if (pair) {
            const key = `${d.fgColor} on ${d.bgColor} (${d.contrastRatio}:1): ${pair.what}`;
            keptPairs.set(key, new Set([...(keptPairs.get(key) ?? []), screen]));
          } else {
            problems.push(`accessibility (${screen}): ${v.id} ${v.help} at ${node.target} ${node.html}` +
              (d ? ` [${d.fgColor} on ${d.bgColor}, ${d.contrastRatio}:1]` : ''));
          }
        }
      }
    }

    /** The focused control as a user would name it: its label, its accessible name or its text. */
    const focusedName = (page) => page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return '(nothing)';
      const label = el.labels?.[0]?.querySelector('span')?.textContent;
      return (label ?? el.getAttribute('aria-label') ?? el.textContent ?? '').trim();
    });
    async function expectFocus(page, name, step) {
      const got = await focusedName(page);
      check(got === name, `${step}: focus on "${name}", got "${got}"`);
    }
    async function pressUntil(page, key, name, limit = 12) {
      for (let i = 0; i < limit; i++) {
        await page.keyboard.press(key);
        if ((await focusedName(page)) === name) return;
      }
      throw new Error(`"${name}" not reached with ${key} in ${limit} presses`);
    }

    // 1. The road with the mouse.
    {
      const { page, dialogs, screenshot, callsOf } = await openPage({});
      const header = page.locator('header');
      const statusLabel = page.getByTestId('status-label');

      await page.getByRole('button', { name: 'Næste' }).waitFor();
      check((await header.count()) === 0, 'the enrollment screen shows no header');
      await page.getByText('Version 1.4.2').waitFor();
      await screenshot('enroll-credentials');
      await checkAccessibility(page, 'enrollment');

      await page.getByRole('button', { name: 'Næste' }).click();
      await page.getByText('Udfyld e-mail og adgangskode.').waitFor();
      await checkAccessibility(page, 'enrollment with an error');

      await page.getByLabel('E-mail').fill('ida@tarnwick.dk');
      await page.getByLabel('Adgangskode').fill('hemmelig');
      await page.getByLabel('Adgangskode').press('Enter');
      await page.getByText('En engangskode er sendt til dit mobilnummer').waitFor();
      check((await page.getByRole('alert').count()) === 0, 'no error after the server asked for a code');
      await screenshot('enroll-code');
      await checkAccessibility(page, 'code step');

      await page.getByLabel('Engangskode').fill('000000');
      await page.getByLabel('Engangskode').press('Enter');
      await page.getByText('Kode ugyldig eller udløbet — en ny kode er sendt til dit nummer.').waitFor();
      check((await page.getByLabel('Engangskode').inputValue()) === '', 'a rejected code is emptied');
      await screenshot('enroll-code-rejected');
      await checkAccessibility(page, 'code step with an error');

      await page.getByLabel('Engangskode').fill('123456');
      await page.getByRole('button', { name: 'Registrer enhed' }).click();
      await page.getByRole('button', { name: /Registrerer…/ }).waitFor();
      check(await page.getByLabel('Engangskode').isDisabled(), 'the code field is disabled while busy');
      const busyLook = await page.evaluate(() => ({
        field: getComputedStyle(document.querySelector('input')).opacity,
        back: getComputedStyle([...document.querySelectorAll('button')].find((b) => b.textContent.includes('Tilbage'))).opacity,
      }));
      check(busyLook.field === '0.6' && busyLook.back === '0.6', `disabled controls look disabled: ${JSON.stringify(busyLook)}`);
      await screenshot('enroll-code-busy');
      await statusLabel.waitFor();
      const enrolls = await callsOf('Enroll');
      check(enrolls.length === 3, `three Enroll calls, got ${enrolls.length}`);
      check(enrolls[2][1] === 'ida@tarnwick.dk' && enrolls[2][2] === 'hemmelig' && enrolls[2][3] === '123456',
        'the last Enroll sends the same credentials with the code');
      check((await statusLabel.textContent()) === 'Ikke forbundet', 'enrollment does not connect');
      await screenshot('dashboard-disconnected');
      await checkAccessibility(page, 'dashboard, not connected');

      await header.getByRole('button', { name: 'Forbind' }).click();
      await page.getByText('Forbundet: ida@tarnwick.dk').waitFor();
      await page.getByTestId('service-card').nth(2).waitFor();
      check((await header.getByRole('button', { name: 'Afbryd' }).count()) === 1, 'the button reads "Afbryd"');
      await screenshot('dashboard-connected');
      await checkAccessibility(page, 'dashboard, connected');

      const desktopCard = page.locator('[data-service-id="pc1"]');
      await desktopCard.getByRole('button', { name: 'Åbn Udvikler-PC' }).click();
      await page.locator('[data-service-id="mail"]').getByRole('button', { name: 'Åbn Webmail' }).click();
      await page.waitForFunction(() => window.__opened.length === 1);
      check(JSON.stringify(await callsOf('RDPConnect')) === '[["pc1"]]', 'RDPConnect with the card id');
      check(dialogs.length === 0, `no alert after opening, got ${dialogs.join(' | ')}`);

      const sizeButton = desktopCard.getByRole('button', { name: 'Skærmopløsning for Udvikler-PC' });
      await sizeButton.click();
      const sizeDialog = page.getByRole('dialog', { name: 'Skærmopløsning' });
      await sizeDialog.waitFor();
      check((await page.getByTestId('size-current').textContent()) === 'Aktuel: Fuld skærm', 'no stored size: full screen');
      await screenshot('size-dialog');
      await checkAccessibility(page, 'size dialog');
      await sizeDialog.getByRole('button', { name: '1600×900' }).click();
      await sizeDialog.waitFor({ state: 'detached' });
      check(JSON.stringify(await callsOf('SetRDPResolution')) === '[["pc1",1600,900]]', 'SetRDPResolution 1600 by 900');
      await sizeButton.click();
      check((await page.getByTestId('size-current').textContent()) === 'Aktuel: 1600×900', 'the choice is kept');
      await screenshot('size-dialog-chosen');
      await page.getByTestId('size-overlay').click({ position: { x: 10, y: 10 } });
      await sizeDialog.waitFor({ state: 'detached' });

      await header.getByRole('button', { name: 'Om Tarnwick Connect' }).click();
      await page.getByText('Version 1.4.2').waitFor();
      await screenshot('about');
      await checkAccessibility(page, 'about box');
      await page.getByRole('button', { name: 'Luk' }).click();

      await header.getByRole('button', { name: 'Indstillinger' }).click();
      await page.getByText('5F3A9C0B11E2D4').waitFor();
      check((await page.getByTestId('server').textContent()).startsWith('https://'), 'the server row is filled');
      const columns = await page.evaluate(() =>
        [...document.querySelectorAll('main dd')].slice(0, 4).map((dd) => Math.round(dd.getBoundingClientRect().left)));
      check(new Set(columns).size === 1, `the values of Server, Brugernavn and the certificate line up: ${columns}`);
      await screenshot('settings');
      await checkAccessibility(page, 'settings');
      await page.getByRole('button', { name: 'Nulstil enhed' }).click();
      await page.getByRole('button', { name: 'Næste' }).waitFor();
      check(dialogs.at(-1) === 'Dette sletter enhedsregistreringen og kræver ny tilmelding. Fortsæt?', 'the reset asks first');
      check((await callsOf('ResetEnrollment')).length === 1, 'one ResetEnrollment');
      check((await header.count()) === 0, 'the header is gone after the reset');
      await screenshot('enroll-after-reset');
      await page.close();
    }

    // 2. The same road with the keyboard only.
    {
      const { page, screenshot, callsOf } = await openPage({});
      const kb = page.keyboard;
      await page.getByRole('button', { name: 'Næste' }).waitFor();
      await expectFocus(page, 'E-mail', 'the enrollment screen opens');
      await kb.type('ida@tarnwick.dk');
      await kb.press('Tab');
      await expectFocus(page, 'Adgangskode', 'Tab from the e-mail');
      await kb.type('hemmelig');
      await kb.press('Enter');
      await page.getByText('En engangskode er sendt til dit mobilnummer').waitFor();
      await expectFocus(page, 'Engangskode', 'the code step');
      await screenshot('keyboard-code-focused');
      await kb.type('999999');
      await kb.press('Enter');
      await page.getByText('Kode ugyldig eller udløbet — en ny kode er sendt til dit nummer.').waitFor();
      await expectFocus(page, 'Engangskode', 'a rejected code');
      await kb.press('Tab');
      await kb.press('Tab');
      await expectFocus(page, '← Tilbage', 'Tab to the back button');
      await kb.press('Enter');
      await expectFocus(page, 'E-mail', 'back to the credentials');
      await kb.press('Enter');
      await page.getByText('En engangskode er sendt til dit mobilnummer').waitFor();
      await kb.type('123456');
      await kb.press('Enter');
      await page.getByTestId('status-label').waitFor();
      await expectFocus(page, 'Forbind', 'the dashboard after enrolling');
      await kb.press('Enter');
      await page.getByText('Forbundet: ida@tarnwick.dk').waitFor();
      await page.getByTestId('service-card').nth(2).waitFor();

      await pressUntil(page, 'Tab', 'Skærmopløsning for Udvikler-PC');
      await kb.press('Enter');
      await page.getByRole('dialog', { name: 'Skærmopløsning' }).waitFor();
      await expectFocus(page, 'Fuld skærm', 'the size dialog starts on the current choice');
      await kb.press('Tab');
      await kb.press('Tab');
      await expectFocus(page, '1600×900', 'Tab in the size dialog');
      await screenshot('keyboard-size-dialog');
      await kb.press('Enter');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await expectFocus(page, 'Skærmopløsning for Udvikler-PC', 'focus back after a pick');
      check(JSON.stringify(await callsOf('SetRDPResolution')) === '[["pc1",1600,900]]', 'the pick by Enter is stored');
      await kb.press('Enter');
      await page.getByRole('dialog').waitFor();
      await expectFocus(page, '1600×900', 'the dialog opens on the stored choice');
      for (let i = 0; i < 8; i++) await kb.press('Tab');
      check(await page.evaluate(() => document.querySelector('[role=dialog]').contains(document.activeElement)),
        'Tab stays inside the size dialog');
      await kb.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await expectFocus(page, 'Skærmopløsning for Udvikler-PC', 'focus back after Escape');
      await kb.press('Tab');
      await expectFocus(page, 'Åbn Udvikler-PC', 'Tab to the card\'s open button');
      await kb.press('Enter');
      await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'RDPConnect'));

      await pressUntil(page, 'Shift+Tab', 'Om Tarnwick Connect');
      await kb.press('Enter');
      await page.getByRole('dialog', { name: 'Om Tarnwick Connect' }).waitFor();
      await expectFocus(page, 'Luk', 'the about box');
      await kb.press('Tab');
      await kb.press('Shift+Tab');
      await expectFocus(page, 'Luk', 'Tab stays in the about box');
      await screenshot('keyboard-about');
      await kb.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await expectFocus(page, 'Om Tarnwick Connect', 'focus back after the about box');

      await kb.press('Shift+Tab');
      await expectFocus(page, 'Indstillinger', 'the settings button');
      await kb.press('Enter');
      await page.getByText('5F3A9C0B11E2D4').waitFor();
      await expectFocus(page, 'Indstillinger', 'the settings screen starts at its title');
      check(await page.evaluate(() => document.activeElement.tagName === 'H1'), 'the title has focus');
      await kb.press('Tab');
      await expectFocus(page, '← Tilbage', 'Tab to "← Tilbage"');
      await screenshot('keyboard-settings');
      await kb.press('Enter');
      await page.getByTestId('service-card').first().waitFor();
      await expectFocus(page, 'Indstillinger', 'back on the dashboard at the settings button');
      check(await page.evaluate(() => !!document.activeElement.closest('header')), 'the header\'s settings button');
      await page.close();
    }

    // 3. A failed connect, and a certificate that expires soon.
    {
      const { page, screenshot } = await openPage({ enrolled: true, connectFailures: 2, certDaysLeft: 3 });
      const failure = page.getByTestId('connect-failure');
      await failure.waitFor();
      check((await page.getByTestId('status-label').textContent()) === 'Fejl', 'the header reads "Fejl"');
      check((await page.getByTestId('connect-failure-text').textContent()) === 'handshake did not complete after 5 attempts',
        'the automatic connect\'s failure on the dashboard');
      check((await page.getByTestId('cert-warning').textContent()).includes('om 3 dage'), 'the expiry warning');
      await screenshot('dashboard-connect-failed');
      await checkAccessibility(page, 'dashboard after a failed connect');

      // The header's button fails too: its ⓘ is reachable and shows the text.
      await page.locator('header').getByRole('button', { name: 'Forbind' }).focus();
      await page.keyboard.press('Enter');
      await page.getByTestId('status-error').waitFor();
      await page.getByTestId('status-error').focus();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      await expectFocus(page, 'Fejl: handshake did not complete after 5 attempts', 'the header\'s failure by Tab');
      check(await page.getByRole('tooltip').isVisible(), 'the failure shows while its icon has focus');
      await screenshot('header-failure-focused');
      await checkAccessibility(page, 'header failure');
      await page.keyboard.press('Escape');
      check(!(await page.getByRole('tooltip').isVisible()), 'Escape hides the failure\'s tooltip');

      const inMessage = () => page.evaluate(() => !!document.activeElement?.closest('[data-testid=connect-failure]'));
      for (let i = 0; i < 8 && !(await inMessage()); i++) await page.keyboard.press('Tab');
      check(await inMessage(), 'Tab reaches the dashboard\'s "Forbind"');
      await expectFocus(page, 'Forbind', 'the dashboard\'s button');
      await page.keyboard.press('Enter');
      await page.getByText('Forbundet: ida@tarnwick.dk').waitFor();
      check((await failure.count()) === 0, 'the message goes once connected');

      await page.locator('header').getByRole('button', { name: 'Indstillinger' }).click();
      await page.getByText('5F3A9C0B11E2D4').waitFor();
      await page.getByTestId('cert-warning').waitFor();
      await screenshot('settings-cert-expires-soon');
      await checkAccessibility(page, 'settings with the expiry warning');
      await page.close();
    }

    // 4. Window sizes and service counts.
    for (const [label, services] of [['1', ONE_SERVICE], ['3', THREE_SERVICES], ['24', MANY_SERVICES]]) {
      const { page, screenshot } = await openPage({ enrolled: true, services, user: LONG_USER });
      await page.getByTestId('service-card').nth(services.length - 1).waitFor();
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const layout = await page.evaluate(() => {
          const out = [];
          const root = document.documentElement;
          if (root.scrollWidth > root.clientWidth) out.push(`the page is wider than the window (${root.scrollWidth}px)`);
          const header = document.querySelector('header');
          if (header.getBoundingClientRect().height > 56) out.push(`the header wraps (${header.getBoundingClientRect().height}px)`);
          const canvas = document.createElement('canvas').getContext('2d');
          for (const card of document.querySelectorAll('[data-testid=service-card]')) {
            if (card.scrollWidth > card.clientWidth + 1) out.push(`card ${card.dataset.serviceId} overflows`);
            for (const el of card.querySelectorAll('.name, .type')) {
              const node = el.firstChild;
              if (!node || node.nodeType !== Node.TEXT_NODE) continue;
              canvas.font = getComputedStyle(el).font;
              for (const m of node.data.matchAll(/\S+/g)) {
                const range = document.createRange();
                range.setStart(node, m.index);
                range.setEnd(node, m.index + m[0].length);
                const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
                // A word may break only when it is longer than the line and
                // longer than the words of everyday names.
                const fits = canvas.measureText(m[0]).width <= el.clientWidth;
                if (lines.size > 1 && (fits || m[0].length <= 16)) {
                  out.push(`"${m[0]}" in "${node.data}" broken (${el.clientWidth}px wide)`);
                }
              }
            }
          }
          return out;
        });
        for (const p of layout) problems.push(`${size.width}x${size.height}, ${label} services: ${p}`);
        await screenshot(`dashboard-${label}-services-${size.width}x${size.height}`);
      }
      const label800 = await page.evaluate(() => {
        const el = document.querySelector('[data-testid=status-label]');
        return { cut: el.scrollWidth > el.clientWidth, tooltip: el.querySelector('[title]')?.getAttribute('title') };
      });
      if (label === '1') await checkAccessibility(page, 'dashboard with long names');
      await page.setViewportSize({ width: 800, height: 600 });
      const narrow = await page.evaluate(() => {
        const el = document.querySelector('[data-testid=status-label]');
        return el.scrollWidth > el.clientWidth;
      });
      check(narrow && label800.tooltip === LONG_USER, `a long user name is cut at 800 px with the full name as tooltip: ${JSON.stringify(label800)}`);
      await page.close();
    }

    check(missing.length === 0, `every file served, missing: ${missing.join(', ')}`);
    for (const [pair, screens] of keptPairs) console.log(`contrast kept: ${pair} [${[...screens].join('; ')}]`);
    check(problems.length === 0, problems.join('\n'));
    console.log(`browser run passed: ${shot} screenshots in ${path.relative(process.cwd(), resultsDir)}/`);
  } finally {
    await context?.close().catch(() => {});
    await new Promise((resolve) => server.close(resolve));
    await rm(profile, { recursive: true, force: true });
  }
}

const limit = setTimeout(() => {
  console.error(`browser run took longer than ${OVERALL_LIMIT_MS / 1000} s`);
  process.exit(1);
}, OVERALL_LIMIT_MS);
limit.unref();

run().then(
  () => process.exit(0),
  (err) => {
    console.error(err.stack ?? String(err));
    process.exit(1);
  },
);
