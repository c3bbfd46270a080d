// Compaction through the shipped optimizer in both flavours: a page with
// hundreds of updates becomes one merged update that rebuilds the same
// document, updates sent while the optimizer works survive behind it, and an
// optimizer that fails in any way loses nothing.
import { describe, test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { join } from 'node:path';

import { baseApiConfig, createMeet } from '../api/harness.mjs';
import { codecFor, eventually, seat, sleep, startMeetingServer } from '../meeting/harness.mjs';
import { freePort, SOURCE_DIR, startServer } from '../support/server.mjs';
import { contentOf, docFrom, editor, optimizerLauncher } from './harness.mjs';

const noSanitizerReport = (server) => assert.doesNotMatch(server.output, /AddressSanitizer|runtime error:/);

async function portOpen(port) {
  await eventually(() => new Promise((resolve) => {
    const req = http.request({ port, host: '127.0.0.1', method: 'GET', path: '/' }, (res) => { res.resume(); resolve(true); });
    req.on('error', () => resolve(false));
    req.end();
  }), 15000, `optimizer on ${port}`);
}

// An HTTP server of the test's own: `reply(req, body, res)` answers each call.
async function fakeOptimizer(reply) {
  const calls = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString();
      calls.push({ path: req.url, type: req.headers['content-type'], body });
      reply(req, body, res);
    });
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return { calls, url: `http://127.0.0.1:${port}`, close: () => { server.closeAllConnections(); server.close(); } };
}

// Forwards to the real optimizer after `delayMs`, calling `onCall` first.
function delayedProxy(target, delayMs, onCall) {
  return fakeOptimizer(async (req, body, res) => {
    onCall?.(req.url);
    await sleep(delayMs);
    const r = await fetch(target + req.url, { method: 'POST', body, headers: req.headers['content-type'] ? { 'content-type': req.headers['content-type'] } : {} });
    res.writeHead(r.status, { 'content-type': 'text/plain' });
    res.end(await r.text());
  });
}

async function board(server, codec, meetId, name, role = 1) {
  const e = editor(server, codec, (await seat(server, meetId, name, { JoinRole: role })).PID, meetId);
  await e.ready();
  return e;
}

async function drawMany(e, n, prefix) {
  const before = e.relayed.length;
  for (let i = 0; i < n; i++) {
    // The hub lets a connection publish 200 at once and 100 a second after
    // that; a faster client is disconnected, so long bursts are paced.
    if (i > 0 && i % 100 === 0) await sleep(1100);
    if (i % 3 === 0) e.title().insert(0, `${prefix}${i} `);
    else e.draw(`${prefix}${i}`, i);
  }
  await eventually(() => e.relayed.length === before + n, 20000, `${n} updates relayed`);
}

