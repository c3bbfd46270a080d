// Reverse proxies against real upstreams on loopback: path and query joining,
// headers, streaming both ways, WebSocket pass-through, 502, the media-server
// routes and the start-up stop on an unparsable address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { WebSocket, WebSocketServer } from 'ws';
import { startServer, freePort } from '../support/server.mjs';
import { request, listenOn, closeServer } from './client.mjs';

// An upstream that reports what reached it; "/big" streams 16 MiB back, and
// WebSocket connections echo after announcing the path they arrived on.
function makeUpstream(name) {
  const seen = [];
  const server = http.createServer((req, res) => {
    // Dropped unanswered when it comes over a connection that served before:
    // what a kept connection looks like once the upstream has timed it out.
    const path = new URL(req.url, 'http://upstream').pathname;
    if (path.endsWith('/drop-if-reused') && req.socket.servedBefore) return req.socket.destroy();
    req.socket.servedBefore = true;
    let bytes = 0;
    req.on('data', (c) => { bytes += c.length; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, bytes });
      if (path.endsWith('/big')) {
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        const chunk = Buffer.alloc(1 << 20, 'd');
        let left = 16;
        const pump = () => {
          while (left > 0) { left -= 1; if (!res.write(chunk)) return res.once('drain', pump); }
          res.end();
        };
        return pump();
      }
      res.setHeader('keep-alive', 'timeout=99');
      res.setHeader('x-upstream', name);
      res.end(JSON.stringify({ url: req.url, bytes }));
    });
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.send(`path:${req.url}`);
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    });
  });
  return { server, wss, seen };
}

function wsRoundTrip(url, messages) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const got = [];
    ws.on('message', (data) => {
      got.push(data.toString());
      if (got.length === 1) for (const m of messages) ws.send(m);
      if (got.length === messages.length + 1) { ws.close(); resolve(got); }
    });
    ws.on('error', reject);
  });
}

let upstream;
let upstreamPort;
let server;
let deadPort;

before(async () => {
  upstream = makeUpstream('recorder');
  upstreamPort = await listenOn(upstream.server, 0);
  deadPort = await freePort();  // nothing listens there
  server = await startServer({
    config: {
      recorder: { enable: false, host: `http://127.0.0.1:${upstreamPort}/base?fixed=1` },
      desktop_stream: { enable: false, host: `http://127.0.0.1:${deadPort}` },
      upload_file: {
        external_file_server: true,
        external_file_server_id: 'srv1',
        external_file_server_url: `http://127.0.0.1:${upstreamPort}`,
        path: 'up',
      },
    },
    files: { 'dist/index.html': '<html></html>' },
  });
});

after(async () => {
  await server?.stop();
  upstream.wss.close();
  await closeServer(upstream.server);
});

test('path and query joining, Host kept, X-Forwarded-For appended, hop-by-hop dropped', async () => {
  upstream.seen.length = 0;
  const res = await request(server.port, {
    path: '/record/files/a%20b.mp4?y=2',
    headers: {
      host: 'meet.example.test',
      'x-forwarded-for': '203.0.113.7',
      connection: 'keep-alive, x-private',
      'x-private': 'hop',
      'keep-alive': 'timeout=5',
      'x-end-to-end': 'kept',
    },
  });
  assert.equal(res.status, 200);
  assert.equal(res.headers['x-upstream'], 'recorder');
  assert.equal(res.headers['keep-alive'], undefined, 'the upstream\'s Keep-Alive is hop-by-hop');
  const seen = upstream.seen.at(-1);
  assert.equal(seen.url, '/base/record/files/a%20b.mp4?fixed=1&y=2');
  assert.equal(seen.headers.host, 'meet.example.test');
  assert.equal(seen.headers['x-forwarded-for'], '203.0.113.7, 127.0.0.1');
  assert.equal(seen.headers['x-private'], undefined);
  assert.equal(seen.headers['keep-alive'], undefined);
  assert.equal(seen.headers['x-end-to-end'], 'kept');
});

test('upstream connections are kept; dropped ones are replaced', async () => {
  upstream.server.closeIdleConnections();  // those kept by earlier tests
  await new Promise((resolve) => setTimeout(resolve, 100));
  const connections = new Set();
  const count = (socket) => connections.add(socket);
  upstream.server.on('connection', count);
  // Upstream connections are kept by the I/O thread that served the client's
  // connection: one kept client connection keeps every request on one thread.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const get = (path) => request(server.port, { path, agent });
  try {
    for (const path of ['/record/a', '/record/b', '/record/c'])
      assert.equal((await get(path)).status, 200);
    assert.equal(connections.size, 1, 'requests in a row share one upstream connection');
    // Dropped unanswered: the request goes again over a new connection.
    assert.equal((await get('/record/drop-if-reused')).status, 200);
    assert.equal(connections.size, 2);
    // Closed while idle: not taken again.
    upstream.server.closeIdleConnections();
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal((await get('/record/d')).status, 200);
    assert.equal(connections.size, 3);
  } finally {
    agent.destroy();
    upstream.server.off('connection', count);
  }
});

