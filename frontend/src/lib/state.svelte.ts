// State shared by all screens for the life of the page.
import type { Service, TunnelStatus } from './bridge';

export type View = 'enroll' | 'dashboard' | 'settings';

export interface SharedState {
  tunnelStatus: TunnelStatus;
  serviceList: Service[];
  currentView: View;
  currentUser: string;
  servicesError: string | null;
  enrollReason: 'expired' | null;
}

function initial(): SharedState {
  return {
    tunnelStatus: 'disconnected',
    serviceList: [],
    currentView: 'dashboard',
    currentUser: '',
    servicesError: null,
    enrollReason: null,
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

/** Back to the values at page load (used by tests). */
export function resetSharedState(): void {
  Object.assign(shared, initial());
}
