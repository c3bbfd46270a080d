// Meeting administration over "/api": create, edit, delete, describe, list.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { databases, startApiServer, api, call, API_SECRET, loginAdmin, newAccount, createMeet } from './harness.mjs';

const BAD_REQUEST = { Status: 'badRequest', Message: '' };

for (const db of databases()) {
  describe(`API meetings on ${db.name}`, () => {
    let server, admin, alice, bob;
    before(async () => {
      server = await startApiServer(db);
      admin = await loginAdmin(server);
      alice = await newAccount(server, 'alice');
      bob = await newAccount(server, 'bob');
    });
    after(async () => { await server?.stop(); });

    const full = async (id) => (await api(server, 'GetMeetFullInfo', { ID: id }, API_SECRET)).Info;

    test('CreateMeet prepares the fields before storing them', async () => {
      const cases = [
        // [request fields, expected stored fields]
        [{ UserCount: 0 }, { UserCount: 3 }],
        [{ UserCount: 51 }, { UserCount: 50 }],
        [{ UserCount: -4 }, { UserCount: -4 }],
        [{ Title: `  ${'t'.repeat(60)}` }, { Title: `${'t'.repeat(48)}` }],
        [{ Title: '日'.repeat(60) }, { Title: '日'.repeat(50) }],
        [{ Title: 'x'.repeat(5000) }, { Title: 'x'.repeat(50) }],
        [{ Title: '  spaced  ' }, { Title: 'spaced' }],
        [{ AdminPass: ' 12345678901234567890xyz', UserPass: 'pw ', UserNeedPass: true, AdminNeedPass: true },
          { AdminPass: '1234567890123456789', UserPass: 'pw', UserNeedPass: true, AdminNeedPass: true }],
        [{ RecordEnable: true, OwnerID: alice.ID, ID: 999 }, { RecordEnable: true, OwnerID: alice.ID }],
      ];
      for (const [fields, expected] of cases) {
        const reply = await api(server, 'CreateMeet', { Title: 'meeting', ...fields }, API_SECRET);
        assert.equal(reply.Status, 'ok', JSON.stringify(fields));
        assert.equal(reply.Url, `/room/${reply.ID}`);
        assert.notEqual(reply.ID, 999, 'the requested ID is ignored');
        const stored = await full(reply.ID);
        for (const [key, value] of Object.entries(expected)) assert.deepEqual(stored[key], value, `${key} of ${JSON.stringify(fields)}`);
        assert.equal(reply.Title, stored.Title);
        assert.ok(Math.abs(stored.InsertDate - Date.now() / 1000) < 60);
        assert.equal(stored.IsDelete, undefined);
      }
    });

    test('a title of only spaces makes no meeting', async () => {
      const before = (await api(server, 'MeetList', { Size: -1 }, API_SECRET)).Count;
      for (const Title of ['   ', '', '\u3000']) {
        const r = await api(server, 'CreateMeet', { Title }, API_SECRET);
        assert.deepEqual(r, { Status: 'error', Message: 'error in create room' });
      }
      assert.equal((await api(server, 'MeetList', { Size: -1 }, API_SECRET)).Count, before);
      assert.match(server.output, /create api : error in save file :  error/);
    });

    test('EditMeet follows the owner rule and changes only the editable fields', async () => {
      const meet = await createMeet(server, { OwnerID: alice.ID, RecordEnable: true, UserCount: 10 });
      const cases = [
        ['anonymous', undefined, 'badRequest'],
        ['another ordinary account', bob.GUID, 'badRequest'],
        ['the owner', alice.GUID, 'ok'],
        ['the administrator', admin.GUID, 'ok'],
        ['the integration caller', API_SECRET, 'ok'],
      ];
      for (const [who, secret, status] of cases) {
        const title = `edited by ${who}`;
        const r = await api(server, 'EditMeet', { ID: meet.ID, Title: title, UserCount: 7 }, secret);
        assert.equal(r.Status, status, who);
        if (status === 'ok') assert.deepEqual(r, { Status: 'ok', ID: meet.ID, Title: title, Url: `/room/${meet.ID}` });
        else assert.deepEqual(r, { Status: 'badRequest' });
      }
      const stored = await full(meet.ID);
      assert.equal(stored.Title, 'edited by the integration caller');
      assert.equal(stored.UserCount, 7);
      assert.equal(stored.OwnerID, alice.ID);
      assert.equal(stored.RecordEnable, true);

      assert.deepEqual(await api(server, 'EditMeet', { ID: meet.ID, Title: '' }, API_SECRET), { Status: 'badRequest' });
      // A title that is empty once trimmed is refused as CreateMeet refuses it, and changes nothing.
      for (const Title of ['   ', '\u3000', ' \t ']) {
        assert.deepEqual(await api(server, 'EditMeet', { ID: meet.ID, Title, UserCount: 9 }, API_SECRET),
          { Status: 'error', Message: 'error in edit room' }, JSON.stringify(Title));
      }
      assert.equal((await full(meet.ID)).UserCount, 7);
      assert.deepEqual(await api(server, 'EditMeet', { ID: 987654, Title: 'x' }, API_SECRET), { Status: 'badRequest' });
      assert.deepEqual(await api(server, 'EditMeet', { Title: 'no id' }, API_SECRET), { Status: 'badRequest' });
      assert.equal((await full(meet.ID)).Title, 'edited by the integration caller');
      // Edits cap the user count as creation does.
      await api(server, 'EditMeet', { ID: meet.ID, Title: 'x', UserCount: 0 }, API_SECRET);
      assert.equal((await full(meet.ID)).UserCount, 3);
    });

    test('DeleteMeet marks the meeting, keeps the demo meeting and follows the owner rule', async () => {
      assert.deepEqual(await api(server, 'DeleteMeet', { ID: 1 }, API_SECRET),
        { Status: 'no', Message: 'cant delete demo meet' });
      const meet = await createMeet(server, { OwnerID: alice.ID });
      assert.deepEqual(await api(server, 'DeleteMeet', { ID: meet.ID }, bob.GUID), BAD_REQUEST);
      assert.deepEqual(await api(server, 'DeleteMeet', { ID: 987654 }, API_SECRET), BAD_REQUEST);
      assert.deepEqual(await api(server, 'DeleteMeet', { ID: meet.ID }, alice.GUID), { Status: 'ok', Message: '' });
      assert.match(server.output, new RegExp(`delete meet request :  \\{"ID":${meet.ID}`));

      assert.deepEqual(await api(server, 'GetMeetInfo', { ID: meet.ID }), { Status: 'MeetIsDelete' });
      assert.equal((await api(server, 'Join', { MeetID: meet.ID, UserName: 'late' })).Status, 'notExist');
      const listed = await api(server, 'MeetList', { OwnerID: alice.ID, Size: -1 }, alice.GUID);
      assert.equal(listed.Data.find((m) => m.ID === meet.ID).IsDelete, true);
    });

    test('GetMeetInfo is public and never shows passwords', async () => {
      const meet = await createMeet(server, { Title: 'public', UserNeedPass: true, UserPass: 'u-pass', AdminPass: 'a-pass' });
      const info = await api(server, 'GetMeetInfo', { ID: meet.ID });
      assert.deepEqual(info, { Status: 'ok', ID: meet.ID, UserNeedPass: true, Title: 'public' });
      assert.deepEqual(await api(server, 'GetMeetInfo', { ID: 987654 }), { Status: 'notExist' });
      assert.deepEqual(await api(server, 'GetMeetInfo', {}), { Status: 'notExist' });
      assert.match(server.output, /meet notExist api :  987654/);
    });

    test('GetMeetFullInfo answers a non-owner as if the meeting did not exist', async () => {
      const meet = await createMeet(server, { OwnerID: alice.ID, AdminPass: 'a-pass' });
      const cases = [
        [alice.GUID, 'ok'], [admin.GUID, 'ok'], [API_SECRET, 'ok'], [bob.GUID, 'notExist'], [undefined, 'notExist'],
      ];
      for (const [secret, status] of cases) {
        const r = await api(server, 'GetMeetFullInfo', { ID: meet.ID }, secret);
        assert.equal(r.Status, status);
        if (status === 'ok') assert.equal(r.Info.AdminPass, 'a-pass');
        else assert.deepEqual(r, { Status: 'notExist' });
      }
      assert.deepEqual(await api(server, 'GetMeetFullInfo', { ID: 'x' }, API_SECRET), BAD_REQUEST);
    });

    test('MeetList: owners see their own, administrators any; paging and sorting', async () => {
      const carol = await newAccount(server, 'carol');
      for (const title of ['c-b', 'c-a', 'c-d', 'c-c']) await createMeet(server, { Title: title, OwnerID: carol.ID });
      const list = (data, secret = carol.GUID) => api(server, 'MeetList', data, secret);

      assert.deepEqual(await list({}), { Status: 'no' });
      assert.deepEqual(await list({ OwnerID: 'all' }), { Status: 'no' });
      assert.deepEqual(await list({ OwnerID: alice.ID }), { Status: 'no' });
      assert.deepEqual(await list({ OwnerID: carol.ID }, ''), { Status: 'no' });

      const newestFirst = await list({ OwnerID: carol.ID, Size: 10 });
      assert.equal(newestFirst.Count, 4);
      assert.deepEqual(newestFirst.Data.map((m) => m.Title), ['c-c', 'c-d', 'c-a', 'c-b']);
      const ignoredDir = await list({ OwnerID: carol.ID, Size: 10, SortDir: 'asc' });
      assert.deepEqual(ignoredDir.Data.map((m) => m.Title), ['c-c', 'c-d', 'c-a', 'c-b']);
      const byTitle = await list({ OwnerID: carol.ID, Size: 10, SortBy: 'Title', SortDir: 'asc' });
      assert.deepEqual(byTitle.Data.map((m) => m.Title), ['c-a', 'c-b', 'c-c', 'c-d']);
      const page2 = await list({ OwnerID: carol.ID, Page: 2, Size: 3, SortBy: 'Title', SortDir: 'DESC' });
      assert.equal(page2.Count, 4);
      assert.deepEqual(page2.Data.map((m) => m.Title), ['c-a']);
      const zero = await list({ OwnerID: carol.ID });
      assert.equal(zero.Data.length, 1, 'page and size 0 count as 1');
      assert.deepEqual(await list({ OwnerID: carol.ID, SortBy: 'NoSuchColumn' }), { Status: 'no' });
      assert.deepEqual(await list({ OwnerID: carol.ID, SortBy: 'Title', SortDir: 'sideways' }), { Status: 'no' });

      for (const owner of ['', 'all']) {
        const everything = await list({ OwnerID: owner, Size: -1 }, admin.GUID);
        assert.equal(everything.Status, 'ok');
        assert.ok(everything.Count >= 5, 'the demo meeting and the ones made here');
        assert.equal(everything.Data.length, everything.Count);
      }
      assert.equal((await list({ OwnerID: carol.ID, Size: -1 }, API_SECRET)).Count, 4);
      assert.match(server.output, /get active  meet list request : /);
    });

    test('ActiveMeets is for administrators; nobody online means an empty list', async () => {
      assert.deepEqual(await api(server, 'ActiveMeets', {}, alice.GUID), { Status: 'no' });
      assert.deepEqual(await api(server, 'ActiveMeets', {}, API_SECRET), { Status: 'ok' });
      assert.deepEqual(await api(server, 'UserActiveMeets', {}, alice.GUID), { Status: 'ok' });
    });
  });
}