test('bodies stream both ways', async () => {
  upstream.seen.length = 0;
  const size = 24 * 1024 * 1024;
  const up = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, method: 'POST', path: '/record/upload', agent: false }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    const chunk = Buffer.alloc(1 << 20, 'u');
    let left = size / chunk.length;
    const pump = () => {
      while (left > 0) { left -= 1; if (!req.write(chunk)) return req.once('drain', pump); }
      req.end();
    };
    pump();  // chunked: no Content-Length
  });
  assert.equal(up.status, 200);
  assert.equal(JSON.parse(up.text).bytes, size);

  const down = await request(server.port, { path: '/record/big' });
  assert.equal(down.status, 200);
  assert.equal(down.body.length, 16 * 1024 * 1024);
});

test('WebSocket upgrades pass through in both directions', async () => {
  const got = await wsRoundTrip(`ws://127.0.0.1:${server.port}/record/live`, ['hello', 'world']);
  assert.deepEqual(got, ['path:/base/record/live?fixed=1', 'hello', 'world']);
});

test('the external file server route drops its prefix', async () => {
  upstream.seen.length = 0;
  const res = await request(server.port, { path: '/fs/srv1/files/doc.pdf?k=1' });
  assert.equal(res.status, 200);
  assert.equal(upstream.seen.at(-1).url, '/files/doc.pdf?k=1');
  assert.equal((await request(server.port, { path: '/fs/other/x' })).status, 404);
});

test('an unreachable upstream gives 502 and a log line; the server goes on', async () => {
  const res = await request(server.port, { path: '/wstream/x' });
  assert.equal(res.status, 502);
  await server.waitForOutput(/http: proxy error: .*127\.0\.0\.1:\d+/);
  assert.equal((await request(server.port, { path: '/srsapi/rtc/v1/play/', method: 'POST', body: 'z' })).status, 502);
  assert.equal((await request(server.port, { path: '/record/after' })).status, 200);
});

test('media server routes: "/sfu" removed once, "/rtc" unchanged, WebSocket signalling', async (t) => {
  const media = makeUpstream('media');
  const bound = await listenOn(media.server, 7880);
  if (bound === null) {
    t.skip('port 7880 is taken on this machine');
    return;
  }
  try {
    const cases = [
      ['/sfu', '/'],
      ['/sfu/', '/'],
      ['/sfu/rtc?access_token=t', '/rtc?access_token=t'],
      ['/rtc', '/rtc'],
      ['/sfu/a/sfu/b', '/a/sfu/b'],
    ];
    for (const [path, expected] of cases) {
      media.seen.length = 0;
      const res = await request(server.port, { path });
      assert.equal(res.status, 200, path);
      assert.equal(media.seen.at(-1)?.url, expected, path);
    }
    media.seen.length = 0;
    assert.equal((await request(server.port, { path: '/rtc/validate' })).status, 404);
    assert.equal(media.seen.length, 0, '/rtc/validate is not a media-server route');

    assert.deepEqual(await wsRoundTrip(`ws://127.0.0.1:${server.port}/rtc?access_token=t`, ['sig']),
      ['path:/rtc?access_token=t', 'sig']);
    assert.deepEqual(await wsRoundTrip(`ws://127.0.0.1:${server.port}/sfu/rtc`, ['sig2']),
      ['path:/rtc', 'sig2']);
  } finally {
    media.wss.close();
    await closeServer(media.server);
  }
});

test('an unparsable proxy address stops start-up with the parse error', async () => {
  const broken = await startServer({
    config: { recorder: { enable: false, host: 'http://[::1' } },
    waitFor: null,
  });
  const { code } = await broken.exited;
  assert.equal(code, 1);
  assert.match(broken.output, /parse "http:\/\/\[::1": missing '\]' in host/);
  await broken.stop();
});

test('the file server route is absent when disabled', async () => {
  const plain = await startServer({
    config: { upload_file: { external_file_server: false, external_file_server_id: 'srv1', external_file_server_url: `http://127.0.0.1:${upstreamPort}`, path: 'up' } },
  });
  try {
    upstream.seen.length = 0;
    assert.equal((await request(plain.port, { path: '/fs/srv1/files/a' })).status, 404);
    assert.equal(upstream.seen.length, 0);
  } finally {
    await plain.stop();
  }
});
