// The front door as a browser sees it: static front end, entry pages, uploads,
// the real-time placeholders and the routes that fall through to the front end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { gunzipSync } from 'node:zlib';
import { symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from '../support/server.mjs';
import { request } from './client.mjs';

const script = Array.from({ length: 3000 }, (_, i) => `console.log("line ${i}");`).join('\n');
let server;

before(async () => {
  server = await startServer({
    files: {
      'dist/index.html': '<html>front end</html>',
      'dist/landing.html': '<html>landing</html>',
      'dist/assets/app.js': script,
      'up/meet1/slide.png': '\x89PNG\r\n\x1a\nfake',
      'up/pdf/2/f0pid.pdf': '%PDF meeting file',
      'up/pdf/2/f0pid/1.png': 'page one',
      'up/office/3/f1pid.DOCX': 'office file',
      'up/logger/file-01-01-2026-01-01.log': 'join key: secret-pid',
    },
  });
});
after(async () => { await server?.stop(); });

test('entry pages answer the front end for every path below them', async () => {
  for (const path of ['/room/123', '/dash/', '/user/abc/def', '/room/']) {
    const res = await request(server.port, { path });
    assert.equal(res.status, 200, path);
    assert.equal(res.body.toString(), '<html>front end</html>', path);
  }
  const landing = await request(server.port, { path: '/planding' });
  assert.equal(landing.body.toString(), '<html>landing</html>');
});

test('front end: 405 for other methods, redirects, 404 for unknown paths', async () => {
  const post = await request(server.port, { method: 'POST', path: '/', body: 'x' });
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, 'GET');
  assert.equal(post.body.toString(), '405 Method Not Allowed\n\nmethod should be GET');
  assert.equal((await request(server.port, { method: 'POST', path: '/assets/app.js' })).status, 405);

  const index = await request(server.port, { path: '/index.html' });
  assert.equal(index.status, 301);
  assert.equal(index.headers.location, './');
  const dir = await request(server.port, { path: '/assets' });
  assert.equal(dir.status, 301);
  assert.equal(dir.headers.location, 'assets/');

  // "/api" is exact: longer paths fall through to the front end.
  for (const path of ['/api/', '/api/unknown', '/rtc/validate', '/fs/srv1/x', '/room']) {
    const res = await request(server.port, { path });
    assert.equal(res.status, 404, path);
    assert.equal(res.body.toString(), '404 Not Found', path);
  }
});

test('gzip on the fly with ranges over the compressed bytes', async () => {
  const full = await request(server.port, { path: '/assets/app.js', headers: { 'accept-encoding': 'gzip, deflate' } });
  assert.equal(full.status, 200);
  assert.equal(full.headers['content-encoding'], 'gzip');
  assert.equal(full.headers['content-type'], 'text/javascript; charset=utf-8');
  assert.equal(gunzipSync(full.body).toString(), script);
  const part = await request(server.port, {
    path: '/assets/app.js', headers: { 'accept-encoding': 'gzip', range: 'bytes=100-199' },
  });
  assert.equal(part.status, 206);
  assert.equal(part.headers['content-range'], `bytes 100-199/${full.body.length}`);
  assert.deepEqual(part.body, full.body.subarray(100, 200));
  const plain = await request(server.port, { path: '/assets/app.js' });
  assert.equal(plain.headers['content-encoding'], undefined);
  assert.equal(plain.body.toString(), script);
  const again = await request(server.port, { path: '/assets/app.js', headers: { 'if-modified-since': plain.headers['last-modified'] } });
  assert.equal(again.status, 304);
});

test('uploads carry the CORS headers; the log directory is never served', async () => {
  const file = await request(server.port, { path: '/upload/meet1/slide.png' });
  assert.equal(file.status, 200);
  assert.equal(file.headers['content-type'], 'image/png');
  assert.equal(file.headers['access-control-allow-origin'], '*');
  assert.equal(file.headers['access-control-allow-methods'], 'POST, GET, OPTIONS, PUT, DELETE , FETCH');
  assert.equal(file.headers['access-control-allow-headers'], '*');
  for (const path of ['/upload/logger', '/upload/logger/', '/upload/logger/file-01-01-2026-01-01.log',
    '/upload/%6Cogger/file-01-01-2026-01-01.log', '/upload/meet1/../logger/file-01-01-2026-01-01.log']) {
    const res = await request(server.port, { path });
    assert.equal(res.status, 404, path);
    assert.ok(!res.body.toString().includes('secret'), path);
  }
});

test('no folder under /upload/ is listed; files are served by their full path', async () => {
  const cases = [
    ['/upload/', 404], ['/upload', 404], ['/upload/pdf', 404], ['/upload/pdf/', 404],
    ['/upload/pdf/2', 404], ['/upload/pdf/2/', 404], ['/upload/pdf/2/f0pid/', 404],
    ['/upload/office/3/', 404], ['/upload/office/3', 404], ['/upload/pdf//2/', 404],
    ['/upload/%70df/2/', 404], ['/upload/pdf/2/f0pid/../', 404], ['/upload/meet1/', 404],
    ['/upload/pdf/2/f0pid.pdf', 200, '%PDF meeting file'],
    ['/upload/pdf/2/f0pid/1.png', 200, 'page one'],
    ['/upload/office/3/f1pid.DOCX', 200, 'office file'],
  ];
  for (const [path, status, body] of cases) {
    const res = await request(server.port, { path });
    assert.equal(res.status, status, path);
    if (body !== undefined) assert.equal(res.body.toString(), body, path);
    else assert.equal(res.body.toString(), '404 Not Found', path);
  }
});

test('links under up/ are judged by where they lead: not to the logs, not out of up/', async () => {
  const meet = join(server.dir, 'up', 'meet1');
  symlinkSync('../logger', join(meet, 'logs'));
  symlinkSync('../logger/file-01-01-2026-01-01.log', join(meet, 'today.log'));
  symlinkSync(join(server.dir, 'config.yml'), join(meet, 'outside'));
  symlinkSync('slide.png', join(meet, 'same.png'));
  const cases = [
    ['/upload/meet1/logs/file-01-01-2026-01-01.log', 404],
    ['/upload/meet1/logs/', 404],
    ['/upload/meet1/today.log', 404],
    ['/upload/meet1/outside', 404],
    ['/upload/meet1/same.png', 200],
  ];
  for (const [path, status] of cases) {
    const res = await request(server.port, { path });
    assert.equal(res.status, status, path);
    assert.ok(!res.body.toString().includes('secret'), path);
    assert.ok(!res.body.toString().includes('admin'), path);
  }
});

test('real-time endpoints are mounted, not left to the front end', async () => {
  // Until the hub registers its handlers they answer 503; afterwards the hub answers.
  for (const path of ['/wsroom', '/connection/websocket2']) {
    const res = await request(server.port, { path });
    assert.notEqual(res.status, 404, path);
    assert.notEqual(res.body.toString(), '404 Not Found', path);
  }
});

test('start-up log lines of the plain listener', () => {
  assert.match(server.output, new RegExp(`Serving at localhost:${server.port}\\n`));
  assert.match(server.output, /############################ start http server #################################/);
  assert.doesNotMatch(server.output, /add domian to wlist/);
});
