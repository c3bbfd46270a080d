// The dashboard: panel login, then the caller's meetings: create, edit,
// delete, copy the join link, enter as moderator, read the reports.
import { api, enterSeat, panel } from '../api.js';
import { button, clear, field, h, screen, statusLine } from '../ui.js';
import { recordingsTable } from './recordings.js';

export function show() {
  const account = panel.get();
  if (account) meetings(account);
  else login();
}

function login() {
  const user = field('User name', { autocomplete: 'username', required: true });
  const pass = field('Password', { type: 'password', autocomplete: 'current-password', required: true });
  const status = statusLine();
  const form = h('form', { class: 'card narrow' }, h('h1', {}, 'Log in'), user.wrapper, pass.wrapper,
    h('button', { type: 'submit' }, 'Log in'), status.el,
    h('p', { class: 'hint' }, 'The administrator is "admin"; its password is admin_password in the server\'s config.yml.'));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    status.say('Logging in…');
    try {
      const r = await api('Login', { UserName: user.control.value.trim(), Password: pass.control.value });
      if (r.Status !== 'ok') return status.say('Wrong user name or password.', true);
      panel.set({ ID: r.ID, GUID: r.GUID, Name: r.Name, UserName: r.UserName, Role: r.Role ?? 0 });
      show();
    } catch (error) {
      status.say(`Could not log in: ${error.message}`, true);
    }
  });
  screen('Log in', form);
  user.control.focus();
}

const meetingLink = (id) => `${location.origin}/room/${id}`;

async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// The editable fields of a meeting, as form controls filled from `info`.
function meetingFields(info = {}) {
  const f = {
    title: field('Title', { required: true, maxlength: 50, value: info.Title ?? '' }),
    count: field('Participant limit', { type: 'number', min: 1, value: String(info.UserCount ?? 10) }),
    userPass: field('Participant password (optional)', { value: info.UserPass ?? '', autocomplete: 'off' }),
    adminPass: field('Moderator password (optional)', { value: info.AdminPass ?? '', autocomplete: 'off' }),
  };
  const values = () => {
    const UserPass = f.userPass.control.value.trim();
    const AdminPass = f.adminPass.control.value.trim();
    return { Title: f.title.control.value, UserCount: Number(f.count.control.value) || 0,
      UserPass, UserNeedPass: UserPass !== '', AdminPass, AdminNeedPass: AdminPass !== '' };
  };
  return { controls: Object.values(f).map((x) => x.wrapper), values, focus: () => f.title.control.focus() };
}

