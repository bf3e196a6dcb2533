// What the dashboard shows for each kind of service, and the remote desktop
// sizes it offers.
import type { Service, ServicePref } from './bridge';

export type OpenAction = 'rdp' | 'browser' | 'none';

export interface ServiceKind {
  icon: string;
  label: string;
  open: OpenAction;
}

const KINDS: Record<string, ServiceKind> = {
  'linux-desktop': { icon: '\u{1F5A5}\u{FE0F}', label: 'Linux Skrivebord', open: 'rdp' },
  drive: { icon: '\u{1F4BE}', label: 'Tarnwick Drev', open: 'browser' },
  email: { icon: '\u{2709}\u{FE0F}', label: 'E-mail', open: 'browser' },
};

/** Icon, label and action for a service type; unknown types show their own name. */
export function serviceKind(type: string): ServiceKind {
  return Object.hasOwn(KINDS, type) ? KINDS[type] : { icon: '\u{2B1C}', label: type, open: 'none' };
}

/** A service card and the key that keeps it across list refreshes. */
export interface CardEntry {
  key: string;
  service: Service;
}

/**
 * Keys the cards by service id, so that a refreshed list keeps the card (its
 * size choice and open dialog) of every service that is still listed. An id
 * that the list repeats gets a key of its own for each further entry: every
 * entry still gets its card, and a list from a faulty server cannot stop the
 * page with a duplicate key.
 */
export function cardEntries(list: readonly Service[]): CardEntry[] {
  const used = new Set<string>();
  return list.map((service) => {
    const id = String(service.id);
    let key = id;
    // Each key in use blocks at most one candidate, so this ends within list.length steps.
    for (let n = 1; used.has(key); n++) key = `${id}\u0000${n}`;
    used.add(key);
    return { key, service };
  });
}

export interface ScreenSize {
  label: string;
  width: number;
  height: number;
}

/** The sizes offered for a remote desktop; 0 by 0 is full screen. */
export const SCREEN_SIZES: readonly ScreenSize[] = [
  { label: 'Fuld skærm', width: 0, height: 0 },
  { label: '1920×1080', width: 1920, height: 1080 },
  { label: '1600×900', width: 1600, height: 900 },
  { label: '1280×800', width: 1280, height: 800 },
  { label: '1024×768', width: 1024, height: 768 },
];

/** A size choice as the card keeps it: width, "x", height. */
export function sizeKey(width: number, height: number): string {
  return `${width}x${height}`;
}

/** The choice a stored preference stands for; missing keys count as 0. */
export function prefKey(pref: ServicePref | null | undefined): string {
  return sizeKey(pref?.rdp_width ?? 0, pref?.rdp_height ?? 0);
}

/** The label of the entry matching the choice, or "Fuld skærm" when none does. */
export function currentSizeLabel(choice: string): string {
  return SCREEN_SIZES.find((s) => sizeKey(s.width, s.height) === choice)?.label ?? 'Fuld skærm';
}

/**
 * Whether the page itself may open an address in a new window of the web
 * view: only web addresses, so that a service entry cannot run script in
 * the page.
 */
export function isWebAddress(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'https:' || u.protocol === 'http:';
  } catch {
    return false;
  }
}
