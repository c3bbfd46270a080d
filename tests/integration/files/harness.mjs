// Uploads into a live meeting over plain HTTP, the way the browser sends them
// (multipart forms built by fetch), and what the meeting's participants see.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import zlib from 'node:zlib';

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

// A PDF of `count` empty pages of `width` x `height` points, with an exact
// cross-reference table.
export function emptyPagesPdf(count, width, height) {
  const kids = Array.from({ length: count }, (_, i) => `${3 + i} 0 R`).join(' ');
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', `<< /Type /Pages /Kids [${kids}] /Count ${count} >>`];
  for (let i = 0; i < count; i++) objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] >>`);
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((o, i) => { const at = pdf.length; pdf += `${i + 1} 0 obj\n${o}\nendobj\n`; return at; });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// A zip archive of deflated entries, each given as the chunks of its data.
export function zipArchive(entries) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const { name, chunks } of entries) {
    const data = Buffer.concat(chunks);
    const size = data.length;
    const packed = zlib.deflateRawSync(data, { level: 9 });
    const crc = crc32(data);
    const nameBytes = Buffer.from(name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(8, 8);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(packed.length, 18); local.writeUInt32LE(size, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    locals.push(local, nameBytes, packed);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0); entry.writeUInt16LE(20, 4); entry.writeUInt16LE(20, 6); entry.writeUInt16LE(8, 10);
    entry.writeUInt32LE(crc, 16); entry.writeUInt32LE(packed.length, 20); entry.writeUInt32LE(size, 24);
    entry.writeUInt16LE(nameBytes.length, 28); entry.writeUInt32LE(offset, 42);
    central.push(entry, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const directory = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A .docx whose text unpacks to millions of paragraphs from half a megabyte.
export function zipBombDocx(paragraphs = 5_000_000) {
  const types = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>';
  const rels = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>';
  const block = Buffer.from('<w:p><w:r><w:t>bomb</w:t></w:r></w:p>'.repeat(1000));
  const head = Buffer.from('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>');
  const tail = Buffer.from('</w:body></w:document>');
  return zipArchive([
    { name: '[Content_Types].xml', chunks: [Buffer.from(types)] },
    { name: '_rels/.rels', chunks: [Buffer.from(rels)] },
    { name: 'word/document.xml', chunks: [head, ...Array(paragraphs / 1000).fill(block), tail] },
  ]);
}
