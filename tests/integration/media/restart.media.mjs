// A server killed outright (SIGKILL, no chance to stop anything) while its
// media engine runs and a document is being converted: the engine and the
// office suite go with it, and a new start on the same port in the same
// folder serves at once. Runs inside a network namespace of its own
// (netns.sh), since the engine listens on the fixed signalling port.
import { describe, test, after } from 'node:test';
import assert from 'node:assert/strict';

import { createMeet } from '../api/harness.mjs';
import { codecFor, eventually, participant, seat, MEDIA_SECRET } from '../meeting/harness.mjs';
import { startServer } from '../support/server.mjs';
import { fixture, upload } from '../files/harness.mjs';
import { alive, descendants } from './harness.mjs';

const config = {
  api_secret: 'it-api-secret',
  post_method_need_api_secret: ['CreateMeet'],
  sfu_server: { internal: true, url: 'ws://127.0.0.1/rtc', apikey: 'it-key', secret: MEDIA_SECRET },
  upload_file: { max_size: 5, convert_workers: 1, convert_timeout: 120 },
};

describe('a restart after the server was killed', () => {
  const servers = [];
  after(async () => {
    for (const s of servers) await s.stop();
    for (const s of servers) assert.doesNotMatch(s.output, /AddressSanitizer|runtime error:/);
  });

  test('the engine and a running conversion die with the server, and the port is free again', async () => {
    const first = await startServer({ config, keepDir: true });
    servers.push(first);
    await first.waitForOutput(/media engine started/);
    const meet = await createMeet(first, { Title: 'restart', UserCount: 5 });
    const annSeat = await seat(first, meet.ID, 'Ann', { JoinRole: 1 });
    const ann = participant(first, await codecFor(true), annSeat.PID, meet.ID);
    await eventually(() => ann.status(), 10000, 'join');

    // The reply waits for the conversion; the upload is left hanging.
    const pending = upload(first, '/api/upload', { from: annSeat.ID, key: annSeat.PID, meetid: meet.ID },
      { name: 'Notes.docx', bytes: fixture('notes.docx') }).catch(() => null);
    const [engine] = await eventually(() => {
      const found = descendants(first.proc.pid, 'janus');
      return found.length ? found : null;
    }, 10000, 'the media engine');
    const suite = await eventually(() => {
      const found = descendants(first.proc.pid, 'soffice.bin');
      return found.length ? found : null;
    }, 30000, 'the office suite at work');

    first.proc.kill('SIGKILL');
    await first.exited;
    ann.close();
    await pending;
    for (const pid of [engine, ...suite]) await eventually(() => !alive(pid), 10000, `process ${pid} ended`);

    const second = await startServer({ config, dir: first.dir, port: first.port });
    servers.push(second);
    // Served by the new process, not queued on a socket some orphan still holds.
    const res = await fetch(second.url('/'), { signal: AbortSignal.timeout(10000) });
    assert.ok(res.status > 0);
    await res.arrayBuffer();
    await second.waitForOutput(/media engine started/);
    assert.equal(second.proc.exitCode, null, second.output);
    assert.doesNotMatch(second.output, /address already in use/i);
  });
});
