// Build-time settings. A build for another server sets them in the
// environment, for example VITE_SERVER_URL=https://connect.example.org.

/**
 * Base address of the connection server; the first argument of every
 * enrollment. Fixed by the build (vite.config.ts), which also writes it to
 * dist/server-url.txt.
 */
export const SERVER_URL: string = __TW_SERVER_URL__;

/** Example address shown in the empty e-mail field. */
export const EMAIL_PLACEHOLDER: string = import.meta.env.VITE_EMAIL_PLACEHOLDER || 'navn@tarnwick.dk';
