// The meeting link: a name (and a password when the meeting needs one), a
// seat taken with Join, then on to the seat's own link.
import { api, enterSeat } from '../api.js';
import { field, h, screen, statusLine } from '../ui.js';

const REFUSED = {
  notExist: 'There is no such meeting.',
  MeetIsDelete: 'This meeting has ended.',
  UserCountLimit: 'This meeting is full. Try again later.',
  wrongPassword: 'The password is not right.',
  badRequest: 'Please give a name.',
};

export async function show(meetId) {
  const status = statusLine();
  screen('Join', h('h1', {}, 'Join a meeting'), status.el);
  let info;
  try {
    info = await api('GetMeetInfo', { ID: Number(meetId) });
  } catch (error) {
    return status.say(`The meeting could not be found: ${error.message}`, true);
  }
  if (info.Status !== 'ok') return status.say(REFUSED[info.Status] ?? `The meeting cannot be joined (${info.Status}).`, true);

  const name = field('Name', { required: true, maxlength: 20, autocomplete: 'name', value: localStorage.getItem('convoke.name') ?? '' });
  const pass = info.UserNeedPass ? field('Password', { type: 'password', required: true, autocomplete: 'off' }) : null;
  // Moderators of a meeting without a moderator password enter from the
  // dashboard; the link offers the moderator's seat only behind its password.
  const asModerator = field('Join as moderator', { type: 'checkbox' });
  asModerator.wrapper.hidden = !info.AdminNeedPass;
  const modPass = field('Moderator password', { type: 'password', autocomplete: 'off' });
  modPass.wrapper.hidden = true;
  asModerator.control.addEventListener('change', () => {
    modPass.wrapper.hidden = !asModerator.control.checked;
    if (pass) pass.wrapper.hidden = asModerator.control.checked;
  });

  const form = h('form', { class: 'card narrow' }, h('h1', {}, info.Title), name.wrapper, pass?.wrapper,
    asModerator.wrapper, modPass.wrapper, h('button', { type: 'submit' }, 'Join'), status.el);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const moderator = asModerator.control.checked;
    const userName = name.control.value.trim();
    if (!userName) return status.say(REFUSED.badRequest, true);
    status.say('Joining…');
    try {
      const r = await api('Join', { MeetID: info.ID, UserName: userName, JoinRole: moderator ? 1 : 0,
        Pass: moderator ? modPass.control.value : (pass?.control.value ?? '') });
      if (r.Status !== 'ok') return status.say(REFUSED[r.Status] ?? `Could not join (${r.Status}).`, true);
      localStorage.setItem('convoke.name', userName);
      enterSeat(r.Url, info.ID);
    } catch (error) {
      status.say(`Could not join: ${error.message}`, true);
    }
  });
  screen(`Join ${info.Title}`, form);
  name.control.focus();
}
