// The scripted stand-in for the window shell, injected into the page before
// its script runs. It plays a server that asks for a one-time code ("123456")
// and records every call in window.__calls for the runner to check. Its
// methods and their parameters are the backend's, and it answers with the
// backend's texts: both come from the bridge contract
// (tests/bridge-contract.json), which the runner passes in and
// tests/bridgeContract.test.ts holds this fake to.
//
// Options:
//   contract        the bridge contract (required): arguments that do not
//                   fit a method are rejected as the real bridge rejects them
//   enrolled        start as an enrolled device (the page connects at once)
//   services        the list the server hands out (default: three services)
//   user            the enrolled user name
//   connectFailures how many Connect calls fail before one succeeds
//   certDaysLeft    whole days left on a certificate that expires soon
export function installFakeBridge(options) {
  const { contract } = options;
  const failures = contract.failures;
  const SERVICES = options.services ?? [
    { id: 'pc1', type: 'linux-desktop', name: 'Udvikler-PC', endpoint: '10.0.0.5:3389', icon: '', enabled: true },
    { id: 'dav', type: 'drive', name: 'Fælles drev', endpoint: 'https://dav.tarnwick.test/', icon: '', enabled: true },
    { id: 'mail', type: 'email', name: 'Webmail', endpoint: 'https://mail.tarnwick.test/', icon: '', enabled: true },
  ];
  const user = options.user ?? 'ida@tarnwick.dk';
  const state = options.enrolled
    ? { enrolled: true, user, server: 'https://localhost:1337', tunnel: 'disconnected', services: SERVICES, prefs: {} }
    : { enrolled: false, user: '', server: '', tunnel: 'disconnected', services: [], prefs: {} };
  let failuresLeft = options.connectFailures ?? 0;
  const daysLeft = options.certDaysLeft ?? null;
  const listeners = new Map();
  const calls = [];
  const opened = [];
  window.__calls = calls;
  window.__opened = opened;

  const later = (ms, fn) => new Promise((resolve, reject) => setTimeout(() => {
    try { resolve(fn()); } catch (e) { reject(e); }
  }, ms));
  const emit = (name, ...args) => (listeners.get(name) || []).forEach((h) => h(...args));

  const methods = {
    IsEnrolled: () => state.enrolled,
    GetCertStatus: () => ({
      enrolled: state.enrolled,
      expired: false,
      expiresSoon: state.enrolled && daysLeft !== null,
      daysRemaining: !state.enrolled ? 0 : daysLeft ?? 364,
    }),
    GetTunnelStatus: () => state.tunnel,
    GetServices: () => state.services,
    GetConfig: () => ({ serverAddr: state.server, username: state.user, services: state.services }),
    GetAppVersion: () => '1.4.2',
    Enroll: (server, email, password, code) => later(700, () => {
      // As the server does: a missing, wrong or used code is asked for again.
      if (code !== '123456') throw failures.mfaRequired;
      Object.assign(state, { enrolled: true, user: email, server, services: SERVICES });
      emit('enrolled', { serverAddr: server, username: email, services: SERVICES });
      return null;
    }),
    Connect: () => later(250, () => {
      if (failuresLeft > 0) {
        failuresLeft -= 1;
        state.tunnel = 'error';
        throw 'handshake did not complete after 5 attempts';
      }
      state.tunnel = 'connected';
      emit('services:updated', null);
      emit('tunnel:status', 'connected');
      return null;
    }),
    Disconnect: () => { state.tunnel = 'disconnected'; emit('tunnel:status', 'disconnected'); return null; },
    RDPConnect: (serviceID) => null,
    GetRDPResolution: (id) => state.prefs[id] || {},
    SetRDPResolution: (id, w, h) => {
      state.prefs[id] = { ...(w ? { rdp_width: w } : {}), ...(h ? { rdp_height: h } : {}) };
      return null;
    },
    GetDeviceInfo: () => ({
      enrolled: state.enrolled, username: state.user, serverAddr: state.server,
      certSubject: state.enrolled ? state.user : '', certSerial: state.enrolled ? '5F3A9C0B11E2D4' : '',
      certIssuedAt: state.enrolled ? '15-12-2026 20:10' : '', certExpiry: state.enrolled ? '15-12-2027 20:10' : '',
      caCertPinned: state.enrolled,
    }),
    ResetEnrollment: () => {
      Object.assign(state, { enrolled: false, user: '', server: '', tunnel: 'disconnected', services: [], prefs: {} });
      return null;
    },
    SaveConfig: (serverAddr, username) => null,
    MountDrive: () => null,
    UnmountDrive: () => null,
  };

  // The real bridge's check of a call's arguments (null stands for "", 0 or false).
  const fits = (value, type) =>
    value === null ||
    (type === 'string' && typeof value === 'string') ||
    (type === 'integer' && Number.isInteger(value)) ||
    (type === 'boolean' && typeof value === 'boolean');
  const argumentsError = (name, args) => {
    const params = contract.methods.find((m) => m.name === name)?.params ?? [];
    if (args.length !== params.length) {
      return `error parsing arguments: ${name} takes ${params.length} arguments, got ${args.length}`;
    }
    const bad = params.findIndex((type, i) => !fits(args[i], type));
    return bad < 0 ? '' : `error parsing arguments: argument ${bad + 1} is not ${params[bad]}`;
  };

  const backend = {};
  for (const [name, fn] of Object.entries(methods)) {
    backend[name] = (...args) => {
      calls.push([name, ...args]);
      const badArgs = argumentsError(name, args);
      if (badArgs) return Promise.reject(badArgs);
      try {
        return Promise.resolve(fn(...args));
      } catch (e) {
        return Promise.reject(e);
      }
    };
  }

  window.tarnwick = {
    backend,
    events: {
      on(name, handler) {
        const set = listeners.get(name) || new Set();
        set.add(handler);
        listeners.set(name, set);
        return () => set.delete(handler);
      },
    },
    openURL(url) {
      opened.push(url);
    },
  };
  return { methods, listeners };
}
