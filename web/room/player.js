// The shared video player: a moderator sets the address; whoever holds the
// player permission plays, pauses and seeks for everyone.
import { field, h } from '../ui.js';

export function playerView(room) {
  const video = h('video', { controls: true, playsinline: true, preload: 'metadata', 'aria-label': 'Shared video', hidden: true });
  const now = h('p', { class: 'hint' }, 'Nothing is playing.');
  const address = field('Video address', { type: 'url', placeholder: 'https://…/video.mp4' });
  const form = h('form', { class: 'inline' }, address.wrapper, h('button', { type: 'submit' }, 'Share video'));
  form.hidden = true;
  let applying = false;

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const url = address.control.value.trim();
    if (url) room.send({ VideoPlayerDto: { url, time: '0', status: 'pause', mode: 'paused' } });
  });

  const tell = (action) => {
    if (applying || !room.can('player')) return;
    room.send({ VideoPlayerStatus: { time: String(video.currentTime), mode: video.paused ? 'paused' : 'play', action } });
  };
  video.addEventListener('play', () => tell('play'));
  video.addEventListener('pause', () => tell('pause'));
  video.addEventListener('seeked', () => tell('seek'));

  // Changes from others move this player without echoing them back.
  async function apply(time, mode) {
    applying = true;
    try {
      const t = Number(time);
      if (Number.isFinite(t) && Math.abs(video.currentTime - t) > 0.5) video.currentTime = t;
      if (mode === 'play') await video.play().catch(() => {});
      else video.pause();
    } finally {
      setTimeout(() => { applying = false; }, 200);
    }
  }

  function load(dto) {
    if (!dto?.url) return;
    if (video.getAttribute('src') !== dto.url) video.src = dto.url;
    video.hidden = false;
    now.textContent = `Playing ${dto.url}`;
    apply(dto.time ?? 0, dto.mode ?? dto.status);
  }

  const allow = () => { form.hidden = !room.isModerator(); video.controls = room.can('player') || room.isModerator(); };
  room.on('ready', (s) => { allow(); load(s.VideoPlayerDto); });
  room.on('permission', allow);
  room.on('VideoPlayerDto', load);
  room.on('VideoPlayerStatus', (s) => { if (s.adminid !== room.me?.id) apply(s.time, s.mode); });
  return h('section', { class: 'panel', 'aria-label': 'Video player' }, h('h2', {}, 'Video player'), form, now, video);
}
