// The page with the keyboard only: dialogs take focus, keep Tab inside,
// close with Escape and give focus back; enrollment puts the cursor in the
// field to fill; every control has a name of its own.
import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import App from '../src/App.svelte';
import Dashboard from '../src/components/Dashboard.svelte';
import Enroll from '../src/components/Enroll.svelte';
import Header from '../src/components/Header.svelte';
import { nextInCycle } from '../src/lib/dialog';
import { shared } from '../src/lib/state.svelte';
import { FAILURES } from './bridgeContract';
import { FakeBridge, fail, service, settle } from './fakeBridge';

const focused = () => document.activeElement as HTMLElement | null;
const press = (key: string, shiftKey = false) => fireEvent.keyDown(focused() ?? document.body, { key, shiftKey });
/** What Tab reaches from the focused control, n times, by the control's text or name. */
async function tabs(n: number, shiftKey = false): Promise<string[]> {
  const seen: string[] = [];
  for (let i = 0; i < n; i++) {
    await press('Tab', shiftKey);
    seen.push(focused()?.getAttribute('aria-label') ?? focused()?.textContent?.trim() ?? '');
  }
  return seen;
}

describe('focus cycle', () => {
  it.each([
    [['a', 'b', 'c'], 'a', false, 'b'],
    [['a', 'b', 'c'], 'c', false, 'a'],
    [['a', 'b', 'c'], 'a', true, 'c'],
    [['a', 'b', 'c'], 'b', true, 'a'],
    [['a', 'b', 'c'], null, false, 'a'],
    [['a', 'b', 'c'], 'x', true, 'c'],
    [['a'], 'a', false, 'a'],
    [[], null, false, null],
  ])('in %j from %j (backwards %s) goes to %j', (items, from, backwards, to) => {
    expect(nextInCycle(items, from, backwards)).toBe(to);
  });
});

describe('about box by keyboard', () => {
  it('takes focus, keeps Tab on "Luk", closes with Escape and gives focus back to its button', async () => {
    render(Header);
    const about = screen.getByRole('button', { name: 'Om Tarnwick Connect' });
    about.focus();
    await fireEvent.click(about);
    const dialog = screen.getByRole('dialog', { name: 'Om Tarnwick Connect' });
    expect(focused()?.textContent).toBe('Luk');
    expect(await tabs(2)).toEqual(['Luk', 'Luk']);
    expect(await tabs(1, true)).toEqual(['Luk']);
    // A click on the page behind the box brings focus back into the box.
    screen.getByRole('button', { name: 'Forbind' }).focus();
    expect(dialog.contains(focused())).toBe(true);
    await press('Escape');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(focused()).toBe(about);
  });

  it('gives focus back after "Luk" too', async () => {
    render(Header);
    const about = screen.getByRole('button', { name: 'Om Tarnwick Connect' });
    about.focus();
    await fireEvent.click(about);
    await fireEvent.click(screen.getByRole('button', { name: 'Luk' }));
    expect(focused()).toBe(about);
  });
});

