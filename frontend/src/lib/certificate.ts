// The warning shown while the device certificate expires soon.

/** The warning for a certificate with this many whole days left (0: less than a day). */
export function expiryWarning(days: number): string {
  const when = days <= 0 ? 'inden for et døgn' : days === 1 ? 'om 1 dag' : `om ${days} dage`;
  return `Dit enhedscertifikat udløber ${when}. Derefter skal du logge ind igen for at forny det.`;
}
