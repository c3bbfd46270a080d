// Who is in the meeting, with roles and raised hands; moderators change
// permissions (one participant's or the default set) and block participants.
import { button, clear, field, h } from '../ui.js';
import { PERMISSIONS } from './state.js';

const ROLE = (p) => (p.IsRecorder ? 'recorder' : p.role ? 'moderator' : 'participant');

export function participantsView(room) {
  const list = h('ul', { class: 'people', 'aria-label': 'Participants' });
  const editor = h('div', { class: 'perm-editor' });
  const heading = h('h2', {}, 'Participants');
  const section = h('section', { class: 'panel', 'aria-label': 'Participants' }, heading, list, editor);

  function permissionForm(title, current, onApply) {
    const boxes = PERMISSIONS.map(([key, label]) => [key, field(label, { type: 'checkbox', checked: Boolean(current?.[key]) })]);
    const form = h('form', { class: 'perm' }, h('fieldset', {}, h('legend', {}, title), boxes.map(([, b]) => b.wrapper)),
      h('div', { class: 'actions' }, h('button', { type: 'submit' }, 'Apply permissions'), button('Cancel', () => clear(editor))));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const permission = {};
      for (const [key, box] of boxes) if (box.control.checked) permission[key] = true;
      onApply(permission);
      clear(editor);
    });
    clear(editor, form);
    boxes[0][1].control.focus();
  }

  function render() {
    if (!room.me) return;
    const people = [room.me, ...[...room.users.values()].filter((p) => p.id !== room.me.id && !p.isHidden)];
    heading.textContent = `Participants (${people.length})`;
    clear(list, people.map((p) => {
      const me = p.id === room.me.id;
      const hand = room.hands.has(p.id);
      const row = h('li', { class: hand ? 'hand' : '' },
        h('span', { class: 'name' }, p.name, me ? ' (you)' : ''),
        h('span', { class: 'role' }, ROLE(p)),
        hand ? h('span', { class: 'badge' }, 'hand raised') : null);
      if (room.isModerator() && !me) {
        row.append(h('span', { class: 'actions' },
          button(`Permissions of ${p.name}`, () => permissionForm(`What ${p.name} may do`, p.permission,
            (permission) => room.send({ setPermission: { type: 'user', userId: p.id, permission } }))),
          button(`Block ${p.name}`, () => {
            if (confirm(`Remove ${p.name} from the meeting for good?`)) room.send({ blockUser: { userId: p.id } });
          }, { class: 'danger' })));
      }
      return row;
    }));
    if (room.isModerator() && !section.querySelector('.default-perm')) {
      section.insertBefore(h('div', { class: 'actions default-perm' },
        button('Default permissions', () => permissionForm('What participants may do', room.defaultPermission,
          (permission) => room.send({ setPermission: { type: 'default', permission } })))), editor);
    }
  }

  room.on('ready', render);
  room.on('newParticipant', (m) => {
    if (!m.participant) return;
    room.users.set(m.participant.id, m.participant);
    render();
  });
  room.on('removeUser', (m) => {
    room.users.delete(m.id);
    room.hands.delete(m.id);
    render();
  });
  room.on('raiseHand', (m) => {
    const id = m.userId;
    if (room.hands.has(id)) room.hands.delete(id);
    else room.hands.add(id);
    room.emit('hands');
    render();
  });
  room.on('setPermission', (m) => {
    const permission = m.permission ?? {};
    if (m.type === 'default') {
      room.defaultPermission = permission;
      for (const p of [room.me, ...room.users.values()]) if (p && !p.role) p.permission = permission;
    } else if (m.type === 'user') {
      const target = m.userId === room.me?.id ? room.me : room.users.get(m.userId);
      if (target) target.permission = permission;
    }
    room.emit('permission');
    render();
  });
  return section;
}
