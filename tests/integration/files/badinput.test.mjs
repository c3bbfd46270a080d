// Hostile and broken uploads: each gets its reply, nothing is announced that
// should not be, and nothing is written outside the upload folder.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

import { createMeet } from '../api/harness.mjs';
import { codecFor, eventually, participant, seat, sleep, startMeetingServer } from '../meeting/harness.mjs';
import { announced, fixture, fileLists, rawRequest, upload } from './harness.mjs';

const MiB = 1 << 20;

// Every file under `dir`, relative to it.
function tree(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p); else out.push(relative(dir, p));
    }
  };
  walk(dir);
  return out;
}

describe('bad uploads', () => {
  let server, meet, ann, cy, annSeat, cySeat, before_;
  const multipart = (boundary, parts) => parts.map(([name, value, filename]) =>
    `--${boundary}\r\nContent-Disposition: form-data; name="${name}"${filename !== undefined ? `; filename="${filename}"` : ''}\r\n\r\n${value}\r\n`).join('');

  before(async () => {
    const codec = await codecFor(true);
    server = await startMeetingServer({ name: 'sqlite' }, {
      upload_file: { max_size: 1, max_size_pwa_file: 1, convert_workers: 2, convert_timeout: 60 },
      whiteboard: { optimized: false, optimized_type: 'node', optimized_interval: 30, max_attachments_per_meet: 3, max_attachment_bytes_per_meet: 3000 },
    });
    meet = await createMeet(server, { Title: 'hostile', UserCount: 10 });
    annSeat = await seat(server, meet.ID, 'Ann', { JoinRole: 1 });
    cySeat = await seat(server, meet.ID, 'Cy');
    ann = participant(server, codec, annSeat.PID, meet.ID);
    cy = participant(server, codec, cySeat.PID, meet.ID);
    await eventually(() => ann.status() && cy.status(), 10000, 'joins');
    before_ = new Set(tree(server.dir).filter((f) => !f.startsWith('up/')));
  });
  after(async () => {
    ann?.close();
    cy?.close();
    await server?.stop();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('each refused form gets its word', async () => {
    const png = fixture('wide.png');
    const stored = await createMeet(server, { Title: 'not live', UserCount: 10 });
    const exactly = Buffer.alloc(MiB, 0x20);
    const cases = [
      { what: 'meeting id 1e3', fields: { meetid: '1e3' }, status: 500, text: 'meetIdErr\n' },
      { what: 'meeting id -1', fields: { meetid: '-1' }, status: 500, text: 'meetIdErr\n' },
      { what: 'no meeting id', fields: { meetid: '' }, status: 500, text: 'meetIdErr\n' },
      { what: 'meeting not live', fields: { meetid: stored.ID }, status: 500, text: 'meetNotFound\n' },
      { what: 'unknown participant', fields: { from: 'nobody' }, status: 500, text: 'userNotFound\n' },
      { what: 'no file permission', fields: { from: cySeat.ID, key: cySeat.PID }, status: 500, text: 'permErr\n' },
      // Participant ids are known to everyone in the meeting: without the seat's key they prove nothing.
      { what: 'another participant\'s id without its key', fields: { key: '' }, status: 500, text: 'userNotFound\n' },
      { what: 'another participant\'s id with one\'s own key', fields: { key: cySeat.PID }, status: 500, text: 'userNotFound\n' },
      { what: 'no file part', file: null, status: 400, text: /no such file/ },
      { what: 'a type not taken', file: { name: 'anim.gif', bytes: png }, status: 500, text: 'filetype\n' },
      { what: 'an SVG page', file: { name: 'x.svg', bytes: Buffer.from('<svg/>') }, status: 500, text: 'filetype\n' },
      { what: 'one byte over the limit', file: { name: 'big.pdf', bytes: Buffer.alloc(MiB + 1, 0x20) }, status: 500, text: 'maxsize\n' },
      { what: 'far over the limit', file: { name: 'huge.pdf', bytes: Buffer.alloc(3 * MiB, 0x20) }, status: 500, text: 'maxsize\n' },
      { what: 'exactly the limit', file: { name: 'Exactly.pdf', bytes: exactly }, status: 200, text: 'ok' },
      { what: 'the query wins over the form', fields: { meetid: 'junk' }, query: `?meetid=${meet.ID}`, file: { name: 'Query Wins.png', bytes: png }, status: 200, text: 'ok' },
    ];
    for (const c of cases) {
      const fields = { from: annSeat.ID, key: annSeat.PID, meetid: meet.ID, ...(c.fields ?? {}) };
      const file = c.file === undefined ? { name: 'p.png', bytes: png } : c.file;
      const r = await upload(server, '/api/upload', fields, file, c.query ?? '');
      assert.equal(r.status, c.status, `${c.what}: ${r.text}`);
      if (c.text instanceof RegExp) assert.match(r.text, c.text, c.what); else assert.equal(r.text, c.text, c.what);
    }
    await eventually(() => announced(ann, 'Query Wins'), 20000, 'the picture sent with the query');
  });

  test('broken bodies are refused with 400', async () => {
    const head = (boundary, length) => `POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data${boundary ? `; boundary=${boundary}` : ''}\r\nContent-Length: ${length}\r\nConnection: close\r\n\r\n`;
    const fields = [['from', annSeat.ID], ['key', annSeat.PID], ['meetid', meet.ID]];
    const full = multipart('b0', [...fields, ['file', 'data', 'a.pdf']]) + '--b0--\r\n';
    const tiny = multipart('b0', Array.from({ length: 5000 }, () => ['x', '1'])) + '--b0--\r\n';
    const nul = full.replace('a.pdf', 'a\0.pdf');
    const longHeader = multipart('b0', [['file', 'x', 'y'.repeat(40000)]]) + '--b0--\r\n';
    const cases = [
      { what: 'truncated body', body: full.slice(0, -30), head: head('b0', full.length - 30) },
      { what: 'no boundary', body: full, head: head('', full.length) },
      { what: 'thousands of tiny parts', body: tiny, head: head('b0', tiny.length) },
      { what: 'NUL in a file name', body: nul, head: head('b0', nul.length) },
      { what: 'a header of 40000 bytes', body: longHeader, head: head('b0', longHeader.length) },
    ];
    for (const c of cases) {
      const reply = await rawRequest(server, c.head, c.body);
      assert.match(reply, /^HTTP\/1\.1 400 /, `${c.what}: ${reply}`);
    }
    // A client that stops sending half way: nothing of it stays.
    await rawRequest(server, head('b0', full.length + 5000), full.slice(0, 40));
  });

  test('names and contents that lie leave nothing announced and nothing outside the upload folder', async () => {
    const notPdf = Buffer.from('<html>not a pdf</html>');
    const png = fixture('wide.png');
    const cases = [
      { name: '../../../../../../tmp/evil-upload.pdf', bytes: notPdf },
      { name: '..\\..\\evil-upload.png', bytes: Buffer.alloc(0) },
      { name: 'lying header.png', bytes: png.subarray(0, 200) },
      { name: 'jpeg in disguise.jpg', bytes: Buffer.from('\xff\xd8\xff\xe0 not really') },
      { name: 'empty.pdf', bytes: Buffer.alloc(0) },
      { name: `${'n'.repeat(10000)}.png`, bytes: png },
    ];
    for (const c of cases) {
      const r = await upload(server, '/api/upload', { from: annSeat.ID, key: annSeat.PID, meetid: meet.ID }, { name: c.name, bytes: c.bytes });
      assert.equal(r.text, 'ok', c.name.slice(0, 40));
    }
    // The one good file among them is announced under its cut name.
    await eventually(() => announced(ann, 'n'.repeat(30)), 20000, 'the long name');
    await sleep(1500);
    const names = new Set(Object.values(fileLists(ann).at(-1)).map((f) => f.name));
    for (const refused of ['evil-upload', 'lying header', 'jpeg in disguise', 'empty', 'Exactly'])
      assert.ok(!names.has(refused), `${refused} must not be announced`);
    assert.ok(!existsSync('/tmp/evil-upload.pdf'));
    // Only the upload folder changed in the server's working directory, and
    // the spill folder is empty again.
    const after_ = tree(server.dir).filter((f) => !f.startsWith('up/') && !before_.has(f) && !/^convoke\.db/.test(f));
    assert.deepEqual(after_, []);
    assert.deepEqual(readdirSync(join(server.dir, 'up', 'incoming')), []);
  });

  test('attachments and preflight requests', async () => {
    const failure = '{"Status":"no","Url":""}';
    const png = fixture('wide.png');
    const stored = await createMeet(server, { Title: 'attachments, not live', UserCount: 10 });
    const as = (s) => ({ from: s.ID, key: s.PID });
    const cases = [
      { what: 'a meeting id that climbs', fields: { ...as(annSeat), meetId: '..', fileId: 'x' }, status: 500, text: `meetIdErr\n${failure}\n` },
      { what: 'a path for a meeting id', fields: { ...as(annSeat), meetId: '../x', fileId: 'y' }, status: 500, text: `meetIdErr\n${failure}\n` },
      { what: 'a meeting that does not exist', fields: { ...as(annSeat), meetId: 999999, fileId: 'f' }, status: 500, text: `meetNotFound\n${failure}\n` },
      { what: 'a meeting that is not live', fields: { ...as(annSeat), meetId: stored.ID, fileId: 'f' }, status: 500, text: `meetNotFound\n${failure}\n` },
      { what: 'nobody', fields: { meetId: meet.ID, fileId: 'f' }, status: 500, text: `userNotFound\n${failure}\n` },
      { what: 'no join key', fields: { from: annSeat.ID, meetId: meet.ID, fileId: 'f' }, status: 500, text: `userNotFound\n${failure}\n` },
      { what: "another seat's join key", fields: { from: annSeat.ID, key: cySeat.PID, meetId: meet.ID, fileId: 'f' }, status: 500, text: `userNotFound\n${failure}\n` },
      { what: 'no board permission', fields: { ...as(cySeat), meetId: meet.ID, fileId: 'f' }, status: 500, text: `permErr\n${failure}\n` },
      { what: 'a folder that climbs', fields: { ...as(annSeat), meetId: meet.ID, fileId: '..' }, status: 500, text: `internal\n${failure}\n` },
      { what: 'no folder', fields: { ...as(annSeat), meetId: meet.ID, fileId: '' }, status: 500, text: `internal\n${failure}\n` },
      { what: 'no file', fields: { ...as(annSeat), meetId: meet.ID, fileId: 'f' }, file: null, status: 400, text: new RegExp(`no such file\\n${failure.replace(/[{}]/g, '\\$&')}`) },
      { what: 'over max_size_pwa_file', fields: { ...as(annSeat), meetId: meet.ID, fileId: 'f' }, file: { name: 'x.bin', bytes: Buffer.alloc(MiB + 1) }, status: 500, text: 'maxsize\n' },
      { what: 'an extension of 10000 characters', fields: { ...as(annSeat), meetId: meet.ID, fileId: 'f' }, file: { name: `a.${'e'.repeat(10000)}`, bytes: Buffer.from('x') }, status: 500, text: new RegExp(`name too long\\n${failure.replace(/[{}]/g, '\\$&')}`, 'i') },
    ];
    for (const c of cases) {
      const file = c.file === undefined ? { name: 'a.png', bytes: png } : c.file;
      const r = await upload(server, '/api/uploadPwa', c.fields, file);
      assert.equal(r.status, c.status, `${c.what}: ${r.text}`);
      if (c.text instanceof RegExp) assert.match(r.text, c.text, c.what); else assert.equal(r.text, c.text, c.what);
    }
    assert.ok(!existsSync(join(server.dir, 'up', 'x')) && !existsSync(join(server.dir, 'x')));
    const awb = join(server.dir, 'up', 'awb');
    const attachments = () => (existsSync(awb) ? tree(awb) : []);
    assert.deepEqual(attachments(), [], 'no refused attachment was stored');

    // Three files and 3000 bytes per meeting (the test's bounds).
    const send = (bytes) => upload(server, '/api/uploadPwa', { ...as(annSeat), meetId: meet.ID, fileId: 'q' }, { name: 'q.bin', bytes: Buffer.alloc(bytes, 1) });
    for (const [bytes, word] of [[1000, 'ok'], [1000, 'ok'], [1001, 'quota'], [1000, 'ok'], [1, 'quota']]) {
      const r = await send(bytes);
      if (word === 'ok') assert.equal(JSON.parse(r.text).Status, 'ok', r.text);
      else assert.equal(r.text, `quota\n${failure}\n`, `${bytes} bytes`);
    }
    assert.equal(attachments().length, 3);
    assert.deepEqual(readdirSync(join(server.dir, 'up', 'incoming')), []);

    for (const path of ['/api/upload', '/api/uploadOffice', '/api/uploadPwa', '/api/FileServer', '/api/OfficeFileServer']) {
      const res = await fetch(server.url(path), { method: 'OPTIONS' });
      assert.equal(res.status, 200, path);
      assert.equal(await res.text(), '', path);
      assert.equal(res.headers.get('access-control-allow-origin'), '*', path);
    }
    const office = await upload(server, '/api/uploadOffice', { from: annSeat.ID, key: annSeat.PID, meetid: meet.ID }, { name: 'x.pdf', bytes: png });
    assert.equal(office.text, 'fileType\n');
    const noId = await upload(server, '/api/uploadOffice', { from: annSeat.ID, key: annSeat.PID }, { name: 'x.docx', bytes: png });
    assert.equal(noId.text, 'meet id error\n');
    const badId = await upload(server, '/api/uploadOffice', { from: annSeat.ID, key: annSeat.PID, meetid: '1e3' }, { name: 'x.docx', bytes: png });
    assert.equal(badId.text, 'meetId error\n');
    const noPerm = await upload(server, '/api/uploadOffice', { from: cySeat.ID, key: cySeat.PID, meetid: meet.ID }, { name: 'x.docx', bytes: png });
    assert.equal(noPerm.text, 'perm\n');
  });
});
