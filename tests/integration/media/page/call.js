// The test page: the unmodified janus-gateway client (janus.js) publishing the
// fake camera and microphone into a VideoRoom and subscribing to every other
// publisher, as a browser front end does. The test drives it through
// window.media and reads what it saw from window.mediaState.
import Janus from 'janus-gateway';
import adapter from 'webrtc-adapter';

const state = { errors: [], joined: false, published: false, publisherId: null, subscribed: [], closed: false };
window.mediaState = state;

let session = null;
let publisherHandle = null;
const subscribers = [];

function initialised() {
  return new Promise((resolve) => Janus.init({
    debug: false,
    dependencies: Janus.useDefaultDependencies({ adapter }),
    callback: resolve,
  }));
}

function connect(server, token) {
  return new Promise((resolve, reject) => {
    const options = {
      server,
      success: () => resolve(janus),
      error: (error) => {
        state.errors.push(`session: ${error}`);
        reject(new Error(String(error)));
      },
      destroyed: () => { state.closed = true; },
    };
    if (token !== undefined) options.token = token;
    const janus = new Janus(options);
  });
}

function subscribe(room, publisher) {
  if (subscribers.some((s) => s.feed === publisher.id)) return;
  const entry = { feed: publisher.id, handle: null };
  subscribers.push(entry);
  session.attach({
    plugin: 'janus.plugin.videoroom',
    success: (handle) => {
      entry.handle = handle;
      handle.send({ message: { request: 'join', ptype: 'subscriber', room, streams: [{ feed: publisher.id }] } });
    },
    error: (error) => state.errors.push(`subscriber attach: ${error}`),
    onmessage: (message, jsep) => {
      if (message.error) state.errors.push(`subscriber: ${message.error}`);
      if (message.videoroom === 'attached') state.subscribed.push(publisher.id);
      if (!jsep) return;
      entry.handle.createAnswer({
        jsep,
        tracks: [{ type: 'data' }],
        success: (answer) => entry.handle.send({ message: { request: 'start', room }, jsep: answer }),
        error: (error) => state.errors.push(`answer: ${error}`),
      });
    },
    onremotetrack: () => {},
  });
}

function publish(handle, bitrate) {
  handle.createOffer({
    tracks: [
      { type: 'audio', capture: true, recv: false },
      { type: 'video', capture: true, recv: false },
    ],
    success: (jsep) => handle.send({ message: { request: 'configure', audio: true, video: true, ...(bitrate ? { bitrate } : {}) }, jsep }),
    error: (error) => state.errors.push(`offer: ${error}`),
  });
}

async function start({ server, token, room, display, bitrate }) {
  await initialised();
  session = await connect(server, token);
  await new Promise((resolve, reject) => {
    let publisher = null;
    session.attach({
      plugin: 'janus.plugin.videoroom',
      success: (handle) => {
        publisher = handle;
        publisherHandle = handle;
        handle.send({ message: { request: 'join', ptype: 'publisher', room, display } });
      },
      error: (error) => {
        state.errors.push(`publisher attach: ${error}`);
        reject(new Error(String(error)));
      },
      webrtcState: (up) => { if (up) state.published = true; },
      onmessage: (message, jsep) => {
        if (message.error) {
          state.errors.push(`publisher: ${message.error}`);
          reject(new Error(message.error));
        }
        if (message.videoroom === 'joined') {
          state.joined = true;
          state.publisherId = message.id;
          publish(publisher, bitrate);
          resolve();
        }
        for (const p of message.publishers ?? []) subscribe(room, p);
        if (jsep) publisher.handleRemoteJsep({ jsep });
      },
      onlocaltrack: () => {},
    });
  });
}

// Video frames decoded so far, per subscribed publisher.
async function framesDecoded() {
  const counts = {};
  for (const s of subscribers) {
    const pc = s.handle?.webrtcStuff?.pc;
    let frames = 0;
    if (pc) {
      const stats = await pc.getStats();
      stats.forEach((report) => {
        if (report.type === 'inbound-rtp' && report.kind === 'video') frames += report.framesDecoded ?? 0;
      });
    }
    counts[s.feed] = frames;
  }
  return counts;
}

// Opens a session only, to see whether the server admits the token.
async function tryToken({ server, token }) {
  await initialised();
  try {
    const probe = await connect(server, token);
    probe.destroy({ unload: true });
    return 'admitted';
  } catch (error) {
    return String(error.message ?? error);
  }
}

// Subscribes to one publisher without publishing (the benchmark's
// subscribers); resolves with the milliseconds from the session's start to
// the first decoded video frame.
async function watch({ server, token, room, feed }) {
  await initialised();
  const began = performance.now();
  session = await connect(server, token);
  subscribe(room, { id: feed });
  for (;;) {
    const counts = await framesDecoded();
    if ((counts[feed] ?? 0) > 0) return performance.now() - began;
    await new Promise((r) => setTimeout(r, 10));
  }
}

// RTP packets of video received per subscription, and sent by this page's publisher.
async function packetCounts() {
  const result = { received: {}, sent: 0 };
  for (const s of subscribers) {
    const pc = s.handle?.webrtcStuff?.pc;
    if (!pc) continue;
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') result.received[s.feed] = (result.received[s.feed] ?? 0) + r.packetsReceived;
    });
  }
  const pc = publisherHandle?.webrtcStuff?.pc;
  if (pc) {
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'outbound-rtp' && r.kind === 'video') result.sent += r.packetsSent;
    });
  }
  return result;
}

// Audio and video RTP packets received so far from every subscribed publisher together.
async function receivedPackets() {
  const result = { audio: 0, video: 0, framesDecoded: 0 };
  for (const s of subscribers) {
    const pc = s.handle?.webrtcStuff?.pc;
    if (!pc) continue;
    (await pc.getStats()).forEach((r) => {
      if (r.type !== 'inbound-rtp') return;
      result[r.kind] += r.packetsReceived ?? 0;
      if (r.kind === 'video') result.framesDecoded += r.framesDecoded ?? 0;
    });
  }
  return result;
}

window.media = { start, framesDecoded, tryToken, watch, packetCounts, receivedPackets };
