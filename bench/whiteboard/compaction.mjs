// What a joiner downloads for a page after many edits, with compaction off
// and on, and how long the shipped optimizer takes to compact such a page.
// Run by bench/whiteboard/run.sh: node compaction.mjs path/to/convoke
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Centrifuge } from 'centrifuge';
import WebSocket from 'ws';
import * as Y from 'yjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BIN = resolve(process.argv[2] ?? join(ROOT, 'build/bench/convoke'));
const UPDATES = Number(process.env.UPDATES ?? 10000);
const DRAWERS = 5;
const PER_DRAWER_RATE = 60;  // updates a second each, under the hub's limit
const SECRET = 'bench-board-secret';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// JSON with object keys sorted: two documents list map keys in the order they learnt them.
const canonical = (v) => JSON.stringify(v, (k, x) => (x && typeof x === 'object' && !Array.isArray(x)
  ? Object.fromEntries(Object.keys(x).sort().map((key) => [key, x[key]])) : x));

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function until(check, ms, what) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(50);
  }
}

async function startServer(compaction) {
  const dir = mkdtempSync(join(tmpdir(), 'convoke-bench-board-'));
  const port = await freePort();
  const optPort = await freePort();
  mkdirSync(join(dir, 'dist'));
  mkdirSync(join(dir, 'app'));
  writeFileSync(join(dir, 'app/optimized'), `#!/bin/sh\nexec "${join(ROOT, 'app/optimized')}" "$@"\n`, { mode: 0o755 });
  writeFileSync(join(dir, 'config.yml'), [
    'override_environment_variable: false', `port: "${port}"`, 'use_json: true', 'driver_name: "sqlite3"',
    'connection_string: "convoke.db"', `api_secret: "${SECRET}"`, 'max_user_count_in_room: 10', 'admin_password: "bench"',
    'sfu_server:', '  url: "ws://127.0.0.1:7880"', '  apikey: "bench"', '  secret: "bench-signing-secret"',
    'whiteboard:', `  optimized: ${compaction}`, '  optimized_type: "rust"', `  optimized_url: "http://127.0.0.1:${optPort}"`,
    '  optimized_interval: 1', '',
  ].join('\n'));
  const proc = spawn(BIN, [], { cwd: dir, stdio: 'ignore' });
  const api = async (type, data) => (await fetch(`http://127.0.0.1:${port}/api`, {
    method: 'POST', body: JSON.stringify({ Type: type, Secret: SECRET, Data: data }),
  })).json();
  await until(async () => { try { await api('ClientBuildVersion'); return true; } catch { return false; } }, 20000, 'server');
  return { dir, port, optPort, proc, api,
    stop: async () => { proc.kill('SIGTERM'); await new Promise((r) => proc.on('exit', r)); rmSync(dir, { recursive: true, force: true }); } };
}

// A participant holding the page as a Yjs document.
function editor(server, pid, meetId) {
  const client = new Centrifuge(`ws://127.0.0.1:${server.port}/wsroom`, { token: pid, websocket: WebSocket });
  const e = { pages: [], relayed: 0, doc: null, log: [] };
  const onData = (data) => {
    const m = data?.ProfessionalWhiteboard;
    if (!m) return;
    if (m.type === 'SelectDoc') {
      e.pages.push(m);
      e.doc = new Y.Doc();
      for (const u of m.updates ?? []) Y.applyUpdate(e.doc, Buffer.from(u, 'base64'));
    } else if ((m.type ?? 'update') === 'update') {
      e.relayed++;
      e.log.push(m.update);
      if (e.doc) Y.applyUpdate(e.doc, Buffer.from(m.update, 'base64'), 'remote');
    }
  };
  client.on('message', (ctx) => onData(ctx.data));
  const sub = client.newSubscription(`meet-${meetId}`);
  sub.on('publication', (ctx) => onData(ctx.data));
  client.connect();
  sub.subscribe();
  e.send = (update) => sub.publish({ ProfessionalWhiteboard: { type: 'update', docId: '1', fileId: 0, update } }).catch(() => {});
  e.close = () => client.disconnect();
  return e;
}

