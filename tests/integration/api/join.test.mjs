// Seats over "/api": Join, JoinByLatestInfo, CreateParticipant, GetParticipant,
// ParticipantList and GetToken.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { databases, startApiServer, api, API_SECRET, loginAdmin, newAccount, createMeet, eventually } from './harness.mjs';

const JOIN_KEY = /^[0-9a-v]{20}$/;

function jwtPayload(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
}

for (const db of databases()) {
  describe(`API seats on ${db.name}`, () => {
    let server, admin, alice, bob;
    before(async () => {
      server = await startApiServer(db);
      admin = await loginAdmin(server);
      alice = await newAccount(server, 'alice');
      bob = await newAccount(server, 'bob');
    });
    after(async () => { await server?.stop(); });

    const join = (data) => api(server, 'Join', data);
    const seatsOf = async (meetId) =>
      (await api(server, 'ParticipantList', { MeetID: meetId, Size: -1 }, API_SECRET)).Data ?? [];

    test('Join checks the password the requested role needs', async () => {
      const guarded = await createMeet(server, { UserNeedPass: true, UserPass: 'u-pw', AdminNeedPass: true, AdminPass: 'a-pw' });
      const open = await createMeet(server, {});
      const cases = [
        // [meeting, JoinRole, Pass, Status]
        [guarded, 0, 'u-pw', 'ok'],
        [guarded, 0, 'a-pw', 'wrongPassword'],
        [guarded, 0, '', 'wrongPassword'],
        [guarded, 0, 'U-PW', 'wrongPassword'],
        [guarded, 1, 'a-pw', 'ok'],
        [guarded, 1, 'u-pw', 'wrongPassword'],
        [guarded, 2, 'u-pw', 'wrongPassword'],
        [guarded, 2, 'a-pw', 'ok'],
        [open, 1, '', 'ok'],
        [open, 0, 'anything', 'ok'],
      ];
      for (const [meet, JoinRole, Pass, status] of cases) {
        const r = await join({ MeetID: meet.ID, UserName: 'p', JoinRole, Pass });
        const what = `role ${JoinRole} pass ${Pass}`;
        if (status === 'ok') {
          assert.equal(r.Status, 'ok', what);
          assert.match(r.PID, JOIN_KEY);
          assert.equal(r.Url, `/user/${r.PID}`);
          assert.equal(r.Message, undefined);
        } else {
          assert.deepEqual(r, { Status: 'wrongPassword', Message: 'pass not match ' }, what);
        }
      }
      const seats = await seatsOf(guarded.ID);
      assert.equal(seats.length, 3, 'refused joins make no seat');
      assert.match(server.output, / admin pass not match join api : /);
      assert.match(server.output, /user pass not match join api : /);
    });

    test('Join makes a fresh seat every time, named by the name rule', async () => {
      const meet = await createMeet(server, { Title: 'seats', OwnerID: alice.ID });
      const cases = [
        ['  Ann  ', 'Ann'],
        ['abcdefghijklmnopqrstuvwxy', 'abcdefghijklmnopqrst'],
        ['名前'.repeat(15), '名前'.repeat(10)],
        ['n'.repeat(5000), 'n'.repeat(20)],
        [`${'a'.repeat(19)} tail`, 'a'.repeat(19)],
      ];
      const pids = new Set();
      for (const [requested] of cases) {
        const r = await join({ MeetID: meet.ID, UserName: requested });
        assert.equal(r.Status, 'ok');
        pids.add(r.PID);
      }
      const again = await join({ MeetID: meet.ID, UserName: 'Ann' });
      pids.add(again.PID);
      assert.equal(pids.size, cases.length + 1);

      const seats = await seatsOf(meet.ID);
      assert.deepEqual(seats.map((s) => s.UserName).sort(), [...cases.map(([, stored]) => stored), 'Ann'].sort());
      assert.equal(new Set(seats.map((s) => s.ID)).size, seats.length);
      for (const seat of seats) {
        assert.equal(seat.PanelUserID, alice.ID);
        assert.equal(seat.MeetTitle, 'seats');
        assert.equal(seat.Predefined, undefined);
        assert.ok(!server.output.includes(seat.PID), 'join keys never reach the log');
      }
      for (const UserName of ['', '   ', '\u00a0']) {
        assert.deepEqual(await join({ MeetID: meet.ID, UserName }), { Status: 'badRequest', Message: 'error' });
      }
    });

    test('Join to a meeting that cannot be loaded answers notExist', async () => {
      const ended = await createMeet(server, {});
      await api(server, 'DeleteMeet', { ID: ended.ID }, API_SECRET);
      for (const MeetID of [987654, 0, ended.ID]) {
        assert.deepEqual(await join({ MeetID, UserName: 'x' }), { Status: 'notExist', Message: 'error' }, `${MeetID}`);
      }
      assert.match(server.output, /meet not load in join api :  987654/);
    });

    test('JoinByLatestInfo checks a kept join key against the current definition', async () => {
      const meet = await createMeet(server, { Title: 'kept', UserNeedPass: true, UserPass: 'old', AdminNeedPass: true, AdminPass: 'adm' });
      const { PID } = await join({ MeetID: meet.ID, UserName: 'k', Pass: 'old' });
      const check = (data) => api(server, 'JoinByLatestInfo', { PID, UserName: 'ignored', ...data });
      assert.deepEqual(await check({ JoinRole: 0, Pass: 'old' }), { Status: 'ok', MeetName: 'kept' });
      assert.deepEqual(await check({ JoinRole: 1, Pass: 'adm' }), { Status: 'ok', MeetName: 'kept' });
      assert.deepEqual(await check({ JoinRole: 1, Pass: 'old' }), { Status: 'no' });
      assert.deepEqual(await check({ JoinRole: 3, Pass: 'none' }), { Status: 'ok', MeetName: 'kept' });

      await api(server, 'EditMeet', { ID: meet.ID, Title: 'renamed', UserNeedPass: true, UserPass: 'new', AdminNeedPass: true, AdminPass: 'adm' }, API_SECRET);
      assert.deepEqual(await check({ JoinRole: 0, Pass: 'old' }), { Status: 'no' });
      assert.deepEqual(await check({ JoinRole: 0, Pass: 'new' }), { Status: 'ok', MeetName: 'renamed' });

      assert.deepEqual(await api(server, 'JoinByLatestInfo', { PID: '' }), { Status: 'no' });
      assert.deepEqual(await api(server, 'JoinByLatestInfo', { PID: 'no-such-key' }), { Status: 'no' });
      assert.deepEqual(await api(server, 'JoinByLatestInfo', { PID: 5 }), { Status: 'no' });
      // The meeting is live (joined above): ending it stores the mark in a task of its own.
      await api(server, 'DeleteMeet', { ID: meet.ID }, API_SECRET);
      await eventually(async () => (await check({ JoinRole: 0, Pass: 'new' })).Status === 'MeetIsDelete');
    });

    test('CreateParticipant: owner rule, hidden seats for the integration caller only', async () => {
      const meet = await createMeet(server, { Title: 'prepared', OwnerID: alice.ID });
      const cases = [
        // [who, secret, IsHidden asked, Status, hidden stored]
        ['anonymous', undefined, false, 'badRequest'],
        ['another account', bob.GUID, false, 'badRequest'],
        ['the owner', alice.GUID, true, 'ok', false],
        ['the administrator', admin.GUID, false, 'ok', false],
        ['the integration caller', API_SECRET, true, 'ok', true],
      ];
      const made = [];
      for (const [who, secret, IsHidden, status, hidden] of cases) {
        const r = await api(server, 'CreateParticipant',
          { MeetID: meet.ID, UserName: ` ${who} `, JoinRole: 1, IsHidden, BrowserID: 'b' }, secret);
        assert.equal(r.Status, status, who);
        if (status !== 'ok') { assert.deepEqual(r, { Status: 'badRequest' }); continue; }
        assert.match(r.PID, JOIN_KEY);
        assert.equal(r.Url, `/user/${r.PID}`);
        made.push({ who, hidden, ...r });
      }
      const list = await api(server, 'ParticipantList', { MeetID: meet.ID, Size: -1 }, API_SECRET);
      assert.equal(list.Count, 3, 'hidden seats are counted');
      assert.deepEqual(list.Data.map((s) => s.UserName).sort(), ['the administrator', 'the owner']);
      for (const seat of list.Data) {
        assert.equal(seat.Predefined, true);
        assert.equal(seat.JoinRole, 1);
        assert.equal(seat.PanelUserID, alice.ID);
      }
      assert.deepEqual(await api(server, 'CreateParticipant', { MeetID: meet.ID, UserName: '  ' }, API_SECRET), { Status: 'badRequest' });
      assert.deepEqual(await api(server, 'CreateParticipant', { MeetID: 987654, UserName: 'x' }, API_SECRET), { Status: 'badRequest' });
    });

    test('GetParticipant reads prepared seats only, without meeting passwords', async () => {
      const meet = await createMeet(server, { Title: 'before', UserPass: 'u', AdminPass: 'a', UserNeedPass: true });
      const prepared = await api(server, 'CreateParticipant', { MeetID: meet.ID, UserName: 'guest' }, API_SECRET);
      const joined = await join({ MeetID: meet.ID, UserName: 'walk-in', Pass: 'u' });
      assert.deepEqual(await api(server, 'GetParticipant', { PID: joined.PID }), { Status: 'no' });
      assert.deepEqual(await api(server, 'GetParticipant', { PID: '' }), { Status: 'no' });

      await api(server, 'EditMeet', { ID: meet.ID, Title: 'after', UserPass: 'u', AdminPass: 'a', UserNeedPass: true }, API_SECRET);
      const r = await api(server, 'GetParticipant', { PID: prepared.PID });
      assert.equal(r.Status, 'ok');
      assert.equal(r.Participant.PID, prepared.PID);
      assert.equal(r.Participant.UserName, 'guest');
      assert.equal(r.Participant.MeetTitle, 'after');
      assert.equal(r.Participant.MeetInfo.ID, meet.ID);
      assert.equal(r.Participant.MeetInfo.UserNeedPass, true);
      assert.equal(r.Participant.MeetInfo.UserPass, undefined);
      assert.equal(r.Participant.MeetInfo.AdminPass, undefined);

      await api(server, 'DeleteMeet', { ID: meet.ID }, API_SECRET);
      await eventually(async () => (await api(server, 'GetParticipant', { PID: prepared.PID })).Status === 'MeetIsDelete');
    });

    test('ParticipantList: ordinary accounts see only their own seats', async () => {
      const dave = await newAccount(server, 'dave');
      const mine = await createMeet(server, { Title: 'm-b', OwnerID: dave.ID });
      const mine2 = await createMeet(server, { Title: 'm-a', OwnerID: dave.ID });
      const theirs = await createMeet(server, { Title: 'theirs', OwnerID: bob.ID });
      for (const name of ['s1', 's2', 's3']) await join({ MeetID: mine.ID, UserName: name });
      await join({ MeetID: mine2.ID, UserName: 's4' });
      await join({ MeetID: theirs.ID, UserName: 'other' });

      const list = (data, secret = dave.GUID) => api(server, 'ParticipantList', { Size: -1, ...data }, secret);
      const cases = [
        [{ MeetID: mine.ID }, 3],
        [{ PanelUserID: dave.ID }, 4],
        [{ MeetID: theirs.ID }, 'no'],
        [{ PanelUserID: 'all' }, 'no'],
        [{ PanelUserID: '' }, 'no'],
        [{ PanelUserID: bob.ID }, 'no'],
        [{ MeetID: 987654 }, 'no'],
      ];
      for (const [data, expected] of cases) {
        const r = await list(data);
        if (expected === 'no') assert.deepEqual(r, { Status: 'no' }, JSON.stringify(data));
        else assert.equal(r.Count, expected, JSON.stringify(data));
      }
      assert.deepEqual(await list({ PanelUserID: dave.ID }, ''), { Status: 'no' });

      const newest = await list({ PanelUserID: dave.ID });
      assert.deepEqual(newest.Data.map((s) => s.UserName), ['s4', 's3', 's2', 's1']);
      const byTitle = await list({ PanelUserID: dave.ID, SortBy: 'title', SortDir: 'asc' });
      assert.equal(byTitle.Data[0].MeetTitle, 'm-a');
      const page = await list({ PanelUserID: dave.ID, Page: 2, Size: 3 });
      assert.equal(page.Count, 4);
      assert.deepEqual(page.Data.map((s) => s.UserName), ['s1']);
      assert.deepEqual(await list({ PanelUserID: dave.ID, SortBy: 'Nope' }), { Status: 'no' });

      const everyone = await list({ PanelUserID: 'all' }, admin.GUID);
      assert.ok(everyone.Count >= 5);
      assert.match(server.output, /get ParticipantList : /);
    });

    test('GetToken issues a media token for any room number', async () => {
      const r = await api(server, 'GetToken', { ID: 424242, Name: 'Bartholomew' });
      assert.deepEqual(Object.keys(r), ['Status', 'Token']);
      assert.equal(r.Status, 'ok');
      const claims = jwtPayload(r.Token);
      assert.equal(claims.iss, 'it-key');
      assert.equal(claims.name, 'Barthol');
      assert.deepEqual(claims.video, { roomJoin: true, room: '424242' });
      assert.match(claims.sub, JOIN_KEY);
      assert.deepEqual(await api(server, 'GetToken', { ID: 'x' }), { Status: 'badRequest', Message: '' });
      assert.match(server.output, /get token req/);
    });
  });
}
