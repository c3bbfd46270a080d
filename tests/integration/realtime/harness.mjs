// Starts the real-time test server (TestServer.cpp) and builds clients of the
// real `centrifuge` library for each transport and framing.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { Centrifuge as JsonCentrifuge } from 'centrifuge';
import { Centrifuge as ProtobufCentrifuge } from 'centrifuge/build/protobuf';
import WebSocket from 'ws';

import { freePort } from '../support/server.mjs';

export const COMBOS = [
  { transport: 'websocket', protocol: 'json' },
  { transport: 'websocket', protocol: 'protobuf' },
  { transport: 'http_stream', protocol: 'json' },
  { transport: 'http_stream', protocol: 'protobuf' },
];

function serverBinary() {
  const dir = process.env.CONVOKE_BINARY_DIR;
  if (!dir) throw new Error('CONVOKE_BINARY_DIR is not set');
  const bin = join(dir, 'tests', 'integration', 'realtime', 'realtime_test_server');
  if (!existsSync(bin)) throw new Error(`${bin} is not built (target realtime_test_server)`);
  return bin;
}

export async function startRealtimeServer({ pingMs = 1000, pongMs = 2000 } = {}) {
  const port = await freePort();
  const proc = spawn(serverBinary(), ['--port', String(port), '--ping-ms', String(pingMs), '--pong-ms', String(pongMs)], {
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const started = Date.now();
  while (!/listening on/.test(output)) {
    if (proc.exitCode !== null) throw new Error(`test server exited:\n${output}`);
    if (Date.now() - started > 20000) throw new Error(`test server did not start:\n${output}`);
    await sleep(50);
  }
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    base,
    get output() { return output; },
    async control(path, body) {
      const res = await fetch(base + path, { method: body === undefined ? 'GET' : 'POST', body });
      if (!res.ok) throw new Error(`${path}: ${res.status}`);
      return res.json();
    },
    async waitForOutput(pattern, timeoutMs = 10000) {
      await waitFor(() => pattern.test(output), timeoutMs, `server output ${pattern}\n${output}`);
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      return exited;
    },
  };
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(condition, timeoutMs = 10000, what = 'condition') {
  const started = Date.now();
  while (!(await condition())) {
    if (Date.now() - started > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Payload helpers: the JSON framing carries JSON values, the Protobuf framing bytes.
export function codec(protocol) {
  if (protocol === 'protobuf') {
    return {
      enc: (value) => new TextEncoder().encode(JSON.stringify(value)),
      dec: (data) => JSON.parse(new TextDecoder().decode(data)),
    };
  }
  return { enc: (value) => value, dec: (data) => data };
}

export function newClient(server, combo, options = {}) {
  const Ctor = combo.protocol === 'protobuf' ? ProtobufCentrifuge : JsonCentrifuge;
  const config = {
    timeout: 5000,
    minReconnectDelay: 100,
    maxReconnectDelay: 300,
    websocket: WebSocket,
    emulationEndpoint: `${server.base}/emulation`,
    ...options,
  };
  const client = combo.transport === 'websocket'
    ? new Ctor(`ws://127.0.0.1:${server.port}/wsroom`, config)
    : new Ctor([{ transport: 'http_stream', endpoint: `${server.base}/connection/websocket2` }], config);
  // Every event is recorded in order, for assertions on order and on absence.
  client.events = [];
  for (const name of ['connecting', 'connected', 'disconnected', 'message', 'error']) {
    client.on(name, (ctx) => client.events.push({ name, ctx }));
  }
  return client;
}

// Records a subscription's events, and also into its client's events as
// "sub:<name>", so that order across both can be checked.
export function recordSubscription(sub, client) {
  sub.events = [];
  for (const name of ['subscribing', 'subscribed', 'unsubscribed', 'publication', 'join', 'leave', 'error']) {
    sub.on(name, (ctx) => {
      sub.events.push({ name, ctx });
      client?.events.push({ name: `sub:${name}`, ctx });
    });
  }
  return sub;
}

export function once(emitter, event, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${event}`)), timeoutMs);
    emitter.once(event, (ctx) => {
      clearTimeout(timer);
      resolve(ctx);
    });
  });
}
