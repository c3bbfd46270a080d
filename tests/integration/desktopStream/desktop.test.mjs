// Desktop streaming end to end: the built server, a fake desktop streaming
// service on loopback that keeps what it receives, and moderators and
// participants as real `centrifuge` clients. The grace periods are shortened
// by their settings (a room outlives the desktop panel by 1.5 s, an empty
// meeting keeps the panel for 0.8 s) so that they can be watched in full.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { createMeet, sql } from '../api/harness.mjs';
import { codecFor, participant, eventually, seat, sleep, startMeetingServer } from '../meeting/harness.mjs';
import { answer, fakeService } from '../support/fakeService.mjs';

const HOST_SECRET = 'ds-host-secret-4321';
const STOP_DELAY = 1500;
const EMPTY_DELAY = 800;

const occurrences = (text, part) => text.split(part).length - 1;

describe('desktop streaming through the desktop streaming service', () => {
  let server, codec, service;
  const everyone = [];
  const join = async (pid, meetId) => {
    const p = participant(server, codec, pid, meetId);
    everyone.push(p);
    await eventually(() => p.status(), 10000, `MeetStatus for ${pid}`);
    return p;
  };
  // A meeting with desktop streaming (a switch the API does not offer: set in
  // the database before the meeting is first loaded), a joined moderator and a
  // joined participant of role 0.
  const meeting = async ({ desktop = true } = {}) => {
    const meet = await createMeet(server, { Title: 'desktop', UserCount: 10 });
    if (desktop) sql(server, `UPDATE "MeetInfo" SET "DesktopStreamingEnable" = 1 WHERE "ID" = ${meet.ID}`);
    const modSeat = await seat(server, meet.ID, 'mod', { JoinRole: 1 });
    const guestSeat = await seat(server, meet.ID, 'guest');
    const mod = await join(modSeat.PID, meet.ID);
    const guest = await join(guestSeat.PID, meet.ID);
    return { meet, mod, guest, modSeat, guestSeat };
  };
  const deletes = (meetId) => service.callsTo('/wstream/deleteroom').filter((c) => c.json?.ID === String(meetId));
  const creates = (meetId) => service.callsTo('/wstream/create').filter((c) => c.json?.ID === String(meetId));
  const panels = (p) => p.all((m) => m.panelController && (m.panelController.activePanel ?? 'Whiteboard'));
  const showPanel = (mod, panel) => mod.send({ panelController: { activePanel: panel } });
  // A moderator starts the desktop and everybody sees it.
  const started = async ({ meet, mod, guest }, image = 'chrome') => {
    const seen = panels(guest).length;
    mod.send({ DesktopStreamMSG: { Action: 'start', Image: image } });
    await eventually(() => panels(guest).length > seen && panels(guest).at(-1) === 'DesktopStreaming', 10000, 'desktop panel');
    assert.ok(creates(meet.ID).length > 0);
  };
  // Everything the moderator's messages caused so far is done once a chat sent behind them arrives.
  let marks = 0;
  const settled = async (sender, receiver) => {
    const text = `mark ${++marks}`;
    sender.send({ chatMessage: { type: 'new', chat: { text } } });
    await eventually(() => receiver.find((m) => m.chatMessage?.chat?.text === text), 30000, text);
  };

  before(async () => {
    codec = await codecFor(true);
    service = await fakeService();
    server = await startMeetingServer({ name: 'sqlite' }, {
      use_json: true,
      desktop_stream: {
        enable: true, host: service.url, host_api_secret: HOST_SECRET, client_host: 'https://view.example',
        timeout: 3600, image_list: ['chrome', 'firefox'], request_timeout: 0.5,
        room_stop_delay: STOP_DELAY / 1000, empty_meeting_delay: EMPTY_DELAY / 1000,
      },
    });
  });
  after(async () => {
    for (const p of everyone) p.close();
    await server?.stop();
    await service?.close();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('a moderator starts: the create call, the panel switch and the echo for everybody, the state for late joiners', async () => {
    const m = await meeting();
    await started(m, 'firefox');
    const [create] = creates(m.meet.ID);
    assert.equal(create.method, 'POST');
    assert.equal(create.headers['content-type'], 'application/json');
    assert.deepEqual(create.json, { ID: String(m.meet.ID), Secret: HOST_SECRET, TimeOut: 3600, Image: 'firefox' });
    assert.deepEqual(Object.keys(create.json), ['ID', 'Secret', 'TimeOut', 'Image']);
    for (const p of [m.mod, m.guest]) {
      const echo = await eventually(() => p.find((x) => x.DesktopStreamMSG));
      assert.deepEqual(echo, { Action: 'start', Image: 'firefox' });
    }
    const late = await join((await seat(server, m.meet.ID, 'late')).PID, m.meet.ID);
    assert.equal(late.status().activePanel, 'DesktopStreaming');
    assert.deepEqual(late.status().DesktopStreamingDto, {
      enable: true, url: `https://view.example/wstream/?room=${m.meet.ID}`, imageList: ['chrome', 'firefox'],
      isActive: true, activeImage: 'firefox',
    });
    assert.ok(!server.output.includes(HOST_SECRET), 'the secret stays out of the log');
  });

  test('messages that cause nothing: a participant without the role, another action, an image not offered, a meeting without desktop streaming', async () => {
    const m = await meeting();
    const other = await meeting({ desktop: false });
    const before = server.output;
    const callsAtStart = service.calls.length;
    m.guest.send({ DesktopStreamMSG: { Action: 'start', Image: 'chrome' } });
    other.mod.send({ DesktopStreamMSG: { Action: 'start', Image: 'chrome' } });
    await settled(m.guest, m.mod);
    await settled(other.mod, other.guest);
    assert.equal(occurrences(server.output.slice(before.length), 'get Desktop Stream MSG req'), 0, 'not even a log line');

    const cases = [
      [{ Action: 'stop', Image: 'chrome' }, 'error in Parse record req '],
      [{ Action: 'Start', Image: 'chrome' }, 'error in Parse record req '],
      [{ Action: 'start', Image: 'opera' }, 'desktop stream req image not found in config :: '],
      [{ Action: 'start', Image: 'Chrome' }, 'desktop stream req image not found in config :: '],
      [{ Action: 'start', Image: '' }, 'desktop stream req image not found in config :: '],
    ];
    for (const [msg, logged] of cases) {
      const seen = occurrences(server.output, logged);
      m.mod.send({ DesktopStreamMSG: msg });
      await eventually(() => occurrences(server.output, logged) > seen, 5000, logged);
    }
    await settled(m.mod, m.guest);
    assert.equal(service.calls.length, callsAtStart, 'no call to the service');
    for (const p of [m.mod, m.guest, other.mod, other.guest]) {
      assert.deepEqual(panels(p), []);
      assert.equal(p.find((x) => x.DesktopStreamMSG), undefined);
    }
  });

  // What the service answers to the create call; whether the desktop then shows.
  const replies = [
    { name: 'Status "busy"', answers: [answer.json({ Status: 'busy', Name: '' })], calls: 1, shown: false },
    { name: 'not JSON', answers: [answer.json('{"Status":')], calls: 1, shown: false },
    { name: 'Status of the wrong type', answers: [answer.json({ Status: true })], calls: 1, shown: false },
    { name: '404', answers: [answer.status(404)], calls: 1, shown: false,
      reported: 'Errored when get response from desktop stream  server :: ' },
    { name: 'a huge reply', answers: [answer.json({ Status: 'ok', Name: 'y'.repeat(2 << 20) })], calls: 1, shown: false,
      reported: 'Errored when sending desktop stream request to the server' },
    { name: '503 once, then "ok"', answers: [answer.status(503)], calls: 2, shown: true },
    { name: 'silence, then "ok"', answers: [answer.silence()], calls: 2, shown: true },
  ];
  for (const c of replies) {
    test(`create answered with ${c.name}`, async () => {
      const m = await meeting();
      const seen = c.reported ? occurrences(server.output, c.reported) : 0;
      service.queue(...c.answers);
      m.mod.send({ DesktopStreamMSG: { Action: 'start', Image: 'chrome' } });
      await settled(m.mod, m.guest);
      assert.equal(creates(m.meet.ID).length, c.calls);
      if (c.reported) assert.equal(occurrences(server.output, c.reported), seen + 1);
      assert.deepEqual(panels(m.guest), c.shown ? ['DesktopStreaming'] : []);
      assert.equal(Boolean(m.guest.find((x) => x.DesktopStreamMSG)), c.shown);
      const late = await join((await seat(server, m.meet.ID, 'late')).PID, m.meet.ID);
      assert.equal(Boolean(late.status().DesktopStreamingDto.isActive), c.shown);
    });
  }

  test('leaving the desktop panel deletes the room after the grace period, unless the meeting comes back first', async () => {
    const m = await meeting();
    await started(m);
    // Away and back within the grace period: the room stays.
    showPanel(m.mod, 'Conference');
    await sleep(STOP_DELAY / 3);
    showPanel(m.mod, 'DesktopStreaming');
    await settled(m.mod, m.guest);
    const kept = occurrences(server.output, 'delete desktop room return by activePanel  ');
    await eventually(() => occurrences(server.output, 'delete desktop room return by activePanel  ') > kept, STOP_DELAY * 3,
      'the pending stop gives way');
    assert.equal(deletes(m.meet.ID).length, 0, 'the room stays');

    // Away for good: one delete, a grace period after the switch.
    const away = Date.now();
    showPanel(m.mod, 'Whiteboard');
    const [del] = await eventually(() => deletes(m.meet.ID).length === 1 && deletes(m.meet.ID), STOP_DELAY * 4, 'delete call');
    assert.ok(del.at - away >= STOP_DELAY - 100, `deleted ${del.at - away} ms after the switch`);
    assert.deepEqual(del.json, { Type: 'ID', Port: '', ID: String(m.meet.ID), Secret: HOST_SECRET });
    assert.deepEqual(Object.keys(del.json), ['Type', 'Port', 'ID', 'Secret']);
    await sleep(STOP_DELAY);
    assert.equal(deletes(m.meet.ID).length, 1);
    const late = await join((await seat(server, m.meet.ID, 'late')).PID, m.meet.ID);
    assert.equal(Boolean(late.status().DesktopStreamingDto.isActive), false);
    assert.equal(late.status().activePanel ?? 'Whiteboard', 'Whiteboard');
  });

  test('a second switch away within the grace period supersedes the first: one delete, after the second', async () => {
    const m = await meeting();
    await started(m);
    const superseded = occurrences(server.output, 'delete desktop room return  ');
    showPanel(m.mod, 'Conference');
    await sleep(STOP_DELAY / 2);
    showPanel(m.mod, 'DesktopStreaming');
    showPanel(m.mod, 'Whiteboard');
    await settled(m.mod, m.guest);
    const second = Date.now();
    const [del] = await eventually(() => deletes(m.meet.ID).length === 1 && deletes(m.meet.ID), STOP_DELAY * 4, 'delete call');
    assert.ok(del.at - second >= STOP_DELAY - 300, `deleted ${del.at - second} ms after the second switch`);
    assert.equal(occurrences(server.output, 'delete desktop room return  '), superseded + 1, 'the first attempt gave way');
    await sleep(STOP_DELAY);
    assert.equal(deletes(m.meet.ID).length, 1);
  });

  test('an empty meeting on the desktop panel goes back to the conference, and its room goes, unless somebody comes back first', async () => {
    // Somebody comes back within the empty-meeting delay: nothing changes.
    const back = await meeting();
    await started(back);
    back.mod.close();
    back.guest.close();
    await sleep(EMPTY_DELAY / 3);
    const again = await join(back.guestSeat.PID, back.meet.ID);
    await sleep(EMPTY_DELAY + STOP_DELAY + 500);
    assert.equal(deletes(back.meet.ID).length, 0);
    const later = await join(back.modSeat.PID, back.meet.ID);
    assert.equal(later.status().activePanel, 'DesktopStreaming');
    assert.equal(later.status().DesktopStreamingDto.isActive, true);
    again.close();
    later.close();

    // Everybody gone for good: the panel goes back after the delay, the room a
    // grace period later.
    const m = await meeting();
    await started(m);
    m.mod.close();
    m.guest.close();
    const left = Date.now();
    await sleep(EMPTY_DELAY + STOP_DELAY / 3);
    const returning = await join(m.modSeat.PID, m.meet.ID);
    assert.equal(returning.status().activePanel, 'Conference');
    assert.equal(returning.status().DesktopStreamingDto.isActive, true, 'the room waits for its grace period');
    const [del] = await eventually(() => deletes(m.meet.ID).length === 1 && deletes(m.meet.ID), (EMPTY_DELAY + STOP_DELAY) * 4, 'delete call');
    assert.ok(del.at - left >= EMPTY_DELAY + STOP_DELAY - 300, `deleted ${del.at - left} ms after everybody left`);
    const last = await join(m.guestSeat.PID, m.meet.ID);
    assert.equal(Boolean(last.status().DesktopStreamingDto.isActive), false);
    assert.equal(last.status().activePanel, 'Conference');
  });
});

// Run once, with a server of its own: the store's clean-up pass (every 10 s)
// unloads a meeting nobody has used for a second, and its active room is
// deleted at once rather than after the grace periods (a minute here).
describe('desktop streaming when the meeting is unloaded', () => {
  test('an unloaded meeting with an active room has the room deleted at once', async () => {
    const codec = await codecFor(true);
    const service = await fakeService();
    const server = await startMeetingServer({ name: 'sqlite' }, {
      use_json: true,
      idle_meet_unload_seconds: 1,
      desktop_stream: {
        enable: true, host: service.url, host_api_secret: HOST_SECRET, timeout: 60, image_list: ['chrome'],
        room_stop_delay: 60, empty_meeting_delay: 60,
      },
    });
    const clients = [];
    try {
      const meet = await createMeet(server, { Title: 'unloaded', UserCount: 5 });
      sql(server, `UPDATE "MeetInfo" SET "DesktopStreamingEnable" = 1 WHERE "ID" = ${meet.ID}`);
      const modSeat = await seat(server, meet.ID, 'mod', { JoinRole: 1 });
      const mod = participant(server, codec, modSeat.PID, meet.ID);
      clients.push(mod);
      await eventually(() => mod.status(), 10000, 'MeetStatus');
      mod.send({ DesktopStreamMSG: { Action: 'start', Image: 'chrome' } });
      await eventually(() => mod.find((m) => m.panelController?.activePanel === 'DesktopStreaming'), 10000, 'desktop panel');
      mod.close();
      const left = Date.now();
      const [del] = await eventually(() => service.callsTo('/wstream/deleteroom').length === 1 && service.callsTo('/wstream/deleteroom'),
        30000, 'delete call');
      assert.ok(del.at - left < 25000);
      assert.deepEqual(del.json, { Type: 'ID', Port: '', ID: String(meet.ID), Secret: HOST_SECRET });
      assert.match(server.output, new RegExp(`delete meet from store com :  ${meet.ID}`));
    } finally {
      for (const c of clients) c.close();
      await server.stop();
      await service.close();
    }
    assert.doesNotMatch(server.output, /AddressSanitizer|runtime error:/);
  });
});
