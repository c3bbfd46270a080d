// The media server as a process of its own: with sfu_server.internal false and
// sfu_server.run "auto" the server starts "./app/sfu --config ./app/sfu.yaml"
// (the shipped launcher), which admits tokens signed with the key of its file;
// a termination signal to the server ends that process and its engine, and
// nothing else. Runs inside a network namespace of its own (netns.sh).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { eventually, MEDIA_SECRET } from '../meeting/harness.mjs';
import { SOURCE_DIR, startServer } from '../support/server.mjs';
import { alive, descendants, joinRoom, rtcClient, signToken } from './harness.mjs';

const KEY = 'it-key';
const launcher = readFileSync(join(SOURCE_DIR, 'app', 'sfu'), 'utf8');

function sfuYaml(secret) {
  return `port: 7880\nrtc:\n  port_range_start: 20000\n  port_range_end: 30000\nkeys:\n  ${KEY}: "${secret}"\n`;
}

function tokenFor(room, secret = MEDIA_SECRET) {
  const now = Math.floor(Date.now() / 1000);
  return signToken({ iss: KEY, sub: 'p', nbf: now, exp: now + 60, video: { roomJoin: true, room } }, secret);
}

describe('the separate media server process', () => {
  let server;

  before(async () => {
    server = await startServer({
      config: { sfu_server: { internal: false, run: 'auto', url: '', apikey: KEY, secret: MEDIA_SECRET } },
      files: { 'app/sfu': { content: launcher, mode: 0o755 }, 'app/sfu.yaml': sfuYaml(MEDIA_SECRET) },
    });
  });

  after(async () => {
    await server?.stop();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('SfuRun starts app/sfu, which admits the configured key and is stopped with the server', async () => {
    assert.match(server.output, /sfu run mode :  auto/);
    // The launcher became the server's executable in its media-server mode, with an engine below it.
    const engine = await eventually(() => descendants(server.proc.pid, 'janus')[0], 15000, 'the engine');
    const mediaServer = descendants(server.proc.pid).find((pid) =>
      readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes('sfu'));
    assert.ok(mediaServer, 'the media server process runs below the server');

    const url = `ws://127.0.0.1:${server.port}/rtc`;
    const room = 'ext-1';
    const joined = await eventually(async () => {
      const client = await rtcClient(url).catch(() => null);
      if (!client) return null;
      const result = await joinRoom(client, tokenFor(room), room);
      client.close();
      return result.event ? result : null;
    }, 15000, 'a join through the separate media server');
    assert.equal(joined.event.plugindata.data.videoroom, 'joined');

    const client = await rtcClient(url);
    const forged = await joinRoom(client, tokenFor(room, 'another-secret'), room);
    assert.equal(forged.refused?.error?.code, 403);
    client.close();

    const result = await server.stop();
    assert.equal(result.code, 1);
    await eventually(() => !alive(mediaServer) && !alive(engine), 10000, 'the media server and its engine to end');
  });
});

describe('the separate media server with another run mode', () => {
  for (const run of ['Auto', ' auto', '']) {
    test(`run ${JSON.stringify(run)} starts nothing`, async () => {
      const server = await startServer({
        config: { sfu_server: { internal: false, run, url: '', apikey: KEY, secret: MEDIA_SECRET } },
        files: { 'app/sfu': { content: launcher, mode: 0o755 }, 'app/sfu.yaml': sfuYaml(MEDIA_SECRET) },
      });
      await server.waitForOutput(/sfu run auto mode : false/);
      assert.deepEqual(descendants(server.proc.pid).filter((pid) => alive(pid)), []);
      await server.stop();
    });
  }
});
