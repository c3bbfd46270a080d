// A hostile participant against a live meeting, with the real `centrifuge`
// client: join keys it may never see, channels it may not enter, and floods
// that must not drown the honest participants.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { api, createMeet, API_SECRET } from '../api/harness.mjs';
import { codecFor, participant, eventually, seat, sleep, startMeetingServer, MEDIA_SECRET } from './harness.mjs';

const sfu = { internal: false, url: 'wss://media.example/rtc', apikey: 'it-key', secret: MEDIA_SECRET };

// The replies in raw JSON-framing frames (several per frame, one a line).
const replies = (p) => p.frames.flatMap((f) => f.toString().split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l)));

for (const useJson of [true, false]) {
  describe(`hostile participants, use_json ${useJson}`, () => {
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
      server = await startMeetingServer({ name: 'sqlite' }, { use_json: useJson, sfu_server: sfu });
    });
    after(async () => {
      for (const p of everyone) p.close();
      await server?.stop();
      assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
    });

    test('no frame a participant receives and no log line carries a join key', async () => {
      const meet = await createMeet(server, { Title: 'keys', UserCount: 5 });
      const seats = { ann: await seat(server, meet.ID, 'Ann'), mod: await seat(server, meet.ID, 'Mod', { JoinRole: 1 }),
        bob: await seat(server, meet.ID, 'Bob') };
      const ann = await joined(seats.ann.PID, meet.ID);
      const joins = [];
      const leaves = [];
      ann.sub.on('join', (ctx) => joins.push(ctx.info.user));
      ann.sub.on('leave', (ctx) => leaves.push(ctx.info.user));
      const mod = await joined(seats.mod.PID, meet.ID);
      const bob = await joined(seats.bob.PID, meet.ID);
      await eventually(() => joins.includes(seats.mod.ID) && joins.includes(seats.bob.ID), 5000, 'join pushes');
      assert.ok(ann.find((m) => m.newParticipant?.participant?.id === seats.mod.ID));
      // Presence is not offered; asking for it must not leak either.
      await ann.sub.presence().catch(() => {});
      mod.send({ chatMessage: { type: 'new', chat: { text: 'from the moderator' } } });
      await eventually(() => ann.find((m) => m.chatMessage?.chat?.text === 'from the moderator'), 5000, 'chat');
      bob.close();
      await eventually(() => leaves.includes(seats.bob.ID), 5000, 'leave push');

      const people = [[ann, seats.ann], [mod, seats.mod], [bob, seats.bob]];
      for (const [p, own] of people) {
        for (const [, other] of people) {
          if (other !== own) assert.equal(p.sees(other.PID), false, `${own.UserName} saw the key of ${other.UserName}`);
        }
      }
      // Clients are named by seat id in the log; keys appear nowhere.
      await server.waitForOutput(new RegExp(`\\[user ${seats.mod.ID}\\] connected via websocket`));
      for (const [, s] of people) assert.equal(server.output.includes(s.PID), false, `log has the key of ${s.UserName}`);
    });

    test('a connection hears its own meeting only, and resubscribing is rate-limited', { skip: !useJson }, async () => {
      const home = await createMeet(server, { Title: 'home', UserCount: 5 });
      const away = await createMeet(server, { Title: 'away', UserCount: 5 });
      const watcher = await joined((await seat(server, away.ID, 'Away watcher')).PID, away.ID);
      const host = await joined((await seat(server, home.ID, 'Home watcher')).PID, home.ID);
      const intruderSeat = await seat(server, home.ID, 'Intruder');
      const intruder = connect(intruderSeat.PID, home.ID, { subscribe: false });
      await eventually(() => intruder.client.state === 'connected', 5000, 'connected');

      const table = [
        [`meet-${away.ID}`, 103], ['meet-', 103], [`meet-${home.ID}x`, 103], [`meet-0${home.ID}`, 103],
        ['news', 103], [`meet-${home.ID}`, 'subscribed'],
      ];
      const subs = {};
      for (const [channel, expected] of table) {
        // The harness made the subscription to the own channel, not subscribed yet.
        const sub = channel === intruder.sub.channel ? intruder.sub : intruder.client.newSubscription(channel);
        subs[channel] = sub;
        if (sub !== intruder.sub) sub.on('publication', (ctx) => intruder.received.push(codec.decode(ctx.data)));
        const outcome = new Promise((resolve) => {
          sub.on('subscribed', () => resolve('subscribed'));
          sub.on('unsubscribed', (ctx) => resolve(ctx.code));
        });
        sub.subscribe();
        assert.equal(await outcome, expected, channel);
      }
      await eventually(() => intruder.status(), 5000, 'own MeetStatus');
      assert.equal(intruder.status().meetId, home.ID);
      assert.equal(intruder.all((m) => m.meetStatus).length, 1);
      watcher.send({ chatMessage: { type: 'new', chat: { text: 'away only' } } });
      await eventually(() => watcher.find((m) => m.chatMessage?.chat?.text === 'away only'), 5000, 'away chat');
      await sleep(300);
      assert.equal(intruder.find((m) => m.chatMessage?.chat?.text === 'away only'), undefined);
      assert.equal(watcher.find((m) => m.newParticipant?.participant?.id === intruderSeat.ID), undefined);

      // Unsubscribe and subscribe again, over and over.
      const own = subs[`meet-${home.ID}`];
      const cycles = 100;
      for (let i = 0; i < cycles; i++) {
        own.unsubscribe();
        own.subscribe();
      }
      const answers = () => {
        const subscribeIds = new Set();
        let accepted = 0;
        let refused = 0;
        for (const r of replies(intruder)) {
          if (r.subscribe && !subscribeIds.has(r.id)) { subscribeIds.add(r.id); accepted++; }
          if (r.error?.code === 111) refused++;
        }
        return { accepted, refused };
      };
      await eventually(() => answers().refused > 0, 10000, 'too many requests');
      // Every accepted subscribe joined once: a snapshot, an announcement, a stored row.
      const joinsOf = () => host.all((m) => m.newParticipant?.participant?.id === intruderSeat.ID).length;
      const rows = async () => (await api(server, 'ConnectionList', { MeetID: home.ID, Size: -1 }, API_SECRET)).Count ?? 0;
      await eventually(async () => {
        const { accepted } = answers();
        return intruder.all((m) => m.meetStatus).length === accepted && joinsOf() === accepted
          && (await rows()) === 1 + accepted;
      }, 10000, 'joins matching the accepted subscribes');
      const { accepted, refused } = answers();
      assert.ok(accepted < cycles / 2, `accepted ${accepted}, refused ${refused}`);
      assert.equal(intruder.client.state, 'connected');
    });

    test('a publish flood is cut off and the honest messages all arrive', async () => {
      const meet = await createMeet(server, { Title: 'flooded', UserCount: 5 });
      const flooderSeat = await seat(server, meet.ID, 'Flooder');
      const flooder = await joined(flooderSeat.PID, meet.ID);
      const honest = await joined((await seat(server, meet.ID, 'Honest')).PID, meet.ID);
      const watcher = await joined((await seat(server, meet.ID, 'Watcher')).PID, meet.ID);

      const flood = 3000;
      for (let i = 0; i < flood; i++) flooder.send({ chatMessage: { type: 'new', chat: { text: `flood ${i}` } } });
      const honestTexts = [];
      for (let i = 0; i < 40; i++) {
        honestTexts.push(`honest ${i}`);
        honest.send({ chatMessage: { type: 'new', chat: { text: `honest ${i}` } } });
      }

      await eventually(() => flooder.disconnects.length > 0, 20000, 'flooder cut off');
      assert.deepEqual({ ...flooder.disconnects[0] }, { code: 4500, reason: 'publish rate exceeded' });
      await server.waitForOutput(new RegExp(`code:4500 reason:publish rate exceeded user:${flooderSeat.ID}\\]`));
      const arrived = (p) => new Set(p.all((m) => m.chatMessage?.chat?.text?.startsWith('honest') && m.chatMessage.chat.text));
      await eventually(() => arrived(watcher).size === 40 && arrived(honest).size === 40, 20000, 'every honest message');
      assert.deepEqual([...arrived(watcher)].sort(), honestTexts.sort());
      const floodSeen = watcher.all((m) => m.chatMessage?.chat?.text?.startsWith('flood')).length;
      assert.ok(floodSeen < flood / 3, `${floodSeen} flood messages got through`);
      await sleep(500);
      assert.equal(flooder.client.state, 'disconnected', 'a terminal code: no reconnect');
    });
  });
}
