import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import Dashboard from '../src/components/Dashboard.svelte';
import { shared } from '../src/lib/state.svelte';
import { FakeBridge, fail, service, settle } from './fakeBridge';

const DESKTOP = service('pc1', 'linux-desktop', 'Udvikler-PC', '10.0.0.5:3389');
const DRIVE = service('dav', 'drive', 'Fælles drev', 'https://dav.tarnwick.test/');
const MAIL = service('mail', 'email', 'Webmail', 'https://mail.tarnwick.test/');
const OTHER = service('x', 'printer', 'Printer', 'https://print.test/');

const card = (id: string) => screen.getAllByTestId('service-card').find((c) => c.dataset.serviceId === id)!;

async function showDashboard(list = [DESKTOP, DRIVE, MAIL, OTHER], bridge = new FakeBridge().respond({ GetRDPResolution: {} })) {
  shared.tunnelStatus = 'connected';
  shared.serviceList = list;
  bridge.install();
  render(Dashboard);
  await settle();
  return bridge;
}

/** The card's size button: tooltip "Indstillinger", named after its service for screen readers. */
const sizeButton = (id: string) => within(card(id)).getByRole('button', { name: /^Skærmopløsning for / });

async function openSizeDialog(id = 'pc1'): Promise<HTMLElement> {
  await fireEvent.click(sizeButton(id));
  return screen.getByRole('dialog', { name: 'Skærmopløsning' });
}

const marked = (dialog: HTMLElement) =>
  within(dialog)
    .queryAllByRole('button', { pressed: true })
    .map((b) => b.textContent?.trim());

describe('dashboard', () => {
  it('shows cards only while connected; the service error line shows either way', async () => {
    shared.servicesError = 'services request: timeout';
    shared.serviceList = [DESKTOP];
    render(Dashboard);
    expect(screen.queryByTestId('service-card')).toBeNull();
    expect(screen.queryByText('Ingen tjenester tilgængelige.')).toBeNull();
    expect(screen.getByText('⚠ Tjenester ikke opdateret: services request: timeout')).toBeTruthy();
  });

  it('shows "Ingen tjenester tilgængelige." for an empty list while connected', async () => {
    await showDashboard([]);
    expect(screen.getByText('Ingen tjenester tilgængelige.')).toBeTruthy();
  });

  it.each([
    ['pc1', '🖥️', 'Linux Skrivebord', true],
    ['dav', '💾', 'Tarnwick Drev', false],
    ['mail', '✉️', 'E-mail', false],
    ['x', '⬜', 'printer', false],
  ])('card %s shows icon %s, label %s, size button %s', async (id, icon, label, hasSize) => {
    await showDashboard();
    const c = within(card(id));
    expect(c.getByText(icon)).toBeTruthy();
    expect(c.getByText(label)).toBeTruthy();
    expect(c.queryByTitle('Indstillinger') !== null).toBe(hasSize);
  });

  it('"Åbn" starts the remote desktop, opens web services in the browser and ignores unknown types', async () => {
    const bridge = await showDashboard(undefined, new FakeBridge().respond({ GetRDPResolution: {}, RDPConnect: null }));
    for (const id of ['pc1', 'dav', 'mail', 'x']) await fireEvent.click(within(card(id)).getByText('Åbn'));
    await settle();
    expect(bridge.callsOf('RDPConnect')).toEqual([['pc1']]);
    expect(bridge.opened).toEqual(['https://dav.tarnwick.test/', 'https://mail.tarnwick.test/']);
  });

  it('alerts with the failure text when the remote desktop cannot start', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    await showDashboard(undefined, new FakeBridge().respond({ GetRDPResolution: {}, RDPConnect: fail('service not found') }));
    await fireEvent.click(within(card('pc1')).getByText('Åbn'));
    await settle();
    expect(alert).toHaveBeenCalledWith('Kunne ikke starte RDP: service not found');
  });

  it('without the shell opener falls back to a new window, for web addresses only', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const evil = service('evil', 'email', 'Evil', 'javascript:alert(1)');
    shared.tunnelStatus = 'connected';
    shared.serviceList = [DRIVE, evil];
    new FakeBridge().install({ openURL: false });
    render(Dashboard);
    await fireEvent.click(within(card('dav')).getByText('Åbn'));
    await fireEvent.click(within(card('evil')).getByText('Åbn'));
    expect(open.mock.calls).toEqual([['https://dav.tarnwick.test/', '_blank', 'noopener']]);
  });

  it('renders backend texts as text, never as markup', async () => {
    shared.servicesError = '<b>fejl</b>';
    await showDashboard([service('h', 'drive', '<img src=x onerror=alert(1)>')]);
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(screen.getByText('⚠ Tjenester ikke opdateret: <b>fejl</b>')).toBeTruthy();
    expect(document.body.querySelector('img, b')).toBeNull();
  });
});

