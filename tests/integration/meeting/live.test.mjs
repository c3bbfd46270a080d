// Live meetings end to end: the built server, seats made through the API, and
// participants connected to "/wsroom" with the real `centrifuge` client, with
// Use_json on (JSON framing, real-time JSON envelopes) and off (Protobuf
// framing, binary envelopes).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { api, createMeet, API_SECRET } from '../api/harness.mjs';
import { codecFor, databases, participant, eventually, seat, sleep, startMeetingServer, verifyJwt, MEDIA_SECRET } from './harness.mjs';

const terminal = (p) => p.disconnects.some((d) => d.code === 3503);

for (const db of databases()) {
  for (const useJson of [true, false]) {
    describe(`live meeting on ${db.name}, use_json ${useJson}`, () => {
      let server, codec;
      const everyone = [];
      const connect = (pid, meetId, options) => {
        const p = participant(server, codec, pid, meetId, options);
        everyone.push(p);
        return p;
      };
      const joined = async (pid, meetId) => {
        const p = connect(pid, meetId);
        await eventually(() => p.status(), 10000, `MeetStatus for ${pid}`);
        return p;
      };

      before(async () => {
        codec = await codecFor(useJson);
        server = await startMeetingServer(db, {
          use_json: useJson,
          sfu_server: { internal: false, url: 'wss://media.example/rtc', apikey: 'it-key', secret: MEDIA_SECRET },
        });
      });
      after(async () => {
        for (const p of everyone) p.close();
        await server?.stop();
        assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
      });

      test('admission, the welcome snapshot with a media token, and public and private chat', async () => {
        const meet = await createMeet(server, { Title: 'weekly', UserCount: 5 });
        const [a, b, c] = [await seat(server, meet.ID, 'Ann'), await seat(server, meet.ID, 'Bob'), await seat(server, meet.ID, 'Cy')];
        const ann = await joined(a.PID, meet.ID);
        const welcome = codec.useJson ? ann.subscribedData : JSON.parse(Buffer.from(ann.subscribedData).toString());
        assert.deepEqual(welcome, { msg: 'welcome' });

        const status = ann.status();
        assert.equal(status.meetId, meet.ID);
        assert.equal(status.meetTitle, 'weekly');
        assert.equal(status.mediaServer, 'wss://media.example/rtc');
        assert.equal(status.participant.id, a.ID);
        assert.equal(status.participant.name, 'Ann');
        assert.deepEqual(status.participant.permission, { audio: true, chat: true });
        assert.equal(status.activePanel, 'ProfessionalWhiteboard');
        assert.ok(status.fileList['0'], 'the blank board entry');
        const jwt = verifyJwt(status.token);
        assert.ok(jwt, 'the token is signed with the media secret');
        assert.equal(jwt.header.alg, 'HS256');
        assert.equal(jwt.payload.iss, 'it-key');
        assert.equal(jwt.payload.sub, a.ID);
        assert.deepEqual(jwt.payload.video, { roomJoin: true, room: String(meet.ID) });

        const bob = await joined(b.PID, meet.ID);
        const cy = await joined(c.PID, meet.ID);
        assert.deepEqual(Object.keys(cy.status().userList).sort(), [a.ID, b.ID].sort());
        await eventually(() => ann.find((m) => m.newParticipant?.participant?.id === c.ID), 5000, 'new participant');

        ann.send({ chatMessage: { type: 'new', chat: { text: 'hello all' } } });
        for (const p of [ann, bob, cy]) {
          const chat = await eventually(() => p.find((m) => m.chatMessage?.chat?.text === 'hello all' && m.chatMessage.chat));
          assert.equal(chat.userId, a.ID);
          assert.equal(chat.userName, 'Ann');
        }

        bob.send({ chatMessage: { type: 'new', chat: { text: 'just for Ann', isPrivate: true, toUserId: a.ID } } });
        await eventually(() => ann.find((m) => m.chatMessage?.chat?.text === 'just for Ann'));
        await eventually(() => bob.find((m) => m.chatMessage?.chat?.text === 'just for Ann'));
        await sleep(300);
        assert.equal(cy.find((m) => m.chatMessage?.chat?.text === 'just for Ann'), undefined);

        // A late joiner finds the public message, the private one only where it belongs.
        bob.close();
        const bobAgain = await joined(b.PID, meet.ID);
        assert.ok(Object.values(bobAgain.status().chatList).some((m) => m.text === 'hello all'));
        assert.ok(Object.values(bobAgain.status().privateChatList).some((m) => m.text === 'just for Ann'));
        const chats = await eventually(async () => {
          const r = await api(server, 'ChatList', { MeetID: meet.ID, Size: -1 }, API_SECRET);
          return r.Count === 2 && r;
        });
        assert.deepEqual(chats.Data.map((m) => m.text).sort(), ['hello all', 'just for Ann']);
      });

      test('refusals: unknown key, full meeting, blocked seat', async () => {
        const stranger = connect('no-such-join-key', 1);
        await eventually(() => terminal(stranger), 10000, 'unknown key closed');
        assert.deepEqual(stranger.control(), ['UserNotFound']);

        const meet = await createMeet(server, { Title: 'small', UserCount: 2 });
        const seats = [];
        for (const name of ['one', 'two', 'three']) seats.push(await seat(server, meet.ID, name));
        const moderator = await seat(server, meet.ID, 'mod', { JoinRole: 1 });
        await joined(seats[0].PID, meet.ID);
        await joined(seats[1].PID, meet.ID);
        // A seat is counted just after its MeetStatus went out.
        await eventually(async () => {
          const r = await api(server, 'ActiveMeets', {}, API_SECRET);
          return r.Data?.some((m) => m.ID === meet.ID && m.OnlineUserCount === 2);
        }, 5000, 'two counted online');
        const third = connect(seats[2].PID, meet.ID);
        await eventually(() => terminal(third), 10000, 'full meeting closed');
        assert.deepEqual(third.control(), ['UserCountLimitErr']);
        assert.equal(third.status(), undefined);

        // Blocking: a moderator in a meeting with room for it.
        const roomy = await createMeet(server, { Title: 'roomy', UserCount: 5 });
        const victim = await seat(server, roomy.ID, 'victim');
        const mod = await seat(server, roomy.ID, 'mod', { JoinRole: 1 });
        const m = await joined(mod.PID, roomy.ID);
        const v = await joined(victim.PID, roomy.ID);
        m.send({ blockUser: { userId: victim.ID } });
        await eventually(() => terminal(v), 10000, 'blocked participant closed');
        assert.deepEqual(v.control(), ['BlockUserMsg']);
        await eventually(() => m.find((msg) => msg.removeUser?.id === victim.ID), 5000, 'removal announced');
        const again = connect(victim.PID, roomy.ID);
        await eventually(() => terminal(again), 10000, 'blocked seat refused');
        assert.equal(again.status(), undefined);
        assert.deepEqual(again.control(), []);
        void moderator;
      });

      test('a second connection of the same seat displaces the first', async () => {
        const meet = await createMeet(server, { Title: 'twice', UserCount: 5 });
        const s = await seat(server, meet.ID, 'Dee');
        const w = await seat(server, meet.ID, 'Watcher');
        const watcher = await joined(w.PID, meet.ID);
        const first = await joined(s.PID, meet.ID);
        const second = await joined(s.PID, meet.ID);
        await eventually(() => terminal(first), 10000, 'first connection closed');
        assert.deepEqual(first.control(), ['ExistUser']);
        assert.equal(second.status().participant.id, s.ID);
        await sleep(300);
        assert.equal(watcher.find((m) => m.removeUser?.id === s.ID), undefined, 'no removal for a displaced connection');
        assert.equal(terminal(second), false);
      });

      test('permissions, raised hands, quizzes and the shared player', async () => {
        const meet = await createMeet(server, { Title: 'class', UserCount: 5 });
        const t = await seat(server, meet.ID, 'Teacher', { JoinRole: 1 });
        const s1 = await seat(server, meet.ID, 'Sam');
        const s2 = await seat(server, meet.ID, 'Sue');
        const teacher = await joined(t.PID, meet.ID);
        const sam = await joined(s1.PID, meet.ID);
        const sue = await joined(s2.PID, meet.ID);
        assert.equal(teacher.status().participant.permission.office, true);

        teacher.send({ setPermission: { type: 'default', permission: { audio: true, chat: true, video: true } } });
        await eventually(() => sam.find((m) => m.setPermission?.type === 'default'));
        // Stored in the background; the next change must not race with it.
        await eventually(async () => {
          const seats = (await api(server, 'ParticipantList', { MeetID: meet.ID, Size: -1 }, API_SECRET)).Data ?? [];
          return seats.find((x) => x.ID === s1.ID)?.PermissionStr?.includes('video');
        }, 5000, 'default set stored');
        teacher.send({ setPermission: { type: 'user', userId: s1.ID, permission: { chat: true, player: true } } });
        await eventually(() => sue.find((m) => m.setPermission?.userId === s1.ID));
        // The stored sets decide what a reconnection gets; this one is stored in the background too.
        await eventually(async () => {
          const seats = (await api(server, 'ParticipantList', { MeetID: meet.ID, Size: -1 }, API_SECRET)).Data ?? [];
          return seats.find((x) => x.ID === s1.ID)?.PermissionStr?.includes('player');
        }, 5000, 'participant set stored');
        sam.close();
        const samAgain = await joined(s1.PID, meet.ID);
        assert.deepEqual(samAgain.status().participant.permission, { chat: true, player: true });
        assert.deepEqual(samAgain.status().permission, { audio: true, chat: true, video: true });

        sue.send({ raiseHand: { userId: s1.ID } });  // somebody else's hand: ignored
        sue.send({ raiseHand: { userId: s2.ID } });
        await eventually(() => teacher.find((m) => m.raiseHand?.userId === s2.ID));
        assert.equal(teacher.find((m) => m.raiseHand?.userId === s1.ID), undefined);

        teacher.send({ quizCreate: { body: '2+2?', option1: '3', option2: '4' } });
        const question = await eventually(() => sue.find((m) => m.quizCreate));
        assert.equal(question.qid, 1);
        sue.send({ quizAnswer: { qid: 1, answer: 1 } });
        sue.send({ quizAnswer: { qid: 1, answer: 2 } });
        await eventually(() => teacher.all((m) => m.quizAnswer).length === 2);
        const late = await joined((await seat(server, meet.ID, 'Late')).PID, meet.ID);
        const answers = late.status().quiz.fullUsersAnswer['1'].answers;
        assert.deepEqual(Object.keys(answers), [s2.ID]);
        assert.equal(answers[s2.ID].answer, 2);
        teacher.send({ QuizUtils: { type: 'delete', qid: 1 } });
        await eventually(() => sue.find((m) => m.QuizUtils?.qid === 1));

        teacher.send({ VideoPlayerDto: { url: 'https://video.example/v.mp4', status: 'play' } });
        await eventually(() => sue.find((m) => m.VideoPlayerDto?.url));
        samAgain.send({ VideoPlayerStatus: { time: '12', mode: 'paused', action: 'seek', adminid: 'forged' } });
        const moved = await eventually(() => sue.find((m) => m.VideoPlayerStatus));
        assert.equal(moved.adminid, s1.ID);
        const viewer = await joined((await seat(server, meet.ID, 'Viewer')).PID, meet.ID);
        assert.equal(viewer.status().activePanel, 'Player');
        assert.equal(viewer.status().VideoPlayerDto.time, '12');
        assert.equal(viewer.status().VideoPlayerDto.url, 'https://video.example/v.mp4');
      });

      test('the end of a meeting, and the connection rows marked left', async () => {
        const meet = await createMeet(server, { Title: 'last', UserCount: 5 });
        const h = await seat(server, meet.ID, 'Host', { JoinRole: 1 });
        const g = await seat(server, meet.ID, 'Guest');
        const host = await joined(h.PID, meet.ID);
        const guest = await joined(g.PID, meet.ID);
        const open = async (status) =>
          (await api(server, 'ConnectionList', { MeetID: meet.ID, Status: status, Size: -1 }, API_SECRET)).Count ?? 0;
        await eventually(async () => (await open('join')) === 2, 5000, 'connections stored');

        guest.send({ endMeet: {} });  // a participant cannot end it
        await sleep(300);
        assert.deepEqual(guest.control(), []);

        host.send({ endMeet: {} });
        await eventually(() => host.control().includes('End') && guest.control().includes('End'), 5000, 'End for all');
        const ended = Date.now();
        host.close();
        guest.close();
        // Written by the batched status writer about a second after the departures.
        await eventually(async () => (await open('left')) === 2, 5000, 'rows marked left');
        assert.equal(await open('join'), 0);
        const rows = (await api(server, 'ConnectionList', { MeetID: meet.ID, Size: -1 }, API_SECRET)).Data;
        for (const row of rows) {
          assert.ok(row.ExitDate >= row.JoinDate && row.ExitDate > 0, JSON.stringify(row));
        }
        assert.deepEqual(rows.map((r) => r.Name).sort(), ['Guest', 'Host']);

        // Dropped from the store within the next clean-up, and refused from now on.
        await server.waitForOutput(new RegExp(`delete meet from store com :  ${meet.ID}\\b`), 15000);
        assert.ok(Date.now() - ended < 13000);
        const back = connect(h.PID, meet.ID);
        await eventually(() => terminal(back), 10000, 'ended meeting refused');
        assert.equal(back.status(), undefined);
      });
    });
  }
}
