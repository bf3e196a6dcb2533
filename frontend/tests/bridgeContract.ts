// The backend's bridge contract as the backend prints it
// (bridge-contract.json; the backend's test app_bridge_contract_test fails
// when it differs from the backend's own): the methods with their parameter
// and result types, the events, the records, and the failure texts the page
// tells apart. The fake bridges answer by it, and bridgeContract.test.ts
// holds src/lib/bridge.ts and the fake bridges to it.
import contract from './bridge-contract.json';

export interface ContractMethod {
  name: string;
  params: string[];
  result: string;
}

export interface Contract {
  methods: ContractMethod[];
  events: { name: string; args: string[] }[];
  records: Record<string, Record<string, string>>;
  failures: Record<'mfaRequired' | 'wrongCredentials' | 'noAccess' | 'tooManyAttempts', string>;
}

export const CONTRACT: Contract = contract as Contract;

/** The backend's texts for the failures the page tells apart. */
export const FAILURES = CONTRACT.failures;

export function contractMethod(name: string): ContractMethod | undefined {
  return CONTRACT.methods.find((m) => m.name === name);
}

/**
 * Empty when value has the contract's type ("string", "integer", "boolean",
 * "null", a record's name, "T[]", "T | null"); otherwise what differs. A
 * record has every key not marked "?" and no other.
 */
export function shapeError(value: unknown, type: string, where = 'value'): string {
  const differs = `${where}: ${JSON.stringify(value)} is not ${type}`;
  if (type.endsWith(' | null')) return value === null ? '' : shapeError(value, type.slice(0, -7), where);
  if (type.endsWith('[]')) {
    if (!Array.isArray(value)) return differs;
    for (const [i, item] of value.entries()) {
      const e = shapeError(item, type.slice(0, -2), `${where}[${i}]`);
      if (e) return e;
    }
    return '';
  }
  switch (type) {
    case 'string':
      return typeof value === 'string' ? '' : differs;
    case 'boolean':
      return typeof value === 'boolean' ? '' : differs;
    case 'null':
      return value === null ? '' : differs;
    case 'integer':
      return Number.isInteger(value) ? '' : differs;
  }
  const record = CONTRACT.records[type];
  if (!record) return `${where}: the contract has no type ${type}`;
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return differs;
  const keys = new Map(Object.entries(record).map(([k, t]) => [k.replace(/\?$/, ''), { type: t, optional: k.endsWith('?') }]));
  for (const [key, v] of Object.entries(value)) {
    const k = keys.get(key);
    if (!k) return `${where}: ${type} has no key "${key}"`;
    const e = shapeError(v, k.type, `${where}.${key}`);
    if (e) return e;
  }
  for (const [key, k] of keys) {
    if (!k.optional && !(key in value)) return `${where}: ${type} lacks "${key}"`;
  }
  return '';
}

/**
 * What the real bridge answers to arguments that do not fit a method's
 * parameters: a text beginning "error parsing arguments: ", or empty when
 * they fit (null stands for "", 0 or false, as in the bridge).
 */
export function argumentsError(method: ContractMethod, args: unknown[]): string {
  if (args.length !== method.params.length) {
    return `error parsing arguments: ${method.name} takes ${method.params.length} arguments, got ${args.length}`;
  }
  for (const [i, type] of method.params.entries()) {
    if (args[i] === null) continue;
    if (shapeError(args[i], type) !== '') return `error parsing arguments: argument ${i + 1} is not ${type}`;
  }
  return '';
}
