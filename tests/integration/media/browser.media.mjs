// Audio and video through the embedded media server, end to end: two
// participants of one meeting get their media tokens through the real join
// (API, then "/wsroom"), open the test page in Chromium with the unmodified
// janus-gateway client, publish their fake camera and microphone through
// "/rtc" of the front door and decode each other's video. Then the refusals,
// a crash of the engine followed by its restart, and SIGQUIT stopping the
// media server alone. Runs inside a network namespace of its own (netns.sh).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';

import { api, createMeet } from '../api/harness.mjs';
import { codecFor, eventually, participant, seat, sleep, MEDIA_SECRET } from '../meeting/harness.mjs';
import { startServer } from '../support/server.mjs';
import { alive, descendants, installPage, joinRoom, launchBrowser, rtcClient, signToken } from './harness.mjs';

const KEY = 'it-key';
const FRAMES = 30;  // about a second of the fake camera

describe('media through the embedded server', () => {
  let server, browser, codec, meet, otherMeet;
  const people = [];

  // A participant joins the meeting through "/wsroom" and receives its media
  // token; as a moderator, so that its camera is relayed.
  async function joinMeeting(meetId, name) {
    const s = await seat(server, meetId, name, { JoinRole: 1 });
    const p = participant(server, codec, s.PID, meetId);
    people.push(p);
    const status = await eventually(() => p.status(), 10000, `MeetStatus for ${name}`);
    assert.ok(status.token, 'the join hands out a media token');
    return { p, token: status.token, room: String(meetId) };
  }

  async function openCall(who) {
    const page = await browser.newPage();
    page.on('pageerror', (error) => console.log(`page error: ${error}`));
    await page.goto(server.url('/call.html'));
    await page.evaluate((args) => window.media.start(args),
      { server: `ws://127.0.0.1:${server.port}/rtc`, token: who.token, room: who.room, display: 'p' });
    return page;
  }

  // Each page decodes at least FRAMES video frames from every other one.
  async function expectMutualVideo(pages) {
    await eventually(async () => {
      for (const page of pages) {
        const counts = await page.evaluate(() => window.media.framesDecoded());
        const values = Object.values(counts);
        if (values.length < pages.length - 1 || values.some((n) => n < FRAMES)) return false;
      }
      return true;
    }, 30000, 'video frames decoded on every page');
    for (const page of pages) {
      const state = await page.evaluate(() => ({ ...window.mediaState }));
      assert.deepEqual(state.errors, []);
      assert.ok(state.published, 'the publisher connection is up');
    }
  }

  const engines = () => descendants(server.proc.pid, 'janus');

  before(async () => {
    codec = await codecFor(true);
    server = await startServer({
      config: {
        api_secret: 'it-api-secret',
        post_method_need_api_secret: ['CreateMeet'],
        sfu_server: { internal: true, url: 'ws://127.0.0.1/rtc', apikey: KEY, secret: MEDIA_SECRET },
      },
    });
    await installPage(server.dir);
    await server.waitForOutput(/media engine started/);
    meet = await createMeet(server, { Title: 'media', UserCount: 20 });
    otherMeet = await createMeet(server, { Title: 'elsewhere', UserCount: 5 });
    browser = await launchBrowser();
  });

  after(async () => {
    for (const p of people) p.close();
    await browser?.close();
    const left = server ? engines() : [];
    await server?.stop();
    for (const pid of left) assert.equal(alive(pid), false, `engine ${pid} ended with the server`);
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('two participants of one meeting decode each other\'s video', async () => {
    const ann = await joinMeeting(meet.ID, 'Ann');
    const bob = await joinMeeting(meet.ID, 'Bob');
    const started = Date.now();
    const pages = [await openCall(ann), await openCall(bob)];
    await expectMutualVideo(pages);
    console.log(`both pages decoding video ${Date.now() - started} ms after the first page opened`);
    for (const page of pages) await page.close();
  });

  test('tokens for another room, expired, signed with another secret or missing are refused', async () => {
    const ann = await joinMeeting(meet.ID, 'Cy');
    const stranger = await joinMeeting(otherMeet.ID, 'Dee');
    const now = Math.floor(Date.now() / 1000);
    const claims = { iss: KEY, sub: 'x', nbf: now - 60, video: { roomJoin: true, room: String(meet.ID) } };
    const url = `ws://127.0.0.1:${server.port}/rtc`;

    const cases = [
      { what: 'another meeting\'s room', token: stranger.token, refusedAt: 'join' },
      { what: 'expired', token: signToken({ ...claims, exp: now - 1 }, MEDIA_SECRET), refusedAt: 'create', reason: /expired/ },
      { what: 'another secret', token: signToken({ ...claims, exp: now + 60 }, 'not-the-secret'), refusedAt: 'create', reason: /signature/ },
      { what: 'alg none', token: signToken({ ...claims, exp: now + 60 }, MEDIA_SECRET, { alg: 'none' }), refusedAt: 'create', reason: /HS256/ },
      { what: 'RS256', token: signToken({ ...claims, exp: now + 60 }, MEDIA_SECRET, { alg: 'RS256' }), refusedAt: 'create', reason: /HS256/ },
      { what: 'no token', token: undefined, refusedAt: 'create', reason: /missing token/ },
    ];
    for (const c of cases) {
      const client = await rtcClient(url);
      const result = await joinRoom(client, c.token, String(meet.ID));
      assert.ok(result.refused, `${c.what}: refused`);
      assert.equal(result.refused.error.code, 403, c.what);
      if (c.reason) assert.match(result.refused.error.reason, c.reason, c.what);
      // A token for another room opens a session but joins nothing.
      assert.equal(result.session !== undefined, c.refusedAt === 'join', c.what);
      client.close();
    }

    // The room's own token joins it; the client library sees a refusal as its error.
    const client = await rtcClient(url);
    const own = await joinRoom(client, ann.token, String(meet.ID));
    assert.equal(own.event?.plugindata?.data?.videoroom, 'joined');
    client.close();
    const page = await browser.newPage();
    await page.goto(server.url('/call.html'));
    assert.match(await page.evaluate((server) => window.media.tryToken({ server }), url), /missing token/);
    assert.equal(await page.evaluate((args) => window.media.tryToken(args), { server: url, token: ann.token }), 'admitted');
    await page.close();
  });

  test('bad input on "/rtc" is answered or closed, never forwarded', async () => {
    const who = await joinMeeting(meet.ID, 'Eve');
    const url = `ws://127.0.0.1:${server.port}/rtc`;
    const client = await rtcClient(url);
    const { session, handle } = await joinRoom(client, who.token, String(meet.ID));
    assert.ok(session && handle);

    client.ws.send('{"janus": "create", ');
    const malformed = await client.event((e) => e.janus === 'error' && e.error.code === 454);
    assert.match(malformed.error.reason, /JSON/);
    const foreign = await client.request({ janus: 'message', session_id: session, handle_id: handle + 1, body: { request: 'configure' } });
    assert.equal(foreign.error.code, 459);
    const creation = await client.request({ janus: 'message', session_id: session, handle_id: handle, body: { request: 'create', room: 'mine' } });
    assert.equal(creation.error.code, 403);
    // Recording, file names and owners' members never reach the engine (it runs as root).
    const target = join(server.dir, 'chosen-by-the-browser');
    for (const body of [{ request: 'configure', record: true, filename: target },
      { request: 'publish', record: true, filename: target },
      { request: 'configure', secret: 'guess', bitrate: 1 },
      { request: 'enable_recording', room: String(meet.ID), record: true }]) {
      const refused = await client.request({ janus: 'message', session_id: session, handle_id: handle, body });
      assert.equal(refused.janus, 'error', JSON.stringify(body));
      assert.equal(refused.error.code, 403, JSON.stringify(body));
    }
    assert.deepEqual(readdirSync(server.dir).filter((name) => name.startsWith('chosen-by-the-browser')), []);
    const bigOffer = await client.request({ janus: 'message', session_id: session, handle_id: handle,
      body: { request: 'configure' }, jsep: { type: 'offer', sdp: 'a'.repeat(40000) } });
    assert.equal(bigOffer.error.code, 465);

    // A flood is throttled, then the socket is closed.
    const replies = await Promise.all(Array.from({ length: 200 }, () =>
      client.request({ janus: 'keepalive', session_id: session }, 3000).catch(() => ({ janus: 'none' }))));
    assert.ok(replies.some((r) => r.error?.code === 429), 'some keepalives were throttled');
    const closed = await Promise.race([client.closed, sleep(3000).then(() => null)]);
    assert.ok(closed, 'the flooding socket was closed');

    // A message over the size limit closes the socket ("message too big").
    const big = await rtcClient(url);
    big.ws.send(JSON.stringify({ janus: 'create', transaction: 'x', token: who.token, pad: 'a'.repeat(70000) }));
    assert.equal((await big.closed).code, 1009);
  });

  test('a killed engine is restarted and the next call works', async () => {
    const [engine] = engines();
    assert.ok(engine, 'the engine runs as a child of the server');
    process.kill(engine, 'SIGKILL');
    await server.waitForOutput(/media engine ended \(signal: killed\); restart 1/, 10000);
    await eventually(() => engines().length === 1 && engines()[0] !== engine, 15000, 'a new engine');
    await server.waitForOutput(/media engine started[^\n]*\n[\s\S]*media engine started/, 15000);

    const ann = await joinMeeting(meet.ID, 'Fay');
    const bob = await joinMeeting(meet.ID, 'Gus');
    const pages = [await openCall(ann), await openCall(bob)];
    await expectMutualVideo(pages);
    for (const page of pages) await page.close();
  });

  test('SIGQUIT stops the media server while the API and meetings keep working', async () => {
    const before = engines();
    assert.equal(before.length, 1);
    server.proc.kill('SIGQUIT');
    await server.waitForOutput(/exit requested, shutting down signal=quit force=false/);
    await server.waitForOutput(/media server stopped/);
    await eventually(() => !alive(before[0]), 10000, 'the engine to end');
    await assert.rejects(rtcClient(`ws://127.0.0.1:${server.port}/rtc`));

    const token = await api(server, 'GetToken', { ID: meet.ID, Name: 'After' });
    assert.equal(token.Status, 'ok');
    const late = await joinMeeting(meet.ID, 'Hal');
    assert.equal(late.room, String(meet.ID));
    assert.equal(server.proc.exitCode, null, 'the server still runs');
  });
});
