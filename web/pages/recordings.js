// A meeting's recordings in its reports: length, size and a download, which
// the server grants only to the meeting's owner and the administrator (the
// access key travels in a header, never in the address).
import { api } from '../api.js';
import { button, h } from '../ui.js';

const KEY_HEADER = 'X-Convoke-Key';

const megabytes = (bytes) => (bytes ? `${(bytes / 2 ** 20).toFixed(1)} MB` : '');
const minutes = (s) => (s ? `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}` : '');

async function sizeOf(name, key) {
  const res = await fetch(`/recordings/${encodeURIComponent(name)}`, { method: 'HEAD', headers: { [KEY_HEADER]: key } });
  return res.ok ? Number(res.headers.get('Content-Length')) : 0;
}

async function download(name, key) {
  const res = await fetch(`/recordings/${encodeURIComponent(name)}`, { headers: { [KEY_HEADER]: key } });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  const link = h('a', { href: URL.createObjectURL(await res.blob()), download: name });
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

export async function recordingsTable(meet, key) {
  const list = await api('RecordFileList', { MeetID: meet.ID, Size: 200 }, key);
  const rows = list.Data ?? [];
  const sizes = await Promise.all(rows.map((r) => (r.Completed ? sizeOf(r.FileName, key) : 0)));
  const head = ['File', 'Kind', 'Length', 'Size', ''];
  return h('table', {}, h('caption', {}, `Recordings of ${meet.Title}`),
    h('thead', {}, h('tr', {}, head.map((x) => h('th', { scope: 'col' }, x)))),
    h('tbody', {}, rows.length
      ? rows.map((r, i) => h('tr', {},
        h('td', {}, r.FileName ?? ''), h('td', {}, r.type ?? ''),
        h('td', {}, r.Completed ? minutes(r.Duration ?? 0) : 'recording…'), h('td', {}, megabytes(sizes[i])),
        h('td', {}, sizes[i] ? button('Download', () => download(r.FileName, key).catch((e) => alert(`Not downloaded: ${e.message}`))) : '')))
      : h('tr', {}, h('td', { colspan: head.length }, 'Nothing yet.'))));
}