describe('compaction with the shipped optimizer', () => {
  const cleanups = [];
  after(async () => { for (const c of cleanups.reverse()) await c(); });

  test('"rust": the server starts ./app/optimized, which compacts the page on the save tick', async () => {
    const codec = await codecFor(true);
    const optPort = await freePort();
    const server = await startServer({
      config: { ...baseApiConfig, whiteboard: { optimized: true, optimized_type: 'rust', optimized_url: `http://127.0.0.1:${optPort}`, optimized_interval: 1 } },
      files: { 'app/optimized': optimizerLauncher },
    });
    cleanups.push(async () => { await server.stop(); noSanitizerReport(server); });
    await portOpen(optPort);
    const meet = await createMeet(server, { Title: 'rust', UserCount: 10 });
    const ann = await board(server, codec, meet.ID, 'Ann');
    cleanups.push(() => ann.close());

    await drawMany(ann, 300, 'r');
    await eventually(() => /optimize complete : +1/.test(server.output), 15000, 'compaction');
    // Two more ticks: updates relayed after the first compaction are merged too.
    await sleep(2500);
    // Edits go on after the compaction.
    await drawMany(ann, 5, 'after');
    const late = await board(server, codec, meet.ID, 'Late', 0);
    cleanups.push(() => late.close());
    assert.ok(late.selects[0].updates.length <= 6, `compacted: ${late.selects[0].updates.length} updates`);
    assert.deepEqual(late.content(), ann.content());
    assert.equal(late.selects[0].updateId, 305, 'the update count survives compaction');

    // firstLoadOptimizeError compacts the active page through the local optimizer at once.
    ann.send({ type: 'firstLoadOptimizeError' });
    await eventually(() => /Elapsed time:/.test(server.output), 10000, 'optimizer run');
    ann.send({ type: 'updateIdError' });
    await eventually(() => ann.selects.length === 2);
    assert.equal(ann.selects[1].updates.length, 1);
    assert.deepEqual(contentOf(docFrom(ann.selects[1].updates)), late.content());
  });

  test('"node": the optimizer run on its own; updates sent during a compaction survive behind it', async () => {
    const codec = await codecFor(true);
    const optPort = await freePort();
    const optimizer = spawn(process.execPath, [join(SOURCE_DIR, 'app/optimizer/main.mjs'), '--url', `http://127.0.0.1:${optPort}/opt`], { stdio: 'ignore' });
    cleanups.push(() => optimizer.kill());
    await portOpen(optPort);

    let during = null;
    const proxy = await delayedProxy(`http://127.0.0.1:${optPort}`, 800, (path) => { if (!during) during = path; });
    cleanups.push(() => proxy.close());
    const server = await startMeetingServer({ name: 'sqlite' }, {
      whiteboard: { optimized: true, optimized_type: 'node', optimized_url: `${proxy.url}/opt`, optimized_interval: 1 },
    });
    cleanups.push(async () => { await server.stop(); noSanitizerReport(server); });
    const meet = await createMeet(server, { Title: 'node', UserCount: 10 });
    const ann = await board(server, codec, meet.ID, 'Ann');
    cleanups.push(() => ann.close());

    await drawMany(ann, 200, 'n');
    await eventually(() => during, 10000, 'a compaction call');
    // The optimizer holds the page's 201 updates; these arrive meanwhile.
    await drawMany(ann, 10, 'meanwhile');
    await eventually(() => /optimize complete : +1/.test(server.output), 10000, 'compaction');
    const call = proxy.calls[0];
    assert.equal(call.path, '/opt');
    assert.equal(call.type, 'application/json');
    const sent = JSON.parse(call.body);
    assert.deepEqual(Object.keys(sent), ['DocId', 'FileId', 'Updates', 'Updates32', 'EditorMode', 'Loaded', 'IsChang', 'Snapshot', 'UpateId']);
    assert.ok(sent.Updates.length > 1);
    assert.equal(sent.Updates32, null);
    assert.equal(sent.Snapshot, '');

    // Whatever arrived while the optimizer worked follows the merged update,
    // and the next ticks merge it too.
    await sleep(3500);
    const late = await board(server, codec, meet.ID, 'Late', 0);
    cleanups.push(() => late.close());
    assert.ok(late.selects[0].updates.length <= 3, `compacted: ${late.selects[0].updates.length} updates`);
    assert.deepEqual(late.content(), ann.content());

    // Switching away from a page of several updates sends it to {url}/snap.
    await drawMany(ann, 3, 'before-switch');
    ann.send({ type: 'SelectDoc', docId: '2', fileId: 0 });
    await eventually(() => proxy.calls.some((c) => c.path === '/opt/snap'), 10000, 'switch snapshot');
    // A page with one update is not sent.
    await sleep(2100);
    ann.send({ type: 'SelectDoc', docId: '3', fileId: 0 });
    await eventually(() => ann.selects.length === 3);
    await sleep(1500);
    assert.equal(proxy.calls.filter((c) => c.path === '/opt/snap').length, 1);
  });
});

describe('an optimizer that fails loses nothing', () => {
  for (const [name, reply] of [
    ['garbage', (req, body, res) => { res.writeHead(200); res.end('@@ not an update @@'); }],
    ['"no"', (req, body, res) => { res.writeHead(200); res.end('no'); }],
    ['status 500', (req, body, res) => { res.writeHead(500); res.end('AAAA'); }],
    ['no answer', () => {}],
  ]) {
    test(`optimizer answering ${name}`, async () => {
      const codec = await codecFor(true);
      const fake = await fakeOptimizer(reply);
      const server = await startMeetingServer({ name: 'sqlite' }, {
        whiteboard: { optimized: true, optimized_type: 'rust', optimized_url: fake.url, optimized_interval: 0.5, optimized_timeout: 1 },
      });
      let ann, late;
      try {
        const meet = await createMeet(server, { Title: 'failing', UserCount: 10 });
        ann = await board(server, codec, meet.ID, 'Ann');
        await drawMany(ann, 20, 'f');
        await eventually(() => fake.calls.length > 0 && /update {2}to doc db : +1/.test(server.output), 10000, 'a failed compaction and a save');
        assert.equal(fake.calls[0].path, `/${meet.ID}_0_1`);
        assert.equal(fake.calls[0].type, undefined);
        // The page as it stood at the save tick: on a busy machine the tick
        // may come before all of the 20 updates have arrived.
        const sent = fake.calls[0].body.split(',').length;
        assert.ok(sent >= 2 && sent <= 21, `${sent} updates sent to the optimizer`);
        assert.match(server.output, /Errored when sending request to the server/);

        // The dispatcher is held for the time limit at most.
        ann.send({ type: 'firstLoadOptimizeError' });
        await drawMany(ann, 1, 'after');
        late = await board(server, codec, meet.ID, 'Late', 0);
        assert.equal(late.selects[0].updates.length, 22);
        assert.deepEqual(late.content(), ann.content());
      } finally {
        ann?.close();
        late?.close();
        fake.close();
        await server.stop();
        noSanitizerReport(server);
      }
    });
  }
});
