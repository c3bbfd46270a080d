// Reports over "/api": ChatList, ConnectionList, RecordFileList, ClientBuildVersion.
// The rows are written straight into the server's database: they come from
// real-time activity and recordings, which these tests do not drive.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { databases, startApiServer, api, sql, API_SECRET, loginAdmin, newAccount, createMeet } from './harness.mjs';

for (const db of databases()) {
  describe(`API reports on ${db.name}`, () => {
    let server, admin, alice, bob, mineId, theirsId;
    before(async () => {
      server = await startApiServer(db);
      admin = await loginAdmin(server);
      alice = await newAccount(server, 'alice');
      bob = await newAccount(server, 'bob');
      mineId = (await createMeet(server, { OwnerID: alice.ID })).ID;
      theirsId = (await createMeet(server, { OwnerID: bob.ID })).ID;
      sql(server, `INSERT INTO "Chat" ("ID","Text","UserName","UserId","IsDelete","InsertTime","MeetId","IsReply","ReplyId","ReplyText","ToUserId","IsPrivate") VALUES
        ('c1','hello','ann','u1',false,100,${mineId},false,'','','',false),
        ('c2','100% gone','ann','u1',true,101,${mineId},false,'','','',false),
        ('c3','psst','ann','u1',false,102,${mineId},false,'','','u2',true),
        ('c4','elsewhere','bo','u3',false,103,${theirsId},false,'','','',false)`);
      sql(server, `INSERT INTO "Connection" ("ID","MeetInfoID","UserRoomID","Name","JoinDate","Status","ExitDate","PanelUserID") VALUES
        ('k1',${mineId},'s1','ann',100,'left',200,'${alice.ID}'),
        ('k2',${mineId},'s2','cy',150,'join',0,'${alice.ID}'),
        ('k3',${theirsId},'s3','bo',160,'join',0,'${bob.ID}')`);
      sql(server, `INSERT INTO "RecordDbItem" ("MeetId","FileName","InsertTime","IsDelete","Duration","UserId","Completed","CompletedTime","PanelUserID","Type") VALUES
        (${mineId},'a.mp4',100,false,10,'s1',5,110,'${alice.ID}','record'),
        (${mineId},'b.mp4',120,true,10,'s1',5,130,'${alice.ID}','record'),
        (${theirsId},'c.mp4',140,false,10,'s3',5,150,'${bob.ID}','live')`);
    });
    after(async () => { await server?.stop(); });

    test('ChatList: owners read their meetings\' chat, deleted and private messages included', async () => {
      const chat = (data, secret = alice.GUID) => api(server, 'ChatList', { Size: -1, ...data }, secret);
      for (const data of [{}, { MeetID: theirsId }, { MeetID: 987654 }]) {
        assert.deepEqual(await chat(data), { Status: 'no' }, JSON.stringify(data));
      }
      assert.deepEqual(await chat({ MeetID: mineId }, ''), { Status: 'no' });
      const mine = await chat({ MeetID: mineId });
      assert.equal(mine.Count, 3);
      assert.deepEqual(mine.Data.map((c) => c.ID), ['c3', 'c2', 'c1']);
      assert.equal(mine.Data[1].text, '100% gone');
      assert.equal(mine.Data[1].isDelete, true);
      assert.equal(mine.Data[0].is_private, true);
      assert.equal(mine.Data[0].user_name, 'ann');

      assert.equal((await chat({}, admin.GUID)).Count, 4, 'an administrator without MeetID reads all chat');
      const page = await chat({ MeetID: mineId, Page: 2, Size: 2, SortBy: 'InsertTime', SortDir: 'asc' });
      assert.deepEqual(page.Data.map((c) => c.ID), ['c3']);
      assert.deepEqual(await chat({ MeetID: mineId, SortBy: 'nope' }), { Status: 'no' });
      assert.match(server.output, /get ChatList api : /);
    });

    test('ConnectionList: access rules and the status filter', async () => {
      const list = (data, secret = alice.GUID) => api(server, 'ConnectionList', { Size: -1, ...data }, secret);
      const cases = [
        [{ MeetID: mineId }, 2],
        [{ PanelUserID: alice.ID }, 2],
        [{ PanelUserID: alice.ID, Status: 'join' }, 1],
        [{ PanelUserID: 'all' }, 'no'],
        [{ PanelUserID: '' }, 'no'],
        [{ PanelUserID: bob.ID }, 'no'],
        [{ MeetID: theirsId }, 'no'],
        [{ MeetID: 987654 }, 'no'],
      ];
      for (const [data, expected] of cases) {
        const r = await list(data);
        if (expected === 'no') assert.deepEqual(r, { Status: 'no' }, JSON.stringify(data));
        else assert.equal(r.Count, expected, JSON.stringify(data));
      }
      assert.ok(server.stdout.includes(`.......................  ${bob.ID} ${alice.ID}`));

      const byStatus = async (Status) => (await list({ Status }, admin.GUID)).Data.map((c) => c.ID).sort();
      assert.deepEqual(await byStatus('join'), ['k2', 'k3']);
      assert.deepEqual(await byStatus('left'), ['k1']);
      assert.deepEqual(await byStatus('all'), ['k1', 'k2', 'k3']);
      assert.deepEqual(await byStatus(''), ['k1', 'k2', 'k3']);
      const newest = await list({ MeetID: mineId });
      assert.deepEqual(newest.Data.map((c) => c.ID), ['k2', 'k1']);
      assert.equal(newest.Data[1].ExitDate, 200);
    });

    test('RecordFileList: ownership refusals answer noAccessError', async () => {
      const list = (data, secret = alice.GUID) => api(server, 'RecordFileList', { Size: -1, ...data }, secret);
      const cases = [
        [{ MeetID: mineId }, 2],
        [{ PanelUserID: alice.ID }, 2],
        [{ MeetID: theirsId }, 'noAccessError'],
        [{ MeetID: 987654 }, 'no'],
        [{ PanelUserID: 'all' }, 'noAccessError'],
        [{ PanelUserID: '' }, 'noAccessError'],
        [{ PanelUserID: bob.ID }, 'noAccessError'],
      ];
      for (const [data, expected] of cases) {
        const r = await list(data);
        if (typeof expected === 'string') assert.deepEqual(r, { Status: expected }, JSON.stringify(data));
        else assert.equal(r.Count, expected, JSON.stringify(data));
      }
      assert.ok(server.stdout.includes(`permission error in api get record file list  ${bob.ID} ${alice.ID}`));
      const all = await list({}, API_SECRET);
      assert.equal(all.Count, 3);
      assert.deepEqual(all.Data.map((r) => r.FileName), ['c.mp4', 'b.mp4', 'a.mp4']);
      assert.equal(all.Data[1].IsDelete, true);
      assert.equal(all.Data[0].type, 'live');
    });

    test('ClientBuildVersion reports the configured build whatever version is sent', async () => {
      const cases = [
        [{ Version: 1 }, { Status: 'ok', Version: 4711 }],
        [{ Version: 999999 }, { Status: 'ok', Version: 4711 }],
        [{}, { Status: 'ok', Version: 4711 }],
        [undefined, { Status: 'ok', Version: 4711 }],
        [{ Version: '1' }, { Status: 'no', Version: 0 }],
        [{ Version: 1.5 }, { Status: 'no', Version: 0 }],
      ];
      for (const [data, expected] of cases) {
        assert.deepEqual(await api(server, 'ClientBuildVersion', data), expected, JSON.stringify(data));
      }
    });
  });
}
