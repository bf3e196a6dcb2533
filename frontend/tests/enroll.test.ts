import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import Enroll from '../src/components/Enroll.svelte';
import { SERVER_URL } from '../src/lib/settings';
import { shared } from '../src/lib/state.svelte';
import { FAILURES } from './bridgeContract';
import { FakeBridge, fail, service, settle } from './fakeBridge';

const emailField = () => screen.getByLabelText('E-mail') as HTMLInputElement;
const passwordField = () => screen.getByLabelText('Adgangskode') as HTMLInputElement;
const codeField = () => screen.getByLabelText('Engangskode') as HTMLInputElement;
const errorBox = () => screen.queryByRole('alert')?.textContent ?? '';

async function fillCredentials(email = 'ida@tarnwick.dk', password = 'hemmelig'): Promise<void> {
  await fireEvent.input(emailField(), { target: { value: email } });
  await fireEvent.input(passwordField(), { target: { value: password } });
}

/** Submits with the Enter key's road: the form's submit. */
async function submit(field: HTMLInputElement): Promise<void> {
  await fireEvent.submit(field.form!);
  await settle();
}

/** A screen that has reached the code step after the server asked for a code. */
async function atCodeStep(bridge: FakeBridge): Promise<void> {
  bridge.respond({ Enroll: (...args: unknown[]) => (args[3] === '' ? fail(FAILURES.mfaRequired) : null) });
  render(Enroll);
  await fillCredentials();
  await submit(passwordField());
  expect(screen.getByText('En engangskode er sendt til dit mobilnummer')).toBeTruthy();
}

describe('enrollment: credentials step', () => {
  it('asks for both fields before calling the backend', async () => {
    const bridge = new FakeBridge().respond({ GetAppVersion: '1.0' }).install();
    render(Enroll);
    await fireEvent.input(emailField(), { target: { value: 'ida@tarnwick.dk' } });
    await submit(emailField());
    expect(errorBox()).toBe('Udfyld e-mail og adgangskode.');
    expect(bridge.methodsCalled()).toEqual(['GetAppVersion']);
  });

  it.each([
    [FAILURES.wrongCredentials, FAILURES.wrongCredentials],
    [FAILURES.tooManyAttempts, FAILURES.tooManyAttempts],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    ['', 'Tilmelding mislykkedes.'],
    [undefined, 'Tilmelding mislykkedes.'],
  ])('failure %j shows %j, empties the password and keeps the e-mail', async (failure, shown) => {
    new FakeBridge().respond({ GetAppVersion: '1.0', Enroll: fail(failure) }).install();
    const { container } = render(Enroll);
    await fillCredentials();
    await submit(passwordField());
    expect(errorBox()).toBe(shown);
    expect(container.querySelector('img')).toBeNull();
    expect(passwordField().value).toBe('');
    expect(emailField().value).toBe('ida@tarnwick.dk');
  });

  it('is disabled while the call runs and succeeds straight to the dashboard', async () => {
    shared.currentView = 'enroll';
    const bridge = new FakeBridge().respond({ GetAppVersion: '1.0', GetServices: [service('a', 'drive', 'Drev')] });
    bridge.install();
    render(Enroll);
    await fillCredentials();
    await submit(passwordField());
    expect(bridge.callsOf('Enroll')).toEqual([[SERVER_URL, 'ida@tarnwick.dk', 'hemmelig', '']]);
    const sending = screen.getByRole('button', { name: /Sender…/ });
    expect(sending).toHaveProperty('disabled', true);
    expect([emailField(), passwordField()].every((f) => f.disabled)).toBe(true);
    await submit(passwordField()); // Enter again while busy: no second call
    expect(bridge.callsOf('Enroll')).toHaveLength(1);
    bridge.resolve('Enroll');
    await settle();
    expect(shared.currentView).toBe('dashboard');
    expect(shared.currentUser).toBe('ida@tarnwick.dk');
    expect(shared.serviceList.map((s) => s.id)).toEqual(['a']);
  });
});

