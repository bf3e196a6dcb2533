// Run inside the real window (tw-shell-fake: the program's window around a
// fake backend that answers as on a first run) by window-shots.sh: one
// snapshot of each screen it can reach, and a sheet of every symbol the
// page shows, in the window's own fonts.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, fn, ms = 15000) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) {
    const v = fn();
    if (v) return v;
  }
  throw new Error('waited in vain for ' + what);
};
const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
const named = (name) => document.querySelector(`button[aria-label="${name}"]`);
const field = (caption) => [...document.querySelectorAll('label')]
  .find((l) => l.textContent.trim().startsWith(caption))?.querySelector('input');
const fill = (caption, value) => {
  const input = field(caption);
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const key = (k) => (document.activeElement ?? document.body)
  .dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
const has = (text) => document.body.innerText.includes(text);
const focusedText = () => (document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? '').trim();

await until('the enrollment screen', () => button('Næste'));
__twTest.report(['enroll focus', document.activeElement === field('E-mail')]);
await __twTest.snapshot('01-enroll');
button('Næste').click();
await until('the error', () => has('Udfyld e-mail og adgangskode.'));
await __twTest.snapshot('02-enroll-error');
fill('E-mail', 'ida.marie.christiansen-oestergaard@afdeling.tarnwick.dk');
fill('Adgangskode', 'hemmelig');
button('Næste').click();
await until('the dashboard', () => document.querySelector('[data-testid=status-label]'));
__twTest.report(['dashboard focus', focusedText()]);
await __twTest.snapshot('03-dashboard');
button('Forbind').click();
await until('connected', () => has('Forbundet'));
await __twTest.snapshot('04-connected');
named('Om Tarnwick Connect').focus();
named('Om Tarnwick Connect').click();
await until('the about box', () => document.querySelector('[role=dialog]'));
__twTest.report(['about focus', focusedText()]);
await __twTest.snapshot('05-about');
key('Escape');
await until('the about box closed', () => !document.querySelector('[role=dialog]'));
__twTest.report(['after Escape', focusedText()]);
named('Indstillinger').click();
await until('settings', () => button('Nulstil enhed'));
await sleep(300);
await __twTest.snapshot('06-settings');

// Every symbol the page shows as text, and its drawn icons, in the page font.
const sheet = document.createElement('div');
sheet.style.cssText = 'position:fixed;inset:0;z-index:999;background:#184e2d;color:#cfead8;padding:12px 24px;' +
  'font:16px system-ui,sans-serif;display:grid;grid-template-columns:repeat(2,max-content);gap:2px 24px;align-content:start;align-items:center';
const glyphs = [
  ['⚠ U+26A0', '⚠ Tjenester ikke opdateret'], ['✓ U+2713', '✓ Certifikat udstedt'], ['✗ U+2717', '✗ Ikke tilmeldt'],
  ['✕ U+2715', '✕'], ['← U+2190', '← Tilbage'], ['… U+2026', 'Forbinder…'], ['× U+00D7', '1920×1080'],
  ['• U+2022', '••••••••'], ['— U+2014', 'udløbet — en ny kode'], ['æøå', 'Skærmopløsning, Udløber, Fælles'],
  ['🖥️ U+1F5A5 U+FE0F', '🖥️'], ['💾 U+1F4BE', '💾'], ['✉️ U+2709 U+FE0F', '✉️'], ['⬜ U+2B1C', '⬜'],
  ['ⓘ U+24D8 (no longer used)', 'Fejl ⓘ'], ['⚙ U+2699 (no longer used)', '⚙'],
];
for (const [label, text] of glyphs) {
  const a = document.createElement('span');
  a.textContent = label;
  const b = document.createElement('span');
  b.textContent = text;
  b.style.fontSize = '22px';
  sheet.append(a, b);
}
const icons = document.createElement('span');
icons.textContent = 'drawn: cog, info (header)';
const drawn = document.createElement('span');
for (const sel of ['header button[aria-label="Indstillinger"] svg', 'header button[aria-label="Om Tarnwick Connect"] svg']) {
  const svg = document.querySelector(sel)?.cloneNode(true);
  if (svg) {
    svg.setAttribute('width', '28');
    svg.setAttribute('height', '28');
    svg.style.marginRight = '12px';
    drawn.append(svg);
  }
}
sheet.append(icons, drawn);
document.body.append(sheet);
await sleep(200);
await __twTest.snapshot('07-symbols');
