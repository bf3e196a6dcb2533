/// <reference types="svelte" />
/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Base address of the connection server that enrollment talks to. */
  readonly VITE_SERVER_URL?: string;
  /** Example address shown in the empty e-mail field. */
  readonly VITE_EMAIL_PLACEHOLDER?: string;
}

/** The built-in server's base address, set by the build (vite.config.ts). */
declare const __TW_SERVER_URL__: string;

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