describe('enrollment: code step', () => {
  it('moves to the code step on "mfa_required" with no error, and sends the same credentials with the code', async () => {
    shared.enrollReason = 'expired';
    const bridge = new FakeBridge().respond({ GetAppVersion: '1.0', GetServices: [] }).install();
    await atCodeStep(bridge);
    expect(errorBox()).toBe('');
    expect(codeField().value).toBe('');
    expect(codeField().maxLength).toBe(8);
    expect(screen.getByText('Dit enhedscertifikat er udløbet. Log ind for at forny det.')).toBeTruthy();
    await submit(codeField());
    expect(errorBox()).toBe('Indtast din engangskode.');
    await fireEvent.input(codeField(), { target: { value: '123456' } });
    await submit(codeField());
    expect(bridge.callsOf('Enroll')[1]).toEqual([SERVER_URL, 'ida@tarnwick.dk', 'hemmelig', '123456']);
    expect(shared.currentView).toBe('dashboard');
    expect(shared.enrollReason).toBeNull();
  });

  it.each([
    [FAILURES.mfaRequired, 'Kode ugyldig eller udløbet — en ny kode er sendt til dit nummer.', ''],
    [FAILURES.wrongCredentials, 'Forkert adgangskode. Gå tilbage og prøv igen.', '123456'],
    ['bad credentials', 'Forkert adgangskode. Gå tilbage og prøv igen.', '123456'],
    ['server said UNAUTHORIZED', 'Forkert adgangskode. Gå tilbage og prøv igen.', '123456'],
    ['Ugyldig', 'Ugyldig', '123456'],
    [FAILURES.noAccess, FAILURES.noAccess, '123456'],
    ['', 'Tilmelding mislykkedes.', '123456'],
  ])('failure %j shows %j', async (failure, shown, codeAfter) => {
    const bridge = new FakeBridge().respond({ GetAppVersion: '1.0' }).install();
    await atCodeStep(bridge);
    bridge.respond({ Enroll: fail(failure) });
    await fireEvent.input(codeField(), { target: { value: '123456' } });
    await submit(codeField());
    expect(errorBox()).toBe(shown);
    expect(codeField().value).toBe(codeAfter);
  });

  it('"← Tilbage" returns with e-mail and password kept and the error gone', async () => {
    const bridge = new FakeBridge().respond({ GetAppVersion: '1.0' }).install();
    await atCodeStep(bridge);
    bridge.respond({ Enroll: fail(FAILURES.wrongCredentials) });
    await fireEvent.input(codeField(), { target: { value: '42' } });
    await submit(codeField());
    await fireEvent.click(screen.getByRole('button', { name: '← Tilbage' }));
    expect(errorBox()).toBe('');
    expect(emailField().value).toBe('ida@tarnwick.dk');
    expect(passwordField().value).toBe('hemmelig');
    expect(screen.getByText('Log ind med dine Tarnwick-oplysninger')).toBeTruthy();
  });
});

describe('enrollment with no backend', () => {
  it('walks both steps without calls and shows no version line', async () => {
    shared.currentView = 'enroll';
    render(Enroll);
    expect(screen.queryByText(/^Version/)).toBeNull();
    expect(screen.getByText(`Forbinder til ${SERVER_URL}`)).toBeTruthy();
    await fillCredentials();
    await submit(passwordField());
    await fireEvent.input(codeField(), { target: { value: '1' } });
    await submit(codeField());
    expect(shared.currentView).toBe('dashboard');
  });
});

describe('expired certificate', () => {
  it('shows the renewal subtitle; without the reason the ordinary one', async () => {
    shared.enrollReason = 'expired';
    const first = render(Enroll);
    expect(screen.getByText('Log ind igen for at udstede nyt certifikat')).toBeTruthy();
    first.unmount();
    shared.enrollReason = null;
    render(Enroll);
    expect(screen.getByText('Log ind med dine Tarnwick-oplysninger')).toBeTruthy();
    expect(screen.queryByText(/udløbet/)).toBeNull();
  });
});