function meetings(account) {
  const status = statusLine();
  const list = h('div', { class: 'meetings' });
  const endedList = h('div', { class: 'meetings' });
  const endedSection = h('section', { 'aria-label': 'Ended meetings', hidden: true }, h('h2', {}, 'Ended meetings'), endedList);
  const create = meetingFields();
  const createForm = h('form', { class: 'card' }, h('h2', {}, 'New meeting'), create.controls, h('button', { type: 'submit' }, 'Create meeting'));
  createForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const r = await api('CreateMeet', { ...create.values(), OwnerID: account.ID }, account.GUID).catch((e) => ({ Status: e.message }));
    if (r.Status !== 'ok') return status.say(`The meeting was not created (${r.Message || r.Status}).`, true);
    status.say(`Meeting "${r.Title}" created.`);
    createForm.reset();
    await refresh();
  });

  async function refresh() {
    const admin = account.Role !== 0;
    const [r, active] = await Promise.all([
      api('MeetList', { Size: 100, OwnerID: admin ? '' : account.ID }, account.GUID),
      api(admin ? 'ActiveMeets' : 'UserActiveMeets', {}, account.GUID).catch(() => ({})),
    ]);
    if (r.Status === 'SecretNotValid') {
      panel.clear();
      return login();
    }
    const online = new Map((active.Data ?? []).map((m) => [m.ID, m.OnlineUserCount]));
    const rows = r.Data ?? [];
    const open = rows.filter((m) => !m.IsDelete);
    const over = rows.filter((m) => m.IsDelete);
    clear(list, open.length ? open.map((m) => meetingCard(m, online.get(m.ID) ?? 0)) : h('p', {}, 'No meetings yet.'));
    clear(endedList, over.map((m) => endedCard(m)));
    endedSection.hidden = over.length === 0;
  }

  function meetingCard(m, online) {
    const headingId = `meet-${m.ID}`;
    const details = h('div', { class: 'details' });
    const card = h('article', { class: 'card meeting', 'aria-labelledby': headingId },
      h('h3', { id: headingId }, m.Title),
      h('p', {}, `Meeting ${m.ID} · limit ${m.UserCount} · ${online} online`,
        m.UserNeedPass ? ' · participant password' : '', m.AdminNeedPass ? ' · moderator password' : ''),
      h('p', {}, h('a', { href: `/room/${m.ID}` }, meetingLink(m.ID))),
      h('div', { class: 'actions' },
        button('Copy join link', async () => {
          const ok = await copy(meetingLink(m.ID));
          status.say(ok ? `Join link copied: ${meetingLink(m.ID)}` : `Copy this join link: ${meetingLink(m.ID)}`);
        }),
        button('Enter as moderator', () => enter(m)),
        button('Edit', () => edit(m, details)),
        button('Reports', () => reports(m, details)),
        button('Delete', () => remove(m), { class: 'danger' })),
      details);
    return card;
  }

  // An ended or deleted meeting keeps its reports.
  function endedCard(m) {
    const headingId = `meet-${m.ID}`;
    const details = h('div', { class: 'details' });
    return h('article', { class: 'card meeting ended', 'aria-labelledby': headingId },
      h('h3', { id: headingId }, m.Title), h('p', {}, `Meeting ${m.ID} · ended`),
      h('div', { class: 'actions' }, button('Reports', () => reports(m, details))), details);
  }

  async function enter(m) {
    const full = await api('GetMeetFullInfo', { ID: m.ID }, account.GUID);
    const r = await api('Join', { MeetID: m.ID, UserName: account.Name || account.UserName, JoinRole: 1, Pass: full.Info?.AdminPass ?? '' });
    if (r.Status !== 'ok') return status.say(`Could not enter the meeting (${r.Status}).`, true);
    enterSeat(r.Url, m.ID);
  }

  async function edit(m, details) {
    const full = await api('GetMeetFullInfo', { ID: m.ID }, account.GUID);
    const f = meetingFields(full.Info ?? m);
    const form = h('form', { class: 'edit' }, h('h4', {}, `Edit ${m.Title}`), f.controls,
      h('div', { class: 'actions' }, h('button', { type: 'submit' }, 'Save'), button('Cancel', () => clear(details))));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const r = await api('EditMeet', { ID: m.ID, ...f.values() }, account.GUID);
      if (r.Status !== 'ok') return status.say(`The meeting was not saved (${r.Message || r.Status}).`, true);
      status.say(`Meeting "${r.Title}" saved.`);
      await refresh();
    });
    clear(details, form);
    f.focus();
  }

  async function remove(m) {
    if (!confirm(`Delete "${m.Title}"? People in it are sent out.`)) return;
    const r = await api('DeleteMeet', { ID: m.ID }, account.GUID);
    status.say(r.Status === 'ok' ? `Meeting "${m.Title}" deleted.` : `Not deleted: ${r.Message || r.Status}.`, r.Status !== 'ok');
    await refresh();
  }

  async function reports(m, details) {
    const [chats, conns, recordings] = await Promise.all([
      api('ChatList', { MeetID: m.ID, Size: 200 }, account.GUID),
      api('ConnectionList', { MeetID: m.ID, Size: 200 }, account.GUID),
      recordingsTable(m, account.GUID),
    ]);
    const time = (s) => (s ? new Date(s * 1000).toLocaleString() : '');
    const table = (caption, head, rows) => h('table', {}, h('caption', {}, caption),
      h('thead', {}, h('tr', {}, head.map((x) => h('th', { scope: 'col' }, x)))),
      h('tbody', {}, rows.length ? rows.map((r) => h('tr', {}, r.map((x) => h('td', {}, x)))) : h('tr', {}, h('td', { colspan: head.length }, 'Nothing yet.'))));
    clear(details,
      table(`Chat of ${m.Title}`, ['Time', 'From', 'Text'],
        (chats.Data ?? []).map((c) => [time(c.insert_time), c.user_name ?? '', `${c.isDelete ? '(deleted) ' : ''}${c.is_private ? '(private) ' : ''}${c.text ?? ''}`])),
      table(`Connections to ${m.Title}`, ['Name', 'Joined', 'Left'],
        (conns.Data ?? []).map((c) => [c.Name ?? '', time(c.JoinDate), time(c.ExitDate)])),
      recordings,
      button('Close reports', () => clear(details)));
  }

  screen('Dashboard',
    h('header', { class: 'bar' }, h('h1', {}, 'Meetings'),
      h('span', {}, `Logged in as ${account.Name || account.UserName}`),
      button('Log out', () => { panel.clear(); login(); })),
    status.el, createForm, h('section', { 'aria-label': 'Your meetings' }, h('h2', {}, 'Your meetings'), list), endedSection);
  refresh().catch((error) => status.say(`Could not list the meetings: ${error.message}`, true));
}
