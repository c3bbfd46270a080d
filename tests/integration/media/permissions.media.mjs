// The gateway relays what a seat may publish, whatever its page sends: a
// participant of role 0 with the meeting's default set (audio, no video)
// publishes its camera and microphone with the unmodified janus-gateway
// client; the moderator receives its audio and no video frame, until the
// moderator allows its video; taking its audio away stops its audio at the
// moderator within 2 s. Runs inside a network namespace of its own (netns.sh).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { createMeet } from '../api/harness.mjs';
import { codecFor, eventually, participant, seat, sleep, MEDIA_SECRET } from '../meeting/harness.mjs';
import { startServer } from '../support/server.mjs';
import { installPage, launchBrowser } from './harness.mjs';

describe('media permissions enforced by the gateway', () => {
  let server, browser, codec, meet;
  const people = [];

  async function joinMeeting(name, JoinRole) {
    const s = await seat(server, meet.ID, name, { JoinRole });
    const p = participant(server, codec, s.PID, meet.ID);
    people.push(p);
    const status = await eventually(() => p.status(), 10000, `MeetStatus for ${name}`);
    return { p, seat: s, token: status.token, room: String(meet.ID) };
  }

  async function openCall(who) {
    const page = await browser.newPage();
    page.on('pageerror', (error) => console.log(`page error: ${error}`));
    await page.goto(server.url('/call.html'));
    await page.evaluate((args) => window.media.start(args),
      { server: `ws://127.0.0.1:${server.port}/rtc`, token: who.token, room: who.room, display: 'p' });
    return page;
  }

  const received = (page) => page.evaluate(() => window.media.receivedPackets());

  before(async () => {
    codec = await codecFor(true);
    server = await startServer({
      config: {
        api_secret: 'it-api-secret',
        post_method_need_api_secret: ['CreateMeet'],
        sfu_server: { internal: true, url: 'ws://127.0.0.1/rtc', apikey: 'it-key', secret: MEDIA_SECRET },
      },
    });
    await installPage(server.dir);
    await server.waitForOutput(/media engine started/);
    meet = await createMeet(server, { Title: 'permissions', UserCount: 5 });
    browser = await launchBrowser();
  });

  after(async () => {
    for (const p of people) p.close();
    await browser?.close();
    await server?.stop();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('video without the permission is not relayed until allowed; audio taken away stops', async () => {
    const moderator = await joinMeeting('Mod', 1);
    const pat = await joinMeeting('Pat', 0);
    assert.deepEqual(pat.p.status().participant.permission, { audio: true, chat: true }, 'the default set');
    const patPage = await openCall(pat);
    const modPage = await openCall(moderator);

    // Pat's audio arrives; its video does not, though its page sends it.
    await eventually(async () => (await received(modPage)).audio > 100, 30000, 'Pat\'s audio at the moderator');
    const sent = await patPage.evaluate(() => window.media.packetCounts());
    assert.ok(sent.sent > 0, 'Pat\'s page sends video');
    const before = await received(modPage);
    assert.equal(before.video, 0, 'no video packet relayed');
    assert.equal(before.framesDecoded, 0, 'no video frame decoded');

    const setPermission = (permission) => moderator.p.send({ setPermission: { type: 'user', userId: pat.seat.ID, permission } });
    // A browser cannot widen its own set: Pat asking for video changes nothing.
    pat.p.send({ setPermission: { type: 'user', userId: pat.seat.ID, permission: { audio: true, video: true } } });
    await sleep(1500);
    assert.equal((await received(modPage)).framesDecoded, 0, 'still no video frame');

    setPermission({ audio: true, video: true, chat: true });
    await eventually(async () => (await received(modPage)).framesDecoded > 30, 30000, 'Pat\'s video once allowed');

    // Audio taken away: within 2 s nothing more arrives.
    setPermission({ video: true, chat: true });
    await eventually(() => pat.p.received.some((m) => m.setPermission?.permission && !m.setPermission.permission.audio), 5000, 'the change reached the meeting');
    await sleep(2000);
    const stopped = await received(modPage);
    await sleep(1500);
    const later = await received(modPage);
    assert.equal(later.audio, stopped.audio, 'no audio packet after 2 s');
    assert.ok(later.framesDecoded > stopped.framesDecoded, 'video keeps flowing');

    // Given back, it flows again.
    setPermission({ audio: true, video: true, chat: true });
    await eventually(async () => (await received(modPage)).audio > later.audio + 50, 15000, 'Pat\'s audio again');
    for (const page of [patPage, modPage]) await page.close();
  });
});