describe('size dialog', () => {
  it.each([
    [{}, 'Fuld skærm', ['Fuld skærm']],
    [{ rdp_width: 1600, rdp_height: 900 }, '1600×900', ['1600×900']],
    [{ rdp_width: 1920 }, 'Fuld skærm', []],
    [{ rdp_width: 1234, rdp_height: 567 }, 'Fuld skærm', []],
  ])('stored %j shows "Aktuel: %s" with %j marked', async (pref, current, expectedMarked) => {
    const bridge = await showDashboard([DESKTOP], new FakeBridge().respond({ GetRDPResolution: pref }));
    expect(bridge.callsOf('GetRDPResolution')).toEqual([['pc1']]);
    const dialog = await openSizeDialog();
    expect(within(dialog).getByTestId('size-current').textContent).toBe(`Aktuel: ${current}`);
    expect(marked(dialog)).toEqual(expectedMarked);
  });

  it('a pick marks at once, stores the size and closes on success; a failed store keeps it open', async () => {
    const bridge = await showDashboard([DESKTOP]);
    bridge.hold('SetRDPResolution');
    let dialog = await openSizeDialog();
    await fireEvent.click(within(dialog).getByText('1280×800'));
    expect(marked(dialog)).toEqual(['1280×800']);
    bridge.reject('SetRDPResolution', 'gemmer konfiguration: disk full');
    await settle();
    expect(screen.queryByRole('dialog')).not.toBeNull();

    await fireEvent.click(within(dialog).getByText('Fuld skærm'));
    bridge.resolve('SetRDPResolution');
    await settle();
    expect(bridge.callsOf('SetRDPResolution')).toEqual([
      ['pc1', 1280, 800],
      ['pc1', 0, 0],
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
    dialog = await openSizeDialog();
    expect(marked(dialog)).toEqual(['Fuld skærm']);
  });

  it('closes by "✕", by a click on the overlay and by the size button, not by a click in the box', async () => {
    const bridge = await showDashboard([DESKTOP]);
    const dialog = await openSizeDialog();
    await fireEvent.click(dialog);
    expect(screen.queryByRole('dialog')).not.toBeNull();
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Luk' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await openSizeDialog();
    await fireEvent.click(screen.getByTestId('size-overlay'));
    expect(screen.queryByRole('dialog')).toBeNull();
    await openSizeDialog();
    await fireEvent.click(sizeButton('pc1'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.callsOf('SetRDPResolution')).toEqual([]);
  });

  it('keeps a card and its open dialog when a refreshed list renames the service, even one that repeats an id', async () => {
    const bridge = await showDashboard([DESKTOP, DRIVE], new FakeBridge().respond({ GetRDPResolution: { rdp_width: 1024, rdp_height: 768 } }));
    await openSizeDialog();
    shared.serviceList = [
      service('new', 'email', 'Ny post', 'https://post.test/'),
      { ...DESKTOP, name: 'Omdøbt PC' },
      service('pc1', 'drive', 'Kopi', 'https://kopi.test/'),
    ];
    await settle();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByTestId('size-current').textContent).toBe('Aktuel: 1024×768');
    expect(within(card('pc1')).getByText('Omdøbt PC')).toBeTruthy();
    expect(screen.getAllByTestId('service-card').map((c) => c.textContent?.match(/Ny post|Omdøbt PC|Kopi/)?.[0])).toEqual([
      'Ny post', 'Omdøbt PC', 'Kopi',
    ]);
    expect(bridge.callsOf('GetRDPResolution')).toHaveLength(1);
    // The dialog still belongs to the renamed service.
    await fireEvent.click(within(dialog).getByText('1920×1080'));
    expect(bridge.callsOf('SetRDPResolution')).toEqual([['pc1', 1920, 1080]]);
  });
});
