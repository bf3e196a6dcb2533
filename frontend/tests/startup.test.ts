import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import App from '../src/App.svelte';
import { shared } from '../src/lib/state.svelte';
import { FakeBridge, fail, service, settle, type Method } from './fakeBridge';

const SERVICES = [service('s1', 'linux-desktop', 'Udvikler-PC'), service('s2', 'email', 'Webmail', 'https://mail.test')];
const EVENT_ORDER = ['tunnel:status', 'enrolled', 'services:updated', 'services:error'];

/** A bridge for an enrolled device whose certificate is valid. */
function enrolledDevice(status = 'disconnected'): FakeBridge {
  return new FakeBridge().respond({
    IsEnrolled: true,
    GetCertStatus: { enrolled: true, expired: false, expiresSoon: false, daysRemaining: 200 },
    GetTunnelStatus: status,
    GetServices: SERVICES,
    GetConfig: { serverAddr: 'https://srv.test', username: 'ida@tarnwick.dk', services: SERVICES },
    GetAppVersion: '1.2.3',
    Connect: null,
    Disconnect: null,
    GetRDPResolution: {},
  });
}

const statusLabel = () => screen.getByTestId('status-label');
const connectButton = () => within(screen.getByRole('banner')).getByRole('button', { name: /^(Forbind|Afbryd)$/ });

describe('start-up', () => {
  it('with no backend shows the header and an empty dashboard, and the button does nothing', async () => {
    render(App);
    await settle();
    expect(statusLabel().textContent).toBe('Ikke forbundet');
    expect(screen.getByTestId('status-dot').className).toContain('orange');
    await fireEvent.click(connectButton());
    await settle();
    expect(statusLabel().textContent).toBe('Ikke forbundet');
    expect(screen.queryByTestId('service-grid')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Om Tarnwick Connect' }));
    expect(screen.getByText('Version …')).toBeTruthy();
  });

  it('sends a device that is not enrolled to enrollment, after showing the header meanwhile', async () => {
    const bridge = new FakeBridge().respond({ GetAppVersion: '1.2.3' }).install();
    render(App);
    await settle();
    expect(statusLabel().textContent).toBe('Ikke forbundet');
    bridge.resolve('IsEnrolled', false);
    await settle();
    expect(screen.queryByTestId('status-label')).toBeNull();
    expect(screen.getByRole('button', { name: 'Næste' })).toBeTruthy();
    expect(bridge.methodsCalled()).not.toContain('GetCertStatus');
    expect(bridge.subscriptions).toEqual([]);
  });

  it('sends a device with an expired certificate to enrollment with the notice and no connect', async () => {
    const bridge = enrolledDevice()
      .respond({ GetCertStatus: { enrolled: true, expired: true, expiresSoon: false, daysRemaining: 0 } })
      .install();
    render(App);
    await settle();
    expect(shared.enrollReason).toBe('expired');
    expect(screen.getByText('Dit enhedscertifikat er udløbet. Log ind for at forny det.')).toBeTruthy();
    expect(bridge.methodsCalled()).not.toContain('Connect');
    expect(bridge.subscriptions).toEqual([]);
  });

  it('does not connect when the tunnel is already up, and names the user', async () => {
    const bridge = enrolledDevice('connected').install();
    render(App);
    await settle();
    expect(bridge.methodsCalled()).not.toContain('Connect');
    expect(statusLabel().textContent).toBe('Forbundet: ida@tarnwick.dk');
    expect(screen.getAllByTestId('service-card')).toHaveLength(2);
    expect(bridge.subscriptions).toEqual(EVENT_ORDER);
  });

  it('connects automatically and subscribes to events only after the connect has answered', async () => {
    const bridge = enrolledDevice().hold('Connect').install();
    render(App);
    await settle();
    expect(bridge.methodsCalled().filter((m) => m !== 'GetAppVersion')).toEqual([
      'IsEnrolled', 'GetCertStatus', 'GetTunnelStatus', 'GetServices', 'GetConfig', 'Connect',
    ]);
    expect(statusLabel().textContent).toBe('Forbinder…');
    expect(bridge.subscriptions).toEqual([]);
    bridge.resolve('Connect');
    await settle();
    expect(statusLabel().textContent).toBe('Forbundet: ida@tarnwick.dk');
    expect(bridge.subscriptions).toEqual(EVENT_ORDER);
  });

  it('shows "Fejl" without the ⓘ mark when the automatic connect fails, and logs the failure', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = enrolledDevice().respond({ Connect: fail('handshake timed out') }).install();
    render(App);
    await settle();
    expect(log).toHaveBeenCalledWith('Auto-connect failed:', 'handshake timed out');
    expect(statusLabel().textContent).toBe('Fejl');
    expect(statusLabel().getAttribute('title')).toBeNull();
    expect(screen.queryByTestId('status-error')).toBeNull();
    expect(screen.getByTestId('status-dot').className).toContain('red');
    expect(connectButton().textContent?.trim()).toBe('Forbind');
    expect(bridge.subscriptions).toEqual(EVENT_ORDER);
  });

  it.each<Method>(['IsEnrolled', 'GetCertStatus', 'GetTunnelStatus', 'GetServices', 'GetConfig'])(
    'stops quietly when %s fails: no connect, no handlers',
    async (method) => {
      const bridge = enrolledDevice().respond({ [method]: fail('boom') }).install();
      render(App);
      await settle();
      expect(bridge.methodsCalled()).not.toContain('Connect');
      expect(bridge.subscriptions).toEqual([]);
      expect(shared.currentView).toBe('dashboard');
    },
  );
});

