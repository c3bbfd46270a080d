// Recording and live streaming end to end: the built server, a fake recording
// service on loopback that keeps what it receives, moderators and participants
// as real `centrifuge` clients, and the bookings read back through "/api".
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import jwt from 'jsonwebtoken';

import { api, createMeet, API_SECRET } from '../api/harness.mjs';
import { codecFor, participant, eventually, seat, sleep, startMeetingServer } from '../meeting/harness.mjs';
import { answer, fakeService } from '../support/fakeService.mjs';

const TOKEN_KEY = 'rec-token-key-1234';
const HOST_SECRET = 'rec-host-secret-5678';
const STREAM_KEY = 'stream-key-9abc';

const occurrences = (text, part) => text.split(part).length - 1;

describe('recording through the recording service', () => {
  let server, codec, service;
  const everyone = [];
  const join = async (pid, meetId) => {
    const p = participant(server, codec, pid, meetId);
    everyone.push(p);
    await eventually(() => p.status(), 10000, `MeetStatus for ${pid}`);
    return p;
  };
  // A meeting with a joined moderator and a joined participant of role 0.
  const meeting = async (fields = {}) => {
    const meet = await createMeet(server, { Title: 'recorded', UserCount: 10, RecordEnable: true, ...fields });
    const mod = await join((await seat(server, meet.ID, 'mod', { JoinRole: 1 })).PID, meet.ID);
    const guest = await join((await seat(server, meet.ID, 'guest')).PID, meet.ID);
    return { meet, mod, guest };
  };
  const bookings = async (meetId) => (await api(server, 'RecordFileList', { MeetID: meetId, Size: -1 }, API_SECRET)).Data ?? [];
  const verified = (call) => {
    assert.deepEqual(Object.keys(call.json), ['Token'], 'the body carries the token alone');
    const token = call.json.Token;
    const decoded = jwt.verify(token, TOKEN_KEY, {
      algorithms: ['HS256'], audience: ['leela', 'fry'], issuer: 'issuer', subject: 'subject', complete: true,
    });
    assert.deepEqual(decoded.header, { alg: 'HS256', typ: 'JWT' });
    assert.equal(decoded.payload.exp - decoded.payload.nbf, 120);
    assert.ok(Math.abs(decoded.payload.nbf - Date.now() / 1000) < 30);
    assert.deepEqual(decoded.payload.aud, ['leela', 'fry']);
    assert.equal(call.headers['content-type'], 'application/json');
    assert.equal(call.method, 'POST');
    return { token, claims: decoded.payload };
  };

  before(async () => {
    codec = await codecFor(true);
    service = await fakeService();
    server = await startMeetingServer({ name: 'sqlite' }, {
      use_json: true,
      // One attempt may take half a second: a silent service is given up on quickly.
      recorder: { enable: true, host: service.url, host_api_secret: HOST_SECRET, token_key: TOKEN_KEY, request_timeout: 0.5 },
    });
  });
  after(async () => {
    for (const p of everyone) p.close();
    await server?.stop();
    await service?.close();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('a moderator starts: the seat, the signed start call, the booking; the recorder joins and its departure stops and closes the booking', async () => {
    const { meet, mod } = await meeting();
    mod.send({ RecorderRequest: { Action: 'start', Type: 'both', RtmpUrl: `rtmp://live.example/app/${STREAM_KEY}` } });
    const [start] = await eventually(() => service.callsTo('/start').length === 1 && service.callsTo('/start'), 10000, 'start call');
    const { token, claims } = verified(start);
    const { iss, sub, aud, nbf, exp, ...record } = claims;
    assert.deepEqual(Object.keys(record).sort(), ['FileName', 'MeetID', 'RtmpUrl', 'Secret', 'Type', 'UserPID']);
    assert.equal(record.MeetID, meet.ID);
    assert.equal(record.Type, 'both');
    assert.equal(record.RtmpUrl, `rtmp://live.example/app/${STREAM_KEY}`);
    assert.equal(record.Secret, HOST_SECRET);
    assert.match(record.FileName, new RegExp(`^${meet.ID}\\d{8}T\\d{6}(Z|\\+?\\d{4})\\.mp4$`));
    assert.match(record.UserPID, /^[0-9a-v]{20}$/);

    const [booking] = await eventually(async () => { const b = await bookings(meet.ID); return b.length === 1 && b; }, 5000, 'booking');
    assert.equal(booking.FileName, record.FileName);
    assert.equal(booking.type, 'both');
    assert.equal(booking.Duration ?? 0, 0);
    assert.equal(booking.Completed ?? 0, 0);
    assert.ok(booking.InsertTime > 0);

    // The service's browser joins with the seat's key and shows as the recorder.
    const recorder = await join(record.UserPID, meet.ID);
    const me = recorder.status().participant;
    assert.equal(me.name, 'both');
    assert.equal(me.IsRecorder, true);
    assert.equal(me.RecordType, 'both');
    assert.equal(booking.UserId, me.id);
    const announced = await eventually(() => mod.find((m) => m.newParticipant?.participant?.id === me.id && m.newParticipant.participant));
    assert.equal(announced.IsRecorder, true);

    await sleep(1200);
    recorder.close();
    const [stop] = await eventually(() => service.callsTo('/stop').length === 1 && service.callsTo('/stop'), 10000, 'stop call');
    const { iss: _i, sub: _s, aud: _a, nbf: _n, exp: _e, ...stopRecord } = verified(stop).claims;
    assert.deepEqual(stopRecord, { MeetID: meet.ID, Secret: HOST_SECRET });
    const [closed] = await eventually(async () => { const b = await bookings(meet.ID); return b[0]?.Completed && b; }, 5000, 'closed booking');
    assert.ok(closed.CompletedTime >= closed.InsertTime);
    assert.equal(closed.Duration, closed.CompletedTime - closed.InsertTime);
    assert.ok(closed.Duration >= 1, `duration ${closed.Duration}`);

    // Neither the keys nor the token nor the stream's key reach the log.
    for (const secret of [TOKEN_KEY, HOST_SECRET, STREAM_KEY, token, record.UserPID]) assert.ok(!server.output.includes(secret), secret);
    assert.match(server.output, /get record req /);
    assert.match(server.output, /new recorder user :: /);
  });

  test('requests that cause nothing: a participant without the role, a meeting without recording, unknown types and actions', async () => {
    const { meet, mod, guest } = await meeting();
    const before = server.output;
    const callsAtStart = service.calls.length;
    guest.send({ RecorderRequest: { Action: 'start', Type: 'record' } });
    guest.send({ RecorderRequest: { Action: 'stop' } });
    const other = await meeting({ RecordEnable: false });
    other.mod.send({ RecorderRequest: { Action: 'start', Type: 'record' } });
    // The dispatcher handles messages in order: once this chat arrives, the requests above were handled.
    guest.send({ chatMessage: { type: 'new', chat: { text: 'after the requests' } } });
    other.mod.send({ chatMessage: { type: 'new', chat: { text: 'after the requests' } } });
    await eventually(() => mod.find((m) => m.chatMessage?.chat?.text === 'after the requests'));
    await eventually(() => other.guest.find((m) => m.chatMessage?.chat?.text === 'after the requests'));
    assert.equal(service.calls.length, callsAtStart, 'no call for them');
    const newLog = () => server.output.slice(before.length);
    assert.equal(occurrences(newLog(), 'get record req'), 0, 'no log line for them');

    const cases = [
      [{ Action: 'start', Type: 'Record' }, 'error in record type  Record'],
      [{ Action: 'start', Type: '' }, 'error in record type '],
      [{ Action: 'pause', Type: 'record' }, 'error in Parse record req '],
      [{ Action: 'START', Type: 'record' }, 'error in Parse record req '],
    ];
    for (const [request, logged] of cases) {
      const seen = occurrences(server.output, logged);
      mod.send({ RecorderRequest: request });
      await eventually(() => occurrences(server.output, logged) > seen, 5000, logged);
    }
    await sleep(300);
    assert.equal(service.calls.length, callsAtStart, 'no call for any of them');
    assert.equal((await bookings(meet.ID)).length, 0);
    assert.equal((await bookings(other.meet.ID)).length, 0);
  });

  test('a moderator stops: the stop call with the meeting and the secret, the reply unused', async () => {
    const { meet, mod } = await meeting();
    service.queue(answer.status(500, {}, 'not json at all'));
    mod.send({ RecorderRequest: { Action: 'stop' } });
    const stops = await eventually(() => { const s = service.callsTo('/stop').filter((c) => verified(c).claims.MeetID === meet.ID); return s.length === 2 && s; }, 10000, 'stop retried once');
    const { claims } = verified(stops[1]);
    assert.equal(claims.Secret, HOST_SECRET);
    assert.ok(!('UserPID' in claims));
  });

  // Each case: what the service answers to the start calls, how many start
  // calls it then gets, the least waits between them, whether a booking is
  // made, and a text the server reports.
  const replies = [
    { name: '404 once', answers: [answer.status(404, {}, 'nothing here')], calls: 1, booked: false,
      reported: 'Errored when get response from record  server :: ' },
    { name: '"ok" after three 503', answers: [answer.status(503), answer.status(503), answer.status(503)], calls: 4, waits: [1000, 2000, 4000], booked: true },
    { name: 'Retry-After on 429', answers: [answer.status(429, { 'Retry-After': '2' })], calls: 2, waits: [2000], booked: true },
    { name: 'a silent service, then "ok"', answers: [answer.silence()], calls: 2, waits: [1400], booked: true },
    { name: 'status other than "ok"', answers: [answer.json({ Status: 'busy', Message: 'no room' })], calls: 1, booked: false },
    { name: 'not JSON', answers: [answer.json('<html>oops</html>')], calls: 1, booked: false },
    { name: 'Status of the wrong type', answers: [answer.json({ Status: 5 })], calls: 1, booked: false,
      reported: 'StopRecordResponse.Status' },
    { name: 'a huge reply', answers: [answer.json({ Status: 'ok', Message: 'x'.repeat(3 << 20) })], calls: 1, booked: false,
      reported: 'Errored when sending record request to the server' },
    { name: '501', answers: [answer.status(501)], calls: 1, booked: false },
  ];
  for (const c of replies) {
    test(`start answered with ${c.name}`, async () => {
      const { meet, mod, guest } = await meeting();
      const seen = c.reported ? occurrences(server.output, c.reported) : 0;
      const first = service.calls.length;
      service.queue(...c.answers);
      const sent = Date.now();
      mod.send({ RecorderRequest: { Action: 'start', Type: 'record' } });
      // The meeting goes on once the exchange is over: a chat sent right behind
      // the request (on the same connection, so queued after it) arrives then.
      mod.send({ chatMessage: { type: 'new', chat: { text: `during ${c.name}` } } });
      await eventually(() => guest.find((m) => m.chatMessage?.chat?.text === `during ${c.name}`), 30000, 'the chat behind the start');
      const calls = service.calls.slice(first).filter((call) => call.path === '/start');
      assert.equal(calls.length, c.calls);
      for (const call of calls) assert.equal(verified(call).claims.MeetID, meet.ID);
      (c.waits ?? []).forEach((least, i) => {
        const gap = calls[i + 1].at - calls[i].at;
        assert.ok(gap >= least - 100 && gap < least + 1500, `wait ${i + 1}: ${gap} ms, about ${least} expected`);
      });
      if (c.reported) assert.equal(occurrences(server.output, c.reported), seen + 1, c.reported);
      if (c.booked) await eventually(async () => (await bookings(meet.ID)).length === 1, 5000, 'booking');
      else {
        await sleep(300);
        assert.equal((await bookings(meet.ID)).length, 0);
      }
      assert.ok(Date.now() - sent < 25000);
    });
  }
});
