// The meeting room of one seat: "/user/{join key}".
import { meetingOfSeat } from '../api.js';
import { button, clear, h, screen, statusLine } from '../ui.js';
import { connect, FINAL } from '../room/session.js';
import { createRoom, dispatch } from '../room/state.js';
import { participantsView } from '../room/participants.js';
import { chatView } from '../room/chat.js';
import { quizView } from '../room/quiz.js';
import { playerView } from '../room/player.js';
import { boardView } from '../room/board.js';
import { filesView } from '../room/files.js';
import { officeView } from '../room/office.js';
import { controlsView } from '../room/controls.js';
import { mediaView } from '../room/media.js';

const FAREWELL = {
  End: 'The meeting has ended.',
  Exit: 'You left the meeting.',
  BlockUserMsg: 'A moderator removed you from this meeting.',
  ExistUser: 'You opened this meeting in another window; this one is closed.',
  UserNotFound: 'This meeting link is not valid.',
  UserCountLimitErr: 'This meeting is full. Try again later.',
  MeetIsDelete: 'This meeting has ended.',
};

export async function show(joinKey) {
  // The recording service opens the seat link in this view: the meeting as it
  // is shown, with nothing to press, chat laid over the picture.
  if (new URLSearchParams(location.search).get('view') === 'recording') document.body.classList.add('recording-view');
  const status = statusLine();
  screen('Meeting', h('h1', {}, 'Meeting'), status.el);
  status.say('Entering the meeting…');
  let meetId;
  try {
    meetId = await meetingOfSeat(joinKey);
  } catch (error) {
    return status.say(`The meeting could not be reached: ${error.message}`, true);
  }
  if (!meetId) return status.say(`${FAREWELL.UserNotFound} Open the meeting link again.`, true);

  const room = createRoom(joinKey);
  room.meetId = meetId;
  const title = h('h1', {}, 'Meeting');
  const who = h('span', { class: 'who' });
  const online = h('span', { class: 'conn', role: 'status' }, 'connecting');
  const tools = h('div', { class: 'actions' });

  const views = {
    media: mediaView(room), board: boardView(room), player: playerView(room), files: filesView(room),
    office: officeView(room), controls: controlsView(room),
    participants: participantsView(room), chat: chatView(room), quiz: quizView(room),
  };
  const stage = h('div', { class: 'stage' }, views.media, views.controls, views.board, views.files, views.player, views.office);
  const side = h('div', { class: 'side' }, views.participants, views.chat, views.quiz);
  screen('Meeting',
    h('header', { class: 'bar' }, title, who, online, tools), status.el, h('div', { class: 'room' }, stage, side));
  status.say('');

  let ended = false;
  const conn = connect(joinKey, meetId, {
    onMessage: (envelope) => dispatch(room, envelope),
    onState: (state) => { if (!ended) online.textContent = state; },
  });
  room.send = (request) => conn.send(request);

  room.on('meetStatus', (s) => {
    room.me = s.participant;
    room.title = s.meetTitle ?? '';
    room.defaultPermission = s.permission ?? {};
    room.activePanel = s.activePanel ?? 'Whiteboard';
    room.users = new Map(Object.values(s.userList ?? {}).map((p) => [p.id, p]));
    title.textContent = room.title;
    document.title = `${room.title} · Convoke`;
    who.textContent = `You: ${room.me.name}${room.isModerator() ? ' (moderator)' : ''}`;
    const hand = button('Raise hand', () => room.send({ raiseHand: { userId: room.me.id } }), { 'aria-pressed': 'false' });
    room.on('hands', () => {
      const up = room.hands.has(room.me.id);
      hand.textContent = up ? 'Lower hand' : 'Raise hand';
      hand.setAttribute('aria-pressed', String(up));
    });
    clear(tools,
      hand,
      room.isModerator() ? button('End meeting', () => {
        if (confirm('End the meeting for everyone?')) room.send({ endMeet: {} });
      }, { class: 'danger' }) : null,
      button('Leave', () => farewell('Exit')),
    );
    room.emit('ready', s);
  });
  const panelShown = (panel) => { room.activePanel = panel ?? 'Whiteboard'; room.emit('panel', room.activePanel); };
  room.on('panelController', (m) => panelShown(m.activePanel));
  room.on('VideoPlayerDto', () => panelShown('Player'));
  room.on('ProfessionalWhiteboard', (m) => { if (m.type === 'SelectDoc') panelShown('ProfessionalWhiteboard'); });
  room.on('meetControl', (c) => {
    const kind = c.meetControl ?? 'Reload';
    if (kind === 'Reload') location.reload();
    else if (FINAL.has(kind)) farewell(kind);
  });

  function farewell(kind) {
    ended = true;
    conn.close();
    room.emit('leave', kind);
    screen('Meeting closed', h('h1', {}, room.title || 'Meeting'),
      h('p', { role: 'alert', class: 'farewell' }, FAREWELL[kind] ?? 'The meeting is closed.'),
      h('p', {}, h('a', { href: '/' }, 'Back to the start page')));
  }
}
