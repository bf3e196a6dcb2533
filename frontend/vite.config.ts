import { defineConfig, loadEnv, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

// The page's built-in server, the base address of every enrollment: the
// local development server unless the build is told another one, for
// example VITE_SERVER_URL=https://connect.example.org (environment or .env).
const LOCAL_SERVER_URL = 'https://localhost:1337';

function serverUrl(mode: string): string {
  const url = loadEnv(mode, '.', 'VITE_').VITE_SERVER_URL || LOCAL_SERVER_URL;
  return url.replace(/\/+$/, '');
}

// Writes the built-in server's address to dist/server-url.txt (one line),
// so that tools learn it from the build instead of from the sources. The
// file is beside the page, not part of it: the program embeds index.html
// and assets/ only.
function serverUrlFile(url: string): Plugin {
  return {
    name: 'tarnwick-server-url-file',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'server-url.txt', source: url + '\n' });
    },
  };
}

// The program embeds dist/ as it is: index.html, one script and one style
// sheet under /assets/. Keep it to those three files plus the icon.
export default defineConfig(({ mode }) => {
  const url = serverUrl(mode);
  return {
    plugins: [svelte(), svelteTesting(), serverUrlFile(url)],
    define: { __TW_SERVER_URL__: JSON.stringify(url) },
    base: '/',
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      assetsDir: 'assets',
      modulePreload: { polyfill: false },
      assetsInlineLimit: 0,
    },
    test: {
      environment: 'jsdom',
      include: ['tests/**/*.test.ts'],
      setupFiles: ['tests/setup.ts'],
      restoreMocks: true,
    },
  };
});
