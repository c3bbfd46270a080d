// Presentations: uploads (PDF, office documents converted to PDF, pictures)
// become board pages; "Show" puts a file's first page on everybody's board.
import { button, clear, field, h, statusLine } from '../ui.js';

export function filesView(room) {
  room.files = new Map();
  const list = h('ul', { class: 'files', 'aria-label': 'Presentation files' });
  const picker = field('Presentation file', { type: 'file', accept: '.pdf,.png,.jpg,.jpeg,.gif,.doc,.docx,.ppt,.pptx,.odt,.odp,.xls,.xlsx' });
  const status = statusLine();
  const form = h('form', { class: 'inline' }, picker.wrapper, h('button', { type: 'submit' }, 'Upload'));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const file = picker.control.files?.[0];
    if (!file) return status.say('Choose a file first.', true);
    const body = new FormData();
    body.append('from', room.me.id);
    body.append('key', room.joinKey);
    body.append('meetid', String(room.meetId));
    body.append('file', file, file.name);
    status.say(`Uploading ${file.name}…`);
    try {
      const res = await fetch('/api/upload', { method: 'POST', body });
      const text = await res.text();
      status.say(res.ok ? `${file.name} uploaded; its pages appear when they are ready.` : `Not uploaded: ${text || res.status}`, !res.ok);
      if (res.ok) form.reset();
    } catch (error) {
      status.say(`Not uploaded: ${error.message}`, true);
    }
  });

  function render() {
    const files = [...room.files.values()].filter((f) => f.ID > 0);
    clear(list, files.length ? files.map((f) => h('li', {},
      h('span', {}, `${f.name}${f.ext ?? ''} · ${f.pageCount ?? 0} page${f.pageCount === 1 ? '' : 's'}`),
      button(`Show ${f.name}`, () => room.send({ ProfessionalWhiteboard: { type: 'SelectDoc', fileId: f.ID, docId: '1' } }),
        { disabled: !room.can('board') }))) : h('li', { class: 'hint' }, 'No presentations yet.'));
    form.hidden = !room.can('file');
  }

  const take = (map) => {
    room.files = new Map(Object.values(map ?? {}).map((f) => [Number(f.ID ?? 0), f]));
    room.emit('files');
    render();
  };
  room.on('ready', (s) => take(s.fileList));
  room.on('fileList', (m) => take(m.fileList));
  room.on('permission', render);
  return h('section', { class: 'panel', 'aria-label': 'Presentations' }, h('h2', {}, 'Presentations'), form, status.el, list);
}
