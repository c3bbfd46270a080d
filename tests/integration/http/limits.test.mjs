// What clients can do to the front door: run it out of descriptors, send
// oversized or unframed requests, hold connections without a request. None of
// it may end the process.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from '../support/server.mjs';
import { request } from './client.mjs';

function openSocket(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => resolve(socket));
    socket.on('error', () => resolve(socket));
  });
}

// Sends `text`, collects what comes back until the server closes.
function rawExchange(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(text));
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    socket.on('error', (e) => (e.code === 'ECONNRESET' || e.code === 'EPIPE' ? null : reject(e)));
  });
}

function openFileLimits(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.replace('Max open files', '').trim().split(/\s+/);
  return { soft, hard };
}

// The server keeps a few descriptors back while it pauses, so the log switch
// 3 s in (and the sanitizer's own probes in the test build) still find some.
test('out of descriptors the server pauses accepting, keeps its log and answers once sockets close', async () => {
  // The limit leaves start-up some room (about 55 descriptors are in use at rest,
  // 32 of them the database's pooled sessions); the sockets then take the rest.
  const server = await startServer({ ulimit: '-n 128', files: { 'dist/index.html': 'front' } });
  try {
    // Opened within the first 3 seconds, held across the switch to the log file.
    const sockets = await Promise.all(Array.from({ length: 250 }, () => openSocket(server.port)));
    await server.waitForOutput(/pausing new connections/);
    await server.waitForOutput(/log path : /);
    for (const socket of sockets) socket.destroy();
    await server.waitForOutput(/accepting connections again/);
    const res = await request(server.port, { path: '/' });
    assert.equal(res.status, 200);
    assert.equal(res.body.toString(), 'front');
  } finally {
    const { code } = await server.stop();
    assert.equal(code, 1);  // the signal watcher's status: it was still running
  }
  assert.doesNotMatch(server.output, /cannot open log file/);
});

test('the soft open-file limit is raised to the hard one', async (t) => {
  const own = openFileLimits('self');
  if (own.hard !== 'unlimited' && Number(own.hard) <= 256) t.skip('hard limit too low here');
  const server = await startServer({ ulimit: '-S -n 256' });
  try {
    const limits = openFileLimits(server.proc.pid);
    assert.equal(limits.soft, limits.hard);
  } finally {
    await server.stop();
  }
});

// An upstream that answers every request with `reply` as it stands.
async function rawUpstream(reply) {
  const server = net.createServer((socket) => {
    socket.once('data', () => socket.end(reply));
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

test('oversized and unframed requests are answered once; slow ones are closed; the server goes on', async () => {
  const upstream = await rawUpstream('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok');
  const oversized = await rawUpstream(`HTTP/1.1 200 OK\r\nX-Big: ${'b'.repeat(70000)}\r\nContent-Length: 2\r\n\r\nok`);
  const server = await startServer({
    env: { CONVOKE_HTTP_HEADER_TIMEOUT: '1', CONVOKE_HTTP_IDLE_TIMEOUT: '1' },
    config: {
      recorder: { enable: false, host: `http://127.0.0.1:${upstream.address().port}` },
      desktop_stream: { enable: false, host: `http://127.0.0.1:${oversized.address().port}` },
    },
  });
  try {
    const line = (bytes) => `GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Filler: ${'a'.repeat(bytes)}\r\n\r\n`;
    const cases = [
      { name: '60,000-byte header line', text: line(60000), status: 431 },
      { name: '70,000-byte header line', text: line(70000), status: 431 },
      { name: 'last coding not chunked', status: 400,
        text: 'POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n' },
      { name: 'chunk size overflow', status: 400,
        text: 'POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n' },
      { name: '70,000-byte trailer field', status: 431,
        text: `POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: ${'t'.repeat(70000)}\r\n\r\n` },
      { name: 'proxied request with a 70,000-byte trailer field', status: 431,
        text: `POST /record/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: ${'t'.repeat(70000)}\r\n\r\n` },
    ];
    for (const c of cases) {
      const answer = await rawExchange(server.port, c.text);
      assert.match(answer, new RegExp(`^HTTP/1\\.1 ${c.status} `), c.name);
      assert.equal(answer.split('HTTP/1.1 ').length - 1, 1, c.name);
    }
    // A half-sent header: closed without an answer once the limit passes.
    const slow = await new Promise((resolve) => {
      const socket = net.connect(server.port, '127.0.0.1', () => socket.write('GET / HTTP/1.1\r\nHost: x\r\nX-Slow: a'));
      let got = '';
      socket.on('data', (c) => { got += c; });
      socket.on('close', () => resolve(got));
      socket.on('error', () => {});
    });
    assert.equal(slow, '');
    // An upstream answer with a field of 70,000 bytes is the upstream's fault.
    assert.equal((await request(server.port, { path: '/wstream/x' })).status, 502);
    assert.equal((await request(server.port, { path: '/record/x' })).body.toString(), 'ok');
    assert.equal((await request(server.port, { path: '/missing' })).status, 404);
    assert.equal(server.proc.exitCode, null);
  } finally {
    await server.stop();
    upstream.close();
    oversized.close();
  }
});