describe('backend events', () => {
  async function started(): Promise<FakeBridge> {
    const bridge = enrolledDevice().install();
    render(App);
    await settle();
    return bridge;
  }

  it('tunnel:status replaces the state, and unknown states show as they are', async () => {
    const bridge = await started();
    bridge.emit('tunnel:status', 'disconnected');
    await settle();
    expect(statusLabel().textContent).toBe('Ikke forbundet');
    bridge.emit('tunnel:status', 'halvt-oppe');
    await settle();
    expect(statusLabel().textContent).toBe('halvt-oppe');
    expect(screen.getByTestId('status-dot').className).toContain('none');
  });

  it('services:error shows the warning until services:updated clears it and reloads the list', async () => {
    const bridge = await started();
    bridge.emit('services:error', 'services request: 503');
    await settle();
    expect(screen.getByText('⚠ Tjenester ikke opdateret: services request: 503')).toBeTruthy();
    bridge.respond({ GetServices: [service('s9', 'drive', 'Drev', 'https://dav.test')] });
    bridge.emit('services:updated', null);
    await settle();
    expect(screen.queryByText(/Tjenester ikke opdateret/)).toBeNull();
    expect(screen.getAllByTestId('service-card').map((c) => c.dataset.serviceId)).toEqual(['s9']);
  });

  it('enrolled shows the dashboard and reloads the list and user name side by side', async () => {
    const bridge = await started();
    await fireEvent.click(screen.getAllByRole('button', { name: 'Indstillinger' })[0]);
    expect(shared.currentView).toBe('settings');
    bridge.hold('GetServices', 'GetConfig');
    bridge.emit('enrolled', { serverAddr: '', username: '', services: [] });
    await settle();
    expect(shared.currentView).toBe('dashboard');
    expect(bridge.pendingCount('GetServices')).toBe(1);
    expect(bridge.pendingCount('GetConfig')).toBe(1);
    bridge.resolve('GetConfig', { serverAddr: '', username: '', services: null });
    bridge.resolve('GetServices', null);
    await settle();
    expect(shared.currentUser).toBe('');
    expect(shared.serviceList).toEqual([]);
    expect(screen.getByText('Ingen tjenester tilgængelige.')).toBeTruthy();
  });
});
