// Uploads into a live meeting over plain HTTP, the way the browser sends them
// (multipart forms built by fetch), and what the meeting's participants see.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';

import { SOURCE_DIR } from '../support/server.mjs';

export const fixture = (name) => readFileSync(join(SOURCE_DIR, 'tests', 'integration', 'files', 'fixtures', name));

// POSTs a multipart form: `fields` as text parts, `file` as { name, bytes }.
export async function upload(server, path, fields, file, query = '') {
  const form = new FormData();
  for (const [k, v] of Object.entries(fields)) form.append(k, String(v));
  if (file) form.append('file', new Blob([file.bytes]), file.name);
  const res = await fetch(server.url(path + query), { method: 'POST', body: form });
  return { status: res.status, text: await res.text(), headers: res.headers };
}

// Sends raw bytes and returns the raw reply (for bodies no client library would write).
export function rawRequest(server, head, body, { end = true } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(server.port, '127.0.0.1', () => {
      socket.write(head);
      socket.write(body);
      if (end) socket.end();
    });
    let reply = '';
    socket.on('data', (d) => { reply += d; });
    socket.on('error', () => resolve(reply));
    socket.on('close', () => resolve(reply));
  });
}

// Every file_list a participant received, newest last, as plain maps.
export const fileLists = (p) => p.all((m) => m.fileList?.fileList);
export const officeLists = (p) => p.all((m) => m.officeFileList?.fileList);

// The presentation file of a participant's newest file list with this name.
export function announced(p, name) {
  const lists = fileLists(p);
  const last = lists[lists.length - 1] ?? {};
  return Object.values(last).find((f) => f.name === name);
}

// Width and height from a PNG's header.
export function pngSize(bytes) {
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

export async function get(server, path) {
  const res = await fetch(server.url(path));
  return { status: res.status, headers: res.headers, bytes: Buffer.from(await res.arrayBuffer()) };
}
