import { afterEach, expect } from 'vitest';
import { resetSharedState } from '../src/lib/state.svelte';
import { removeBridge, takeContractViolations } from './fakeBridge';

afterEach(() => {
  removeBridge();
  resetSharedState();
  expect(takeContractViolations(), 'answers the backend never gives').toEqual([]);
});
