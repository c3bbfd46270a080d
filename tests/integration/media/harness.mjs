// Shared by the media tests: the test page bundled with the unmodified
// janus-gateway client, Chromium with fake devices, a small client of Janus's
// WebSocket API for the refusal cases, and the processes the server started.
import { copyFileSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHmac } from 'node:crypto';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';

import { SOURCE_DIR } from '../support/server.mjs';

const PAGE_DIR = join(SOURCE_DIR, 'tests', 'integration', 'media', 'page');

// Writes the page into the server's dist folder, served at "/call.html".
export async function installPage(serverDir) {
  await build({
    entryPoints: [join(PAGE_DIR, 'call.js')],
    bundle: true,
    format: 'iife',
    outfile: join(serverDir, 'dist', 'call.bundle.js'),
    logLevel: 'error',
  });
  copyFileSync(join(PAGE_DIR, 'call.html'), join(serverDir, 'dist', 'call.html'));
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--allow-loopback-in-peer-connection',
      // Host candidates as addresses, not mDNS names that nobody here resolves.
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// A signed token in the layout of the server's own (for the refusal cases).
export function signToken(payload, secret, header = { alg: 'HS256', typ: 'JWT' }) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  const input = `${part(header)}.${part(payload)}`;
  return `${input}.${createHmac('sha256', secret).update(input).digest('base64url')}`;
}

// Janus's API over one WebSocket: request() resolves with the reply of the
// same transaction (events and acks of asynchronous requests aside).
export async function rtcClient(url) {
  const ws = new WebSocket(url, 'janus-protocol');
  const waiting = new Map();
  const events = [];
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: String(reason) })));
  ws.on('message', (data) => {
    const message = JSON.parse(String(data));
    if (message.janus === 'ack') return;
    const resolve = waiting.get(message.transaction);
    if (resolve && message.janus !== 'event') {
      waiting.delete(message.transaction);
      resolve(message);
    } else {
      events.push(message);
    }
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  let counter = 0;
  const client = {
    ws, events, closed,
    request(body, timeoutMs = 5000) {
      const transaction = body.transaction ?? `t${++counter}`;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { waiting.delete(transaction); reject(new Error(`no reply to ${JSON.stringify(body)}`)); }, timeoutMs);
        waiting.set(transaction, (reply) => { clearTimeout(timer); resolve(reply); });
        ws.send(JSON.stringify({ ...body, transaction }));
      });
    },
    // The next event that `pick` accepts.
    async event(pick, timeoutMs = 5000) {
      const start = Date.now();
      for (;;) {
        const found = events.find(pick);
        if (found) return found;
        if (Date.now() - start > timeoutMs) throw new Error('no such event');
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    close: () => ws.close(),
  };
  return client;
}

// Session, VideoRoom handle and a join as publisher; the join's event.
export async function joinRoom(client, token, room) {
  const created = await client.request({ janus: 'create', token });
  if (created.janus !== 'success') return { refused: created };
  const session = created.data.id;
  const attached = await client.request({ janus: 'attach', session_id: session, plugin: 'janus.plugin.videoroom', token });
  if (attached.janus !== 'success') return { refused: attached };
  const handle = attached.data.id;
  const transaction = `join-${Date.now()}`;
  // An error comes as the request's reply; a join the engine takes comes as an event.
  const joined = await new Promise((resolve) => {
    client.request({ janus: 'message', session_id: session, handle_id: handle, token, transaction,
      body: { request: 'join', ptype: 'publisher', room, display: 'probe' } }, 8000)
      .then((r) => { if (r.janus === 'error') resolve({ refused: r }); }, () => {});
    client.event((e) => e.transaction === transaction && e.plugindata, 8000)
      .then((e) => resolve({ event: e }), () => resolve({}));
  });
  return { session, handle, ...joined };
}

// Processes below `pid` whose command name is `name`, from /proc.
export function descendants(pid, name) {
  const parents = new Map();
  const names = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      names.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const below = (p) => {
    for (let q = parents.get(p); q !== undefined; q = parents.get(q)) if (q === pid) return true;
    return false;
  };
  return [...names.entries()].filter(([p, n]) => below(p) && (!name || n === name)).map(([p]) => p);
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/\) Z /.test(stat);
  } catch {
    return false;
  }
}
