// Credentials and the log, and Login under pressure: no access key, join key,
// password, token or secret in any log line over a run of every operation; no
// value can start a log line of its own; password work never holds up joins;
// repeated failures are refused for a while; a failing database is not a
// missing account.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { databases, startApiServer, api, call, sql, API_SECRET, ADMIN_PASSWORD, loginAdmin, newAccount, createMeet, eventually } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (const db of databases()) {
  describe(`credentials and the log on ${db.name}`, () => {
    let server;
    before(async () => { server = await startApiServer(db); });
    after(async () => { await server?.stop(); });

    test('no credential reaches the log over every operation', async () => {
      const secrets = [API_SECRET, ADMIN_PASSWORD];
      const keep = (...values) => { for (const v of values) if (v) secrets.push(v); return values[0]; };

      const admin = await loginAdmin(server);
      keep(admin.GUID);
      // Failed and anonymous logins naming an account.
      assert.equal((await api(server, 'Login', { UserName: 'admin', Password: 'wrong-pw-1' })).Status, 'passNotMatch');
      keep('wrong-pw-1');
      const owner = await api(server, 'Register', { Name: 'Olga', UserName: 'olga', Password: 'olga-pw-secret' });
      keep(owner.GUID, 'olga-pw-secret');
      keep((await api(server, 'Login', { UserName: 'olga', Password: 'olga-pw-secret' })).GUID);

      const meet = await api(server, 'CreateMeet',
        { Title: 'guarded', OwnerID: owner.ID, UserNeedPass: true, UserPass: 'room-user-pw', AdminPass: 'room-admin-pw' }, API_SECRET);
      keep('room-user-pw', 'room-admin-pw');
      const edited = await api(server, 'EditMeet',
        { ID: meet.ID, Title: 'guarded 2', UserNeedPass: true, UserPass: 'room-user-pw2', AdminPass: 'room-admin-pw2' }, owner.GUID);
      assert.equal(edited.Status, 'ok');
      keep('room-user-pw2', 'room-admin-pw2');

      assert.equal((await api(server, 'Join', { MeetID: meet.ID, UserName: 'guest', Pass: 'wrong-room-pw' })).Status, 'wrongPassword');
      keep('wrong-room-pw');
      const joined = await api(server, 'Join', { MeetID: meet.ID, UserName: 'guest', JoinRole: 0, Pass: 'room-user-pw2' });
      assert.equal(joined.Status, 'ok');
      keep(joined.PID);
      const seat = await api(server, 'CreateParticipant', { MeetID: meet.ID, UserName: 'made' }, owner.GUID);
      assert.equal(seat.Status, 'ok');
      keep(seat.PID);
      await api(server, 'GetParticipant', { PID: joined.PID });
      await api(server, 'JoinByLatestInfo', { PID: seat.PID, UserName: 'made', Pass: 'room-user-pw2' });
      const token = await api(server, 'GetToken', { ID: meet.ID, Name: 'viewer' });
      keep(token.Token);

      for (const [type, data, secret] of [
        ['GetMeetInfo', { ID: meet.ID }],
        ['GetMeetFullInfo', { ID: meet.ID }, owner.GUID],
        ['MeetList', { OwnerID: owner.ID }, owner.GUID],
        ['ActiveMeets', {}, admin.GUID],
        ['UserActiveMeets', {}, owner.GUID],
        ['ParticipantList', { MeetID: meet.ID }, owner.GUID],
        ['ChatList', { MeetID: meet.ID }, owner.GUID],
        ['ConnectionList', { MeetID: meet.ID }, owner.GUID],
        ['RecordFileList', { MeetID: meet.ID }, owner.GUID],
        ['panelUserList', {}, admin.GUID],
        ['ClientBuildVersion', { Version: 1 }],
        ['UserActiveMeets', {}, 'not-a-key-but-secret-looking'],
      ]) {
        const r = await call(server, type, data, secret);
        assert.equal(r.status, 200, type);
      }
      keep('not-a-key-but-secret-looking');

      const changed = await api(server, 'ChangePassword', { Password: 'olga-new-pw' }, owner.GUID);
      assert.equal(changed.Status, 'ok');
      keep(changed.User.GUID, 'olga-new-pw');
      const edit = await api(server, 'EditPaneUser',
        { ID: owner.ID, GUID: changed.User.GUID, UserName: 'olga', Name: 'Olga', Password: 'olga-third-pw' }, admin.GUID);
      assert.equal(edit.Status, 'ok');
      keep(edit.GUID, 'olga-third-pw');
      assert.equal((await api(server, 'DeleteMeet', { ID: meet.ID }, edit.GUID)).Status, 'ok');

      await sleep(300);  // the log's periodic flush
      const output = server.output;
      assert.match(output, /found in db /, 'account reads are logged');
      for (const secret of secrets) assert.ok(!output.includes(secret), `${secret} is in the log`);
    });

    test('a value with a line break stays inside its line', async () => {
      const forged = '2026/01/01 00:00:00 Forged.cpp:1: admin logged in';
      const r = await api(server, 'MeetList', { OwnerID: 'all', SortBy: `ID\n${forged}`, SortDir: 'asc' }, API_SECRET);
      assert.equal(r.Status, 'no');
      await api(server, 'Login', { UserName: `x\r\n${forged}\u0007`, Password: 'p' });
      await sleep(300);
      const lines = server.output.split('\n');
      assert.ok(!lines.some((line) => line.startsWith(forged) || line.startsWith(`\r${forged}`)), 'no forged line');
      assert.ok(server.output.includes(`\\n${forged}`), 'the value is logged, its line break escaped');
      // A record's text form writes its own escapes; the line stays one line either way.
      assert.match(server.output, /login   user request:.*x\\r\\n2026\/01\/01 00:00:00 Forged\.cpp:1: admin logged in/);
    });

    test('Login during a database failure answers dbError, not userNameNotFound', async () => {
      await newAccount(server, 'during-outage', 'outage-pw');
      sql(server, 'ALTER TABLE "PanelUser" RENAME TO "PanelUserAway"');
      let during, unknown;
      try {
        during = await api(server, 'Login', { UserName: 'during-outage', Password: 'outage-pw' });
        unknown = await api(server, 'Login', { UserName: 'nobody-at-all', Password: 'x' });
      } finally {
        sql(server, 'ALTER TABLE "PanelUserAway" RENAME TO "PanelUser"');
      }
      assert.deepEqual(during, { Status: 'dbError' });
      assert.deepEqual(unknown, { Status: 'dbError' });
      assert.equal((await api(server, 'Login', { UserName: 'during-outage', Password: 'outage-pw' })).Status, 'ok');
    });
  });
}