describe('size dialog by keyboard', () => {
  async function desktopCard(pref: object = { rdp_width: 1600, rdp_height: 900 }) {
    shared.tunnelStatus = 'connected';
    shared.serviceList = [service('pc1', 'linux-desktop', 'Udvikler-PC'), service('dav', 'drive', 'Drev', 'https://d.test')];
    const bridge = new FakeBridge().respond({ GetRDPResolution: pref, SetRDPResolution: null }).install();
    render(Dashboard);
    await settle();
    const opener = screen.getByRole('button', { name: 'Skærmopløsning for Udvikler-PC' });
    opener.focus();
    await fireEvent.click(opener);
    return { bridge, opener, dialog: screen.getByRole('dialog', { name: 'Skærmopløsning' }) };
  }

  it('starts on the current choice, goes round its own buttons only and closes with Escape', async () => {
    const { opener, dialog } = await desktopCard();
    expect(opener.getAttribute('aria-expanded')).toBe('true');
    expect(focused()?.textContent?.trim()).toBe('1600×900');
    expect(await tabs(4)).toEqual(['1280×800', '1024×768', 'Luk', 'Fuld skærm']);
    expect(await tabs(2, true)).toEqual(['Luk', '1024×768']);
    expect(dialog.contains(focused())).toBe(true);
    await press('Escape');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(focused()).toBe(opener);
    expect(opener.getAttribute('aria-expanded')).toBe('false');
  });

  it('Enter on an entry stores it, and focus returns to the size button when the dialog closes', async () => {
    const { bridge, opener } = await desktopCard({});
    expect(focused()?.textContent?.trim()).toBe('Fuld skærm');
    await press('Tab');
    // A button's Enter is its click.
    await fireEvent.click(focused()!);
    await settle();
    expect(bridge.callsOf('SetRDPResolution')).toEqual([['pc1', 1920, 1080]]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(focused()).toBe(opener);
  });

  it('names every card button after its service', async () => {
    await desktopCard();
    await press('Escape');
    expect(screen.getAllByRole('button').map((b) => b.getAttribute('aria-label'))).toEqual([
      'Skærmopløsning for Udvikler-PC',
      'Åbn Udvikler-PC',
      'Åbn Drev',
    ]);
    expect(screen.getAllByRole('button', { name: /Åbn/ }).map((b) => b.textContent?.trim())).toEqual(['Åbn', 'Åbn']);
    expect(within(screen.getByRole('group', { name: 'Udvikler-PC' })).getByTitle('Indstillinger')).toBeTruthy();
  });
});

describe('enrollment by keyboard', () => {
  it('puts the cursor in the field to fill at each step and after each failure', async () => {
    const bridge = new FakeBridge().respond({ GetAppVersion: '1.0' }).install();
    render(Enroll);
    await settle();
    const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
    expect(focused()).toBe(field('E-mail'));

    // Empty password: there.
    await fireEvent.input(field('E-mail'), { target: { value: 'ida@tarnwick.dk' } });
    await fireEvent.submit(field('E-mail').form!);
    await settle();
    expect(focused()).toBe(field('Adgangskode'));
    expect(field('Adgangskode').getAttribute('aria-invalid')).toBe('true');

    // A rejected password is emptied and gets the cursor.
    bridge.respond({ Enroll: fail(FAILURES.wrongCredentials) });
    await fireEvent.input(field('Adgangskode'), { target: { value: 'forkert' } });
    await fireEvent.submit(field('Adgangskode').form!);
    await settle();
    expect(focused()).toBe(field('Adgangskode'));

    // "Næste" to the code step: the code field.
    bridge.respond({ Enroll: fail(FAILURES.mfaRequired) });
    await fireEvent.input(field('Adgangskode'), { target: { value: 'hemmelig' } });
    await fireEvent.submit(field('Adgangskode').form!);
    await settle();
    expect(focused()).toBe(field('Engangskode'));

    // A rejected code: the code field again.
    await fireEvent.input(field('Engangskode'), { target: { value: '000000' } });
    await fireEvent.submit(field('Engangskode').form!);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Kode ugyldig eller udløbet — en ny kode er sendt til dit nummer.');
    expect(focused()).toBe(field('Engangskode'));

    // Back: the e-mail field.
    await fireEvent.click(screen.getByRole('button', { name: '← Tilbage' }));
    await settle();
    expect(focused()).toBe(field('E-mail'));
  });

  it('after enrolling, focus goes to the header\'s connect button', async () => {
    new FakeBridge()
      .respond({ IsEnrolled: false, GetAppVersion: '1.0', Enroll: null, GetServices: [] })
      .install();
    render(App);
    await settle();
    await fireEvent.input(screen.getByLabelText('E-mail'), { target: { value: 'ida@tarnwick.dk' } });
    await fireEvent.input(screen.getByLabelText('Adgangskode'), { target: { value: 'hemmelig' } });
    await fireEvent.submit((screen.getByLabelText('Adgangskode') as HTMLInputElement).form!);
    await settle();
    expect(shared.currentView).toBe('dashboard');
    expect(focused()?.textContent?.trim()).toBe('Forbind');
    expect(within(screen.getByRole('banner')).getByRole('button', { name: 'Forbind' })).toBe(focused());
  });
});

describe('settings by keyboard', () => {
  it('starts on its title and "← Tilbage" returns focus to the header\'s settings button', async () => {
    render(App);
    await settle();
    const settingsButton = within(screen.getByRole('banner')).getByRole('button', { name: 'Indstillinger' });
    settingsButton.focus();
    await fireEvent.click(settingsButton);
    await settle();
    expect(focused()?.textContent).toBe('Indstillinger');
    expect(focused()?.tagName).toBe('H1');
    await fireEvent.click(screen.getByRole('button', { name: '← Tilbage' }));
    await settle();
    expect(shared.currentView).toBe('dashboard');
    expect(focused()).toBe(within(screen.getByRole('banner')).getByRole('button', { name: 'Indstillinger' }));
  });
});

describe('header for screen readers', () => {
  it('announces the status politely and keeps a long user name whole in a tooltip', async () => {
    const user = 'ida.marie.christiansen-oestergaard@afdeling.tarnwick.dk';
    shared.tunnelStatus = 'connected';
    shared.currentUser = user;
    render(Header);
    expect(screen.getByTestId('status').getAttribute('aria-live')).toBe('polite');
    expect(screen.getByTestId('status-label').textContent).toBe(`Forbundet: ${user}`);
    expect(screen.getByTestId('status-label').getAttribute('title')).toBeNull();
    expect(screen.getByTitle(user).textContent).toBe(user);
  });
});
