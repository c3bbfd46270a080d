// Public and private chat, with editing and deleting of one's own messages
// (moderators of role 1 may delete anybody's).
import { button, clear, field, h } from '../ui.js';

export function chatView(room) {
  const messages = new Map();
  const log = h('ol', { class: 'chat-log', 'aria-label': 'Chat messages', 'aria-live': 'polite' });
  const to = field('To', { as: 'select', options: [['', 'Everyone']] });
  const box = field('Message', { as: 'textarea', rows: 2, maxlength: 400 });
  const send = h('button', { type: 'submit' }, 'Send');
  const cancel = button('Cancel edit', () => stopEditing(), { hidden: true });
  const note = h('p', { class: 'hint' });
  const form = h('form', { class: 'chat-form' }, to.wrapper, box.wrapper, h('div', { class: 'actions' }, send, cancel), note);
  let editing = null;

  function stopEditing() {
    editing = null;
    box.control.value = '';
    send.textContent = 'Send';
    cancel.hidden = true;
    to.control.disabled = false;
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const text = box.control.value.trim();
    if (!text) return;
    if (editing) {
      room.send({ chatMessage: { type: 'edit', chat: { ID: editing.ID, text, isPrivate: Boolean(editing.isPrivate), toUserId: editing.toUserId } } });
      stopEditing();
    } else {
      const target = to.control.value;
      room.send({ chatMessage: { type: 'new', chat: target ? { text, isPrivate: true, toUserId: target } : { text } } });
      box.control.value = '';
    }
    box.control.focus();
  });
  box.control.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      form.requestSubmit();
    }
  });

  const time = (c) => (c.insertTime ? new Date(Number(c.insertTime) * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : '');

  function render() {
    const sorted = [...messages.values()].sort((a, b) => Number(a.insertTime ?? 0) - Number(b.insertTime ?? 0) || a.order - b.order);
    clear(log, sorted.map((c) => {
      const mine = c.userId === room.me?.id;
      const privateNote = c.isPrivate ? (mine ? ` (private to ${room.nameOf(c.toUserId)})` : ' (private to you)') : '';
      const item = h('li', { class: c.isPrivate ? 'private' : '' },
        h('span', { class: 'meta' }, `${c.userName ?? ''}${privateNote}`, h('time', {}, time(c))),
        h('span', { class: 'text' }, c.text ?? ''));
      const actions = h('span', { class: 'actions' });
      if (mine) {
        actions.append(button('Edit', () => {
          editing = c;
          box.control.value = c.text ?? '';
          send.textContent = 'Save edit';
          cancel.hidden = false;
          to.control.disabled = true;
          box.control.focus();
        }));
      }
      if (mine || room.me?.role === 1) actions.append(button('Delete', () => room.send({ chatMessage: { type: 'delete', chat: { ID: c.ID, isPrivate: Boolean(c.isPrivate), toUserId: c.toUserId } } })));
      if (actions.childNodes.length) item.append(actions);
      return item;
    }));
    log.scrollTop = log.scrollHeight;
  }

  function renderTargets() {
    const current = to.control.value;
    clear(to.control, h('option', { value: '' }, 'Everyone'),
      [...room.users.values()].filter((p) => p.id !== room.me?.id && !p.isHidden)
        .map((p) => h('option', { value: p.id }, p.name)));
    to.control.value = [...to.control.options].some((o) => o.value === current) ? current : '';
  }

  function permissionNote() {
    const allowed = room.can('chat');
    box.control.disabled = !allowed;
    send.disabled = !allowed;
    note.textContent = allowed ? '' : 'A moderator has turned chat off for you.';
  }

  let order = 0;
  const keep = (c) => messages.set(c.ID, { ...c, order: order++ });
  room.on('ready', (s) => {
    messages.clear();
    for (const c of Object.values(s.chatList ?? {})) keep(c);
    for (const c of Object.values(s.privateChatList ?? {})) keep(c);
    render();
    renderTargets();
    permissionNote();
  });
  room.on('chatMessage', (m) => {
    const c = m.chat;
    if (!c?.ID) return;
    const type = m.type ?? 'new';
    if (type === 'delete') messages.delete(c.ID);
    else if (type === 'edit' && messages.has(c.ID)) messages.set(c.ID, { ...c, order: messages.get(c.ID).order });
    else keep(c);
    render();
  });
  for (const member of ['newParticipant', 'removeUser']) room.on(member, renderTargets);
  room.on('permission', permissionNote);
  return h('section', { class: 'panel chat', 'aria-label': 'Chat' }, h('h2', {}, 'Chat'), log, form);
}
