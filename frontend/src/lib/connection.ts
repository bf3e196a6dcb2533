// Connecting and disconnecting the tunnel from the page. Every road (the
// start-up's automatic connect, the header's button, the dashboard's
// button after a failure) sets the shared status the same way and keeps
// the failure text for the dashboard.
import { failureText, type Backend } from './bridge';
import { shared } from './state.svelte';

/** Connects; resolves with the failure text, or null on success. */
export async function connectTunnel(backend: Backend): Promise<string | null> {
  shared.tunnelStatus = 'connecting';
  shared.connectError = null;
  try {
    await backend.Connect();
    shared.tunnelStatus = 'connected';
    return null;
  } catch (reason) {
    const text = failureText(reason);
    shared.connectError = text;
    shared.tunnelStatus = 'error';
    return text;
  }
}

/** Disconnects; resolves with the failure text, or null on success. */
export async function disconnectTunnel(backend: Backend): Promise<string | null> {
  try {
    await backend.Disconnect();
    shared.tunnelStatus = 'disconnected';
    shared.connectError = null;
    return null;
  } catch (reason) {
    const text = failureText(reason);
    shared.connectError = text;
    shared.tunnelStatus = 'error';
    return text;
  }
}
