import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import Header from '../src/components/Header.svelte';
import { shared } from '../src/lib/state.svelte';
import { FakeBridge, fail, settle } from './fakeBridge';

const label = () => screen.getByTestId('status-label');
const dot = () => screen.getByTestId('status-dot');
const button = () => screen.getByRole('button', { name: /^(Forbind|Afbryd)$/ });
/** The drawn ⓘ after the label: a button that names and shows the failure. */
const errorInfo = () => screen.queryByTestId('status-error');

describe('header status line', () => {
  it.each([
    ['disconnected', '', 'Ikke forbundet', 'orange', 'Forbind'],
    ['connecting', 'ida@tarnwick.dk', 'Forbinder…', 'light', 'Forbind'],
    ['connected', '', 'Forbundet', 'green', 'Afbryd'],
    ['connected', 'ida@tarnwick.dk', 'Forbundet: ida@tarnwick.dk', 'green', 'Afbryd'],
    ['error', 'ida@tarnwick.dk', 'Fejl', 'red', 'Forbind'],
    ['<b>odd</b>', '', '<b>odd</b>', 'none', 'Forbind'],
  ])('%s with user %j reads %j', async (status, user, text, colour, buttonText) => {
    shared.tunnelStatus = status;
    shared.currentUser = user;
    render(Header);
    expect(label().textContent).toBe(text);
    expect(dot().className).toContain(colour);
    expect(button().textContent?.trim()).toBe(buttonText);
    expect(label().querySelector('b')).toBeNull();
  });
});

describe('connect button', () => {
  it('connects, shows a failure as the label tooltip behind a drawn ⓘ, and clears it on the next press', async () => {
    const bridge = new FakeBridge().respond({ GetAppVersion: '1.0' }).install();
    render(Header);
    await fireEvent.click(button());
    expect(label().textContent).toBe('Forbinder…');
    expect(button()).toHaveProperty('disabled', true);
    bridge.reject('Connect', 'no route to server');
    await settle();
    expect(label().textContent).toBe('Fejl');
    expect(label().getAttribute('title')).toBe('no route to server');
    expect(errorInfo()?.getAttribute('aria-label')).toBe('Fejl: no route to server');
    expect(errorInfo()?.querySelector('svg')).not.toBeNull();
    expect(screen.getByRole('tooltip').textContent).toBe('no route to server');
    expect(button()).toHaveProperty('disabled', false);

    // The last error outlives status events from the backend.
    shared.tunnelStatus = 'disconnected';
    await settle();
    expect(label().textContent).toBe('Ikke forbundet');
    expect(errorInfo()).not.toBeNull();

    await fireEvent.click(button());
    expect(label().textContent).toBe('Forbinder…');
    expect(label().getAttribute('title')).toBeNull();
    expect(errorInfo()).toBeNull();
    bridge.resolve('Connect');
    await settle();
    expect(label().textContent).toBe('Forbundet');
    expect(button().textContent?.trim()).toBe('Afbryd');
  });

  it('disconnects; a failed disconnect leaves "Forbind" so the next press connects', async () => {
    shared.tunnelStatus = 'connected';
    const bridge = new FakeBridge().respond({ GetAppVersion: '1.0', Disconnect: fail('tunnel busy') }).install();
    render(Header);
    await fireEvent.click(button());
    await settle();
    expect(label().textContent).toBe('Fejl');
    expect(label().getAttribute('title')).toBe('tunnel busy');
    expect(errorInfo()).not.toBeNull();
    bridge.respond({ Connect: null });
    await fireEvent.click(button());
    await settle();
    expect(bridge.methodsCalled()).toEqual(['GetAppVersion', 'Disconnect', 'Connect']);
    bridge.respond({ Disconnect: null });
    await fireEvent.click(button());
    await settle();
    expect(label().textContent).toBe('Ikke forbundet');
  });
});

describe('about box', () => {
  it('shows the version and closes by "Luk" or a click outside the box only', async () => {
    new FakeBridge().respond({ GetAppVersion: '<i>2.0.1</i>' }).install();
    render(Header);
    await settle();
    const openAbout = () => fireEvent.click(screen.getByRole('button', { name: 'Om Tarnwick Connect' }));
    await openAbout();
    expect(screen.getByText('Version <i>2.0.1</i>')).toBeTruthy();
    await fireEvent.click(screen.getByRole('dialog'));
    expect(screen.queryByRole('dialog')).not.toBeNull();
    await fireEvent.click(screen.getByTestId('about-overlay'));
    expect(screen.queryByRole('dialog')).toBeNull();
    await openAbout();
    await fireEvent.click(screen.getByRole('button', { name: 'Luk' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps "…" when the version cannot be read', async () => {
    new FakeBridge().respond({ GetAppVersion: fail('x') }).install();
    render(Header);
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Om Tarnwick Connect' }));
    expect(screen.getByText('Version …')).toBeTruthy();
  });

  it('settings button opens the settings screen', async () => {
    render(Header);
    await fireEvent.click(screen.getByRole('button', { name: 'Indstillinger' }));
    expect(shared.currentView).toBe('settings');
  });
});
