// Moderators' controls for recording, live streaming and desktop streaming,
// shown when the server has those services.
import { button, clear, field, h } from '../ui.js';

export function controlsView(room) {
  const body = h('div');
  const section = h('section', { class: 'panel', 'aria-label': 'Recording and desktop' }, h('h2', {}, 'Recording and desktop'), body);
  section.hidden = true;
  let recorder = {};
  let desktop = {};

  function render() {
    const parts = [];
    if (recorder.Enable) {
      parts.push(h('p', { role: 'status' }, recorder.IsActive ? 'Recording is on.' : 'Not recording.'));
      if (room.isModerator()) {
        const rtmp = field('Live stream address (optional)', { type: 'url', placeholder: 'rtmp://…' });
        parts.push(rtmp.wrapper, h('div', { class: 'actions' },
          button('Start recording', () => {
            const url = rtmp.control.value.trim();
            room.send({ RecorderRequest: { Action: 'start', Type: url ? 'both' : 'record', ...(url ? { RtmpUrl: url } : {}) } });
          }),
          button('Stop recording', () => room.send({ RecorderRequest: { Action: 'stop' } }))));
      }
    }
    if (desktop.enable) {
      parts.push(h('p', { role: 'status' }, desktop.isActive ? `Desktop streaming: ${desktop.activeImage ?? ''}` : 'No desktop is streamed.'));
      if (room.isModerator()) {
        const image = field('Desktop', { as: 'select', options: (desktop.imageList ?? []).map((i) => [i, i]) });
        parts.push(image.wrapper, h('div', { class: 'actions' },
          button('Start desktop', () => room.send({ DesktopStreamMSG: { Action: 'start', Image: image.control.value } })),
          button('Show meeting', () => room.send({ panelController: { activePanel: 'Conference' } }))));
      }
      if (desktop.isActive && desktop.url) parts.push(h('iframe', { title: 'Streamed desktop', class: 'office', src: desktop.url }));
    }
    clear(body, parts);
    section.hidden = parts.length === 0;
  }

  room.on('ready', (s) => { recorder = s.RecorderState ?? {}; desktop = s.DesktopStreamingDto ?? {}; render(); });
  // The recorder takes a seat of its own while it records: its arrival and
  // departure are how the room learns that recording started or stopped.
  const recording = () => {
    const active = [...room.users.values()].some((p) => p.IsRecorder);
    if (active !== Boolean(recorder.IsActive)) { recorder = { ...recorder, IsActive: active }; render(); }
  };
  room.on('newParticipant', recording);
  room.on('removeUser', recording);
  room.on('DesktopStreamMSG', (m) => { desktop = { ...desktop, isActive: m.Action === 'start', activeImage: m.Image }; render(); });
  return section;
}
