import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import App from '../src/App.svelte';
import Settings from '../src/components/Settings.svelte';
import { shared } from '../src/lib/state.svelte';
import { FakeBridge, fail, service, settle } from './fakeBridge';

const INFO = {
  enrolled: true,
  username: 'ida@tarnwick.dk',
  serverAddr: 'https://srv.test',
  certSubject: 'ida@tarnwick.dk',
  certSerial: '1A2B3C',
  certIssuedAt: '01-02-2026 09:30',
  certExpiry: '01-02-2027 09:30',
  caCertPinned: true,
};

const rows = () =>
  [...screen.getByTestId('cert-grid').querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);

function device(info: object = INFO): FakeBridge {
  return new FakeBridge()
    .respond({ GetConfig: { serverAddr: 'https://srv.test', username: 'ida@tarnwick.dk', services: [] }, GetDeviceInfo: info })
    .install();
}

describe('settings screen', () => {
  it('loads the configuration first, then the device certificate', async () => {
    const bridge = device();
    render(Settings);
    await settle();
    expect(bridge.methodsCalled()).toEqual(['GetConfig', 'GetCertStatus', 'GetDeviceInfo']);
    expect(screen.getByTestId('server').textContent).toBe('https://srv.test');
    expect(screen.getByTestId('username').textContent).toBe('ida@tarnwick.dk');
    expect(rows()).toEqual([
      ['Status', '✓ Certifikat udstedt'],
      ['Udstedt til', 'ida@tarnwick.dk'],
      ['Udstedt', '01-02-2026 09:30'],
      ['Udløber', '01-02-2027 09:30'],
      ['Serienummer', '1A2B3C'],
      ['CA-certifikat', '✓ Pinnet'],
    ]);
  });

  it.each([
    [{ ...INFO, certSubject: '', caCertPinned: false }, [['Status', '✓ Certifikat udstedt'], ['CA-certifikat', '✗ Ikke pinnet']]],
    [{ ...INFO, enrolled: false, certSubject: '' }, [['Status', '✗ Ikke tilmeldt'], ['CA-certifikat', '✓ Pinnet']]],
  ])('hides the certificate rows without a subject (%#)', async (info, expected) => {
    device(info);
    render(Settings);
    await settle();
    expect(rows()).toEqual(expected);
  });

  it('shows the explanation while no device info is loaded, and renders texts as text', async () => {
    new FakeBridge()
      .respond({ GetConfig: { serverAddr: '<b>srv</b>', username: 'u', services: null }, GetDeviceInfo: fail('nope') })
      .install();
    render(Settings);
    await settle();
    expect(screen.getByText('Enhedens identitetscertifikat bruges til automatisk godkendelse via tunnelen.')).toBeTruthy();
    expect(screen.getByTestId('server').textContent).toBe('<b>srv</b>');
    expect(document.body.querySelector('b')).toBeNull();
  });

  it('"← Tilbage" returns to the dashboard', async () => {
    shared.currentView = 'settings';
    render(Settings);
    await fireEvent.click(screen.getByRole('button', { name: '← Tilbage' }));
    expect(shared.currentView).toBe('dashboard');
  });
});

describe('device reset', () => {
  const resetButton = () => screen.getByRole('button', { name: /^(Nulstil enhed|Nulstiller…)$/ });

  it('does nothing when the confirmation is cancelled', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const bridge = device();
    render(Settings);
    await settle();
    await fireEvent.click(resetButton());
    expect(confirm).toHaveBeenCalledWith('Dette sletter enhedsregistreringen og kræver ny tilmelding. Fortsæt?');
    expect(bridge.methodsCalled()).not.toContain('ResetEnrollment');
  });

  it.each([
    ['gemmer konfiguration: read-only', 'gemmer konfiguration: read-only'],
    ['', 'Nulstilling mislykkedes'],
    [null, 'Nulstilling mislykkedes'],
  ])('failure %j shows %j and lets the user retry', async (failure, shown) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    shared.currentView = 'settings';
    const bridge = device();
    render(Settings);
    await settle();
    bridge.hold('ResetEnrollment');
    await fireEvent.click(resetButton());
    expect(resetButton().textContent?.trim()).toBe('Nulstiller…');
    expect(resetButton()).toHaveProperty('disabled', true);
    bridge.reject('ResetEnrollment', failure);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(shown);
    expect(resetButton()).toHaveProperty('disabled', false);
    expect(shared.currentView).toBe('settings');
  });

  it.each([true, false])('a confirmed reset (backend %s) empties the list and opens enrollment', async (withBackend) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const bridge = withBackend
      ? device().respond({ ResetEnrollment: null, GetAppVersion: '1.0', IsEnrolled: true, GetCertStatus: { enrolled: true, expired: false, expiresSoon: false, daysRemaining: 200 }, GetTunnelStatus: 'connected', GetServices: [service('a', 'drive', 'Drev')], Connect: null })
      : null;
    render(App);
    await settle();
    shared.currentUser = 'ida@tarnwick.dk';
    await fireEvent.click(screen.getAllByRole('button', { name: 'Indstillinger' })[0]);
    await settle();
    await fireEvent.click(resetButton());
    await settle();
    expect(bridge ? bridge.callsOf('ResetEnrollment') : []).toHaveLength(withBackend ? 1 : 0);
    expect(shared.serviceList).toEqual([]);
    expect(shared.tunnelStatus).toBe('disconnected');
    expect(shared.currentUser).toBe('ida@tarnwick.dk');
    expect(screen.queryByTestId('status-label')).toBeNull();
    expect(screen.getByRole('button', { name: 'Næste' })).toBeTruthy();
  });
});
