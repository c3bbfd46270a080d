// Office documents of the meeting: listed, uploaded, and selected for
// co-editing (the office server's editor opens when the server has one).
import { button, clear, field, h, statusLine } from '../ui.js';

export function officeView(room) {
  let dto = {};
  let files = new Map();
  const list = h('ul', { class: 'files', 'aria-label': 'Office documents' });
  const active = h('p', { class: 'hint', role: 'status' }, 'No document is open.');
  const frame = h('div');
  const picker = field('Office document', { type: 'file', accept: '.doc,.docx,.xls,.xlsx,.ppt,.pptx,.odt,.ods,.odp' });
  const status = statusLine();
  const form = h('form', { class: 'inline' }, picker.wrapper, h('button', { type: 'submit' }, 'Upload document'));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const file = picker.control.files?.[0];
    if (!file) return status.say('Choose a document first.', true);
    const body = new FormData();
    body.append('from', room.me.id);
    body.append('key', room.joinKey);
    body.append('meetid', String(room.meetId));
    body.append('file', file, file.name);
    const res = await fetch('/api/uploadOffice', { method: 'POST', body }).catch((e) => ({ ok: false, text: async () => e.message }));
    status.say(res.ok ? `${file.name} uploaded.` : `Not uploaded: ${await res.text()}`, !res.ok);
  });

  function render() {
    const docs = [...files.values()].filter((f) => !f.deleted);
    clear(list, docs.length ? docs.map((f) => h('li', {}, h('span', {}, `${f.name}${f.ext ?? ''}`),
      button(`Open ${f.name}${f.ext ?? ''}`, () => room.send({ officeFileSelect: { id: f.id, name: f.id + (f.ext ?? '') } }), { disabled: !room.can('office') })))
      : h('li', { class: 'hint' }, 'No office documents.'));
    form.hidden = !room.can('office');
  }

  // The selection names the stored file (id and extension); people read the document's own name.
  function open(id, stored, path) {
    if (!id) return;
    const f = files.get(id);
    const shown = f ? `${f.name}${f.ext ?? ''}` : stored;
    active.textContent = `Open document: ${shown}`;
    if (dto.enable && dto.officeUrl && path) {
      // The office server reads and saves the file at the WOPI host; the
      // access token is the name it shows beside the participant's edits.
      const wopi = `${location.origin}${path}`;
      const glue = dto.officeUrl.includes('?') ? '&' : '?';
      clear(frame, h('iframe', { title: `Office editor: ${shown}`, class: 'office',
        src: `${dto.officeUrl}${glue}WOPISrc=${encodeURIComponent(wopi)}&access_token=${encodeURIComponent(room.me?.name ?? '')}` }));
    }
  }

  room.on('ready', (s) => {
    dto = s.OfficeFileDto ?? {};
    files = new Map(Object.values(dto.officeFileList ?? {}).map((f) => [f.id, f]));
    render();
    open(dto.activeFileId, dto.activeFileName, dto.activeFilePath);
  });
  room.on('officeFileList', (m) => { files = new Map(Object.values(m.fileList ?? {}).map((f) => [f.id, f])); render(); });
  room.on('officeFileSelect', (m) => open(m.id, m.name, m.path));
  room.on('permission', render);
  return h('section', { class: 'panel', 'aria-label': 'Office documents' }, h('h2', {}, 'Office documents'), form, status.el, list, active, frame);
}
