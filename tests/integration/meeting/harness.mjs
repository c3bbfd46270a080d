// Participants of a live meeting, driven with the real `centrifuge` client:
// the JSON framing carrying real-time JSON envelopes when Use_json is on, the
// Protobuf framing carrying binary envelopes when it is off.
import { execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { join } from 'node:path';
import { Centrifuge as JsonCentrifuge } from 'centrifuge';
import { Centrifuge as ProtobufCentrifuge } from 'centrifuge/build/protobuf';
import protobuf from 'protobufjs';
import WebSocket from 'ws';

import { SOURCE_DIR, startServer } from '../support/server.mjs';
import { API_SECRET, api, baseApiConfig, databases as apiDatabases, startApiServer } from '../api/harness.mjs';

// SQLite always; PostgreSQL and MariaDB when the test services run.
export function databases() {
  const list = apiDatabases();
  if (process.env.CONVOKE_TEST_MYSQL) list.push({ name: 'mysql' });
  return list;
}

// "user:pass@tcp(host:port)/db?params" -> its parts.
function mysqlParts(dsn) {
  const m = /^([^:]*):([^@]*)@tcp\(([^:]+):(\d+)\)\/([^?]*)(\?.*)?$/.exec(dsn);
  if (!m) throw new Error(`unexpected CONVOKE_TEST_MYSQL form: ${dsn}`);
  return { user: m[1], password: m[2], host: m[3], port: m[4], db: m[5], params: m[6] ?? '' };
}

function mysqlExec(parts, sql) {
  execFileSync('mariadb', ['--no-defaults', '-h', parts.host, '-P', parts.port, `-u${parts.user}`, `-p${parts.password}`, '-e', sql],
    { stdio: ['ignore', 'ignore', 'pipe'] });
}

// The built server on a database of its own.
export async function startMeetingServer(db, config = {}) {
  if (db.name !== 'mysql') return startApiServer(db, config);
  const parts = mysqlParts(process.env.CONVOKE_TEST_MYSQL);
  const name = `meet_${process.pid}_${Date.now()}`;
  mysqlExec(parts, `CREATE DATABASE ${name} CHARACTER SET utf8mb4`);
  const connection = `${parts.user}:${parts.password}@tcp(${parts.host}:${parts.port})/${name}${parts.params}`;
  const server = await startServer({ config: { ...baseApiConfig, driver_name: 'mysql', connection_string: connection, ...config } });
  server.db = 'mysql';
  const stop = server.stop.bind(server);
  server.stop = async () => {
    const result = await stop();
    try { mysqlExec(parts, `DROP DATABASE IF EXISTS ${name}`); } catch { /* best effort */ }
    return result;
  };
  return server;
}

export const MEDIA_SECRET = 'it-signing-secret';

// The envelope schema, read from the repository's own schema files.
let schema;
async function envelopes() {
  if (!schema) {
    const root = new protobuf.Root();
    root.resolvePath = (origin, target) => join(SOURCE_DIR, 'dto', target);
    await root.load(['messaging.proto'], { keepCase: false });
    schema = { request: root.lookupType('main.MessageRequest'), response: root.lookupType('main.MessageResponse') };
  }
  return schema;
}

// One encoding per server: { encode(object) -> payload, decode(payload) -> object }.
// Decoded binary envelopes take the shape of real-time JSON (camelCase members,
// enumerations by name, map keys as strings) so that tests read both alike.
export async function codecFor(useJson) {
  if (useJson) return { useJson, encode: (value) => value, decode: (data) => data };
  const { request, response } = await envelopes();
  return {
    useJson,
    encode: (value) => request.encode(request.fromObject(value)).finish(),
    decode: (data) => response.toObject(response.decode(data), { enums: String, longs: String, defaults: false }),
  };
}

export function verifyJwt(token, secret = MEDIA_SECRET) {
  const [header, payload, signature] = token.split('.');
  const expected = createHmac('sha256', secret).update(`${header}.${payload}`).digest('base64url');
  if (expected !== signature) return null;
  return { header: JSON.parse(Buffer.from(header, 'base64url')), payload: JSON.parse(Buffer.from(payload, 'base64url')) };
}

// A WebSocket that keeps every frame the server sent it, as bytes.
function recordingWebSocket(frames) {
  return class extends WebSocket {
    constructor(...args) {
      super(...args);
      this.on('message', (data) => frames.push(Buffer.from(data)));
    }
  };
}

// A participant: its client, its meeting subscription, every envelope it
// received (messages to it alone and broadcasts) in arrival order, and the
// raw frames under them.
export function participant(server, codec, pid, meetId, { subscribe = true, channel = `meet-${meetId}` } = {}) {
  const Ctor = codec.useJson ? JsonCentrifuge : ProtobufCentrifuge;
  const frames = [];
  const client = new Ctor(`ws://127.0.0.1:${server.port}/wsroom`, {
    token: pid, websocket: recordingWebSocket(frames), timeout: 5000, minReconnectDelay: 100, maxReconnectDelay: 300,
  });
  const p = { client, received: [], disconnects: [], pid, frames };
  client.on('message', (ctx) => p.received.push(codec.decode(ctx.data)));
  client.on('disconnected', (ctx) => p.disconnects.push(ctx));
  p.sub = client.newSubscription(channel);
  p.sub.on('publication', (ctx) => p.received.push(codec.decode(ctx.data)));
  p.sub.on('subscribed', (ctx) => { p.subscribedData = ctx.data; });
  client.connect();
  if (subscribe) p.sub.subscribe();
  // The hub never answers publications into a meeting: the promise times out.
  p.send = (request) => { p.sub.publish(codec.encode(request)).catch(() => {}); };
  // The first (or every) pick that is not empty: undefined, null and false count as no match.
  const hit = (v) => v !== undefined && v !== null && v !== false;
  p.find = (pick) => p.received.map(pick).find(hit);
  p.all = (pick) => p.received.map(pick).filter(hit);
  p.status = () => p.find((m) => m.meetStatus);
  p.control = () => p.all((m) => m.meetControl?.meetControl);
  p.close = () => client.disconnect();
  // Whether any frame this participant was sent contains the text.
  p.sees = (text) => frames.some((frame) => frame.includes(text));
  return p;
}

export async function eventually(check, timeoutMs = 10000, what = 'condition') {
  const start = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 30));
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function seat(server, meetId, userName, fields = {}) {
  const r = await api(server, 'CreateParticipant', { MeetID: meetId, UserName: userName, JoinRole: 0, ...fields }, API_SECRET);
  if (r.Status !== 'ok') throw new Error(`CreateParticipant ${userName}: ${JSON.stringify(r)}`);
  return r;
}
