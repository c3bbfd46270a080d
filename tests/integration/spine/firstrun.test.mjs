// The run command a new user starts with: its first run writes a random
// administrator password and API secret into a configuration readable by its
// owner only, turns the embedded media server on with a random media secret,
// and later runs keep them; the server it starts admits both and says media is on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, SOURCE_DIR, freePort } from '../support/server.mjs';

const FIRST_RUN = join(SOURCE_DIR, 'scripts', 'first-run-config.sh');
const RUN = join(SOURCE_DIR, 'scripts', 'run.sh');
const SAMPLE = join(SOURCE_DIR, 'config.yml');

const setting = (text, key) => text.match(new RegExp(`^${key}:\\s*"?([^"\\n]*)"?\\s*$`, 'm'))?.[1];
// A setting of the sfu_server section.
const media = (text, key) => text.match(new RegExp(`^sfu_server:[\\s\\S]*?^\\s+${key}:\\s*"?([^"\\n]*)"?\\s*$`, 'm'))?.[1];
const mode = (path) => statSync(path).mode & 0o777;

function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'convoke-firstrun-'));
  return { dir, done: () => rmSync(dir, { recursive: true, force: true }) };
}

test('first-run-config: random values, owner-only file, kept on later runs, sample untouched', () => {
  const { dir, done } = scratch();
  try {
    const sampleBefore = readFileSync(SAMPLE, 'utf8');
    const sample = join(dir, 'config.yml');
    copyFileSync(SAMPLE, sample);
    const target = join(dir, 'run', 'config.yml');
    execFileSync(FIRST_RUN, [sample, target]);

    const first = readFileSync(target, 'utf8');
    assert.equal(mode(target), 0o600);
    const password = setting(first, 'admin_password');
    const secret = setting(first, 'api_secret');
    assert.match(password, /^[0-9a-f]{32}$/);
    assert.match(secret, /^[0-9a-f]{32}$/);
    const officeKey = setting(first, 'office_token_key');
    assert.match(officeKey, /^[0-9a-f]{32}$/);
    const mediaSecret = media(first, 'secret');
    assert.match(mediaSecret, /^[0-9a-f]{32}$/);
    assert.equal(media(first, 'internal'), 'true');
    assert.equal(media(sampleBefore, 'internal'), 'false', 'the sample keeps media off');
    assert.equal(new Set([password, secret, officeKey, mediaSecret]).size, 4);
    assert.equal(readFileSync(sample, 'utf8'), sampleBefore, 'the sample is not changed');
    // Recording is on, run by the server itself, with random shared secrets.
    const recorder = first.slice(first.indexOf('\nrecorder:'), first.indexOf('\ndesktop_stream:'));
    const nested = (key) => recorder.match(new RegExp(`^  ${key}:\\s*"?([^"\\n]*)"?\\s*$`, 'm'))?.[1];
    assert.equal(nested('enable'), 'true');
    assert.equal(nested('embedded'), 'true');
    assert.equal(nested('host'), 'http://127.0.0.1:8090');
    assert.match(nested('host_api_secret'), /^[0-9a-f]{32}$/);
    assert.match(nested('token_key'), /^[0-9a-f]{32}$/);
    assert.notEqual(nested('host_api_secret'), nested('token_key'));
    // Everything else is the sample's.
    const strip = (text) => text.split('\n')
      .filter((l) => !/^(admin_password|api_secret|office_token_key):|^  (enable|embedded|host|host_api_secret|token_key|internal|secret):/.test(l)).join('\n');
    assert.equal(strip(first), strip(sampleBefore));

    execFileSync(FIRST_RUN, [sample, target]);
    assert.equal(readFileSync(target, 'utf8'), first, 'a second run keeps the values');

    // Another working folder gets values of its own.
    const other = join(dir, 'other', 'config.yml');
    execFileSync(FIRST_RUN, [sample, other]);
    assert.notEqual(setting(readFileSync(other, 'utf8'), 'admin_password'), password);
    assert.notEqual(media(readFileSync(other, 'utf8'), 'secret'), mediaSecret);

    // A media secret set by hand keeps media as the file says, off included.
    const handMade = join(dir, 'hand', 'config.yml');
    execFileSync('mkdir', ['-p', join(dir, 'hand')]);
    writeFileSync(handMade, sampleBefore.replace(/^(\s+)secret: ""/m, '$1secret: "mine"'));
    execFileSync(FIRST_RUN, [sample, handMade]);
    assert.equal(media(readFileSync(handMade, 'utf8'), 'secret'), 'mine');
    assert.equal(media(readFileSync(handMade, 'utf8'), 'internal'), 'false');

    // A copy made before with empty values is completed; a value set by hand stays.
    writeFileSync(target, sampleBefore.replace(/^api_secret:.*$/m, 'api_secret: "chosen-by-hand"'), { mode: 0o644 });
    execFileSync(FIRST_RUN, [sample, target]);
    const completed = readFileSync(target, 'utf8');
    assert.equal(setting(completed, 'api_secret'), 'chosen-by-hand');
    assert.match(setting(completed, 'admin_password'), /^[0-9a-f]{32}$/);
    assert.equal(mode(target), 0o600);
    assert.equal(readFileSync(SAMPLE, 'utf8'), sampleBefore);
  } finally {
    done();
  }
});

