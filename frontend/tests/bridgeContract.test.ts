// src/lib/bridge.ts and the fake bridges against the backend's bridge
// contract (bridge-contract.json, the backend's own print-out): the same
// methods, parameters, result types, events and records, and the fakes
// answer only what the backend can answer, with its texts.
import { afterEach, describe, expect, it, vi } from 'vitest';
import ts from 'typescript';
import bridgeSource from '../src/lib/bridge.ts?raw';
import { installFakeBridge } from '../e2e/fakeBridge.js';
import { CONTRACT, FAILURES, shapeError } from './bridgeContract';
import { FakeBridge, fail, takeContractViolations } from './fakeBridge';

/** A contract type as TypeScript writes it: integers are numbers. */
const asTs = (type: string): string => type.replace(/\binteger\b/g, 'number');

const source = ts.createSourceFile('bridge.ts', bridgeSource, ts.ScriptTarget.Latest, true);

function declaration<T extends ts.Node>(name: string, is: (n: ts.Node) => n is T): T {
  const found = source.statements.find((s) => is(s) && (s as unknown as { name?: ts.Identifier }).name?.text === name);
  if (!found) throw new Error(`bridge.ts declares no ${name}`);
  return found as unknown as T;
}

const memberName = (name: ts.PropertyName): string =>
  ts.isIdentifier(name) || ts.isStringLiteral(name) ? name.text : name.getText(source);

/** A type of bridge.ts in the contract's notation (aliases of bridge.ts resolved). */
function typeText(node: ts.TypeNode): string {
  if (ts.isParenthesizedTypeNode(node)) return typeText(node.type);
  if (ts.isArrayTypeNode(node)) return `${typeText(node.elementType)}[]`;
  if (ts.isLiteralTypeNode(node)) {
    if (node.literal.kind === ts.SyntaxKind.NullKeyword) return 'null';
    if (ts.isStringLiteral(node.literal)) return 'string';
    if (ts.isNumericLiteral(node.literal)) return 'number';
    return 'boolean';
  }
  if (ts.isUnionTypeNode(node)) {
    const parts = [...new Set(node.types.map(typeText))];
    return [...parts.filter((p) => p !== 'null'), ...parts.filter((p) => p === 'null')].join(' | ');
  }
  // `string & {}`: any other text, as a union's last member.
  if (ts.isIntersectionTypeNode(node) && node.types.some((t) => t.kind === ts.SyntaxKind.StringKeyword)) return 'string';
  if (ts.isTypeReferenceNode(node)) {
    const name = node.typeName.getText(source);
    const alias = source.statements.find((s): s is ts.TypeAliasDeclaration => ts.isTypeAliasDeclaration(s) && s.name.text === name);
    return alias ? typeText(alias.type) : name;
  }
  switch (node.kind) {
    case ts.SyntaxKind.StringKeyword:
      return 'string';
    case ts.SyntaxKind.NumberKeyword:
      return 'number';
    case ts.SyntaxKind.BooleanKeyword:
      return 'boolean';
    case ts.SyntaxKind.NullKeyword:
      return 'null';
  }
  return `<${node.getText(source)}>`;
}

describe('bridge.ts', () => {
  it('declares the backend\'s methods with their parameter and result types', () => {
    const backend = declaration('Backend', ts.isInterfaceDeclaration);
    const declared = backend.members.filter(ts.isMethodSignature).map((m) => {
      const ret = m.type && ts.isTypeReferenceNode(m.type) && m.type.typeName.getText(source) === 'Promise' ? m.type.typeArguments?.[0] : undefined;
      return {
        name: memberName(m.name),
        params: m.parameters.map((p) => (p.type ? typeText(p.type) : 'any')),
        result: ret ? typeText(ret) : `<not a Promise: ${m.type?.getText(source)}>`,
      };
    });
    expect(declared).toEqual(CONTRACT.methods.map((m) => ({ name: m.name, params: m.params.map(asTs), result: asTs(m.result) })));
  });

  it('declares the backend\'s events with their arguments', () => {
    const events = declaration('BackendEvents', ts.isInterfaceDeclaration);
    const declared = Object.fromEntries(
      events.members.filter(ts.isPropertySignature).map((p) => {
        const tuple = p.type && ts.isTupleTypeNode(p.type) ? p.type : undefined;
        const args = tuple ? tuple.elements.map((e) => typeText(ts.isNamedTupleMember(e) ? e.type : e)) : ['<not a tuple>'];
        return [memberName(p.name), args];
      }),
    );
    expect(declared).toEqual(Object.fromEntries(CONTRACT.events.map((e) => [e.name, e.args.map(asTs)])));
  });

  it.each(Object.keys(CONTRACT.records))('declares the record %s with its keys and types', (name) => {
    const record = declaration(name, ts.isInterfaceDeclaration);
    const declared = Object.fromEntries(
      record.members
        .filter(ts.isPropertySignature)
        .map((p) => [memberName(p.name) + (p.questionToken ? '?' : ''), p.type ? typeText(p.type) : 'any']),
    );
    expect(declared).toEqual(Object.fromEntries(Object.entries(CONTRACT.records[name]).map(([k, t]) => [k, asTs(t)])));
  });
});

