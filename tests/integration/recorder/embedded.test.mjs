// The recording service run by the server (recorder.embedded): started with
// the server's settings, started again when it dies, stopped with the server;
// settings it cannot work with start nothing and say why.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { startApiServer } from '../api/harness.mjs';
import { eventually } from '../meeting/harness.mjs';
import { alive, descendants } from '../media/harness.mjs';
import { freePort } from '../support/server.mjs';

const SECRETS = { host_api_secret: 'embedded-host-secret', token_key: 'embedded-token-key' };
// The program's name as /proc shortens it.
const services = (server) => descendants(server.proc.pid, 'convoke-recorde');
const answers = async (port) => {
  try { return (await fetch(`http://127.0.0.1:${port}/stop`, { method: 'POST', body: '{}' })).status === 400; } catch { return false; }
};

describe('the embedded recording service', () => {
  test('runs with the server, comes back when it dies, ends with the server', async () => {
    const port = await freePort();
    const server = await startApiServer({ name: 'sqlite' }, {
      recorder: { enable: true, embedded: true, host: `http://127.0.0.1:${port}`, ...SECRETS },
    });
    let first, second;
    try {
      await eventually(() => answers(port), 20000, 'the service');
      [first] = services(server);
      assert.ok(first, 'a child of the server');
      process.kill(first, 'SIGKILL');
      await eventually(async () => services(server).some((p) => p !== first) && answers(port), 20000, 'the service again');
      [second] = services(server);
    } finally {
      await server.stop();
    }
    assert.match(server.output, /recording service ended: signal: killed/);
    await eventually(() => !alive(second), 5000, 'the service gone with the server');
    for (const secret of Object.values(SECRETS)) assert.ok(!server.output.includes(secret));
  });

  test('settings it cannot work with start nothing', async () => {
    const cases = [
      ['files under the public folder', { files_dir: 'up/recordings' }, /lie under the public folder/],
      ['a host elsewhere', { host: 'http://192.0.2.1:8090' }, /not a loopback address/],
      ['no shared secrets', { host_api_secret: '', token_key: '' }, /must be set/],
    ];
    for (const [name, settings, reason] of cases) {
      const server = await startApiServer({ name: 'sqlite' }, {
        recorder: { enable: true, embedded: true, host: 'http://127.0.0.1:1', ...SECRETS, ...settings },
      });
      try {
        await eventually(() => /embedded recording service not started/.test(server.output), 10000, name);
        assert.match(server.output, reason, name);
        assert.deepEqual(services(server), [], name);
      } finally {
        await server.stop();
      }
    }
  });
});
