import { afterEach } from 'vitest';
import { resetSharedState } from '../src/lib/state.svelte';
import { removeBridge } from './fakeBridge';

afterEach(() => {
  removeBridge();
  resetSharedState();
});