describe('the browser test\'s fake bridge (e2e/fakeBridge.js)', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('has the backend\'s methods with their parameter counts', () => {
    const methods: Record<string, (...args: never[]) => unknown> = installFakeBridge({ contract: CONTRACT }).methods;
    expect(Object.keys(methods).sort()).toEqual(CONTRACT.methods.map((m) => m.name).sort());
    for (const m of CONTRACT.methods) expect([m.name, methods[m.name].length]).toEqual([m.name, m.params.length]);
  });

  it('answers with the backend\'s shapes and texts along the road, and rejects arguments as the bridge does', async () => {
    vi.useFakeTimers();
    installFakeBridge({ contract: CONTRACT });
    const backend = window.tarnwick!.backend! as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
    const problems: string[] = [];
    for (const e of CONTRACT.events) {
      window.tarnwick!.events!.on(e.name as never, ((...args: unknown[]) => {
        if (args.length !== e.args.length) problems.push(`${e.name}: ${args.length} arguments`);
        args.forEach((a, i) => problems.push(shapeError(a, e.args[i], e.name)));
      }) as never);
    }
    const call = async (name: string, ...args: unknown[]): Promise<{ ok: boolean; value: unknown }> => {
      const answer = backend[name](...args).then(
        (value) => ({ ok: true, value }),
        (value) => ({ ok: false, value }),
      );
      await vi.advanceTimersByTimeAsync(1000);
      const got = await answer;
      const result = CONTRACT.methods.find((m) => m.name === name)!.result;
      if (got.ok) problems.push(shapeError(got.value, result, `${name}'s answer`));
      else if (typeof got.value !== 'string') problems.push(`${name} rejected with ${JSON.stringify(got.value)}`);
      return got;
    };
    const readers = async () => {
      for (const name of ['GetAppVersion', 'GetCertStatus', 'GetConfig', 'GetDeviceInfo', 'GetServices', 'GetTunnelStatus', 'IsEnrolled']) {
        await call(name);
      }
      await call('GetRDPResolution', 'pc1');
    };

    await readers();
    expect(await call('Enroll', 'https://srv.test', 'ida@tarnwick.dk', 'hemmelig', '')).toEqual({ ok: false, value: FAILURES.mfaRequired });
    expect(await call('Enroll', 'https://srv.test', 'ida@tarnwick.dk', 'hemmelig', '000000')).toEqual({ ok: false, value: FAILURES.mfaRequired });
    expect((await call('Enroll', 'https://srv.test', 'ida@tarnwick.dk', 'hemmelig', '123456')).ok).toBe(true);
    await call('SetRDPResolution', 'pc1', 1280, 0);
    await readers();
    await call('SetRDPResolution', 'pc1', 1920, 1080);
    await call('GetRDPResolution', 'pc1');
    for (const name of ['Connect', 'RDPConnect', 'MountDrive', 'UnmountDrive', 'Disconnect', 'SaveConfig', 'ResetEnrollment']) {
      const m = CONTRACT.methods.find((x) => x.name === name)!;
      await call(name, ...m.params.map((p) => (p === 'string' ? 'pc1' : p === 'integer' ? 0 : false)));
    }
    await readers();
    expect(problems.filter((p) => p !== '')).toEqual([]);

    const short = await call('RDPConnect');
    expect(short.ok).toBe(false);
    expect(String(short.value)).toMatch(/^error parsing arguments: /);
    const fraction = await call('SetRDPResolution', 'pc1', 1280.5, 720);
    expect(String(fraction.value)).toMatch(/^error parsing arguments: /);
  });
});

describe('the unit tests\' fake bridge (tests/fakeBridge.ts)', () => {
  it('has the backend\'s methods, rejects arguments as the bridge does and flags answers the backend never gives', async () => {
    const bridge = new FakeBridge().respond({ GetCertStatus: { expired: false }, IsEnrolled: true, Enroll: fail(FAILURES.noAccess) }).install();
    const backend = window.tarnwick!.backend! as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
    expect(Object.keys(backend).sort()).toEqual(CONTRACT.methods.map((m) => m.name).sort());
    await expect(backend.Enroll('https://srv.test', 'ida@tarnwick.dk', 'hemmelig')).rejects.toMatch(/^error parsing arguments: /);
    await expect(backend.Enroll('https://srv.test', 'ida@tarnwick.dk', 'hemmelig', '')).rejects.toBe(FAILURES.noAccess);
    await expect(backend.IsEnrolled()).resolves.toBe(true);
    expect(takeContractViolations()).toEqual([]);
    await backend.GetCertStatus();
    expect(takeContractViolations()).toEqual(['GetCertStatus\'s answer: CertStatus lacks "enrolled"']);
    expect(bridge.callsOf('Enroll')).toHaveLength(2);
  });
});