describe('Login under pressure', () => {
  let server;
  before(async () => { server = await startApiServer({ name: 'sqlite' }); });
  after(async () => { await server?.stop(); });

  test('a login flood leaves Join and GetMeetInfo answering while it runs', async () => {
    const meet = await createMeet(server, { Title: 'flooded' });
    await newAccount(server, 'flood', 'flood-pw');
    let running = true;
    const statuses = [];
    const flooder = async () => {
      while (running) statuses.push((await api(server, 'Login', { UserName: 'flood', Password: 'flood-pw' })).Status);
    };
    const flood = Array.from({ length: 32 }, flooder);
    try {
      // The password pool is full once logins are turned away.
      await eventually(() => statuses.includes('error'), 60000);
      const answers = await Promise.all([
        api(server, 'Join', { MeetID: meet.ID, UserName: 'guest' }),
        api(server, 'GetMeetInfo', { ID: meet.ID }),
      ]);
      assert.ok(running, 'answered while the flood runs');
      assert.equal(answers[0].Status, 'ok');
      assert.equal(answers[1].Status, 'ok');
    } finally {
      running = false;
      await Promise.all(flood);
    }
    assert.deepEqual([...new Set(statuses)].sort(), ['error', 'ok'], 'a login is checked or turned away, never lost');
    assert.equal((await api(server, 'Login', { UserName: 'flood', Password: 'flood-pw' })).Status, 'ok');
  });

  test('repeated failures refuse the user name for a while', async () => {
    await newAccount(server, 'victim', 'victim-pw');
    await newAccount(server, 'bystander', 'bystander-pw');
    for (let i = 0; i < 5; i++) {
      assert.deepEqual(await api(server, 'Login', { UserName: 'victim', Password: `guess-${i}` }), { Status: 'passNotMatch' });
    }
    // Refused without a check, even with the right password.
    assert.deepEqual(await api(server, 'Login', { UserName: 'victim', Password: 'victim-pw' }), { Status: 'error' });
    assert.equal((await api(server, 'Login', { UserName: 'bystander', Password: 'bystander-pw' })).Status, 'ok',
      'other accounts from the same address are not refused');
    assert.match(server.output, /login refused for a while after repeated failures/);
  });
});
