// The start page: where to go, and what a meeting link is.
import { h, screen } from '../ui.js';

export function show(_arg, notFound = false) {
  screen('Welcome',
    h('h1', {}, 'Convoke'),
    notFound ? h('p', { class: 'status bad', role: 'alert' }, 'There is no page at this address.') : null,
    h('p', {}, 'Self-hosted meetings: chat, quizzes, a shared whiteboard and presentations, a shared video player, audio, video and screen sharing.'),
    h('p', {}, h('a', { class: 'cta', href: '/dash/' }, 'Open the dashboard')),
    h('h2', {}, 'Meeting links'),
    h('p', {}, 'A meeting link looks like ', h('code', {}, `${location.origin}/room/12`),
      '. Whoever opens it gives a name (and the meeting password, when the meeting has one) and enters the meeting.'),
    h('p', {}, 'Organisers log in to the dashboard, create meetings and copy their links from there.'));
}
