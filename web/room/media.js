// Audio, video and screen sharing through the media server at "/rtc" with the
// unmodified janus-gateway client. Entering the room subscribes to others at
// once; camera, microphone and screen are asked for only when turned on.
import Janus from 'janus-gateway';
import adapter from 'webrtc-adapter';
import { button, clear, h } from '../ui.js';

function mediaAddress(given) {
  const sameOrigin = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/rtc`;
  if (!/^wss?:\/\//.test(given ?? '')) return sameOrigin;
  const host = new URL(given).hostname;
  return host === '127.0.0.1' || host === 'localhost' ? sameOrigin : given;
}

let initialised = null;
const init = () => (initialised ??= new Promise((resolve) => Janus.init({
  debug: false, dependencies: Janus.useDefaultDependencies({ adapter }), callback: resolve,
})));

// The mids of the tracks captured from a screen (only those carry a display surface).
function screenMids(handle) {
  return (handle.webrtcStuff?.pc?.getTransceivers() ?? [])
    .filter((t) => t.mid && t.sender.track?.getSettings?.().displaySurface)
    .map((t) => t.mid);
}

export function mediaView(room) {
  const grid = h('div', { class: 'videos', 'aria-label': 'Video of participants' });
  const status = h('p', { class: 'hint', role: 'status' }, 'Audio and video are off.');
  const camera = button('Turn on camera', () => toggle('video'), { 'aria-pressed': 'false' });
  const mic = button('Turn on microphone', () => toggle('audio'), { 'aria-pressed': 'false' });
  const screenShare = button('Share screen', () => toggle('screen'), { 'aria-pressed': 'false' });
  const section = h('section', { class: 'panel', 'aria-label': 'Audio and video' }, h('h2', {}, 'Audio and video'),
    h('div', { class: 'actions' }, camera, mic, screenShare), status, grid);
  const state = { session: null, publisher: null, joined: false, on: { video: false, audio: false, screen: false }, feeds: new Map(), errors: [] };
  window.convokeMedia = state;
  let ready = null;

  function tile(id, label) {
    let t = grid.querySelector(`[data-feed="${CSS.escape(String(id))}"]`);
    if (!t) {
      const video = h('video', { autoplay: true, playsinline: true, muted: id === 'me' });
      video.muted = id === 'me';
      t = h('figure', { 'data-feed': String(id) }, video, h('figcaption', {}, label));
      grid.append(t);
    }
    return t;
  }

  function subscribe(roomId, publisher) {
    if (state.feeds.has(publisher.id) || publisher.id === state.myId) return;
    const entry = { handle: null, stream: new MediaStream() };
    state.feeds.set(publisher.id, entry);
    state.session.attach({
      plugin: 'janus.plugin.videoroom',
      success: (handle) => {
        entry.handle = handle;
        handle.send({ message: { request: 'join', ptype: 'subscriber', room: roomId, streams: [{ feed: publisher.id }] } });
      },
      error: (error) => state.errors.push(String(error)),
      onmessage: (message, jsep) => {
        if (!jsep) return;
        entry.handle.createAnswer({
          jsep, tracks: [{ type: 'data' }],
          success: (answer) => entry.handle.send({ message: { request: 'start', room: roomId }, jsep: answer }),
          error: (error) => state.errors.push(String(error)),
        });
      },
      onremotetrack: (track, mid, on) => {
        if (on) entry.stream.addTrack(track);
        else entry.stream.removeTrack(track);
        const t = tile(publisher.id, publisher.display || 'participant');
        t.querySelector('video').srcObject = entry.stream;
      },
    });
  }

  function unsubscribe(id) {
    const entry = state.feeds.get(id);
    if (!entry) return;
    entry.handle?.detach();
    state.feeds.delete(id);
    grid.querySelector(`[data-feed="${CSS.escape(String(id))}"]`)?.remove();
  }

  function start(token, given) {
    const roomId = String(room.meetId);
    return (ready ??= init().then(() => new Promise((resolve, reject) => {
      state.session = new Janus({
        server: mediaAddress(given), token,
        success: () => state.session.attach({
          plugin: 'janus.plugin.videoroom',
          success: (handle) => {
            state.publisher = handle;
            handle.send({ message: { request: 'join', ptype: 'publisher', room: roomId, display: room.me?.name ?? '' } });
          },
          error: reject,
          onmessage: (message, jsep) => {
            if (message.error) state.errors.push(message.error);
            if (message.videoroom === 'joined') {
              state.joined = true;
              state.myId = message.id;
              status.textContent = 'Connected to audio and video.';
              resolve();
            }
            for (const p of message.publishers ?? []) subscribe(roomId, p);
            if (message.unpublished || message.leaving) unsubscribe(message.unpublished ?? message.leaving);
            if (jsep) state.publisher.handleRemoteJsep({ jsep });
          },
          onlocaltrack: (track, on) => {
            const t = tile('me', 'You');
            const video = t.querySelector('video');
            const stream = video.srcObject ?? new MediaStream();
            if (on) stream.addTrack(track); else stream.removeTrack(track);
            video.srcObject = stream;
          },
        }),
        error: (error) => {
          state.errors.push(String(error));
          state.unavailable = true;
          status.textContent = 'Audio and video are not available.';
          render();
          reject(new Error(String(error)));
        },
      });
    })));
  }

  // Publishes what is switched on; a renegotiation adds or removes tracks.
  async function toggle(kind) {
    try {
      await start(room.token, room.mediaServer);
    } catch {
      return;
    }
    const turningOn = !state.on[kind];
    // The first offer publishes; later ones add or remove one kind of track.
    const change = state.published ? (turningOn ? { add: true } : { remove: true }) : {};
    const tracks = [{ type: kind, capture: turningOn, recv: false, ...change }];
    state.publisher.createOffer({
      tracks,
      success: (jsep) => {
        state.published = true;
        state.on[kind] = turningOn;
        // A screen is marked as such: the server relays it under the screen permission.
        const descriptions = screenMids(state.publisher).map((mid) => ({ mid, description: 'screen' }));
        state.publisher.send({ message: { request: 'configure', audio: state.on.audio, video: state.on.video || state.on.screen, ...(descriptions.length ? { descriptions } : {}) }, jsep });
        render();
      },
      error: (error) => { state.errors.push(String(error)); status.textContent = `Could not turn it on: ${error.message ?? error}`; },
    });
  }

  function render() {
    const set = (b, on, onText, offText) => { b.textContent = on ? onText : offText; b.setAttribute('aria-pressed', String(on)); };
    set(camera, state.on.video, 'Turn off camera', 'Turn on camera');
    set(mic, state.on.audio, 'Turn off microphone', 'Turn on microphone');
    set(screenShare, state.on.screen, 'Stop sharing screen', 'Share screen');
    const p = room.me?.permission ?? {};
    camera.disabled = state.unavailable || (!p.video && !state.on.video);
    mic.disabled = state.unavailable || (!p.audio && !state.on.audio);
    screenShare.disabled = state.unavailable || (!p.screen && !state.on.screen);
  }

  room.on('ready', (s) => {
    room.token = s.token;
    room.mediaServer = s.mediaServer;
    render();
    if (s.token) start(s.token, s.mediaServer).catch(() => {});
  });
  room.on('permission', render);
  room.on('leave', () => { try { state.session?.destroy({ unload: true }); } catch { /* closing anyway */ } clear(grid); });
  return section;
}
