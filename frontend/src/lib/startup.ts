// What the page does once, right after the root is mounted: find out whether
// the device is enrolled, load the state, connect the tunnel automatically
// and subscribe to the backend's events.
import { getBackend, getEvents, type Backend } from './bridge';
import { connectTunnel } from './connection';
import { setCertStatus, setServices, shared } from './state.svelte';

async function loadServicesAndUser(backend: Backend): Promise<void> {
  await Promise.all([
    backend.GetServices().then(setServices, () => {}),
    backend.GetConfig().then((cfg) => {
      shared.currentUser = cfg?.username ?? '';
    }, () => {}),
  ]);
}

function subscribe(): void {
  const events = getEvents();
  if (!events) return;
  events.on('tunnel:status', (status) => {
    shared.tunnelStatus = status;
  });
  events.on('enrolled', () => {
    shared.currentView = 'dashboard';
    const backend = getBackend();
    if (backend) void loadServicesAndUser(backend);
  });
  events.on('services:updated', () => {
    shared.servicesError = null;
    getBackend()?.GetServices().then(setServices, () => {});
  });
  events.on('services:error', (message) => {
    shared.servicesError = message;
  });
}

/**
 * Runs the start-up sequence. A failed call ends it quietly: no automatic
 * connect and no event handlers then.
 */
export async function startUp(): Promise<void> {
  const backend = getBackend();
  if (!backend) return;
  let initialStatus: string;
  try {
    if (!(await backend.IsEnrolled())) {
      shared.currentView = 'enroll';
      return;
    }
    const cert = await backend.GetCertStatus();
    if (cert?.expired) {
      shared.enrollReason = 'expired';
      shared.currentView = 'enroll';
      return;
    }
    setCertStatus(cert);
    initialStatus = await backend.GetTunnelStatus();
    shared.tunnelStatus = initialStatus;
    setServices(await backend.GetServices());
    const cfg = await backend.GetConfig();
    shared.currentUser = cfg?.username ?? '';
  } catch {
    return;
  }
  if (initialStatus !== 'connected') {
    const failure = await connectTunnel(backend);
    if (failure !== null) console.error('Auto-connect failed:', failure);
  }
  subscribe();
}
