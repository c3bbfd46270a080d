// The road of one participant through public interfaces only: a panel account
// logs in and creates a meeting, the browser reads the meeting's public
// information, takes a seat with Join, connects the real `centrifuge` client to
// "/wsroom" with its join key and receives its MeetStatus; the panel then sees
// the live meeting, the chat and the connection; deleting the meeting ends it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Centrifuge } from 'centrifuge';
import WebSocket from 'ws';
import { databases, startApiServer, api, API_SECRET, loginAdmin, eventually } from './harness.mjs';

function connectParticipant(server, pid, meetId) {
  const client = new Centrifuge(`ws://127.0.0.1:${server.port}/wsroom`, {
    token: pid, websocket: WebSocket, timeout: 5000, minReconnectDelay: 100, maxReconnectDelay: 300,
  });
  client.messages = [];
  client.on('message', (ctx) => client.messages.push(ctx.data));
  const sub = client.newSubscription(`meet-${meetId}`);
  // Messages to this participant alone and broadcasts to the meeting, in arrival order.
  sub.on('publication', (ctx) => client.messages.push(ctx.data));
  client.connect();
  sub.subscribe();
  return { client, sub };
}

const meetStatusOf = (client) => client.messages.find((m) => m && m.meetStatus)?.meetStatus;

for (const db of databases()) {
  describe(`API road of a participant on ${db.name}`, () => {
    let server;
    const clients = [];
    before(async () => { server = await startApiServer(db, { max_user_count_in_room: 2 }); });
    after(async () => {
      for (const c of clients) c.disconnect();
      await server?.stop();
    });

    test('login, create, describe, join, connect, take part, report, end', async () => {
      const admin = await loginAdmin(server);
      const meet = await api(server, 'CreateMeet', { Title: 'road', OwnerID: admin.ID, UserCount: 1 }, admin.GUID);
      assert.equal(meet.Status, 'ok');
      assert.deepEqual(await api(server, 'GetMeetInfo', { ID: meet.ID }), { Status: 'ok', ID: meet.ID, Title: 'road' });

      const seat = await api(server, 'Join', { MeetID: meet.ID, UserName: 'Road Runner', JoinRole: 0 });
      assert.equal(seat.Status, 'ok');
      const { client, sub } = connectParticipant(server, seat.PID, meet.ID);
      clients.push(client);
      const status = await eventually(() => meetStatusOf(client), 10000);
      assert.equal(status.meetId, meet.ID);
      assert.equal(status.meetTitle, 'road');
      assert.equal(status.participant.name, 'Road Runner');
      assert.equal(status.participant.permission.chat, true);
      assert.ok(status.token.split('.').length === 3, 'a media access token');

      // The live meeting as the panel and the join page see it. The seat is
      // counted right after its MeetStatus went out, so the count may lag the message.
      const active = await eventually(async () => {
        const r = await api(server, 'ActiveMeets', {}, API_SECRET);
        return r.Data && r;
      });
      assert.deepEqual(active.Data, [{ ID: meet.ID, OnlineUserCount: 1, Title: 'road' }]);
      assert.deepEqual((await api(server, 'UserActiveMeets', {}, admin.GUID)).Data, active.Data);
      assert.deepEqual(await api(server, 'GetMeetInfo', { ID: meet.ID }), { Status: 'UserCountLimit' });
      assert.deepEqual(await api(server, 'JoinByLatestInfo', { PID: seat.PID, JoinRole: 0 }), { Status: 'UserCountLimit' });
      const prepared = await api(server, 'CreateParticipant', { MeetID: meet.ID, UserName: 'later' }, admin.GUID);
      assert.deepEqual(await api(server, 'GetParticipant', { PID: prepared.PID }), { Status: 'UserCountLimit' });

      // A chat message reaches the report; the connection is listed as open.
      // Publications into a meeting are never answered by the hub: the client's promise times out.
      sub.publish({ chatMessage: { type: 'new', chat: { text: 'beep 100%' } } }).catch(() => {});
      const chat = await eventually(async () => {
        const r = await api(server, 'ChatList', { MeetID: meet.ID }, admin.GUID);
        return r.Count === 1 && r;
      });
      assert.equal(chat.Data[0].text, 'beep 100%');
      assert.equal(chat.Data[0].user_name, 'Road Runner');
      const open = await eventually(async () => {
        const r = await api(server, 'ConnectionList', { MeetID: meet.ID, Status: 'join' }, admin.GUID);
        return r.Count === 1 && r;
      });
      assert.equal(open.Data[0].Name, 'Road Runner');
      assert.equal(open.Data[0].PanelUserID, admin.ID);

      // Raising the limit applies to the live meeting at once.
      await api(server, 'EditMeet', { ID: meet.ID, Title: 'road', UserCount: 2 }, admin.GUID);
      assert.equal((await api(server, 'GetMeetInfo', { ID: meet.ID })).Status, 'ok');

      // Deleting the live meeting ends it for the participant.
      assert.deepEqual(await api(server, 'DeleteMeet', { ID: meet.ID }, admin.GUID), { Status: 'ok', Message: '' });
      const end = await eventually(() => client.messages.find((m) => m && m.meetControl));
      assert.equal(end.meetControl.meetControl, 'End');
      assert.deepEqual(await api(server, 'GetMeetInfo', { ID: meet.ID }), { Status: 'MeetIsDelete' });
      assert.deepEqual(await api(server, 'ActiveMeets', {}, API_SECRET), { Status: 'ok' });

      client.disconnect();
      await eventually(async () => {
        const r = await api(server, 'ConnectionList', { MeetID: meet.ID, Status: 'left' }, admin.GUID);
        return r.Count === 1;
      });
    });
  });
}