async function run(compaction) {
  const server = await startServer(compaction);
  try {
    if (compaction) await until(() => new Promise((r) => {
      const s = net.connect(server.optPort, '127.0.0.1', () => { s.destroy(); r(true); });
      s.on('error', () => r(false));
    }), 20000, 'optimizer');
    const meet = await server.api('CreateMeet', { Title: 'board', UserCount: 10 });
    const meetId = meet.Data?.ID ?? meet.ID;
    // Several drawers on the page: the hub allows each connection about 100
    // publications a second.
    const drawers = [];
    for (let d = 0; d < DRAWERS; d++) {
      const seat = await server.api('Join', { MeetID: meetId, UserName: `drawer${d}`, JoinRole: 1 });
      drawers.push(editor(server, seat.Data?.PID ?? seat.PID, meetId));
    }
    await until(() => drawers.every((d) => d.doc), 10000, 'page');
    let sentBytes = 0;
    let sent = 0;
    for (const d of drawers) {
      d.doc.on('update', (u, origin) => {
        if (origin === 'remote') return;
        sentBytes += u.length;
        sent++;
        d.send(Buffer.from(u).toString('base64'));
      });
    }
    // Drawing: each update adds one stroke of about 200 bytes.
    for (let i = 0; sent < UPDATES; i++) {
      const d = drawers[i % DRAWERS];
      const elements = d.doc.getMap('blocks').get('surface').get('prop:elements').get('value');
      const points = JSON.stringify(Array.from({ length: 12 }, (_, k) => [i % 997 + k, (i * 7) % 991 + k]));
      if (i % 3 === 2) {
        // Every third update moves a stroke drawn earlier: its old points become history.
        elements.get(`stroke-${i - 2}`)?.set('points', points);
      } else {
        const stroke = new Y.Map();
        stroke.set('type', 'brush');
        stroke.set('points', points);
        elements.set(`stroke-${i}`, stroke);
      }
      if (i % DRAWERS === DRAWERS - 1) await sleep(1000 / PER_DRAWER_RATE);
    }
    const drawer = drawers[0];
    await until(() => drawers.every((d) => d.relayed >= sent), 300000, 'relayed updates');
    await sleep(3000);  // save ticks: compaction when it is on
    const joinerSeat = await server.api('Join', { MeetID: meetId, UserName: 'joiner', JoinRole: 0 });
    const joiner = editor(server, joinerSeat.Data?.PID ?? joinerSeat.PID, meetId);
    await until(() => joiner.doc, 20000, 'joiner page');
    const page = joiner.pages[0];
    const downloaded = page.updates.reduce((n, u) => n + u.length, 0);
    const state = Buffer.from(Y.encodeStateAsUpdate(joiner.doc)).toString('base64').length;
    const same = canonical(joiner.doc.getMap('blocks').toJSON()) === canonical(drawer.doc.getMap('blocks').toJSON());
    let optimizerMs = null;
    if (compaction) {
      // The optimizer's time for the whole uncompacted page, as the save tick sends it.
      const body = drawer.pages[0].updates.concat(drawer.log).join(',');
      const times = [];
      for (let k = 0; k < 3; k++) {
        const t = performance.now();
        await (await fetch(`http://127.0.0.1:${server.optPort}/${meetId}_0_1`, { method: 'POST', body })).text();
        times.push(performance.now() - t);
      }
      optimizerMs = times.sort((a, b) => a - b)[1];
    }
    for (const d of drawers) d.close();
    joiner.close();
    return { updates: page.updates.length, downloaded, state, same, optimizerMs, sentBytes, sent };
  } finally {
    await server.stop();
  }
}

const off = await run(false);
const on = await run(true);
console.log(`Whiteboard page after ${off.sent} updates (${(off.sentBytes / off.sent).toFixed(0)} bytes each on average; a third of them move an earlier stroke)`);
for (const [name, r] of [['compaction off', off], ['compaction on', on]]) {
  console.log(`${name.padEnd(15)} joiner downloads ${r.updates} updates, ${r.downloaded} characters = ` +
    `${(r.downloaded / r.state).toFixed(2)}x the page's compacted state (${r.state}); same document: ${r.same}`);
}
console.log(`optimizer time per compaction of the page: ${on.optimizerMs?.toFixed(0)} ms (median of 3); goal with compaction on: at most 2x`);
