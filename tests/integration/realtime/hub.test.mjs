// The real-time hub against the real `centrifuge` client library, over both
// transports (WebSocket, HTTP streaming) and both framings (JSON, Protobuf).
import { describe, test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';

import {
  COMBOS, codec, newClient, once, recordSubscription, sleep, startRealtimeServer, waitFor,
} from './harness.mjs';

let server;
before(async () => { server = await startRealtimeServer({ pingMs: 1000, pongMs: 2000 }); });
after(async () => { await server?.stop(); });

const eventsNamed = (client, name) => client.events.filter((e) => e.name === name);

for (const combo of COMBOS) {
  const tag = `${combo.transport}-${combo.protocol}`;
  const { enc, dec } = codec(combo.protocol);

  describe(`${combo.transport} with ${combo.protocol}`, () => {
    const clients = [];
    const make = (token, options = {}) => {
      const client = newClient(server, combo, { token, ...options });
      clients.push(client);
      return client;
    };
    const connected = async (token, options) => {
      const client = make(token, options);
      client.connect();
      await once(client, 'connected');
      return client;
    };
    const subscribed = async (client, channel, options = {}) => {
      const sub = recordSubscription(client.newSubscription(channel, options), client);
      sub.subscribe();
      if (client.state === 'disconnected') client.connect();
      await sub.ready(10000);
      return sub;
    };
    afterEach(() => { for (const client of clients.splice(0)) client.disconnect(); });

    test('connects with a token; the app sees user, transport and protocol', async () => {
      const user = `alice-${tag}`;
      const client = make(user);
      client.connect();
      const ctx = await once(client, 'connected');
      assert.equal(ctx.transport, combo.transport);
      assert.ok(ctx.client.length > 0);
      assert.deepEqual(dec(ctx.data), { hello: user });
      await server.waitForOutput(
        new RegExp(`\\[user ${user}\\] connected via ${combo.transport} with protocol: ${combo.protocol}`));
    });

    test('a refused connect is final: error code or terminal close code', async () => {
      for (const [token, code] of [['reject', 101], ['invalid', 3500]]) {
        const client = make(token);
        client.connect();
        // The server reads and discards the rest of the frame before closing;
        // on a loaded machine with the sanitizer build that can take seconds.
        const ctx = await once(client, 'disconnected', 30000);
        assert.equal(ctx.code, code, token);
        await sleep(400);
        assert.equal(client.state, 'disconnected', token);
        assert.equal(eventsNamed(client, 'connecting').length, 1, `${token}: no reconnect`);
      }
    });

    test('subscribe delivers the initial data with the result, then the app message', async () => {
      const client = make(`sub-${tag}`);
      const sub = recordSubscription(client.newSubscription(`room-${tag}`), client);
      sub.subscribe();
      client.connect();
      const ctx = await once(sub, 'subscribed');
      if (combo.protocol === 'protobuf') {
        assert.equal(new TextDecoder().decode(ctx.data), '{"msg": "welcome"}');
      } else {
        assert.deepEqual(ctx.data, { msg: 'welcome' });
      }
      assert.equal(ctx.recoverable, true);
      assert.equal(typeof ctx.streamPosition.epoch, 'string');
      await waitFor(() => eventsNamed(client, 'message').length > 0, 8000, 'app message');
      const order = client.events.map((e) => e.name);
      assert.ok(order.indexOf('sub:subscribed') < order.indexOf('message'), order.join(','));
      assert.deepEqual(dec(eventsNamed(client, 'message')[0].ctx.data), { after: 'subscribe', channel: `room-${tag}` });
    });

    test('subscribe refused with permission denied; answered later from another thread', async () => {
      const client = await connected(`refused-${tag}`);
      const denied = recordSubscription(client.newSubscription('forbidden'), client);
      denied.subscribe();
      const ctx = await once(denied, 'unsubscribed');
      assert.equal(ctx.code, 103);
      assert.equal(ctx.reason, 'permission denied');

      const late = await subscribed(client, `late:${tag}`);
      assert.equal(late.state, 'subscribed');
    });

    test('an answered publication reaches every subscriber with the publisher info', async () => {
      const channel = `echo-${tag}`;
      const publisher = await connected(`pub-${tag}`);
      const reader = await connected(`reader-${tag}`);
      const pubSub = await subscribed(publisher, channel);
      const readerSub = await subscribed(reader, channel);
      assert.deepEqual(await pubSub.publish(enc({ n: 1 })), {});
      await waitFor(() => readerSub.events.some((e) => e.name === 'publication'), 8000, 'publication');
      const pub = readerSub.events.find((e) => e.name === 'publication').ctx;
      assert.deepEqual(dec(pub.data), { n: 1 });
      assert.equal(pub.info.user, `pub-${tag}`);
      assert.ok(pub.offset > 0);
    });

    test('a publication left unanswered gets no reply; the app broadcast still arrives', async () => {
      const client = await connected(`silent-${tag}`, { timeout: 1000 });
      const sub = await subscribed(client, `room-silent-${tag}`);
      await assert.rejects(sub.publish(enc({ quiet: true })), (err) => err.code === 1 && err.message === 'timeout');
      assert.ok(sub.events.some((e) => e.name === 'publication' && dec(e.ctx.data).quiet === true));
      assert.equal(client.state, 'connected');
    });

    test('publishing to a channel not subscribed is refused with permission denied', async () => {
      const client = await connected(`nosub-${tag}`);
      await assert.rejects(client.publish(`echo-other-${tag}`, enc({ x: 1 })),
        (err) => err.code === 103 && err.message === 'permission denied');
    });

    test('a publish flood ends the connection with a terminal 4500', async () => {
      const client = await connected(`flood-${tag}`);
      const sub = await subscribed(client, `room-flood-${tag}`);
      const disconnected = once(client, 'disconnected', 30000);
      for (let i = 0; i < 400; i++) sub.publish(enc({ i })).catch(() => {});
      assert.deepEqual(await disconnected, { code: 4500, reason: 'publish rate exceeded' });
      await sleep(400);
      assert.equal(client.state, 'disconnected');
      assert.equal(eventsNamed(client, 'connecting').length, 1, 'no reconnect');
      await server.waitForOutput(new RegExp(`code:4500 reason:publish rate exceeded user:flood-${tag}\\]`));
    });

    test('a client far ahead of its handlers is read from again once they catch up', async () => {
      // Each payload alone is over the bound of what a connection may have
      // sent unhandled: the server stops reading after each until it is handled.
      const client = await connected(`ahead-${tag}`, { timeout: 20000 });
      const sub = await subscribed(client, `slow-${tag}`);
      const payload = (n) => (combo.protocol === 'protobuf'
        ? new Uint8Array(1_100_000).fill(48 + n) : String(n).repeat(1_100_000));
      const results = await Promise.all([0, 1, 2, 3].map((n) => sub.publish(payload(n))));
      assert.deepEqual(results, [{}, {}, {}, {}]);
      await waitFor(() => sub.events.filter((e) => e.name === 'publication').length === 4, 20000, 'publications');
      const firsts = sub.events.filter((e) => e.name === 'publication')
        .map((e) => (combo.protocol === 'protobuf' ? e.ctx.data[0] - 48 : Number(e.ctx.data[0])));
      // Over HTTP streaming each publish is a request of its own, sent in
      // parallel: their order is the network's.
      if (combo.transport === 'websocket') assert.deepEqual(firsts, [0, 1, 2, 3]);
      else assert.deepEqual(firsts.sort(), [0, 1, 2, 3]);
      assert.equal(client.state, 'connected');
    });

    test('subscribes beyond the rate are refused with too many requests', async () => {
      const client = await connected(`many-${tag}`);
      const count = 16;
      const outcomes = await Promise.all([...Array(count).keys()].map((i) => {
        const sub = client.newSubscription(`many-${tag}-${i}`);
        const outcome = new Promise((resolve) => {
          sub.on('subscribed', () => resolve('subscribed'));
          sub.on('unsubscribed', (ctx) => resolve(`${ctx.code} ${ctx.reason}`));
        });
        sub.subscribe();
        return outcome;
      }));
      const refused = outcomes.filter((o) => o === '111 too many requests').length;
      assert.ok(refused > 0, outcomes.join());
      assert.equal(outcomes.filter((o) => o === 'subscribed').length + refused, count, outcomes.join());
      assert.equal(client.state, 'connected');
    });

    test('asynchronous messages to one client arrive in the order sent', async () => {
      const user = `orders-${tag}`;
      const client = await connected(user);
      const { sent } = await server.control(`/control/send?user=${user}&count=200`, '');
      assert.equal(sent, 200);
      await waitFor(() => eventsNamed(client, 'message').length === 200, 10000, '200 messages');
      assert.deepEqual(eventsNamed(client, 'message').map((e) => dec(e.ctx.data).n), [...Array(200).keys()]);
    });

    test('join and leave are pushed; presence lists the subscribers', async () => {
      const channel = `jl-${tag}`;
      const first = await connected(`first-${tag}`);
      const second = await connected(`second-${tag}`);
      const firstSub = await subscribed(first, channel, { joinLeave: true });
      await subscribed(second, channel);
      await waitFor(() => firstSub.events.some((e) => e.name === 'join' && e.ctx.info.user === `second-${tag}`),
        8000, 'join');

      const presence = await firstSub.presence();
      assert.deepEqual(Object.values(presence.clients).map((c) => c.user).sort(), [`first-${tag}`, `second-${tag}`]);
      assert.deepEqual(await firstSub.presenceStats(), { numClients: 2, numUsers: 2 });

      second.disconnect();
      await waitFor(() => firstSub.events.some((e) => e.name === 'leave' && e.ctx.info.user === `second-${tag}`),
        8000, 'leave');
      const after = await server.control(`/control/presence?channel=${channel}`);
      assert.deepEqual(Object.values(after), [`first-${tag}`]);
    });

    test('refresh gives an expiring connection a new expiry', async () => {
      const user = `expiring-${tag}`;
      await connected(user, { getToken: async () => user });
      await server.waitForOutput(new RegExp(`\\[user ${user}\\] connection is going to expire, refreshing`), 6000);
      await waitFor(async () => {
        const [info] = await server.control(`/control/clients?user=${user}`);
        return info && info.expiresAt > Date.now() / 1000 + 5000;
      }, 8000, 'new expiry');
    });

    test('recovery after reconnect delivers the publications missed meanwhile', async () => {
      const channel = `rec-${tag}`;
      const client = await connected(`rec-${tag}`);
      const sub = await subscribed(client, channel);
      for (const k of [0, 1, 2]) await server.control(`/control/publish?channel=${channel}&history=10`, JSON.stringify({ k }));
      await waitFor(() => sub.events.filter((e) => e.name === 'publication').length === 3, 8000, 'live publications');

      client.disconnect();
      for (const k of [3, 4]) await server.control(`/control/publish?channel=${channel}&history=10`, JSON.stringify({ k }));
      sub.events.length = 0;
      client.connect();
      const ctx = await once(sub, 'subscribed');
      assert.equal(ctx.wasRecovering, true);
      assert.equal(ctx.recovered, true);
      await waitFor(() => sub.events.filter((e) => e.name === 'publication').length === 2, 8000, 'recovered');
      assert.deepEqual(sub.events.filter((e) => e.name === 'publication').map((e) => dec(e.ctx.data).k), [3, 4]);
    });

    test('a force disconnect (3503) is terminal; a reconnect code is transient', async () => {
      const user = `kick-${tag}`;
      const client = await connected(user);
      const disconnected = once(client, 'disconnected');
      await server.control(`/control/disconnect?user=${user}`, '');
      const ctx = await disconnected;
      assert.deepEqual(ctx, { code: 3503, reason: 'force disconnect' });
      await sleep(600);
      assert.equal(client.state, 'disconnected');
      assert.equal(eventsNamed(client, 'connecting').length, 1);

      const bouncer = `bounce-${tag}`;
      const other = await connected(bouncer);
      const reconnected = once(other, 'connected');
      const connecting = once(other, 'connecting');
      await server.control(`/control/disconnect?user=${bouncer}&code=3011&reason=force%20reconnect`, '');
      assert.deepEqual(await connecting, { code: 3011, reason: 'force reconnect' });
      await reconnected;
    });

    test('a server-side unsubscribe is pushed to the client', async () => {
      const user = `unsub-${tag}`;
      const client = await connected(user);
      const sub = await subscribed(client, `gone-${tag}`);
      const unsubscribed = once(sub, 'unsubscribed');
      await server.control(`/control/unsubscribe?user=${user}&channel=gone-${tag}`, '');
      const ctx = await unsubscribed;
      assert.equal(ctx.code, 2000);
    });

    test('server pings keep the connection while the client answers them', async () => {
      const user = `pinged-${tag}`;
      const client = await connected(user);
      await sleep(3500);
      assert.equal(client.state, 'connected');
      assert.equal(eventsNamed(client, 'connecting').length, 1);
      assert.doesNotMatch(server.output, new RegExp(`code:3012 reason:no pong user:${user}`));
    });

    test('payloads: binary bytes in Protobuf, JSON values in JSON', async () => {
      const channel = `bin-${tag}`;
      const client = await connected(`bin-${tag}`);
      const sub = await subscribed(client, channel);
      const bytes = new Uint8Array([0, 1, 2, 255, 254, 10, 13, 34]);
      await server.control(`/control/publish?channel=${channel}`, bytes);
      await server.control(`/control/publish?channel=${channel}`, '{"nested":{"list":[1,2.5,"x"]}}');
      await waitFor(() => sub.events.filter((e) => e.name === 'publication').length === 2, 8000, 'payloads');
      const [binary, json] = sub.events.filter((e) => e.name === 'publication').map((e) => e.ctx.data);
      if (combo.protocol === 'protobuf') {
        assert.deepEqual(new Uint8Array(binary), bytes);
        assert.deepEqual(dec(json), { nested: { list: [1, 2.5, 'x'] } });
      } else {
        // Bytes that are no JSON value arrive as a string, and the stream stays usable.
        assert.equal(typeof binary, 'string');
        assert.deepEqual(json, { nested: { list: [1, 2.5, 'x'] } });
      }
    });

    test('an incoming message over 1310720 bytes is refused', async () => {
      const channel = `echo-big-${tag}`;
      // Large payloads take a while in the sanitizer build; the limit is what is tested.
      const client = await connected(`big-${tag}`, { timeout: 10000 });
      const sub = await subscribed(client, channel);
      const payload = (size) => (combo.protocol === 'protobuf' ? new Uint8Array(size).fill(65) : 'a'.repeat(size));
      // Just under the limit (with the command around it) passes and is delivered.
      await sub.publish(payload(1_300_000));
      await waitFor(() => sub.events.some((e) => e.name === 'publication'), 10000, 'large publication');
      if (combo.transport === 'websocket') {
        sub.publish(payload(1_310_721)).catch(() => {});
        // The server reads and discards the rest of the frame before closing;
        // on a loaded machine with the sanitizer build that can take seconds.
        const ctx = await once(client, 'disconnected', 30000);
        assert.equal(ctx.code, 3);  // the library's "message size limit exceeded", final
        assert.equal(client.state, 'disconnected');
      } else {
        // The emulation endpoint refuses the request; only that command fails.
        const refused = newClient(server, combo, { token: `big2-${tag}`, timeout: 2000 });
        clients.push(refused);
        refused.connect();
        await once(refused, 'connected');
        await assert.rejects(refused.publish(channel, payload(1_310_721)), (err) => err.code === 1);
        assert.equal(refused.state, 'connected');
        assert.equal(client.state, 'connected');
        await sub.publish(payload(10));
      }
    });
  });
}

describe('HTTP endpoints', () => {
  test('a WebSocket client breaking the protocol is closed with bad request, and the node logs it', async () => {
    const socket = new WebSocket(`ws://127.0.0.1:${server.port}/wsroom`);
    await new Promise((resolve, reject) => { socket.on('open', resolve); socket.on('error', reject); });
    const closed = new Promise((resolve) => socket.on('close', (code, reason) => resolve({ code, reason: String(reason) })));
    socket.send('this is no command');
    assert.deepEqual(await closed, { code: 3501, reason: 'bad request' });
    await server.waitForOutput(/disconnect client: map\[client:\w+ code:3501 reason:bad request user:\]/);
  });

  test('WebSocket control frames: pings are answered, a close is echoed, broken frames and text end with their codes', async () => {
    const open = async () => {
      const socket = new WebSocket(`ws://127.0.0.1:${server.port}/wsroom`);
      await new Promise((resolve, reject) => { socket.on('open', resolve); socket.on('error', reject); });
      const closed = new Promise((resolve) => socket.on('close', (code) => resolve(code)));
      return { socket, closed };
    };

    const pinged = await open();
    const pong = new Promise((resolve) => pinged.socket.on('pong', (data) => resolve(String(data))));
    pinged.socket.ping('are you there');
    assert.equal(await pong, 'are you there');
    pinged.socket.close(4001, 'leaving');
    assert.equal(await pinged.closed, 4001);

    // Text that is not UTF-8, and a frame with a reserved bit set, written
    // under the library's feet.
    const invalid = await open();
    invalid.socket._socket.write(Buffer.from([0x81, 0x82, 0, 0, 0, 0, 0xC3, 0x28]));
    assert.equal(await invalid.closed, 1007);
    const reserved = await open();
    reserved.socket._socket.write(Buffer.from([0xC2, 0x80, 0, 0, 0, 0]));
    assert.equal(await reserved.closed, 1002);
  });

  test('CORS preflight of the streaming endpoint', async () => {
    const headers = { Origin: 'http://front.example', 'Access-Control-Request-Method': 'POST' };
    const withHeaders = await fetch(`${server.base}/connection/websocket2`, {
      method: 'OPTIONS', headers: { ...headers, 'Access-Control-Request-Headers': 'content-type' },
    });
    assert.equal(withHeaders.status, 200);
    assert.equal(withHeaders.headers.get('access-control-allow-origin'), 'http://front.example');
    assert.equal(withHeaders.headers.get('access-control-allow-headers'), 'content-type');
    assert.equal(withHeaders.headers.get('access-control-allow-credentials'), 'true');

    const nullHeaders = await fetch(`${server.base}/connection/websocket2`, {
      method: 'OPTIONS', headers: { ...headers, 'Access-Control-Request-Headers': 'null' },
    });
    assert.equal(nullHeaders.status, 200);
    assert.equal(nullHeaders.headers.get('access-control-allow-headers'), null);
  });

  test('the streaming endpoint refuses a body over 10000 bytes and streams one of 10000', async () => {
    const connect = (token) => `${JSON.stringify({ id: 1, connect: { token } })}\n`;
    const padding = 10000 - connect('').length;
    const exact = connect('p'.repeat(padding));
    assert.equal(Buffer.byteLength(exact), 10000);
    const tooLarge = await fetch(`${server.base}/connection/websocket2`, { method: 'POST', body: exact + ' ' });
    assert.equal(tooLarge.status, 413);

    const controller = new AbortController();
    const ok = await fetch(`${server.base}/connection/websocket2`, { method: 'POST', body: exact, signal: controller.signal });
    assert.equal(ok.status, 200);
    const first = await readLine(ok.body.getReader());
    assert.equal(JSON.parse(first).connect.client.length > 0, true);
    controller.abort();
  });

  test('emulation: commands reach the session by node and session; others are refused', async () => {
    const controller = new AbortController();
    const stream = await fetch(`${server.base}/connection/websocket2`, {
      method: 'POST', body: `${JSON.stringify({ id: 1, connect: { token: 'raw-user' } })}\n`, signal: controller.signal,
    });
    const reader = stream.body.getReader();
    const { connect } = JSON.parse(await readLine(reader));
    assert.ok(connect.session && connect.node);
    assert.equal(connect.ping, 1);
    assert.equal(connect.pong, true);

    const post = (body) => fetch(`${server.base}/emulation`, { method: 'POST', body: JSON.stringify(body) });
    const subscribe = `${JSON.stringify({ id: 2, subscribe: { channel: 'raw-room' } })}`;
    assert.equal((await post({ node: 'another-node', session: connect.session, data: subscribe })).status, 404);
    assert.equal((await post({ node: connect.node, session: 'unknown', data: subscribe })).status, 204);
    assert.equal((await fetch(`${server.base}/emulation`, { method: 'POST', body: '{nope' })).status, 400);
    assert.equal((await post({ node: connect.node, session: connect.session, data: subscribe })).status, 204);

    let reply;
    do { reply = JSON.parse(await readLine(reader)); } while (reply.id !== 2);
    assert.deepEqual(reply.subscribe.data, { msg: 'welcome' });
    controller.abort();
  });
});

// Reads one newline-terminated line from a fetch body reader (keeps the rest).
async function readLine(reader) {
  reader.pending ??= '';
  for (;;) {
    const newline = reader.pending.indexOf('\n');
    if (newline >= 0) {
      const line = reader.pending.slice(0, newline);
      reader.pending = reader.pending.slice(newline + 1);
      if (line.trim() !== '') return line;
      continue;
    }
    const { value, done } = await reader.read();
    if (done) throw new Error('stream ended');
    reader.pending += new TextDecoder().decode(value);
  }
}
