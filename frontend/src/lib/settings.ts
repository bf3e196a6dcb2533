// Build-time settings. A build for another server sets them in the
// environment, for example VITE_SERVER_URL=https://connect.example.org.

function trimSlashes(url: string): string {
  return url.replace(/\/+$/, '');
}

/** Base address of the connection server; the first argument of every enrollment. */
export const SERVER_URL: string = trimSlashes(import.meta.env.VITE_SERVER_URL || 'https://localhost:1337');

/** Example address shown in the empty e-mail field. */
export const EMAIL_PLACEHOLDER: string = import.meta.env.VITE_EMAIL_PLACEHOLDER || 'navn@tarnwick.dk';
