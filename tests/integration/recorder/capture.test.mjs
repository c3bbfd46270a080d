// Recording with the real programs: the server runs the recording service
// itself (recorder.embedded), a moderator records "both" while a participant
// chats, to an RTMP listener this test runs. The file is one H.264 and one
// AAC stream, as long as the booking says, its picture changes; the listener
// got the stream; a recording whose browser is killed still ends playable.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, execSync, spawn } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { api, newAccount, API_SECRET } from '../api/harness.mjs';
import { codecFor, participant, eventually, seat, sleep } from '../meeting/harness.mjs';
import { freePort } from '../support/server.mjs';
import { startWebServer } from '../web/harness.mjs';

const TOKEN_KEY = 'capture-token-key-1357';
const SECRET = 'capture-host-secret-2468';
const have = (program) => { try { execSync(`command -v ${program}`); return true; } catch { return false; } };
const missing = ['Xvfb', 'pulseaudio', 'ffmpeg', 'ffprobe', 'chromium'].filter((p) => !have(p));

function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,codec_type:format=duration', '-of', 'json', file]);
  const json = JSON.parse(out);
  return { streams: json.streams.map((s) => `${s.codec_type}:${s.codec_name}`).sort(), duration: Number(json.format.duration) };
}

// A small grey picture of the frame at `second`.
function frameAt(file, second) {
  return execFileSync('ffmpeg', ['-v', 'error', '-ss', String(second), '-i', file, '-frames:v', '1',
    '-vf', 'scale=64:36', '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { maxBuffer: 1 << 20 });
}
const spread = (pixels) => Math.max(...pixels) - Math.min(...pixels);
const difference = (a, b) => a.reduce((sum, v, i) => sum + Math.abs(v - b[i]), 0);

describe('recording with the real programs', { skip: missing.length ? `missing ${missing.join(', ')}` : false }, () => {
  let server, codec, rtmpPort, listener, owner, other;
  const people = [];

  before(async () => {
    codec = await codecFor(true);
    const recorderPort = await freePort();
    server = await startWebServer({
      use_json: true,
      recorder: {
        enable: true, embedded: true, host: `http://127.0.0.1:${recorderPort}`,
        host_api_secret: SECRET, token_key: TOKEN_KEY, files_dir: 'recordings', max_parallel: 2,
      },
    });
    // The service answers (a request without a token is refused) once it runs.
    await eventually(async () => {
      try { return (await fetch(`http://127.0.0.1:${recorderPort}/stop`, { method: 'POST', body: '{}' })).status === 400; } catch { return false; }
    }, 20000, 'the embedded recording service');
    rtmpPort = await freePort();
    owner = await newAccount(server, 'owner');
    other = await newAccount(server, 'other');
  });
  after(async () => {
    for (const p of people) p.close();
    listener?.kill('SIGKILL');
    await server?.stop();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
    assert.ok(!(server?.output ?? '').includes(SECRET) && !(server?.output ?? '').includes(TOKEN_KEY));
  });

  const meeting = async () => {
    const meet = await api(server, 'CreateMeet', { Title: 'captured', UserCount: 10, RecordEnable: true, OwnerID: owner.ID }, owner.GUID);
    assert.equal(meet.Status, 'ok');
    const join = async (fields) => {
      const p = participant(server, codec, (await seat(server, meet.ID, fields.name, fields)).PID, meet.ID);
      people.push(p);
      await eventually(() => p.status(), 10000, 'joined');
      return p;
    };
    return { meet, mod: await join({ name: 'mod', JoinRole: 1 }), guest: await join({ name: 'guest' }) };
  };
  const bookings = async (meetId) => (await api(server, 'RecordFileList', { MeetID: meetId, Size: -1 }, API_SECRET)).Data ?? [];
  const recorderJoined = (mod) => eventually(() => mod.find((m) => m.newParticipant?.participant?.IsRecorder && m.newParticipant.participant), 30000, 'the recorder seat joining');

  test('"both": the file and the stream; the booking closed with the file\'s length', async () => {
    const flv = join(server.dir, 'received.flv');
    listener = spawn('ffmpeg', ['-v', 'error', '-y', '-listen', '1', '-i', `rtmp://127.0.0.1:${rtmpPort}/live/key`, '-c', 'copy', '-f', 'flv', flv], { stdio: 'ignore' });
    const { meet, mod, guest } = await meeting();
    mod.send({ RecorderRequest: { Action: 'start', Type: 'both', RtmpUrl: `rtmp://127.0.0.1:${rtmpPort}/live/key` } });
    const [booking] = await eventually(async () => { const b = await bookings(meet.ID); return b.length === 1 && b; }, 20000, 'booking');
    await recorderJoined(mod);
    for (let i = 0; i < 10; i++) {
      guest.send({ chatMessage: { type: 'new', chat: { text: `line ${i} ${'#'.repeat(i * 4)}` } } });
      await sleep(1000);
    }
    const stoppedAt = Date.now();
    mod.send({ RecorderRequest: { Action: 'stop' } });
    const file = join(server.dir, 'recordings', booking.FileName);
    await eventually(() => existsSync(file), 15000, 'the finished file');
    const finishMs = Date.now() - stoppedAt;
    const [closed] = await eventually(async () => { const b = await bookings(meet.ID); return b[0]?.Completed && b; }, 15000, 'closed booking');

    const { streams, duration } = probe(file);
    assert.deepEqual(streams, ['audio:aac', 'video:h264']);
    assert.ok(Math.abs(duration - closed.Duration) <= 2, `file ${duration}s, booking ${closed.Duration}s`);
    const early = frameAt(file, 3), late = frameAt(file, duration - 1);
    assert.ok(spread(late) > 20, 'the picture is not one colour');
    assert.ok(difference(early, late) > 0, 'the picture changes over time');
    console.log(`stop to finished file: ${finishMs} ms; ${duration.toFixed(1)} s, ${statSync(file).size} bytes`);

    // The owner downloads it, seeking; nobody else gets it.
    const url = `http://127.0.0.1:${server.port}/recordings/${booking.FileName}`;
    const size = statSync(file).size;
    const part = await fetch(url, { headers: { 'X-Convoke-Key': owner.GUID, Range: 'bytes=100-199' } });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get('content-range'), `bytes 100-199/${size}`);
    assert.equal((await part.arrayBuffer()).byteLength, 100);
    const whole = await fetch(url, { headers: { 'X-Convoke-Key': owner.GUID } });
    assert.equal(whole.status, 200);
    assert.equal((await whole.arrayBuffer()).byteLength, size);
    const refusals = [
      ['another panel user', url, { 'X-Convoke-Key': other.GUID }, 403],
      ['anonymous', url, {}, 401],
      ['a wrong key', url, { 'X-Convoke-Key': 'not-a-key' }, 401],
      ['a name that is not booked', url.replace('.mp4', '0.mp4'), { 'X-Convoke-Key': owner.GUID }, 404],
      ['a path out of the folder', `http://127.0.0.1:${server.port}/recordings/..%2Fconfig.yml`, { 'X-Convoke-Key': owner.GUID }, 404],
    ];
    for (const [who, target, headers, status] of refusals) {
      const res = await fetch(target, { headers });
      assert.equal(res.status, status, who);
      assert.ok((await res.arrayBuffer()).byteLength < 100, who);
    }

    await eventually(() => listener.exitCode !== null, 10000, 'the listener to finish');
    const received = probe(flv);
    assert.ok(received.duration >= 5, `the listener received ${received.duration}s`);
    assert.deepEqual(received.streams, ['audio:aac', 'video:h264']);
  });

  test('the recording\'s browser killed mid-way: still a playable file', async () => {
    const { meet, mod } = await meeting();
    mod.send({ RecorderRequest: { Action: 'start', Type: 'record' } });
    const [booking] = await eventually(async () => { const b = await bookings(meet.ID); return b.length === 1 && b; }, 20000, 'booking');
    await recorderJoined(mod);
    await sleep(4000);
    const workDir = join(server.dir, 'recorder-work');
    // The browser's first process, found by its profile under this server's folder.
    const browser = Number(execFileSync('pgrep', ['-o', '-f', '--', `--user-data-dir=${workDir}/`]).toString().trim());
    process.kill(browser, 'SIGKILL');
    const file = join(server.dir, 'recordings', booking.FileName);
    await eventually(() => existsSync(file), 30000, 'a file after the browser died');
    const { streams, duration } = probe(file);
    assert.deepEqual(streams, ['audio:aac', 'video:h264']);
    assert.ok(duration >= 3, `duration ${duration}`);
  });
});
