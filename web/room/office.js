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

  // The office server reads and saves the document at the WOPI host with an
  // access token the server issues this seat for that one document. WOPI
  // clients take the token and its expiry as form fields posted into the
  // editor's frame, so it stays out of addresses and logs.
  let opening = 0;
  async function openEditor(shown, path) {
    const mine = ++opening;
    const fileId = decodeURIComponent(path.slice(path.lastIndexOf('/') + 1));
    const res = await fetch('/wopi/token', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: room.joinKey, fileId }),
    }).catch(() => null);
    const grant = res?.ok ? await res.json().catch(() => null) : null;
    if (mine !== opening) return;  // another document was opened meanwhile
    if (!grant?.access_token) {
      clear(frame, h('p', { class: 'hint', role: 'alert' }, `The office editor cannot open ${shown}.`));
      return;
    }
    const wopi = `${location.origin}${path}`;
    const glue = dto.officeUrl.includes('?') ? '&' : '?';
    const target = `office-editor-${mine}`;
    const form = h('form', { method: 'POST', target, hidden: true, action: `${dto.officeUrl}${glue}WOPISrc=${encodeURIComponent(wopi)}` },
      h('input', { type: 'hidden', name: 'access_token', value: grant.access_token }),
      h('input', { type: 'hidden', name: 'access_token_ttl', value: String(grant.access_token_ttl) }));
    clear(frame, h('iframe', { title: `Office editor: ${shown}`, class: 'office', name: target }), form);
    form.submit();
  }

  // The selection names the stored file (id and extension); people read the document's own name.
  function open(id, stored, path) {
    if (!id) return;
    const f = files.get(id);
    const shown = f ? `${f.name}${f.ext ?? ''}` : stored;
    active.textContent = `Open document: ${shown}`;
    if (dto.enable && dto.officeUrl && path) openEditor(shown, path);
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
