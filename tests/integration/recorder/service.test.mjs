// The recording service as the meeting server meets it: signed starts and
// stops, everything wrong refused before any program starts, the limit of
// parallel recordings, a browser that dies started again, and a stop that
// finishes the file under its ordered name. The display, sound server,
// browser and encoder are stand-ins here (tests/integration/recorder/capture
// runs the real ones).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { eventually } from '../meeting/harness.mjs';
import { post, signed, startRecorder, stubPrograms } from './harness.mjs';

const TOKEN_KEY = 'service-token-key-4321';
const SECRET = 'service-host-secret-8765';
const STREAM_KEY = 'live-stream-key-2468';

const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n') : []);

describe('convoke-recorder', () => {
  let service, dir, marks;
  const startOf = (fields = {}) => ({
    UserPID: 'cq2v1h0000000000seat', MeetID: 41, RtmpUrl: `rtmp://127.0.0.1/live/${STREAM_KEY}`,
    Type: 'both', FileName: '4120260101T101010Z.mp4', Secret: SECRET, ...fields,
  });
  const start = (fields, change) => post(`${service.url}/start`, { Token: signed(startOf(fields), TOKEN_KEY, change) });
  const stop = (meetId, secret = SECRET) => post(`${service.url}/stop`, { Token: signed({ MeetID: meetId, Secret: secret }, TOKEN_KEY) });

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'convoke-rec-'));
    marks = join(dir, 'marks');
    mkdirSync(marks);
    const stubs = stubPrograms(dir);
    service = await startRecorder({
      host_api_secret: SECRET, token_key: TOKEN_KEY, meet_server: 'http://127.0.0.1:9/',
      files_dir: join(dir, 'recordings'), work_dir: join(dir, 'work'), max_parallel: 1, min_free_mb: 0,
      xvfb: stubs.xvfb, pulseaudio: stubs.pulseaudio, chromium: stubs.chromium, ffmpeg: stubs.ffmpeg,
    }, { dir, env: { MARKS: marks } });
  });
  after(async () => {
    const code = await service?.stop();
    assert.equal(code, 0, service?.output());
    assert.doesNotMatch(service.output(), /AddressSanitizer|runtime error:/);
  });

  test('what is wrong is refused with a JSON error and starts nothing', async () => {
    const now = Math.floor(Date.now() / 1000);
    const cases = [
      ['no JSON body', () => post(`${service.url}/start`, 'not json'), 400],
      ['no token', () => post(`${service.url}/start`, { Token: '' }), 401],
      ['token of another key', () => post(`${service.url}/start`, { Token: signed(startOf(), 'other-key') }), 401],
      ['expired token', () => start({}, (c) => ({ ...c, nbf: now - 600, exp: now - 300 })), 401],
      ['token not valid yet', () => start({}, (c) => ({ ...c, nbf: now + 600, exp: now + 900 })), 401],
      ['token for another audience', () => start({}, (c) => ({ ...c, aud: ['fry'] })), 401],
      ['wrong secret', () => start({ Secret: 'guess' }), 401],
      ['file:// stream target', () => start({ RtmpUrl: 'file:///tmp/stolen.flv' }), 400],
      ['http:// stream target', () => start({ Type: 'stream', RtmpUrl: 'http://127.0.0.1/x' }), 400],
      ['file name with a path', () => start({ FileName: '../../up/x.mp4' }), 400],
      ['unknown type', () => start({ Type: 'Record' }), 400],
      ['stop with a wrong secret', () => stop(41, 'guess'), 401],
    ];
    for (const [name, send, status] of cases) {
      const reply = await send();
      assert.equal(reply.status, status, `${name}: ${reply.text}`);
      assert.equal(reply.json?.Status, 'error', name);
      assert.ok(reply.json?.Message, name);
    }
    for (const program of ['xvfb', 'pulseaudio', 'chromium', 'ffmpeg']) assert.ok(!existsSync(join(marks, program)), program);
    assert.ok(!existsSync(join(dir, 'recordings')), 'no files folder was even made');
  });

  test('a start runs the programs on the seat link; over the limit is busy; a dead browser comes back; stop finishes the file', async () => {
    const ok = await start();
    assert.deepEqual(ok.json, { Status: 'ok', Message: '' });
    // (The browser's stand-in notes its start in its own time.)
    const [browser] = await eventually(() => lines(join(marks, 'chromium')).length === 1 && lines(join(marks, 'chromium')), 5000, 'browser');
    assert.match(browser, /http:\/\/127\.0\.0\.1:9\/user\/cq2v1h0000000000seat\?view=recording$/);
    assert.match(browser, /--user-data-dir=\S+/);
    const [encoder] = lines(join(marks, 'ffmpeg'));
    assert.match(encoder, /-f tee \[f=mp4:movflags=\+frag_keyframe\S*\]\S+4120260101T101010Z\.part1\.mp4\|\[f=flv:onfail=ignore\]rtmp:\/\/127\.0\.0\.1\/live\//);
    assert.match(encoder, /-video_size 1280x720 -framerate 30 -i :77/);

    const busy = await start({ MeetID: 42, UserPID: 'anotherseat', FileName: '42.mp4' });
    assert.equal(busy.status, 200);
    assert.equal(busy.json.Status, 'busy');
    assert.match(busy.json.Message, /1 recordings/);
    assert.equal(lines(join(marks, 'chromium')).length, 1, 'nothing started for the refused one');

    // The browser dies: it is started again on the same link.
    const browserPid = Number(execFileSync('pgrep', ['-f', '-n', '--', `--user-data-dir=${join(dir, 'work')}/`]).toString().trim());
    process.kill(browserPid, 'SIGKILL');
    await eventually(() => lines(join(marks, 'chromium')).length === 2, 5000, 'browser started again');
    assert.equal(lines(join(marks, 'ffmpeg')).length, 1, 'the encoder kept running');

    const stopped = await stop(41);
    assert.deepEqual(stopped.json, { Status: 'ok', Message: '' });
    await eventually(() => existsSync(join(dir, 'recordings', '4120260101T101010Z.mp4')), 10000, 'finished file');
    assert.equal(lines(join(marks, 'ffmpeg-stopped')).length, 1, 'the encoder was asked to finish');
    assert.deepEqual(readdirSync(join(dir, 'recordings')), ['4120260101T101010Z.mp4'], 'the part is gone');
    await eventually(() => readdirSync(join(dir, 'work')).length === 0, 5000, 'work folder cleaned');

    // The slot is free again.
    assert.equal((await start({ MeetID: 43, FileName: '43.mp4' })).json.Status, 'ok');
    await stop(43);

    // The encoder dies: the recording continues into a second part, and the
    // parts become the one file on stop.
    // (Once 43 has finished: until then the one slot is taken.)
    await eventually(async () => (await start({ MeetID: 44, FileName: '44.mp4' })).json.Status === 'ok', 10000, 'a free slot');
    const encoderPid = Number(execFileSync('pgrep', ['-f', '-n', '--', '44.part1.mp4']).toString().trim());
    process.kill(encoderPid, 'SIGKILL');
    await eventually(() => lines(join(marks, 'ffmpeg')).some((l) => l.includes('44.part2.mp4')), 15000, 'a second part');
    await stop(44);
    await eventually(() => existsSync(join(dir, 'recordings', '44.mp4')), 10000, 'the joined file');
    const joining = lines(join(marks, 'ffmpeg')).at(-1);
    assert.match(joining, /-f concat -safe 0 -i \S+parts\.txt -c copy/, 'both parts joined');
    await eventually(() => !readdirSync(join(dir, 'recordings')).some((f) => f.includes('.part')), 5000, 'parts removed');

    const log = service.output();
    for (const secret of [SECRET, TOKEN_KEY, STREAM_KEY, 'cq2v1h0000000000seat']) assert.ok(!log.includes(secret), secret);
    assert.match(log, /start of meet 41 both file 4120260101T101010Z\.mp4 stream to rtmp:\/\/127\.0\.0\.1/);
  });

  test('a files folder without room stops the recording and keeps what it has', async () => {
    const full = await startRecorder({
      host_api_secret: SECRET, token_key: TOKEN_KEY, files_dir: join(dir, 'full'), work_dir: join(dir, 'work-full'),
      min_free_mb: 1 << 30, ...stubPrograms(dir),
    }, { dir: mkdtempSync(join(tmpdir(), 'convoke-rec-')), env: { MARKS: marks } });
    try {
      const reply = await post(`${full.url}/start`, { Token: signed(startOf({ MeetID: 45, FileName: '45.mp4' }), TOKEN_KEY) });
      assert.equal(reply.json.Status, 'ok');
      await eventually(() => existsSync(join(dir, 'full', '45.mp4')), 10000, 'the kept file');
      assert.match(full.output(), /recording of meet 45 stopped: the files folder is full/);
    } finally {
      assert.equal(await full.stop(), 0);
    }
  });

  test('a browser that cannot run: the start fails with a reason and leaves nothing behind', async () => {
    const broken = await startRecorder({
      host_api_secret: SECRET, token_key: TOKEN_KEY, files_dir: join(dir, 'broken'), work_dir: join(dir, 'work-broken'),
      min_free_mb: 0, ...stubPrograms(dir), chromium: join(dir, 'no-such-browser'),
    }, { dir: mkdtempSync(join(tmpdir(), 'convoke-rec-')), env: { MARKS: marks } });
    try {
      const reply = await post(`${broken.url}/start`, { Token: signed(startOf({ MeetID: 46, FileName: '46.mp4' }), TOKEN_KEY) });
      assert.equal(reply.json.Status, 'failed');
      assert.match(reply.json.Message, /browser/);
      assert.deepEqual(readdirSync(join(dir, 'work-broken')), [], 'no work folder left');
      assert.throws(() => execFileSync('pgrep', ['-f', '--', join(dir, 'work-broken')]), 'no program left running');
    } finally {
      assert.equal(await broken.stop(), 0);
    }
  });
});