// Starts scripts/run.sh on the built server in the folder; resolves once it
// printed where to go and whether media is on (its announcement's last line),
// with the process and its output.
async function startRun(runDir, port) {
  const proc = spawn(RUN, [], {
    env: { ...process.env, CONVOKE_BIN: BIN, CONVOKE_RUN_DIR: runDir, PORT: String(port), ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const start = Date.now();
  while (!/Convoke is running[\s\S]*^Media /m.test(output)) {
    if (proc.exitCode !== null) throw new Error(`run.sh ended (${proc.exitCode}):\n${output}`);
    if (Date.now() - start > 60000) throw new Error(`no announcement:\n${output}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return { proc, exited, get output() { return output; } };
}

async function apiCall(port, Type, Data, Secret) {
  const res = await fetch(`http://127.0.0.1:${port}/api`, { method: 'POST', body: JSON.stringify({ Type, Data, Secret }) });
  return res.json();
}

test('run.sh: the first start admits the administrator and the integration caller; the second keeps them', async () => {
  const { dir, done } = scratch();
  try {
    const runDir = join(dir, 'run');
    const port = await freePort();
    const first = await startRun(runDir, port);
    const config = join(runDir, 'config.yml');
    const text = readFileSync(config, 'utf8');
    const password = setting(text, 'admin_password');
    const secret = setting(text, 'api_secret');
    try {
      assert.equal(mode(config), 0o600);
      assert.match(first.output, new RegExp(`open http://localhost:${port}/`));
      assert.match(first.output, /user name "admin"/);
      assert.ok(first.output.includes(config), 'says where the password is kept');
      assert.ok(!first.output.includes(password) && !first.output.includes(secret), 'never shows the values');
      assert.doesNotMatch(first.output, /api_secret is empty|admin_password is empty/);
      assert.match(first.output, new RegExp(`Media \\(audio, video, screen sharing\\) is on: browsers signal at ws://localhost:${port}/rtc`));
      assert.ok(!first.output.includes(media(text, 'secret')), 'never shows the media secret');

      const admin = await apiCall(port, 'Login', { UserName: 'admin', Password: password });
      assert.equal(admin.Status, 'ok');
      assert.equal((await apiCall(port, 'CreateMeet', { Title: 'first' }, secret)).Status, 'ok');

      // The front end is bundled and served: the start page and the
      // client-side routes load the same page and its script.
      for (const path of ['/', '/dash/', '/room/1', '/user/some-key']) {
        const res = await fetch(`http://127.0.0.1:${port}${path}`);
        assert.equal(res.status, 200, path);
        assert.match(await res.text(), /<script type="module" src="\/app\.js">/, path);
      }
      const script = await fetch(`http://127.0.0.1:${port}/app.js`);
      assert.equal(script.status, 200);
      assert.match(await script.text(), /import\(/, 'the pages load on demand');
    } finally {
      first.proc.kill('SIGTERM');
      await first.exited;
    }

    const second = await startRun(runDir, port);
    try {
      assert.equal(readFileSync(config, 'utf8'), text, 'the second start keeps the configuration, media secret included');
      assert.match(second.output, /Media \(audio, video, screen sharing\) is on/);
      assert.equal((await apiCall(port, 'Login', { UserName: 'admin', Password: password })).Status, 'ok');
      assert.equal((await apiCall(port, 'UserActiveMeets', {}, secret)).Status, 'ok');
    } finally {
      second.proc.kill('SIGTERM');
      await second.exited;
    }
  } finally {
    done();
  }
});
