// Shared by the API tests: the built server on SQLite or on a fresh PostgreSQL
// database of its own, and a client for "/api".
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startServer } from '../support/server.mjs';

export const API_SECRET = 'it-api-secret';
export const ADMIN_PASSWORD = 'admin-pass';

// The databases to run on: SQLite always, PostgreSQL when the test services run.
export function databases() {
  const list = [{ name: 'sqlite' }];
  if (process.env.CONVOKE_TEST_POSTGRES) list.push({ name: 'postgres' });
  return list;
}

function psql(conn, sql) {
  const bin = process.env.CONVOKE_TEST_POSTGRES_BIN ? join(process.env.CONVOKE_TEST_POSTGRES_BIN, 'psql') : 'psql';
  execFileSync(bin, [conn, '-qc', sql], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// A database of its own for one server, so that the tests never see each other's rows.
function freshPostgres() {
  const base = process.env.CONVOKE_TEST_POSTGRES;
  const name = `api_${process.pid}_${Date.now()}_${Math.floor(Math.random() * 1e6)}`;
  psql(base, `CREATE DATABASE ${name}`);
  return {
    connection: base.replace(/dbname=\S+/, `dbname=${name}`),
    drop: () => { try { psql(base, `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`); } catch { /* best effort */ } },
  };
}

export const baseApiConfig = {
  api_secret: API_SECRET,
  post_method_need_api_secret: ['CreateMeet'],
  demo_meet_id: 1,
  client_build_version: 4711,
  max_user_count_in_room: 50,
  admin_password: ADMIN_PASSWORD,
  sfu_server: { internal: false, url: 'ws://127.0.0.1:7880', apikey: 'it-key', secret: 'it-signing-secret' },
};

// `files` are written into the server's folder before it starts (see startServer).
export async function startApiServer(db, config = {}, files = {}) {
  let drop = () => {};
  const dbConfig = {};
  if (db.name === 'postgres') {
    const pg = freshPostgres();
    drop = pg.drop;
    Object.assign(dbConfig, { driver_name: 'postgres', connection_string: pg.connection });
  }
  const server = await startServer({ config: { ...baseApiConfig, ...dbConfig, ...config }, files });
  server.db = db.name;
  server.connection = dbConfig.connection_string;
  const stop = server.stop.bind(server);
  server.stop = async () => {
    const result = await stop();
    drop();
    return result;
  };
  return server;
}

// Runs SQL on the server's own database (test data the API cannot make, such as chat rows).
export function sql(server, text) {
  if (server.db === 'postgres') return psql(server.connection, text);
  execFileSync('sqlite3', [join(server.dir, 'convoke.db'), text], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// One call of "/api": the HTTP status, the raw text and the parsed reply.
export async function call(server, type, data, secret, extra = {}) {
  const envelope = { Type: type, ...extra };
  if (data !== undefined) envelope.Data = data;
  if (secret !== undefined) envelope.Secret = secret;
  return post(server, JSON.stringify(envelope));
}

export async function post(server, body, init = {}) {
  const res = await fetch(server.url('/api'), { method: 'POST', body, ...init });
  const text = await res.text();
  let json;
  try { json = text ? JSON.parse(text) : undefined; } catch { json = undefined; }
  return { status: res.status, headers: res.headers, text, json };
}

// The reply of a call that must succeed at the HTTP level.
export async function api(server, type, data, secret) {
  const r = await call(server, type, data, secret);
  if (r.status !== 200) throw new Error(`${type}: HTTP ${r.status} ${r.text}`);
  return r.json;
}

export async function loginAdmin(server) {
  const r = await api(server, 'Login', { UserName: 'admin', Password: ADMIN_PASSWORD });
  if (r.Status !== 'ok') throw new Error(`admin login: ${JSON.stringify(r)}`);
  return r;
}

// A registered ordinary account, logged in.
export async function newAccount(server, userName, password = 'pass-1234') {
  const r = await api(server, 'Register', { Name: userName, UserName: userName, Password: password });
  if (r.Status !== 'ok') throw new Error(`register ${userName}: ${JSON.stringify(r)}`);
  return r;
}

export async function createMeet(server, fields = {}) {
  const r = await api(server, 'CreateMeet', { Title: 'meeting', ...fields }, API_SECRET);
  if (r.Status !== 'ok') throw new Error(`CreateMeet: ${JSON.stringify(r)}`);
  return r;
}

// Polls until check() resolves truthy (state written by background tasks), at most timeoutMs.
export async function eventually(check, timeoutMs = 5000) {
  const start = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error('condition not reached in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}
