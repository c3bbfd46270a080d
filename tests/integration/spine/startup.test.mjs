// Start-up and shutdown of the built server as an operator sees them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync, chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { startServer } from '../support/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const READY = /optimized run mode/;

function logFiles(dir) {
  const logDir = join(dir, 'up', 'logger');
  return existsSync(logDir) ? readdirSync(logDir) : [];
}

test('log moves to the dated file after 3 seconds; SIGTERM ends with status 1', async () => {
  const server = await startServer({ waitFor: READY, keepDir: true });
  assert.deepEqual(logFiles(server.dir), [], 'no log file during the first seconds');
  assert.match(server.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} os is :  linux$/m);

  await server.waitForOutput(/log path :  \.\/up\/logger\/file-/);
  await sleep(300);
  const files = logFiles(server.dir);
  assert.equal(files.length, 1);
  assert.match(files[0], /^file-(0[1-9]|1[0-2])-\d{2}-\d{4}-(0[1-9]|1[0-2])-\d{2}\.log$/);

  server.proc.kill('SIGTERM');
  const { code } = await server.exited;
  assert.equal(code, 1);
  const content = readFileSync(join(server.dir, 'up', 'logger', files[0]), 'utf8');
  const lines = content.trim().split('\n');
  assert.match(lines.at(-2), /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} \w+\.cpp:\d+: \.{34} exit$/);
  assert.match(lines.at(-1), /\.cpp:\d+: terminated$/);
  assert.match(server.stdout, /\.{34} exit\n.*terminated\n/);
  await server.stop();
});

test('a signal in the first 3 seconds goes to standard error only', async () => {
  const server = await startServer({ waitFor: READY, keepDir: true });
  server.proc.kill('SIGINT');
  const { code } = await server.exited;
  assert.equal(code, 1);
  assert.match(server.stderr, /\.{34} exit\n.*interrupt\n/);
  assert.doesNotMatch(server.stdout, /exit|interrupt/);
  assert.deepEqual(logFiles(server.dir), []);
  await server.stop();
});

test('a missing config.yml is logged and start-up goes on to the database step', async () => {
  const server = await startServer({ configText: null, waitFor: /open config\.yml: / });
  // With no settings at all there is no database driver: start-up stops there, naming the accepted drivers.
  const { code } = await server.exited;
  assert.notEqual(code, 0);
  assert.match(server.output, /Driver_name/);
  await server.stop();
});

test('a port already taken is logged and ends the process with a failure status', async () => {
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, resolve));
  try {
    const server = await startServer({ port: holder.address().port, waitFor: /listen tcp/ });
    const { code } = await server.exited;
    assert.equal(code, 1);
    assert.match(server.output, /address already in use/i);
    await server.stop();
  } finally {
    holder.close();
  }
});

test('an unknown command-line argument ends the process with status 2 at log set-up', async () => {
  const server = await startServer({ waitFor: READY, args: ['-verbose'] });
  const { code } = await server.exited;
  assert.equal(code, 2);
  assert.match(server.stderr, /flag provided but not defined: -verbose/);
  assert.match(server.stderr, /-port int\n\s+Port to bind app to \(default 8002\)/);
  await server.stop();
});

const OPTIMIZER = '#!/bin/sh\necho $$ > optimizer.pid\nwhile true; do sleep 1; done\n';
// A killed child may linger as a zombie until it is reaped; that counts as stopped.
const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
};

test('the local optimizer is started, and SIGTERM stops exactly that process', async () => {
  const decoyDir = mkdtempSync(join(tmpdir(), 'convoke-decoy-'));
  writeFileSync(join(decoyDir, 'optimized'), '#!/bin/sh\nwhile true; do sleep 1; done\n');
  chmodSync(join(decoyDir, 'optimized'), 0o755);
  const decoy = spawn(join(decoyDir, 'optimized'), [], { stdio: 'ignore' });
  try {
    const server = await startServer({
      waitFor: READY,
      keepDir: true,
      config: { whiteboard: { optimized: true, optimized_type: 'rust', optimized_interval: 30 } },
      files: { 'app/optimized': { content: OPTIMIZER, mode: 0o755 } },
    });
    const pidFile = join(server.dir, 'optimizer.pid');
    for (let i = 0; i < 100 && !existsSync(pidFile); i++) await sleep(50);
    const pid = Number(readFileSync(pidFile, 'utf8'));
    assert.ok(alive(pid));
    assert.equal((await server.stop()).code, 1);
    await sleep(200);
    assert.ok(!alive(pid), 'the optimizer this server started is stopped');
    assert.ok(alive(decoy.pid), 'a process of the same name that the server did not start survives');
    rmSync(server.dir, { recursive: true, force: true });
  } finally {
    decoy.kill('SIGKILL');
    rmSync(decoyDir, { recursive: true, force: true });
  }
});

test('with the remote optimizer type no local optimizer is started', async () => {
  const server = await startServer({
    waitFor: READY,
    keepDir: true,
    config: { whiteboard: { optimized: true, optimized_type: 'node', optimized_interval: 30 } },
    files: { 'app/optimized': { content: OPTIMIZER, mode: 0o755 } },
  });
  await sleep(500);
  assert.ok(!existsSync(join(server.dir, 'optimizer.pid')));
  assert.match(server.output, /optimized run auto mode : false /);
  assert.equal((await server.stop()).code, 1);
  rmSync(server.dir, { recursive: true, force: true });
});

test('an empty API secret or administrator password is warned of at start, never a value', async () => {
  const cases = [
    [{ api_secret: '', admin_password: '' }, true, true],
    [{ api_secret: 'set-api-value', admin_password: '' }, false, true],
    [{ api_secret: 'set-api-value', admin_password: 'set-admin-value' }, false, false],
  ];
  for (const [settings, warnsApi, warnsAdmin] of cases) {
    const server = await startServer({ waitFor: READY, config: settings });
    await sleep(200);
    const output = server.output;
    await server.stop();
    assert.equal(/api_secret is empty/.test(output), warnsApi, JSON.stringify(settings));
    assert.equal(/admin_password is empty/.test(output), warnsAdmin, JSON.stringify(settings));
    assert.doesNotMatch(output, /set-api-value|set-admin-value/);
  }
});
