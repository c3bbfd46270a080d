// Presentations, office documents and whiteboard attachments uploaded over
// HTTP into a live meeting whose participants are real `centrifuge` clients;
// the conversions run on the real office suite and PDF renderer.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { API_SECRET, createMeet } from '../api/harness.mjs';
import { codecFor, eventually, participant, seat, startMeetingServer } from '../meeting/harness.mjs';
import { announced, fixture, fileLists, get, officeLists, pngSize, upload } from './harness.mjs';

const uploadConfig = { max_size: 1, max_size_office_file: 5, max_size_pwa_file: 1, convert_workers: 2, convert_timeout: 90 };

describe('uploads into a live meeting', () => {
  let server, codec, meet, ann, bob, cy, annSeat;
  const everyone = [];
  const join = async (pid, meetId) => {
    const p = participant(server, codec, pid, meetId);
    everyone.push(p);
    await eventually(() => p.status(), 10000, `join of ${pid}`);
    return p;
  };
  const send = (name, bytes, fields = {}) => upload(server, '/api/upload', { from: annSeat.ID, key: annSeat.PID, meetid: meet.ID, ...fields }, { name, bytes });

  before(async () => {
    codec = await codecFor(true);
    server = await startMeetingServer({ name: 'sqlite' }, { upload_file: uploadConfig });
    meet = await createMeet(server, { Title: 'files', UserCount: 10 });
    annSeat = await seat(server, meet.ID, 'Ann', { JoinRole: 1 });
    const bobSeat = await seat(server, meet.ID, 'Bob', { JoinRole: 1 });
    const cySeat = await seat(server, meet.ID, 'Cy');
    ann = await join(annSeat.PID, meet.ID);
    bob = await join(bobSeat.PID, meet.ID);
    cy = await join(cySeat.PID, meet.ID);
  });
  after(async () => {
    for (const p of everyone) p.close();
    await server?.stop();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('a 3-page PDF becomes three page images and three board pages, announced to everyone', async () => {
    const pdf = fixture('three-pages.pdf');
    const r = await send('Quarterly Report.PDF', pdf);
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text, 'ok');
    for (const p of [ann, bob, cy]) await eventually(() => announced(p, 'Quarterly Report'), 30000, 'file_list');
    const file = announced(cy, 'Quarterly Report');
    assert.equal(file.ext, '.pdf');
    assert.equal(file.pageCount, 3);
    assert.equal(file.meetId, meet.ID);
    assert.ok(file.ID > 0);
    // The blank board stays in every list.
    assert.equal(fileLists(cy).at(-1)['0'].name, 'default file ');

    // The stored original and the pages, as the browser fetches them.
    const original = await get(server, `/upload/pdf/${meet.ID}/${file.pid}.pdf`);
    assert.deepEqual(original.bytes, pdf);
    for (const n of [1, 2, 3]) {
      const page = await get(server, `/upload/pdf/${meet.ID}/${file.pid}/${n}.png`);
      assert.equal(page.status, 200);
      assert.equal(page.headers.get('content-type'), 'image/png');
      assert.equal(page.headers.get('x-content-type-options'), 'nosniff');
      assert.equal(page.headers.get('content-security-policy'), 'sandbox');
      assert.equal(page.headers.get('content-disposition'), null);
      if (n === 1) assert.deepEqual(pngSize(page.bytes), { width: file.width, height: file.height });
    }

    // The board has the file's three pages: selecting the third shows a page count of 3.
    ann.send({ ProfessionalWhiteboard: { type: 'SelectDoc', fileId: file.ID, docId: '3' } });
    const shown = await eventually(() => bob.find((m) => m.ProfessionalWhiteboard?.type === 'SelectDoc' && m.ProfessionalWhiteboard.fileId === file.ID && m.ProfessionalWhiteboard),
      10000, 'page 3 shown');
    assert.equal(shown.docId, '3');
    assert.equal(shown.docCount, 3);
  });

  test('pictures are stored as sent and measured', async () => {
    const cases = [
      { name: 'Wide Shot.PNG', fixture: 'wide.png', title: 'Wide Shot', ext: '.png', width: 1280, height: 720 },
      { name: 'scan.JPEG', fixture: 'photo.jpg', title: 'scan', ext: '.jpeg', width: 640, height: 480 },
      { name: 'photo.jpg', fixture: 'photo.jpg', title: 'photo', ext: '.jpg', width: 640, height: 480 },
    ];
    for (const c of cases) {
      const r = await send(c.name, fixture(c.fixture));
      assert.equal(r.text, 'ok', c.name);
    }
    for (const c of cases) {
      const file = await eventually(() => announced(bob, c.title), 20000, c.name);
      assert.deepEqual({ ext: file.ext, pageCount: file.pageCount, width: file.width, height: file.height },
        { ext: c.ext, pageCount: 1, width: c.width, height: c.height }, c.name);
      const stored = await get(server, `/upload/pdf/${meet.ID}/${file.pid}${c.ext}`);
      assert.deepEqual(stored.bytes, fixture(c.fixture), c.name);
    }
  });

  test('a .docx and a .pptx converted at the same time by the office suite are announced as PDF', async () => {
    const [docx, pptx] = await Promise.all([send('Meeting Notes.docx', fixture('notes.docx')), send('Slides.pptx', fixture('slides.pptx'))]);
    assert.equal(docx.text, 'ok');
    assert.equal(pptx.text, 'ok');
    for (const title of ['Meeting Notes', 'Slides']) {
      const file = await eventually(() => announced(ann, title), 60000, title);
      assert.equal(file.ext, '.pdf', title);
      assert.equal(file.pageCount, 3, title);
      const pdf = await get(server, `/upload/pdf/${meet.ID}/${file.pid}.pdf`);
      assert.equal(pdf.bytes.subarray(0, 5).toString(), '%PDF-', title);
      const page = await get(server, `/upload/pdf/${meet.ID}/${file.pid}/1.png`);
      assert.deepEqual(pngSize(page.bytes), { width: file.width, height: file.height }, title);
    }
  });

  test('office documents and whiteboard attachments are stored byte for byte', async () => {
    const docx = fixture('notes.docx');
    const r = await upload(server, '/api/uploadOffice', { from: annSeat.ID, key: annSeat.PID, meetid: meet.ID }, { name: 'Budget.docx', bytes: docx });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text, '"ok"');
    const office = await eventually(() => Object.values(officeLists(cy).at(-1) ?? {}).find((f) => f.name === 'Budget'), 10000, 'office_file_list');
    assert.equal(office.ext, '.DOCX');
    assert.equal(office.meetId, meet.ID);
    assert.notEqual(office.pid, office.id);
    const stored = await get(server, `/upload/office/${meet.ID}/${office.id}.DOCX`);
    assert.deepEqual(stored.bytes, docx);
    assert.equal(stored.headers.get('content-disposition'), 'attachment');

    // An attachment of any type, the meeting id given in the query string.
    const page = Buffer.from('<html><script>alert(document.cookie)</script></html>');
    const a = await upload(server, '/api/uploadPwa', { from: annSeat.ID, key: annSeat.PID, meetId: 'ignored', fileId: 'board-1' }, { name: 'page.HTML', bytes: page }, `?meetId=${meet.ID}`);
    assert.equal(a.status, 200, a.text);
    const result = JSON.parse(a.text);
    assert.deepEqual(Object.keys(result), ['Status', 'Url']);
    assert.equal(result.Status, 'ok');
    assert.match(result.Url, new RegExp(`^/upload/awb/${meet.ID}/board-1/[0-9a-z]{20}\\.html$`));
    const served = await get(server, result.Url);
    assert.deepEqual(served.bytes, page);
    // Served from our origin, it must neither run nor be displayed.
    assert.equal(served.headers.get('content-disposition'), 'attachment');
    assert.equal(served.headers.get('content-security-policy'), 'sandbox');
    assert.equal(served.headers.get('x-content-type-options'), 'nosniff');
  });

  test('the external file server registers files with a stored meeting that is not live', async () => {
    const stored = await createMeet(server, { Title: 'not live yet', UserCount: 10 });
    const record = { ID: 0, name: 'From Outside', ext: '.pdf', page_count: 4, width: 800, height: 600, meet_id: stored.ID, insert_time: 1700000000, pid: 'external-pid', server_id: 'fs-1', unknownKey: true };
    // Without the API secret (or with a wrong one) nobody may put records into a meeting.
    for (const query of ['', '?secret=wrong']) {
      for (const path of ['/api/FileServer', '/api/OfficeFileServer']) {
        const refused = await fetch(server.url(path + query), { method: 'POST', body: JSON.stringify({ ...record, name: 'Forged' }) });
        assert.equal(refused.status, 403, path + query);
      }
    }
    const secret = `?secret=${API_SECRET}`;
    const f = await fetch(server.url('/api/FileServer' + secret), { method: 'POST', body: JSON.stringify(record) });
    assert.equal(await f.text(), 'ok');
    const officeRecord = { id: 'ext-office-1', pid: 'p', name: 'Shared', ext: '.ODT', meet_id: stored.ID, insert_time: 1700000000, deleted: false, server_id: 'fs-1' };
    const o = await fetch(server.url('/api/OfficeFileServer' + secret), { method: 'POST', body: JSON.stringify(officeRecord) });
    assert.equal(await o.text(), 'ok');

    const s = await seat(server, stored.ID, 'Dee', { JoinRole: 1 });
    const dee = await join(s.PID, stored.ID);
    // Whether the callbacks finished before or after the join, Dee learns of both files.
    const seenFile = () => [dee.status().fileList, ...fileLists(dee)].map((l) => Object.values(l ?? {}).find((x) => x.name === 'From Outside')).find(Boolean);
    const file = await eventually(seenFile, 10000, 'registered file');
    assert.deepEqual({ ext: file.ext, pageCount: file.pageCount, width: file.width, pid: file.pid, serverId: file.serverId }, { ext: '.pdf', pageCount: 4, width: 800, pid: 'external-pid', serverId: 'fs-1' });
    assert.ok(file.ID > 0);
    const seenOffice = () => [dee.status().OfficeFileDto?.officeFileList, ...officeLists(dee)].map((l) => l?.['ext-office-1']).find(Boolean);
    const officeFile = await eventually(seenOffice, 10000, 'registered office file');
    assert.equal(officeFile.name, 'Shared');
    assert.ok(!fileLists(dee).concat([dee.status().fileList]).some((l) => Object.values(l ?? {}).some((x) => x.name === 'Forged')));

    for (const path of ['/api/FileServer', '/api/OfficeFileServer']) {
      const bad = await fetch(server.url(path + secret), { method: 'POST', body: 'not json' });
      assert.deepEqual(await bad.json(), { Status: 'badRequest', Message: '' }, path);
    }
  });
});
