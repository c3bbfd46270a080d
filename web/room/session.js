// The meeting connection: the unmodified centrifuge client on "/wsroom" with
// the Protobuf framing, which carries the envelopes whichever encoding the
// server uses. The server's encoding (JSON text or binary Protobuf, its
// use_json setting) is read off the first envelope it sends: a JSON object
// starts with "{", which no Protobuf envelope of this schema can.
import { Centrifuge } from 'centrifuge/build/protobuf';
import protobuf from 'protobufjs/light';
import schema from 'convoke:schema';

const root = protobuf.Root.fromJSON(schema);
const Request = root.lookupType('main.MessageRequest');
const Response = root.lookupType('main.MessageResponse');
const text = { encode: (s) => new TextEncoder().encode(s), decode: (b) => new TextDecoder().decode(b) };

export function decode(bytes) {
  if (bytes[0] === 0x7b) return { json: true, message: JSON.parse(text.decode(bytes)) };
  const message = Response.toObject(Response.decode(bytes), { enums: String, longs: String, defaults: false });
  return { json: false, message };
}

export function encode(json, request) {
  if (json) return text.encode(JSON.stringify(request));
  return Request.encode(Request.fromObject(request)).finish();
}

// Notices after which the server closes the connection for good.
export const FINAL = new Set(['End', 'Exit', 'UserCountLimitErr', 'UserNotFound', 'ExistUser', 'BlockUserMsg', 'MeetIsDelete']);

// Connects seat `joinKey` to meeting `meetId`; `onMessage(envelope)` gets every
// decoded envelope, `onState(text)` the connection's state.
export function connect(joinKey, meetId, { onMessage, onState }) {
  let json = null;
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const client = new Centrifuge(`${scheme}://${location.host}/wsroom`, {
    token: joinKey, timeout: 8000, minReconnectDelay: 500, maxReconnectDelay: 8000,
  });
  const receive = (data) => {
    if (!data || data.length === 0) return;
    let decoded;
    try {
      decoded = decode(data);
    } catch (error) {
      console.warn('an envelope could not be read', error);
      return;
    }
    if (decoded.message?.msg === 'welcome') return;
    if (json === null) json = decoded.json;
    onMessage(decoded.message);
  };
  client.on('message', (ctx) => receive(ctx.data));
  client.on('connecting', () => onState('connecting'));
  client.on('connected', () => onState('connected'));
  client.on('disconnected', () => onState('disconnected'));
  const sub = client.newSubscription(`meet-${meetId}`);
  sub.on('publication', (ctx) => receive(ctx.data));
  client.connect();
  sub.subscribe();
  return {
    // The hub never answers publications into a meeting, so the promise is left alone.
    send(request) {
      if (json === null) return false;
      sub.publish(encode(json, request)).catch(() => {});
      return true;
    },
    close: () => client.disconnect(),
  };
}
