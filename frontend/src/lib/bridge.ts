// The one place that touches the window shell's bridge. The shell puts
// `window.tarnwick` on the page: `backend` holds the App methods by name,
// `events` the subscription to the backend's named events and `openURL`
// hands an address to the default browser. Any of them may be missing; the
// page then runs without that part.

/** The tunnel state as the backend reports it. Unknown texts are carried as they are. */
export type TunnelStatus = 'disconnected' | 'connecting' | 'connected' | 'error' | (string & {});

/** One entry of the service list. */
export interface Service {
  id: string;
  type: string;
  name: string;
  endpoint: string;
  icon: string;
  enabled: boolean;
  rdp_user?: string;
  rdp_pass?: string;
}

/** The remote desktop size chosen for one service; a missing key means 0. */
export interface ServicePref {
  rdp_width?: number;
  rdp_height?: number;
}

/** The part of the configuration that the page may see. */
export interface PublicConfig {
  serverAddr: string;
  username: string;
  services: Service[] | null;
}

export interface CertStatus {
  enrolled: boolean;
  expired: boolean;
  expiresSoon: boolean;
  daysRemaining: number;
}

export interface DeviceInfo {
  enrolled: boolean;
  username: string;
  serverAddr: string;
  certSubject: string;
  certSerial: string;
  certIssuedAt: string;
  certExpiry: string;
  caCertPinned: boolean;
}

/** The App methods. Each resolves with its JSON result or rejects with the error's text. */
export interface Backend {
  Connect(): Promise<null>;
  Disconnect(): Promise<null>;
  Enroll(serverURL: string, email: string, password: string, code: string): Promise<null>;
  GetAppVersion(): Promise<string>;
  GetCertStatus(): Promise<CertStatus>;
  GetConfig(): Promise<PublicConfig>;
  GetDeviceInfo(): Promise<DeviceInfo>;
  GetRDPResolution(serviceID: string): Promise<ServicePref>;
  GetServices(): Promise<Service[] | null>;
  GetTunnelStatus(): Promise<TunnelStatus>;
  IsEnrolled(): Promise<boolean>;
  MountDrive(): Promise<null>;
  RDPConnect(serviceID: string): Promise<null>;
  ResetEnrollment(): Promise<null>;
  SaveConfig(serverAddr: string, username: string): Promise<null>;
  SetRDPResolution(serviceID: string, width: number, height: number): Promise<null>;
  UnmountDrive(): Promise<null>;
}

/** Arguments of each backend event, in order. */
export interface BackendEvents {
  'tunnel:status': [status: TunnelStatus];
  enrolled: [config: PublicConfig];
  'services:updated': [unused: null];
  'services:error': [message: string];
}

export type EventName = keyof BackendEvents;

export interface Events {
  on<N extends EventName>(name: N, handler: (...args: BackendEvents[N]) => void): () => void;
}

export interface Bridge {
  backend?: Backend;
  events?: Events;
  openURL?: (url: string) => void;
}

declare global {
  interface Window {
    tarnwick?: Bridge;
  }
}

/** The backend's methods, or null when the page runs without a backend. */
export function getBackend(): Backend | null {
  return window.tarnwick?.backend ?? null;
}

/** The shell's event subscription, or null when there is none. */
export function getEvents(): Events | null {
  return window.tarnwick?.events ?? null;
}

/** The shell's open-in-browser operation, or null when there is none. */
export function getOpenURL(): ((url: string) => void) | null {
  const bridge = window.tarnwick;
  const open = bridge?.openURL;
  return typeof open === 'function' ? (url) => open.call(bridge, url) : null;
}

/**
 * The text of a failed call. The backend rejects with a plain string; any
 * other value is turned into text, and a failure without a value is "".
 */
export function failureText(reason: unknown): string {
  if (reason === undefined || reason === null) return '';
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
