// Browser run of the built page: serves dist/ on 127.0.0.1, drives Debian's
// Chromium through a scripted fake bridge (enroll with a one-time code,
// connect, open a card, choose a size, settings, reset) and saves a
// screenshot of each screen in test-results/. Fails when Chromium cannot
// start or any step goes wrong.
import { createServer } from 'node:http';
import { mkdtemp, mkdir, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fakeBridge.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const distDir = path.resolve(here, '..', 'dist');
const resultsDir = path.resolve(here, '..', 'test-results');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const OVERALL_LIMIT_MS = 120_000;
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
    await context.addInitScript(installFakeBridge);
    const page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
    });
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      void dialog.accept();
    });

    let shot = 0;
    const screenshot = async (name) => {
      shot += 1;
      const file = path.join(resultsDir, `${String(shot).padStart(2, '0')}-${name}.png`);
      await page.screenshot({ path: file });
      console.log(`screenshot ${path.relative(process.cwd(), file)}`);
    };
    const calls = () => page.evaluate(() => window.__calls);
    const callsOf = async (method) => (await calls()).filter((c) => c[0] === method).map((c) => c.slice(1));
    const header = page.locator('header');
    const statusLabel = page.getByTestId('status-label');

    // Enrollment: credentials, the server asks for a code, a wrong code, the right one.
    await page.goto(base + '/');
    await page.getByRole('button', { name: 'Næste' }).waitFor();
    check((await header.count()) === 0, 'the enrollment screen shows no header');
    await page.getByText('Version 1.4.2').waitFor();
    await screenshot('enroll-credentials');

    await page.getByLabel('E-mail').fill('ida@tarnwick.dk');
    await page.getByLabel('Adgangskode').fill('hemmelig');
    await page.getByLabel('Adgangskode').press('Enter');
    await page.getByText('En engangskode er sendt til dit mobilnummer').waitFor();
    check((await page.getByRole('alert').count()) === 0, 'no error after the server asked for a code');
    await screenshot('enroll-code');

    await page.getByLabel('Engangskode').fill('000000');
    await page.getByLabel('Engangskode').press('Enter');
    await page.getByText('Kode ugyldig eller udløbet — en ny kode er sendt til dit nummer.').waitFor();
    check((await page.getByLabel('Engangskode').inputValue()) === '', 'a rejected code is emptied');
    await screenshot('enroll-code-rejected');

    await page.getByLabel('Engangskode').fill('123456');
    await page.getByRole('button', { name: 'Registrer enhed' }).click();
    await page.getByRole('button', { name: /Registrerer…/ }).waitFor();
    check(await page.getByLabel('Engangskode').isDisabled(), 'the code field is disabled while busy');
    await screenshot('enroll-code-busy');
    await statusLabel.waitFor();
    const enrolls = await callsOf('Enroll');
    check(enrolls.length === 3, `three Enroll calls, got ${enrolls.length}`);
    check(enrolls[2][1] === 'ida@tarnwick.dk' && enrolls[2][2] === 'hemmelig' && enrolls[2][3] === '123456',
      'the last Enroll sends the same credentials with the code');
    check((await statusLabel.textContent()) === 'Ikke forbundet', 'enrollment does not connect');
    await screenshot('dashboard-disconnected');

    // Connect, then the service cards.
    await header.getByRole('button', { name: 'Forbind' }).click();
    await page.getByText('Forbundet: ida@tarnwick.dk').waitFor();
    await page.getByTestId('service-card').nth(2).waitFor();
    check((await header.getByRole('button', { name: 'Afbryd' }).count()) === 1, 'the button reads "Afbryd"');
    await screenshot('dashboard-connected');

    // Open the remote desktop and the mail card.
    const desktop = page.locator('[data-service-id="pc1"]');
    await desktop.getByRole('button', { name: 'Åbn' }).click();
    await page.locator('[data-service-id="mail"]').getByRole('button', { name: 'Åbn' }).click();
    await page.waitForFunction(() => window.__opened.length === 1);
    check(JSON.stringify(await callsOf('RDPConnect')) === '[["pc1"]]', 'RDPConnect with the card id');
    check(dialogs.length === 0, `no alert after opening, got ${dialogs.join(' | ')}`);

    // Choose a size.
    await desktop.getByRole('button', { name: 'Skærmopløsning for Udvikler-PC' }).click();
    const sizeDialog = page.getByRole('dialog', { name: 'Skærmopløsning' });
    await sizeDialog.waitFor();
    check((await page.getByTestId('size-current').textContent()) === 'Aktuel: Fuld skærm', 'no stored size: full screen');
    await screenshot('size-dialog');
    await sizeDialog.getByRole('button', { name: '1600×900' }).click();
    await sizeDialog.waitFor({ state: 'detached' });
    check(JSON.stringify(await callsOf('SetRDPResolution')) === '[["pc1",1600,900]]', 'SetRDPResolution 1600 by 900');
    await desktop.getByRole('button', { name: 'Skærmopløsning for Udvikler-PC' }).click();
    check((await page.getByTestId('size-current').textContent()) === 'Aktuel: 1600×900', 'the choice is kept');
    await screenshot('size-dialog-chosen');
    await page.getByTestId('size-overlay').click({ position: { x: 10, y: 10 } });
    await sizeDialog.waitFor({ state: 'detached' });

    // About box.
    await header.getByRole('button', { name: 'Om Tarnwick Connect' }).click();
    await page.getByText('Version 1.4.2').waitFor();
    await screenshot('about');
    await page.getByRole('button', { name: 'Luk' }).click();

    // Settings, then the device reset.
    await header.getByRole('button', { name: 'Indstillinger' }).click();
    await page.getByText('5F3A9C0B11E2D4').waitFor();
    check((await page.getByTestId('server').textContent()).startsWith('https://'), 'the server row is filled');
    await screenshot('settings');
    await page.getByRole('button', { name: 'Nulstil enhed' }).click();
    await page.getByRole('button', { name: 'Næste' }).waitFor();
    check(dialogs.at(-1) === 'Dette sletter enhedsregistreringen og kræver ny tilmelding. Fortsæt?', 'the reset asks first');
    check((await callsOf('ResetEnrollment')).length === 1, 'one ResetEnrollment');
    check((await header.count()) === 0, 'the header is gone after the reset');
    await screenshot('enroll-after-reset');

    check(missing.length === 0, `every file served, missing: ${missing.join(', ')}`);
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
