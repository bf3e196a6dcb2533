// What the dashboard and settings tell the user about a failed connect and
// a certificate that expires soon.
import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import App from '../src/App.svelte';
import Settings from '../src/components/Settings.svelte';
import { expiryWarning } from '../src/lib/certificate';
import { shared } from '../src/lib/state.svelte';
import { FakeBridge, fail, service, settle } from './fakeBridge';

function enrolledDevice(cert: object = { enrolled: true, expired: false, expiresSoon: false, daysRemaining: 200 }) {
  return new FakeBridge().respond({
    IsEnrolled: true,
    GetCertStatus: { enrolled: true, expired: false, expiresSoon: false, daysRemaining: 200, ...cert },
    GetTunnelStatus: 'disconnected',
    GetServices: [service('s1', 'email', 'Webmail', 'https://mail.test')],
    GetConfig: { serverAddr: 'https://srv.test', username: 'ida@tarnwick.dk', services: [] },
    GetAppVersion: '1.2.3',
    GetDeviceInfo: { enrolled: true, username: '', serverAddr: '', certSubject: '', certSerial: '', certIssuedAt: '', certExpiry: '', caCertPinned: true },
    Connect: null,
    Disconnect: null,
  });
}

const failure = () => screen.queryByTestId('connect-failure');
const headerButton = (name: string) => within(screen.getByRole('banner')).getByRole('button', { name });

describe('failed connect on the dashboard', () => {
  it('the automatic connect: the failure text and a "Forbind" that tries again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = enrolledDevice().respond({ Connect: fail('handshake did not complete after 5 attempts') }).install();
    render(App);
    await settle();
    // The header stays as it was: "Fejl", no mark.
    expect(screen.getByTestId('status-label').textContent).toBe('Fejl');
    expect(screen.queryByTestId('status-error')).toBeNull();
    const box = within(failure()!);
    expect(failure()!.closest('[role=alert]')).not.toBeNull();
    expect(box.getByTestId('connect-failure-text').textContent).toBe('handshake did not complete after 5 attempts');

    bridge.hold('Connect');
    await fireEvent.click(box.getByRole('button', { name: 'Forbind' }));
    expect(screen.getByTestId('status-label').textContent).toBe('Forbinder…');
    expect(failure()).toBeNull();
    bridge.resolve('Connect');
    await settle();
    expect(screen.getByTestId('status-label').textContent).toBe('Forbundet: ida@tarnwick.dk');
    expect(failure()).toBeNull();
    expect(screen.getAllByTestId('service-card')).toHaveLength(1);
    expect(bridge.callsOf('Connect')).toHaveLength(2);
  });

  it('the header\'s button: the same text on the dashboard and behind the header\'s ⓘ; a later failure replaces it', async () => {
    const bridge = enrolledDevice().respond({ Connect: null }).install();
    render(App);
    await settle();
    await fireEvent.click(headerButton('Afbryd'));
    await settle();
    expect(failure()).toBeNull();
    bridge.respond({ Connect: fail('dial udp: network unreachable') });
    await fireEvent.click(headerButton('Forbind'));
    await settle();
    expect(screen.getByTestId('connect-failure-text').textContent).toBe('dial udp: network unreachable');
    expect(screen.getByTestId('status-error').getAttribute('aria-label')).toBe('Fejl: dial udp: network unreachable');
    bridge.respond({ Connect: fail('<b>x</b>') });
    await fireEvent.click(within(failure()!).getByRole('button', { name: 'Forbind' }));
    await settle();
    expect(screen.getByTestId('connect-failure-text').textContent).toBe('<b>x</b>');
    expect(document.querySelector('main b')).toBeNull();
  });

  it('an "error" state from the backend alone shows the message without a failure text', async () => {
    const bridge = enrolledDevice().install();
    render(App);
    await settle();
    bridge.emit('tunnel:status', 'error');
    await settle();
    expect(failure()).not.toBeNull();
    expect(screen.queryByTestId('connect-failure-text')).toBeNull();
    bridge.emit('tunnel:status', 'disconnected');
    await settle();
    expect(failure()).toBeNull();
  });
});

describe('certificate that expires soon', () => {
  it.each([
    [30, 'Dit enhedscertifikat udløber om 30 dage. Derefter skal du logge ind igen for at forny det.'],
    [3, 'Dit enhedscertifikat udløber om 3 dage. Derefter skal du logge ind igen for at forny det.'],
    [1, 'Dit enhedscertifikat udløber om 1 dag. Derefter skal du logge ind igen for at forny det.'],
    [0, 'Dit enhedscertifikat udløber inden for et døgn. Derefter skal du logge ind igen for at forny det.'],
  ])('%d days left reads %j', (days, text) => {
    expect(expiryWarning(days)).toBe(text);
  });

  it.each([
    [{ expiresSoon: true, daysRemaining: 3 }, true],
    [{ expiresSoon: false, daysRemaining: 31 }, false],
    [{ expiresSoon: true, expired: true, daysRemaining: 0 }, false],
  ])('start-up with %j warns on the dashboard: %s', async (cert, warns) => {
    enrolledDevice(cert).install();
    render(App);
    await settle();
    expect(screen.queryByTestId('cert-warning')?.textContent ?? null).toBe(
      warns ? expiryWarning(3) : null,
    );
  });

  it('settings asks anew and warns next to the issued certificate; the dashboard follows', async () => {
    const bridge = enrolledDevice().install();
    render(App);
    await settle();
    expect(screen.queryByTestId('cert-warning')).toBeNull();
    bridge.respond({ GetCertStatus: { enrolled: true, expired: false, expiresSoon: true, daysRemaining: 2 } });
    await fireEvent.click(headerButton('Indstillinger'));
    await settle();
    expect(screen.getByText('✓ Certifikat udstedt')).toBeTruthy();
    expect(screen.getByTestId('cert-warning').textContent).toBe(expiryWarning(2));
    await fireEvent.click(screen.getByRole('button', { name: '← Tilbage' }));
    await settle();
    expect(screen.getByTestId('cert-warning').textContent).toBe(expiryWarning(2));
  });

  it('a failed status call in settings leaves the warning as it was', async () => {
    shared.certDaysLeft = 5;
    new FakeBridge().respond({ GetConfig: { serverAddr: '', username: '', services: [] }, GetDeviceInfo: fail('x'), GetCertStatus: fail('y') }).install();
    render(Settings);
    await settle();
    expect(screen.getByTestId('cert-warning').textContent).toBe(expiryWarning(5));
  });
});

describe('the header after a connect from the dashboard', () => {
  it('clears its ⓘ when the dashboard\'s "Forbind" starts a connect', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = enrolledDevice().respond({ Connect: fail('no route') }).install();
    render(App);
    await settle();
    await fireEvent.click(headerButton('Forbind'));
    await settle();
    expect(screen.getByTestId('status-error')).toBeTruthy();
    // Status events leave it.
    bridge.emit('tunnel:status', 'error');
    await settle();
    expect(screen.getByTestId('status-error')).toBeTruthy();
    bridge.respond({ Connect: null });
    await fireEvent.click(within(failure()!).getByRole('button', { name: 'Forbind' }));
    await settle();
    expect(screen.getByTestId('status-label').textContent).toBe('Forbundet: ida@tarnwick.dk');
    expect(screen.queryByTestId('status-error')).toBeNull();
  });
});
