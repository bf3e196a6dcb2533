// State shared by all screens for the life of the page.
import type { CertStatus, Service, TunnelStatus } from './bridge';

export type View = 'enroll' | 'dashboard' | 'settings';

export interface SharedState {
  tunnelStatus: TunnelStatus;
  serviceList: Service[];
  currentView: View;
  currentUser: string;
  servicesError: string | null;
  enrollReason: 'expired' | null;
  /**
   * The failure text of the page's last connect or disconnect (the
   * automatic one included), shown on the dashboard while the tunnel is in
   * "error"; null when there is none.
   */
  connectError: string | null;
  /** Whole days left while the device certificate expires soon; null otherwise. */
  certDaysLeft: number | null;
}

function initial(): SharedState {
  return {
    tunnelStatus: 'disconnected',
    serviceList: [],
    currentView: 'dashboard',
    currentUser: '',
    servicesError: null,
    enrollReason: null,
    connectError: null,
    certDaysLeft: null,
  };
}

export const shared: SharedState = $state(initial());

/** True exactly while the tunnel is connected. */
export function isConnected(): boolean {
  return shared.tunnelStatus === 'connected';
}

/** The service list as stored: the backend sends null for an absent list. */
export function setServices(list: Service[] | null | undefined): void {
  shared.serviceList = Array.isArray(list) ? list : [];
}

/** Keeps the warning about a certificate that expires soon in step with a status record. */
export function setCertStatus(cert: CertStatus | null | undefined): void {
  shared.certDaysLeft =
    cert && cert.expiresSoon && !cert.expired ? Math.max(0, Math.floor(Number(cert.daysRemaining) || 0)) : null;
}

/** Back to the values at page load (used by tests). */
export function resetSharedState(): void {
  Object.assign(shared, initial());
}
