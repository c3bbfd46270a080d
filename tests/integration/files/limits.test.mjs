// Uploads made to exhaust the converters: too many pages, a page of a square
// of five metres, a document that unpacks to millions of paragraphs. Each
// is refused with its word or converted within bounds, and a refused upload
// leaves nothing of itself on disk.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';

import { createMeet } from '../api/harness.mjs';
import { codecFor, eventually, participant, seat, startMeetingServer } from '../meeting/harness.mjs';
import { announced, emptyPagesPdf, get, pngSize, upload, zipBombDocx } from './harness.mjs';

const limits = {
  max_size: 5, convert_workers: 2, convert_timeout: 120,
  convert_max_pages: 20, convert_max_page_pixels: 1000000, convert_memory_limit: 512,
};

describe('conversion limits', () => {
  let server, meet, ann, annSeat;
  const send = (name, bytes) => upload(server, '/api/upload', { from: annSeat.ID, key: annSeat.PID, meetid: meet.ID }, { name, bytes });
  const stored = () => readdirSync(join(server.dir, 'up', 'pdf', String(meet.ID))).sort();

  before(async () => {
    const codec = await codecFor(true);
    server = await startMeetingServer({ name: 'sqlite' }, { upload_file: limits });
    meet = await createMeet(server, { Title: 'limits', UserCount: 10 });
    annSeat = await seat(server, meet.ID, 'Ann', { JoinRole: 1 });
    ann = participant(server, codec, annSeat.PID, meet.ID);
    await eventually(() => ann.status(), 10000, 'join');
  });
  after(async () => {
    ann?.close();
    await server?.stop();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('pages up to the limit are converted, one more refuses the upload before anything is drawn', async () => {
    const atLimit = await send('Twenty.pdf', emptyPagesPdf(20, 200, 100));
    assert.equal(atLimit.text, 'ok');
    const twenty = await eventually(() => announced(ann, 'Twenty'), 30000, 'the 20-page PDF');
    assert.equal(twenty.pageCount, 20);
    const before_ = stored();

    for (const pages of [21, 5000]) {
      const r = await send(`Long ${pages}.pdf`, emptyPagesPdf(pages, 200, 100));
      assert.equal(r.status, 500, `${pages} pages`);
      assert.equal(r.text, 'maxpages\n', `${pages} pages`);
    }
    assert.deepEqual(stored(), before_);
    assert.match(server.output, /upload refused: .* has 5000 pages, more than the 20 allowed/);
  });

  test('a page of 14,400 points is drawn within the pixel limit', async () => {
    const r = await send('Poster.pdf', emptyPagesPdf(1, 14400, 14400));
    assert.equal(r.text, 'ok');
    const poster = await eventually(() => announced(ann, 'Poster'), 30000, 'the poster');
    assert.deepEqual({ width: poster.width, height: poster.height }, { width: 1000, height: 1000 });
    const page = await get(server, `/upload/pdf/${meet.ID}/${poster.pid}/1.png`);
    assert.deepEqual(pngSize(page.bytes), { width: 1000, height: 1000 });
  });

  test('a document that unpacks beyond the memory limit is refused and leaves nothing', async () => {
    const before_ = stored();
    const r = await send('Bomb.docx', zipBombDocx());
    assert.equal(r.status, 500);
    assert.equal(r.text, 'officeToPdfConvertErr\n');
    assert.deepEqual(stored(), before_);
  });
});
