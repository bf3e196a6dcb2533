// A scripted stand-in for the window shell's bridge. It records every call;
// a call is answered by the responder set for its method, or else stays
// pending until the test resolves or rejects it. Its methods are the
// backend's (bridgeContract.ts): arguments that do not fit are rejected as
// the real bridge rejects them, and a test that resolves a call with a
// value the backend never answers is failed after it (setup.ts).
import type { Backend, BackendEvents, Bridge, EventName } from '../src/lib/bridge';
import { CONTRACT, argumentsError, contractMethod, shapeError } from './bridgeContract';

export type Method = keyof Backend;

/** A responder's way of saying "reject with this text". */
export class Fail {
  constructor(readonly text: unknown) {}
}

export const fail = (text: unknown): Fail => new Fail(text);

type Responder = unknown | ((...args: unknown[]) => unknown);

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

const METHODS = CONTRACT.methods.map((m) => m.name as Method);

// Answers given since the last take that the backend could never give.
const violations: string[] = [];

/** The answers that broke the contract since the last call, emptied. */
export function takeContractViolations(): string[] {
  return violations.splice(0);
}

function checked(method: Method, value: unknown): unknown {
  const type = contractMethod(method)?.result ?? 'unknown';
  const e = shapeError(value, type, `${method}'s answer`);
  if (e) violations.push(e);
  return value;
}

export class FakeBridge {
  readonly calls: { method: Method; args: unknown[] }[] = [];
  readonly subscriptions: string[] = [];
  readonly opened: string[] = [];
  private readonly responders = new Map<Method, Responder>();
  private readonly pending = new Map<Method, Pending[]>();
  private readonly listeners = new Map<string, Set<(...args: unknown[]) => void>>();

  /** Answers for methods, by name: a value, fail(text), or a function of the arguments giving either. */
  respond(answers: Partial<Record<Method, Responder>>): this {
    for (const [method, answer] of Object.entries(answers)) this.responders.set(method as Method, answer);
    return this;
  }

  /** Lets calls of these methods wait for resolve()/reject(). */
  hold(...methods: Method[]): this {
    for (const m of methods) this.responders.delete(m);
    return this;
  }

  callsOf(method: Method): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }

  methodsCalled(): Method[] {
    return this.calls.map((c) => c.method);
  }

  /** Resolves the oldest pending call of the method. */
  resolve(method: Method, value: unknown = null): void {
    this.take(method).resolve(checked(method, value));
  }

  /** Rejects the oldest pending call of the method with a plain text, as the shell does. */
  reject(method: Method, text: unknown): void {
    this.take(method).reject(text);
  }

  pendingCount(method: Method): number {
    return this.pending.get(method)?.length ?? 0;
  }

  emit<N extends EventName>(name: N, ...args: BackendEvents[N]): void {
    for (const handler of this.listeners.get(name) ?? []) handler(...args);
  }

  /** Puts the bridge on the window: with events and openURL unless told otherwise. */
  install(parts: { events?: boolean; openURL?: boolean } = {}): this {
    const bridge: Bridge = { backend: this.backend() };
    if (parts.events !== false) {
      bridge.events = {
        on: (name, handler) => {
          this.subscriptions.push(name);
          const set = this.listeners.get(name) ?? new Set();
          set.add(handler as (...args: unknown[]) => void);
          this.listeners.set(name, set);
          return () => set.delete(handler as (...args: unknown[]) => void);
        },
      };
    }
    if (parts.openURL !== false) bridge.openURL = (url) => void this.opened.push(url);
    window.tarnwick = bridge;
    return this;
  }

  private take(method: Method): Pending {
    const queue = this.pending.get(method);
    const next = queue?.shift();
    if (!next) throw new Error(`no pending ${method} call`);
    return next;
  }

  private backend(): Backend {
    const backend: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
    for (const method of METHODS) {
      backend[method] = (...args: unknown[]) => {
        this.calls.push({ method, args });
        const badArgs = argumentsError(contractMethod(method)!, args);
        if (badArgs) return Promise.reject(badArgs);
        if (this.responders.has(method)) {
          let answer = this.responders.get(method);
          if (typeof answer === 'function') answer = answer(...args);
          return answer instanceof Fail ? Promise.reject(answer.text) : Promise.resolve(checked(method, answer));
        }
        return new Promise((resolve, reject) => {
          const queue = this.pending.get(method) ?? [];
          queue.push({ resolve, reject });
          this.pending.set(method, queue);
        });
      };
    }
    return backend as unknown as Backend;
  }
}

/** Removes any bridge from the window. */
export function removeBridge(): void {
  delete window.tarnwick;
}

/** Lets every settled promise and the redraws after it run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
}

export const service = (id: string, type: string, name: string, endpoint = ''): import('../src/lib/bridge').Service => ({
  id,
  type,
  name,
  endpoint,
  icon: '',
  enabled: true,
});
